#include "engine/pdflib/StreamExtent.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <poppler/Dict.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

namespace {

constexpr char kKeyword[] = "endstream";
constexpr Goffset kKeywordLength = sizeof kKeyword - 1;
// White space between the data and "endstream" that still counts as "endstream following": more
// than any writer puts there.
constexpr int kMostWhiteSpace = 256;

bool IsWhiteSpace(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// What ends a token besides white space, as the library's lexer reads tokens.
bool IsDelimiter(unsigned char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

bool IsBoundary(unsigned char c) { return IsWhiteSpace(c) || IsDelimiter(c); }

// Whether bytes[at..] of the `got` bytes read is "endstream" as a whole token: followed by white
// space, a delimiter or, when `atEnd` (nothing follows the bytes read), the end of the file.
bool KeywordAt(const unsigned char *bytes, int got, int at, bool atEnd)
{
    if (got - at < kKeywordLength || !std::equal(kKeyword, kKeyword + kKeywordLength, bytes + at))
        return false;
    return at + kKeywordLength < got ? IsBoundary(bytes[at + kKeywordLength]) : atEnd;
}

constexpr char kObjectEnd[] = "endobj";
constexpr size_t kObjectEndLength = sizeof kObjectEnd - 1;
// The bytes after the start of "endstream" that tell whether it ends the data, at most.
constexpr size_t kLookAhead = kKeywordLength + kMostWhiteSpace + kObjectEndLength + 1;

// Whether "endobj" follows bytes[at..], after optional white space, as a token.
bool ObjectEndFollows(const std::string &bytes, size_t at)
{
    size_t i = at;
    while (i < bytes.size() && i - at < kMostWhiteSpace && IsWhiteSpace(static_cast<unsigned char>(bytes[i])))
        ++i;
    return bytes.compare(i, kObjectEndLength, kObjectEnd) == 0 &&
           (i + kObjectEndLength == bytes.size() || IsBoundary(static_cast<unsigned char>(bytes[i + kObjectEndLength])));
}

// Data that the library decrypts with AES is a whole number of 16-byte blocks.
Goffset BlockSize(XRef *xref)
{
    if (!xref || !xref->isEncrypted())
        return 0;
    unsigned char *fileKey = nullptr;
    CryptAlgorithm algorithm = cryptRC4;
    int keyLength = 0;
    xref->getEncryptionParameters(&fileKey, &algorithm, &keyLength);
    return algorithm == cryptAES || algorithm == cryptAES256 ? 16 : 0;
}

// Reads the file from a position on, in pieces that start small: most reads end after a few bytes.
class Reader {
public:
    Reader(BaseStream *file, Goffset at) : file_(file), next_(at) {}
    int Get()
    {
        if (pos_ == got_ && !Fill())
            return EOF;
        return bytes_[pos_++];
    }
    // Reads up to `count` bytes into `out`; how many there were.
    int Get(unsigned char *out, int count)
    {
        int done = 0;
        for (int c; done < count && (c = Get()) != EOF;)
            out[done++] = static_cast<unsigned char>(c);
        return done;
    }

private:
    bool Fill()
    {
        if (ended_)
            return false;
        const int size = bytes_.empty() ? kMostWhiteSpace + kKeywordLength + 1
                                        : std::min<int>(static_cast<int>(bytes_.size()) * 4, 65536);
        bytes_.resize(static_cast<size_t>(size));
        std::unique_ptr<Stream> piece(file_->makeSubStream(next_, true, size, Object(objNull)));
        piece->reset();
        got_ = std::max(piece->doGetChars(size, bytes_.data()), 0);
        piece->close();
        pos_ = 0;
        next_ += got_;
        ended_ = got_ < size;
        return got_ > 0;
    }

    BaseStream *file_;
    Goffset next_;
    std::vector<unsigned char> bytes_;
    int got_ = 0;
    int pos_ = 0;
    bool ended_ = false;
};

// Whether a whole "endstream" follows the position `at` of the file, after optional white space:
// whether the data of a stream may end at `at`.
bool EndstreamFollows(BaseStream *file, Goffset at)
{
    if (at < 0)
        return false;
    Reader reader(file, at);
    unsigned char bytes[kMostWhiteSpace + kKeywordLength + 1];
    const int got = reader.Get(bytes, static_cast<int>(sizeof bytes));
    int i = 0;
    while (i < got && i < kMostWhiteSpace && IsWhiteSpace(bytes[i]))
        ++i;
    return KeywordAt(bytes, got, i, got < static_cast<int>(sizeof bytes));
}

// What follows the position `at`, where the library's length of a stream ends.
struct AfterLength {
    bool endstream = false; // a whole "endstream" after optional white space (EndstreamFollows)
    // Where the "endstream" ends that the library's lexer reads there as the next token; -1 when
    // the next token is another. The lexer passes over comments too, and in binary data a "%"
    // makes the rest of its line one: the library then takes a length that stops short of the
    // data's end and of its "endstream" (a too short /Length in a sound table).
    Goffset lexedEnd = -1;
};

AfterLength ReadAfterLength(BaseStream *file, Goffset at)
{
    AfterLength after;
    if (at < 0)
        return after;
    Reader reader(file, at);
    bool comment = false;
    bool white = true; // nothing but white space so far
    Goffset pos = at;
    for (int c; (c = reader.Get()) != EOF; ++pos) {
        if (comment) {
            comment = c != '\r' && c != '\n';
        } else if (c == '%') {
            comment = true;
            white = false;
        } else if (!IsWhiteSpace(static_cast<unsigned char>(c))) {
            unsigned char bytes[kKeywordLength + 1];
            bytes[0] = static_cast<unsigned char>(c);
            const int got = 1 + reader.Get(bytes + 1, static_cast<int>(sizeof bytes) - 1);
            if (KeywordAt(bytes, got, 0, got < static_cast<int>(sizeof bytes))) {
                after.endstream = white && pos - at <= kMostWhiteSpace;
                after.lexedEnd = pos + kKeywordLength;
            }
            break;
        }
    }
    return after;
}

// The number that an indirect /Length names, read as the library read it while it parsed the
// stream. A length object that is itself a stream (whose own indirect /Length would be read here
// again, and so on down a chain) gives none.
bool IndirectLength(Dict *dict, Goffset *value)
{
    thread_local int depth = 0;
    if (depth > 0)
        return false;
    ++depth;
    const Object length = dict->lookup("Length");
    --depth;
    if (length.isInt())
        *value = length.getInt();
    else if (length.isInt64())
        *value = length.getInt64();
    else
        return false;
    return true;
}

// Where the first object that the table places after the position `at` begins, its offsets
// counting from `origin`; -1 when none does.
Goffset NextObjectStart(XRef *xref, Goffset origin, Goffset at)
{
    Goffset next = -1;
    for (int i = 0; i < xref->getNumObjects(); ++i) {
        const XRefEntry *entry = xref->getEntry(i, false);
        if (!entry || entry->type != xrefEntryUncompressed || entry->offset > LLONG_MAX - origin)
            continue;
        const Goffset objectStart = origin + entry->offset;
        if (objectStart > at && (next < 0 || objectStart < next))
            next = objectStart;
    }
    return next;
}

} // namespace

Goffset FindStreamEnd(BaseStream *file, Goffset start, Goffset limit, Goffset blockSize)
{
    // Up to the limit and the byte after it, which tells whether a keyword that ends at the limit
    // is a whole token.
    std::unique_ptr<Stream> data(
        file->makeSubStream(start, limit >= 0, limit >= 0 ? limit - start + 1 : 0, Object(objNull)));
    data->reset();
    std::string window; // the unsearched bytes, with the tail of the previous chunk in front
    Goffset windowStart = start;
    size_t from = 0; // where in the window the search goes on
    std::vector<unsigned char> chunk(65536);
    for (bool ended = false;;) {
        const int got = data->doGetChars(static_cast<int>(chunk.size()), chunk.data());
        ended = got <= 0;
        if (!ended)
            window.append(reinterpret_cast<const char *>(chunk.data()), static_cast<size_t>(got));
        size_t deferred = std::string::npos; // a keyword whose bytes after it come with the next chunk
        for (size_t found; (found = window.find(kKeyword, from)) != std::string::npos; from = found + 1) {
            const Goffset keyword = windowStart + static_cast<Goffset>(found);
            if (limit >= 0 && keyword > limit - kKeywordLength)
                return -1;
            const size_t after = found + kKeywordLength;
            if (after == window.size() && !ended) {
                deferred = found;
                break;
            }
            // "endstream" as a token: after the data's start, white space or a delimiter, and
            // before white space, a delimiter or the end of the file.
            if (after < window.size() && !IsBoundary(static_cast<unsigned char>(window[after])))
                continue;
            if (keyword != start && !IsBoundary(static_cast<unsigned char>(window[found - 1]))) {
                // Glued to the data before it (as qpdf writes binary data), it ends the data only
                // where the object ends too: before "endobj".
                if (!ended && window.size() - found < kLookAhead) {
                    deferred = found;
                    break;
                }
                if (!ObjectEndFollows(window, after))
                    continue;
            }
            // The end of line in front of "endstream" is not data.
            size_t eol = 0;
            if (keyword - start >= 2 && window.compare(found - 2, 2, "\r\n") == 0) {
                eol = 2;
            } else if (keyword - start >= 1 && (window[found - 1] == '\n' || window[found - 1] == '\r')) {
                eol = 1;
            }
            for (size_t strip = eol; blockSize > 1 && strip > 0; --strip) {
                if ((keyword - static_cast<Goffset>(strip) - start) % blockSize == 0) {
                    return keyword - static_cast<Goffset>(strip);
                }
            }
            if (blockSize > 1 && (keyword - start) % blockSize == 0) {
                return keyword;
            }
            return keyword - static_cast<Goffset>(eol);
        }
        if (ended)
            return -1;
        // Keep a keyword still to be judged, or what could be the start of one cut by the chunk's
        // end, with the line end that could stand in front of it.
        const size_t keep = kKeywordLength + 2;
        size_t drop = window.size() > keep ? window.size() - keep : 0;
        if (deferred != std::string::npos)
            drop = std::min(drop, deferred >= 2 ? deferred - 2 : 0);
        windowStart += static_cast<Goffset>(drop);
        window.erase(0, drop);
        from = deferred != std::string::npos ? deferred - drop : (from > drop ? from - drop : 0);
    }
}

Goffset StreamDataLength(BaseStream *file, Goffset start, Goffset length, Dict *dict, Goffset origin)
{
    if (!file || !dict || start < 0 || length < 0)
        return length;
    XRef *xref = dict->getXRef();
    const Goffset blockSize = BlockSize(xref);
    // Encrypted data is a whole number of blocks: a length that is not cannot be the data's.
    auto whole = [&](Goffset n) { return n >= 0 && n <= LLONG_MAX - start && (blockSize <= 1 || n % blockSize == 0); };
    // In a rebuilt table the library lists where lines start with "endstream", and the data of
    // every stream runs up to the next of them, whatever its /Length says.
    Goffset listedEnd = 0;
    const bool listed = xref && xref->getStreamEnd(start, &listedEnd);
    // A library's length that runs past the end of any file (a /Length near the largest number).
    const bool far = length > LLONG_MAX - start - kKeywordLength;
    AfterLength after;
    if (!listed && !far)
        after = ReadAfterLength(file, start + length);
    const Object &declared = dict->lookupNF("Length");
    Goffset declaredLength = -1;
    if (declared.isInt() || declared.isInt64()) {
        declaredLength = declared.isInt() ? declared.getInt() : declared.getInt64();
    } else if (declared.isRef() && listed && !IndirectLength(dict, &declaredLength)) {
        declaredLength = -1;
    }
    // (In a sound table the library took an indirect /Length as its length when "endstream"
    // follows it.)
    if (whole(declaredLength) &&
        (!listed && declaredLength == length ? after.endstream : EndstreamFollows(file, start + declaredLength)))
        return declaredLength;
    if (!listed && !far && whole(length) && after.endstream)
        return length;
    // The search ends where the library's did: after its length and the "endstream" it found
    // there.
    Goffset limit = far ? -1 : std::max(start + length + kKeywordLength, after.lexedEnd);
    // Its lexer looks for "endstream" only while its position lies before the next object of the
    // table. In a file with bytes in front of its header it measures that position from the
    // file's first byte but the table's offsets from the header, and so stops as many bytes short:
    // had it measured both from one place, it would have looked up to the next object's start.
    if (limit >= 0 && origin > 0 && xref) {
        const Goffset next = NextObjectStart(xref, origin, start);
        if (next > LLONG_MAX - kKeywordLength)
            limit = -1;
        else if (next >= 0)
            limit = std::max(limit, next + kKeywordLength);
    }
    const Goffset end = FindStreamEnd(file, start, limit, blockSize);
    return end >= start ? end - start : length;
}
