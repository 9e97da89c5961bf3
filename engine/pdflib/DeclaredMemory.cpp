#include "engine/pdflib/DeclaredMemory.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/Stream.h>

#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/StopStream.h"

namespace {

// Sums saturate here, far above any budget, so that no product of declared numbers overflows.
constexpr long long kCap = 1LL << 50;
// Colour spaces nest through references that may loop: a walk follows them this deep (the library
// itself stops at half of it). Anything beyond would go unmeasured: a space built from more objects
// than kMaxNodes, and stitching functions whose parts nest deeper than kMaxStitching, are not read.
constexpr int kMaxDepth = 16;
constexpr int kMaxNodes = 4096;
constexpr size_t kMaxStitching = 16;
// JBIG2 data is read up to this many segment headers.
constexpr int kMaxSegments = 1 << 16;

long long Times(long long a, long long b)
{
    if (a <= 0 || b <= 0)
        return 0;
    return a > kCap / b ? kCap : std::min(kCap, a * b);
}

struct Walk {
    Walk(DeclaredMemory *into, const StreamMeasure &by) : memory(into), measure(by) {}

    DeclaredMemory *memory;
    const StreamMeasure &measure;
    int nodes = 0;
    std::vector<int> stitching; // the stitching functions being walked (0 when direct), outermost first

