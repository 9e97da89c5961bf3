#pragma once

// What a file claims about the number of its objects, and the cuts that keep those claims within
// what a file of its size could hold.
//
// The PDF library sizes its tables by numbers it reads before what they count: a trailer's or
// cross-reference stream's /Size, the pairs of an /Index, the section headers of a table, the page
// count (/N) of a linearized file, and, when it rebuilds the table of a damaged file, the highest
// number of an object header ("N G obj"). So a file of a few hundred bytes could make it allocate
// gigabytes. Every such number above what the file could hold is cut: counts and sizes down to that
// limit, the number of an object header to 0, which the library never takes as an object, and the
// object number of a reference ("N G R") down to the limit too, so that it still names an object
// the file does not hold (and no number beyond the limit reaches the library, the engine or its
// output). Cuts are written over the digits, so every byte keeps its place and the file is read
// with its cuts laid over it, never copied.

#include <cstddef>
#include <vector>

class ReadStop;

// The most objects a file of the given size is taken to hold (and the highest object number it
// may use).
long long ListableEntries(long long fileSize);

// One cut: the digits [begin, end) read as `value` padded with leading zeros.
struct ClaimCut {
    long long begin = 0;
    long long end = 0;
    long long value = 0;
};

// The cuts of one file, in file order and not overlapping.
class ClaimCuts {
public:
    // Lays the cuts over data[0, size), the file's bytes from `offset` on.
    void Apply(char *data, size_t size, long long offset) const;

    bool empty() const { return cuts_.empty(); }
    size_t size() const { return cuts_.size(); }
    const std::vector<ClaimCut> &cuts() const { return cuts_; }
    void Add(const ClaimCut &cut) { cuts_.push_back(cut); }

private:
    std::vector<ClaimCut> cuts_;
};

enum class ClaimScan {
    Done,    // *cuts holds every cut the file needs (none for most files)
    TooMany, // the file makes more impossible claims than are worth keeping: refuse it
    Stopped, // the stop came first
};

// Reads the open file `fd` of `size` bytes for claims beyond ListableEntries(size), in pieces (the
// memory it takes does not grow with the file). A first pass only looks for numbers above the
// limit, which no ordinary file has; only then does a second pass find what they are. The stop is
// checked between pieces. A file that cannot be read is left without cuts (the library reports).
ClaimScan ScanClaims(int fd, long long size, ReadStop *stop, ClaimCuts *cuts);

// Cuts every claim above `limit` in data[0, size), in place; answers the number of cuts.
int ClampTableClaims(char *data, size_t size, long long limit);
