#pragma once

// Memory the PDF library allocates for an object because of sizes the object declares, worked out
// from the declarations before the object is handed to the library: the sample table of a sampled
// function, the page and region bitmaps of JBIG2 data. A declaration may be any number a file
// writes, whatever data follows it, so a file of a few hundred bytes could otherwise make the
// library allocate and fill gigabytes. What declares more than kDeclaredMemoryBudget is never
// handed to the library.

#include <string>

class Object;
class Stream;

// What the declarations of one object, and of what it names, may allocate together: far above
// what real documents declare, far below what a tiny file can claim.
inline constexpr long long kDeclaredMemoryBudget = 512LL << 20;

struct DeclaredMemory {
    long long bytes = 0;   // the declarations together (saturating far above the budget)
    long long largest = 0; // the largest single declaration
    int object = 0;        // the object that makes it; 0 when it is a direct object
    std::string what;      // what it is: "a sampled function", "a JBIG2 page of 100000 x 100000"

    bool Exceeds() const { return bytes > kDeclaredMemoryBudget; }
    // "object 5, a sampled function, would need 2037 MB, more than the 512 MB allowed"
    std::string Describe() const;
    void Add(long long size, int num, const std::string &kind);
    void Add(const DeclaredMemory &other);
};

// A colour space (resolved) with the functions it names: the sample tables of sampled functions
// (and the parts of stitching functions) that serve as tint transforms, in it or in the alternate
// and base spaces, the colorants of a DeviceN space and the underlying space of a pattern space it
// names, following references. Names of other resources are not followed: each resource is
// measured on its own.
DeclaredMemory ColorSpaceMemory(const Object &space);

// The bitmaps the library makes to decode a stream's JBIG2 data: the page and every region its
// segments (and those of its globals) declare. Empty for a stream without a JBIG2 decoder. Reads
// the segment headers, not the coded data.
DeclaredMemory Jbig2Memory(Stream *stream);