    // Counts one more object; false when the walk must end.
    bool Count()
    {
        if (++nodes <= kMaxNodes)
            return true;
        Unread(0, "a colour space built from more than " + std::to_string(kMaxNodes) + " objects");
        return false;
    }
    bool Enter(int depth) { return depth <= kMaxDepth && Count(); }
    void Unread(int num, const std::string &why)
    {
        if (!memory->unread.empty())
            return;
        memory->unread = why;
        memory->object = num;
    }
    // A stream the library reads whole while it builds the space.
    void AddWhole(const Object &stream, int num, WholeStream kind)
    {
        memory->Add(WholeStreamMemory(stream, num, kind, measure));
    }
};

// Each value comes resolved, with the number of the object it was read from (0 when direct).
void AddFunction(Walk &walk, const Object &function, int num, int depth);

void AddFunctions(Walk &walk, const Object &functions, int num, int depth)
{
    if (!functions.isArray()) {
        AddFunction(walk, functions, num, depth);
        return;
    }
    for (int i = 0; i < functions.arrayGetLength() && walk.memory->unread.empty(); ++i) {
        const Object &entry = functions.arrayGetNF(i);
        AddFunction(walk, functions.arrayGet(i), entry.isRef() ? entry.getRefNum() : 0, depth + 1);
    }
}

void AddFunction(Walk &walk, const Object &function, int num, int depth)
{
    if (!walk.Count())
        return;
    Dict *dict = function.isStream() ? function.streamGetDict() : function.isDict() ? function.getDict() : nullptr;
    if (!dict)
        return;
    const Object type = dict->lookup("FunctionType");
    const int kind = type.isInt() ? type.getInt() : -1;
    if (kind == 3) {
        // The library refuses a part that is one of the functions it is in. It parses the parts of
        // a stitching function by calling itself, with a copy of the functions on the way each time:
        // a deep chain costs it memory and time that grow with the square of its depth, and crashes
        // it further down.
        if (num > 0 && std::find(walk.stitching.begin(), walk.stitching.end(), num) != walk.stitching.end())
            return;
        if (walk.stitching.size() >= kMaxStitching) {
            walk.Unread(num,
                        "a stitching function whose parts nest more than " + std::to_string(kMaxStitching) + " deep");
            return;
        }
        walk.stitching.push_back(num);
        AddFunctions(walk, dict->lookup("Functions"), 0, depth + 1);
        walk.stitching.pop_back();
        return;
    }
    if ((kind != 0 && kind != 4) || !function.isStream())
        return;
    // The library reads a sampled function's samples, and a PostScript function's code, whole.
    walk.AddWhole(function, num, kind == 0 ? WholeStream::SampledFunction : WholeStream::PostScriptFunction);
    if (kind != 0)
        return;
    // The library keeps every sample as a double: outputs times the product of the sizes.
    const Object range = dict->lookup("Range");
    const Object size = dict->lookup("Size");
    if (!range.isArray() || !size.isArray())
        return;
    long long samples = range.arrayGetLength() / 2;
    for (int i = 0; i < size.arrayGetLength(); ++i) {
        const Object n = size.arrayGet(i);
        if (!n.isInt() || n.getInt() <= 0)
            return; // refused by the library before it allocates
        samples = Times(samples, n.getInt());
    }
    walk.memory->Add(Times(samples, sizeof(double)), num, "a sampled function");
}

void AddColorSpace(Walk &walk, const Object &space, int depth);

void AddColorSpace(Walk &walk, const Object &space, int depth)
{
    if (!walk.Enter(depth) || !space.isArray() || space.arrayGetLength() < 2)
        return;
    const auto function = [&](int i) {
        const Object &entry = space.arrayGetNF(i);
        AddFunction(walk, space.arrayGet(i), entry.isRef() ? entry.getRefNum() : 0, depth + 1);
    };
    const Object family = space.arrayGet(0);
    if ((family.isName("Separation") || family.isName("DeviceN")) && space.arrayGetLength() >= 4) {
        AddColorSpace(walk, space.arrayGet(2), depth + 1);
        function(3);
        const Object attributes = space.arrayGetLength() >= 5 ? space.arrayGet(4) : Object(objNull);
        const Object colorants = attributes.isDict() ? attributes.dictLookup("Colorants") : Object(objNull);
        for (int i = 0; family.isName("DeviceN") && colorants.isDict() && i < colorants.dictGetLength() &&
                        walk.memory->unread.empty();
             ++i)
            AddColorSpace(walk, colorants.dictGetVal(i), depth + 1);
    } else if (family.isName("Indexed") || family.isName("I") || family.isName("Pattern")) {
        AddColorSpace(walk, space.arrayGet(1), depth + 1);
        // A palette may be given as a stream, which the library reads whole.
        if (!family.isName("Pattern") && space.arrayGetLength() >= 4) {
            const Object &entry = space.arrayGetNF(3);
            walk.AddWhole(space.arrayGet(3), entry.isRef() ? entry.getRefNum() : 0, WholeStream::Palette);
        }
    } else if (family.isName("ICCBased")) {
        const Object &entry = space.arrayGetNF(1);
        const Object profile = space.arrayGet(1);
        walk.AddWhole(profile, entry.isRef() ? entry.getRefNum() : 0, WholeStream::IccProfile);
        if (profile.isStream())
            AddColorSpace(walk, profile.streamGetDict()->lookup("Alternate"), depth + 1);
    }
}

// Reads the header fields of JBIG2 segment streams (globals, then data), big-endian, and skips
// their coded data. Every byte taken from the streams counts: at most kJbig2ReadLimit in all, and
// the stop is asked every megabyte.
class SegmentReader {
public:
    explicit SegmentReader(ReadStop *stop) : count_(stop) {}
    void Read(Stream *str) { str_ = str; }
    bool Byte(unsigned *value)
    {
        if (AtLimit())
            return false;
        const int c = str_->getChar();
        if (c == EOF)
            return false;
        ++read_;
        *value = static_cast<unsigned>(c);
        return !Stopped(1);
    }
    bool Number(int bytes, unsigned *value)
    {
        *value = 0;
        for (int i = 0; i < bytes; ++i) {
            unsigned b;
            if (!Byte(&b))
                return false;
            *value = (*value << 8) | b;
        }
        return true;
    }
    // Skips n bytes; false when the data ends first (or the reading must end).
    bool Skip(unsigned long long n)
    {
        unsigned char block[16384];
        while (n > 0) {
            if (AtLimit())
                return false;
            const unsigned long long left = static_cast<unsigned long long>(kJbig2ReadLimit - read_);
            const int step = static_cast<int>(std::min<unsigned long long>({n, sizeof block, left}));
            const int got = str_->doGetChars(step, block);
            read_ += std::max(got, 0);
            if (Stopped(static_cast<size_t>(std::max(got, 0))) || got != step)
                return false;
            n -= static_cast<unsigned long long>(step);
        }
        return true;
    }
    // Why the reading ended before the data did; empty when it did not.
    std::string Unread() const
    {
        if (stopped_)
            return "JBIG2 data whose declarations were not all read";
        if (overLimit_)
            return "JBIG2 data longer than the " + std::to_string(kJbig2ReadLimit >> 20) +
                   " MB read for its declarations";
        return {};
    }

private:
    // True, and the data taken to run on past the limit, when the limit is reached and more follows.
    bool AtLimit()
    {
        if (read_ < kJbig2ReadLimit)
            return false;
        overLimit_ = overLimit_ || str_->lookChar() != EOF;
        return true;
    }
    bool Stopped(size_t n)
    {
        stopped_ = stopped_ || count_.Stopped(n);
        return stopped_;
    }

