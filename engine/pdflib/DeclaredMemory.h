#pragma once

// Memory the PDF library allocates for an object because of sizes the object declares, worked out
// from the declarations before the object is handed to the library: the sample table of a sampled
// function, the page and region bitmaps of JBIG2 data (wherever the library decodes such data: in
// content and images, but also in the streams it reads whole to build a colour space). A
// declaration may be any number a file writes, whatever data follows it, so a file of a few hundred
// bytes could otherwise make the library allocate and fill gigabytes. What declares more than kDeclaredMemoryBudget is never
// handed to the library, and what is handed to it holds what it declares while it is decoded
// (DecodingReservation), so that decodings alive at the same time stay within the budget together.

#include <functional>
#include <string>

class Object;
class ReadStop;
class Stream;

// What the declarations of one object, and of what it names, may allocate together: far above
// what real documents declare, far below what a tiny file can claim.
inline constexpr long long kDeclaredMemoryBudget = 512LL << 20;

// JBIG2 data is read this far for its declarations (its globals and its own data together, as
// decoded from the layers below the JBIG2 decoder). Data that goes on past it is not measured and
// is never handed to the library: real data stays far below, while a few hundred bytes of nested
// compression may expand to gigabytes that the library would read through for a long time.
inline constexpr long long kJbig2ReadLimit = 64LL << 20;

struct DeclaredMemory {
    long long bytes = 0;   // the declarations together (saturating far above the budget)
    long long largest = 0; // the largest single declaration
    // The object that makes it (the largest declaration's, or the one whose declarations were not
    // all read); 0 when it is a direct object.
    int object = 0;
    std::string what; // what it is: "a sampled function", "a JBIG2 page of 100000 x 100000"
    // Empty, or why the declarations were not all read ("JBIG2 data longer than the 64 MB read for
    // its declarations"): what they need is then unknown, and the object is not handed over either.
    std::string unread;

    bool Exceeds() const { return !unread.empty() || bytes > kDeclaredMemoryBudget; }
    // "object 5, a sampled function, would need 2037 MB, more than the 512 MB allowed"; with
    // `shared`, "... more than is left of the 512 MB allowed" (for a reservation that was refused).
    std::string Describe(bool shared = false) const;
    void Add(long long size, int num, const std::string &kind);
    void Add(const DeclaredMemory &other);
};

// Streams the library reads to their end to build a colour space (ICC profiles, the code of
// PostScript functions) are read this far, decoded, to measure them first: real ones are a few
// kilobytes, while a few bytes of nested compression may expand to gigabytes that the library
// would hold whole.
inline constexpr long long kWholeReadLimit = 64LL << 20;
// The library parses each block of PostScript code by calling itself, so blocks nested deeper
// than a thread's stack allows crash it: blocks may nest this deep (real code nests a few levels).
inline constexpr int kPostScriptNesting = 256;

// What reading a stream's decoded data to its end shows (ReadDecoded).
struct DecodedData {
    long long length = 0;  // bytes, at most kWholeReadLimit
    long long entries = 0; // the code entries the library makes of the data as PostScript code
    int nesting = 0;       // how deep its PostScript blocks nest
    // Empty, or why the data was not read to its end ("longer than the 64 MB read to measure it").
    std::string unread;
};

// How the streams that a colour space is built from are measured: what their JBIG2 data declares
// (as Jbig2Memory does; object 0), and what reading the decoded data of those the library reads to
// their end shows (as ReadDecoded does). A measure may remember what it read of each stream.
struct StreamMeasure {
    std::function<DeclaredMemory(Stream *stream)> jbig2;
    std::function<DecodedData(Stream *stream)> decoded;
};
// The measure that reads each stream anew, asking the stop (null for none).
StreamMeasure ReadingMeasure(ReadStop *stop);

// A colour space (resolved) with the functions it names: the sample tables of sampled functions
// (and the parts of stitching functions) that serve as tint transforms, in it or in the alternate
// and base spaces, the colorants of a DeviceN space and the underlying space of a pattern space it
// names, following references. The library reads some streams whole to build the space (ICC
// profiles, the samples of sampled functions, the code of PostScript functions, palettes given as
// streams): what they need counts too (WholeStreamMemory), named after the stream ("object 7, an
// ICC profile coded as a JBIG2 page of 100000 x 100000"). Names of other resources are not
// followed: each resource is measured on its own.
DeclaredMemory ColorSpaceMemory(const Object &space, const StreamMeasure &measure);
// The same, reading each stream with ReadingMeasure.
DeclaredMemory ColorSpaceMemory(const Object &space, ReadStop *stop = nullptr);

// A function (resolved, read from object `num`, 0 when direct), as ColorSpaceMemory counts the
// functions a colour space names: with the parts of a stitching function.
DeclaredMemory FunctionMemory(const Object &function, int num, const StreamMeasure &measure);

// The streams the library reads whole to build a colour space.
enum class WholeStream { SampledFunction, PostScriptFunction, Palette, IccProfile };

// A stream the library decodes whole (resolved, read from object `num`, 0 when unknown): what its
// JBIG2 data declares, and for the kinds the library reads to their end, what it holds of the
// decoded data (an ICC profile's bytes, a PostScript function's code), named after the kind ("an
// ICC profile coded as a JBIG2 page of 64 x 8"). Data coded as an image that the library decodes
// whole in one call (JBIG2, JPEG 2000, JPEG) is never handed over there, whatever it declares: it
// counts as not read ("an ICC profile coded with JBIG2Decode, which the library would decode whole
// in a call that cannot be stopped"); so does data longer than kWholeReadLimit, and PostScript code
// nested deeper than kPostScriptNesting.
DeclaredMemory WholeStreamMemory(const Object &stream, int num, WholeStream kind, const StreamMeasure &measure);

// Reads a stream's decoded data to its end, at most kWholeReadLimit bytes, asking the stop every
// megabyte (DecodeCount, ReadStop.h; null for none), and counts what the library's PostScript
// parser would make of it. Image decoders among its decoders are not the reader's concern: such
// data is never handed over for reading to its end.
DecodedData ReadDecoded(Stream *stream, ReadStop *stop = nullptr);

// The JBIG2 decoder among a stream's decoders; null when it has none.
Stream *Jbig2Layer(Stream *stream);

// The bitmaps the library makes to decode a stream's JBIG2 data: the page and every region its
// segments (and those of its globals) declare. Empty for a stream without a JBIG2 decoder. Reads
// the segment headers and skips the coded data, at most kJbig2ReadLimit bytes; the bytes read are
// counted and ask the stop every megabyte (DecodeCount, ReadStop.h; null for none). Data longer
// than the limit, a reading ended by a stop, and globals that are JBIG2 data themselves (which only
// decoding them would tell) leave `unread` set.
DeclaredMemory Jbig2Memory(Stream *stream, ReadStop *stop = nullptr);

// Holds what one decoding declares, for as long as it lives.
class DecodingReservation {
public:
    // Takes `bytes` from the budget. When the other decodings hold too much of it to leave room,
    // waits for them with `wait`, else holds nothing. A decoding that declares more than the whole
    // budget never holds it. Only a thread that holds no reservation itself may wait.
    DecodingReservation(long long bytes, bool wait);
    ~DecodingReservation();
    DecodingReservation(const DecodingReservation &) = delete;
    DecodingReservation &operator=(const DecodingReservation &) = delete;

    // Whether the decoding may go on.
    bool Held() const { return held_; }

private:
    long long bytes_ = 0;
    bool held_ = false;
};