    Stream *str_ = nullptr;
    DecodeCount count_;
    long long read_ = 0;
    bool overLimit_ = false;
    bool stopped_ = false;
};

// Bytes of a bitmap of w x h pixels as the library keeps it (whole bytes per row); nothing for
// sizes it refuses before allocating.
long long BitmapBytes(unsigned w, unsigned h)
{
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu)
        return 0;
    return Times((static_cast<long long>(w) + 7) / 8, h);
}

// Text, halftone, generic and generic refinement regions, intermediate and immediate: each starts
// with the region's size.
bool IsRegion(unsigned type)
{
    static constexpr unsigned kRegions[] = {4, 6, 7, 20, 22, 23, 36, 38, 39, 40, 42, 43};
    return std::find(std::begin(kRegions), std::end(kRegions), type) != std::end(kRegions);
}

std::string Dimensions(const char *kind, unsigned w, unsigned h)
{
    return std::string(kind) + " of " + std::to_string(w) + " x " + std::to_string(h);
}

// The page and region bitmaps the segments of JBIG2 data declare, read as the library reads the
// segment headers. The library keeps the page and the regions it has not yet drawn onto the page;
// all of them are counted.
void AddJbig2Segments(Stream *undecoded, SegmentReader &in, DeclaredMemory *memory, ReadStop *stop)
{
    // Data that a decoder below makes whole (absurd, but a file may say so) is made in a decoding
    // process that the stop ends.
    StopStream decoded(undecoded, stop);
    Stream *data = &decoded;
    in.Read(data);
    data->reset();
    unsigned pageWidth = 0;
    bool striped = false;
    for (int count = 0; count < kMaxSegments; ++count) {
        unsigned segment, flags, referred;
        if (!in.Number(4, &segment) || !in.Byte(&flags) || !in.Byte(&referred))
            break;
        unsigned long long references = referred >> 5;
        if (references == 7) {
            unsigned rest;
            if (!in.Number(3, &rest))
                break;
            references = ((static_cast<unsigned long long>(referred) << 24) | rest) & 0x1fffffff;
            // The retention flags, as many bytes as the library skips.
            if (!in.Skip((references + 9) >> 3))
                break;
        }
        const int referenceBytes = segment <= 256 ? 1 : segment <= 65536 ? 2 : 4;
        unsigned length;
        if (!in.Skip(references * referenceBytes) || !in.Skip((flags & 0x40) ? 4 : 1) || !in.Number(4, &length))
            break;
        unsigned long long read = 0;
        const unsigned type = flags & 0x3f;
        if (type == 48) {
            // Page information: the page bitmap; a striped page of unknown height starts with one
            // stripe and grows with the regions drawn onto it.
            unsigned w, h, resolution, pageFlags, striping;
            if (!in.Number(4, &w) || !in.Number(4, &h) || !in.Number(4, &resolution) || !in.Number(4, &resolution) ||
                !in.Byte(&pageFlags) || !in.Number(2, &striping))
                break;
            read = 19;
            pageWidth = w;
            striped = h == 0xffffffffu;
            const unsigned rows = striped ? (striping & 0x7fff) : h;
            memory->Add(BitmapBytes(w, rows), 0, Dimensions("a JBIG2 page", w, rows));
        } else if (IsRegion(type)) {
            // A region: its own bitmap, and on a striped page the rows it adds to the page.
            unsigned w, h, x, y;
            if (!in.Number(4, &w) || !in.Number(4, &h) || !in.Number(4, &x) || !in.Number(4, &y))
                break;
            read = 16;
            memory->Add(BitmapBytes(w, h), 0, Dimensions("a JBIG2 region", w, h));
            const unsigned bottom = y + h < y ? 0xffffffffu : y + h;
            if (striped && pageWidth > 0)
                memory->Add(BitmapBytes(pageWidth, bottom), 0, Dimensions("a JBIG2 page", pageWidth, bottom));
        }
        // Data of unknown length (an immediate region read up to its end marker) hides where the
        // next segment starts.
        if (length == 0xffffffffu || (length > read && !in.Skip(length - read)))
            break;
    }
    data->close();
}

} // namespace

void DeclaredMemory::Add(long long size, int num, const std::string &kind)
{
    size = std::clamp(size, 0LL, kCap);
    bytes = std::min(kCap, bytes + size);
    if (size > largest) {
        largest = size;
        what = kind;
        if (unread.empty())
            object = num;
    }
}

void DeclaredMemory::Add(const DeclaredMemory &other)
{
    const long long before = largest;
    bytes = std::min(kCap, bytes + other.bytes);
    // Declarations not all read are what a description names, with their object.
    if (unread.empty() && !other.unread.empty()) {
        unread = other.unread;
        object = other.object;
    }
    if (other.largest > before) {
        largest = other.largest;
        what = other.what;
        if (unread.empty())
            object = other.object;
    }
}

std::string DeclaredMemory::Describe(bool shared) const
{
    const std::string number = object > 0 ? "object " + std::to_string(object) + ", " : "";
    if (!unread.empty())
        return number + unread;
    return number + what + ", would need " + std::to_string(bytes >> 20) + " MB, more than " +
           (shared ? "is left of " : "") + "the " + std::to_string(kDeclaredMemoryBudget >> 20) + " MB allowed";
}

StreamMeasure ReadingMeasure(ReadStop *stop)
{
    return {[stop](Stream *stream) { return Jbig2Memory(stream, stop); },
            [stop](Stream *stream) { return ReadDecoded(stream, stop); }};
}

DeclaredMemory ColorSpaceMemory(const Object &space, const StreamMeasure &measure)
{
    DeclaredMemory memory;
    Walk walk{&memory, measure};
    AddColorSpace(walk, space, 0);
    return memory;
}

DeclaredMemory FunctionMemory(const Object &function, int num, const StreamMeasure &measure)
{
    DeclaredMemory memory;
    Walk walk{&memory, measure};
    AddFunction(walk, function, num, 0);
    return memory;
}

DeclaredMemory ColorSpaceMemory(const Object &space, ReadStop *stop)
{
    return ColorSpaceMemory(space, ReadingMeasure(stop));
}

DeclaredMemory WholeStreamMemory(const Object &stream, int num, WholeStream kind, const StreamMeasure &measure)
{
    if (!stream.isStream())
        return {};
    const std::string name = kind == WholeStream::SampledFunction      ? "a sampled function"
                             : kind == WholeStream::PostScriptFunction ? "a PostScript function"
                             : kind == WholeStream::Palette            ? "a palette"
                                                                       : "an ICC profile";
    DeclaredMemory memory;
    const auto unread = [&](const std::string &why) {
        memory.unread = name + why;
        memory.object = num;
        return memory;
    };
    if (Jbig2Layer(stream.getStream())) {
        memory = measure.jbig2(stream.getStream());
        memory.object = num;
        if (!memory.what.empty())
            memory.what = name + " coded as " + memory.what;
    }
    if (memory.Exceeds())
        return memory;
    // Image data is decoded whole, in one call that no stop ends and that may take a minute for a
    // few bytes; nothing here reads it any other way, and nothing but an attack codes a colour
    // space's stream so.
    for (Stream *layer = stream.getStream(); layer && layer != layer->getBaseStream(); layer = layer->getNextStream()) {
        const StreamKind layerKind = layer->getKind();
        if (layerKind == strJBIG2 || layerKind == strJPX || layerKind == strDCT) {
            const char *filter = layerKind == strJBIG2 ? "JBIG2Decode"
                                 : layerKind == strJPX ? "JPXDecode"
                                                       : "DCTDecode";
            return unread(std::string(" coded with ") + filter +
                          ", which the library would decode whole in a call that cannot be stopped");
        }
    }
    // Samples and palettes are read as far as the space declares; profiles and code to their end.
    if (kind != WholeStream::IccProfile && kind != WholeStream::PostScriptFunction)
        return memory;
    const DecodedData data = measure.decoded(stream.getStream());
    if (!data.unread.empty())
        return unread(" " + data.unread);
    const std::string what = name + " of " + std::to_string(data.length) + " bytes";
    if (kind == WholeStream::IccProfile) {
        // The library gathers the profile in a buffer that grows by doubling; the colour system
        // keeps a copy of it.
        memory.Add(Times(data.length, 3), num, what);
        return memory;
    }
    if (data.nesting > kPostScriptNesting)
        return unread(" whose blocks nest " + std::to_string(data.nesting) + " deep, more than the " +
                      std::to_string(kPostScriptNesting) + " the library can parse");
    // The code entries (of 16 bytes each), and the code's text, which the library keeps too in a
    // string that grows by doubling.
    memory.Add(std::min(kCap, Times(data.entries, 16) + Times(data.length, 2)), num, what);
    return memory;
}

namespace {

// Counts the code entries and the nesting of PostScript code as the library's parser reads it:
// white space and comments between tokens, a brace alone, a number as a run of digits, points and
// minus signs, any other token as a character followed by letters and digits. A block opened takes
// three entries (its operator and the two blocks it may have), any other token one. The code ends
// where its outermost block closes.
class PostScriptCount {
public:
    void Read(const unsigned char *data, int n)
    {
        for (int i = 0; i < n && !ended_; ++i)
            Take(data[i]);
    }
    long long Entries() const { return entries_; }
    int Nesting() const { return deepest_; }

private:
    enum class Token { None, Number, Word, Comment };

    static bool NumberChar(int c) { return std::isdigit(c) || c == '.' || c == '-'; }

    void Take(int c)
    {
        if (token_ == Token::Comment) {
            if (c == '\n' || c == '\r')
                token_ = Token::None;
            return;
        }
        if ((token_ == Token::Number && NumberChar(c)) || (token_ == Token::Word && std::isalnum(c)))
            return;
        token_ = Token::None;
        if (c == '%') {
            token_ = Token::Comment;
        } else if (c == '{') {
            entries_ += 3;
            deepest_ = std::max(deepest_, ++depth_);
        } else if (c == '}') {
            ++entries_;
            ended_ = --depth_ <= 0;
        } else if (!std::isspace(c)) {
            ++entries_;
            token_ = NumberChar(c) ? Token::Number : Token::Word;
        }
    }

    Token token_ = Token::None;
    long long entries_ = 0;
    int depth_ = 0;
    int deepest_ = 0;
    bool ended_ = false;
};

} // namespace

DecodedData ReadDecoded(Stream *stream, ReadStop *stop)
{
    DecodedData data;
    DecodeCount count(stop);
    PostScriptCount code;
    unsigned char block[65536];
    stream->reset();
    while (true) {
        const long long left = kWholeReadLimit - data.length;
        if (left == 0) {
            if (stream->lookChar() != EOF)
                data.unread = "longer than the " + std::to_string(kWholeReadLimit >> 20) + " MB read to measure it";
            break;
        }
        const int got = stream->doGetChars(static_cast<int>(std::min<long long>(sizeof block, left)), block);
        if (got <= 0)
            break;
        data.length += got;
        code.Read(block, got);
        if (count.Stopped(static_cast<size_t>(got))) {
            data.unread = "whose data was not all read";
            break;
        }
    }
    stream->close();
    data.entries = code.Entries();
    data.nesting = code.Nesting();
    return data;
}

Stream *Jbig2Layer(Stream *stream)
{
    Stream *layer = stream;
    while (layer && layer->getKind() != strJBIG2)
        layer = layer == layer->getBaseStream() ? nullptr : layer->getNextStream();
    return layer;
}

DeclaredMemory Jbig2Memory(Stream *stream, ReadStop *stop)
{
    DeclaredMemory memory;
    SegmentReader in(stop);
    // The JBIG2 layer among the stream's decoders, counted from the outermost (the last filter).
    Stream *jbig2 = Jbig2Layer(stream);
    if (!jbig2)
        return memory;
    int layer = 0;
    for (Stream *s = stream; s != jbig2; s = s->getNextStream())
        ++layer;
    // The library reads the globals (given with the layer's parameters) before the data; both may
    // declare bitmaps.
    if (Dict *dict = stream->getDict()) {
        Object parameters = dict->lookup("DecodeParms");
        if (parameters.isArray()) {
            const Object filters = dict->lookup("Filter");
            const int index = (filters.isArray() ? filters.arrayGetLength() : 1) - 1 - layer;
            parameters =
                index >= 0 && index < parameters.arrayGetLength() ? parameters.arrayGet(index) : Object(objNull);
        }
        Object globals = parameters.isDict() ? parameters.dictLookup("JBIG2Globals") : Object(objNull);
        // Globals coded with JBIG2 themselves would have to be decoded (by the library as here) to
        // be read: what they declare is not known without handing them over.
        if (globals.isStream() && Jbig2Layer(globals.getStream())) {
            memory.unread = "JBIG2 globals that are JBIG2 data themselves";
            return memory;
        }
        if (globals.isStream())
            AddJbig2Segments(globals.getStream(), in, &memory, stop);
    }
    if (Stream *data = jbig2->getNextStream(); data && in.Unread().empty())
        AddJbig2Segments(data, in, &memory, stop);
    memory.unread = in.Unread();
    return memory;
}

namespace {

std::mutex budgetMutex;
std::condition_variable budgetFreed;
long long budgetHeld = 0;

} // namespace

DecodingReservation::DecodingReservation(long long bytes, bool wait) : bytes_(bytes)
{
    if (bytes <= 0) {
        held_ = true;
        return;
    }
    if (bytes > kDeclaredMemoryBudget)
        return;
    std::unique_lock<std::mutex> lock(budgetMutex);
    const auto fits = [&] { return budgetHeld + bytes <= kDeclaredMemoryBudget; };
    if (wait)
        budgetFreed.wait(lock, fits);
    if (fits()) {
        budgetHeld += bytes;
        held_ = true;
    }
}

DecodingReservation::~DecodingReservation()
{
    if (!held_ || bytes_ <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(budgetMutex);
        budgetHeld -= bytes_;
    }
    budgetFreed.notify_all();
}
