#include "engine/pdflib/FileClaims.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <poppler/Lexer.h>
#include <poppler/Object.h>
#include <poppler/Parser.h>
#include <poppler/Stream.h>

#include "engine/pdflib/ReadStop.h"

namespace {

// Entries of the largest table a file may have: objects 1 to kMaxPdfObjects and the free entry 0.
constexpr long long kMaxTableSize = kMaxPdfObjects + 1;
// How many bytes the library reads at each end of the file to find where its table starts.
constexpr int kSearchSize = 1024;
constexpr int kLongestTailSearch = 24576;
// Entries and lines read between two questions to the stop.
constexpr int kStepsPerCheck = 4096;

bool Stopped(ReadStop *stop) { return stop && stop->Check(); }

bool Above(const Object &count, long long limit) { return count.isInt() && count.getInt() > limit; }

// A parser over the file from `at` on, as the library makes one to read there.
std::unique_ptr<Parser> ParserAt(BaseStream *file, Goffset at, bool allowStreams)
{
    return std::make_unique<Parser>(nullptr, file->makeSubStream(at, false, 0, Object(objNull)), allowStreams);
}

// Where the library starts to read the table of a linearized file: after the first "endobj" of
// the file's first bytes and the blanks that follow it (0 when there is none).
Goffset StartAfterFirstObject(BaseStream *file)
{
    char buf[kSearchSize + 1];
    file->setPos(0);
    int n = 0;
    for (int c; n < kSearchSize && (c = file->getChar()) != EOF; ++n)
        buf[n] = static_cast<char>(c);
    buf[n] = '\0';
    for (int i = 0; i < n; ++i) {
        if (std::strncmp("endobj", &buf[i], 6) == 0) {
            i += 6;
            while (buf[i] && Lexer::isSpace(buf[i]))
                ++i;
            return i;
        }
    }
    return 0;
}

// Where the library starts to read the table of any other file: the number after the last
// "startxref" of the file's end, looked for in overlapping pieces of 1 KiB from the end on, over at
// most 24 KiB (0 when there is none).
Goffset StartFromTheEnd(BaseStream *file)
{
    char buf[kSearchSize + 1];
    const int searched = static_cast<int>(std::min<Goffset>(kLongestTailSearch, file->getLength()));
    for (int piece = 0; (kSearchSize - 16) * piece < searched; ++piece) {
        file->setPos((kSearchSize - 16) * piece + kSearchSize, -1);
        int n = 0;
        for (int c; n < kSearchSize && (c = file->getChar()) != EOF; ++n)
            buf[n] = static_cast<char>(c);
        buf[n] = '\0';
        int i = n - 9;
        while (i >= 0 && std::strncmp(&buf[i], "startxref", 9) != 0)
            --i;
        if (i < 0)
            continue;
        const char *p = &buf[i + 9];
        while (std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        long long x = 0;
        for (; *p && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
            const long long d = *p - '0';
            if (x > (LLONG_MAX - d) / 10)
                break;
            x = 10 * x + d;
        }
        return x;
    }
    return 0;
}

// Follows the chain of cross-reference sections as the library reads them, section by section.
class ChainReader {
public:
    ChainReader(BaseStream *file, ReadStop *stop) : file_(file), stop_(stop) {}

    // Reads the chain that starts at `start` (where the library finds no position, it rebuilds the
    // table instead: nothing to read). Sections read before are not read again.
    ClaimCheck Read(Goffset start);

private:
    enum class Section { Last, Prev, Broken };

    // One section at `at`: a table or a cross-reference stream. Sets *prev to the next section of
    // the chain and pushes the streams a table's /XRefStm names onto `extras_`.
    Section ReadSection(Goffset at, Goffset *prev);
    Section ReadTable(Parser *parser, Goffset at, Goffset *prev);
    Section ReadStream(Parser *parser, Goffset *prev);

    BaseStream *file_;
    ReadStop *stop_;
    std::set<Goffset> read_;
    std::vector<Goffset> extras_;
    bool tooMany_ = false;
    bool stopped_ = false;
};

ClaimCheck ChainReader::Read(Goffset start)
{
    Goffset at = start;
    // The library follows /Prev while it is not 0, and the /XRefStm of a table wherever it points.
    while (!tooMany_ && !stopped_) {
        Goffset next = 0;
        const bool extra = !extras_.empty();
        if (extra) {
            next = extras_.back();
            extras_.pop_back();
        } else if (at > 0) {
            next = at;
            at = 0;
        } else {
            break;
        }
        if (!read_.insert(next).second)
            continue;
        if (Stopped(stop_)) {
            stopped_ = true;
            break;
        }
        // The /Prev of a stream that a table names by /XRefStm is not followed.
        Goffset prev = 0;
        if (ReadSection(next, &prev) == Section::Prev && !extra)
            at = prev;
    }
    return stopped_ ? ClaimCheck::Stopped : tooMany_ ? ClaimCheck::TooMany : ClaimCheck::Fine;
}

ChainReader::Section ChainReader::ReadSection(Goffset at, Goffset *prev)
{
    if (at < 0)
        return Section::Broken;
    std::unique_ptr<Parser> parser = ParserAt(file_, at, true);
    Object first = parser->getObj(true);
    if (first.isCmd("xref"))
        return ReadTable(parser.get(), at, prev);
    if (!first.isInt())
        return Section::Broken;
    if (Object generation = parser->getObj(true); !generation.isInt())
        return Section::Broken;
    if (Object keyword = parser->getObj(true); !keyword.isCmd("obj"))
        return Section::Broken;
    return ReadStream(parser.get(), prev);
}

ChainReader::Section ChainReader::ReadTable(Parser *parser, Goffset at, Goffset *prev)
{
    // Section headers "first count", each followed by count entries "offset generation n|f".
    for (;;) {
        Object token = parser->getObj(true);
        if (token.isCmd("trailer"))
            break;
        if (!token.isInt())
            return Section::Broken;
        const int first = token.getInt();
        token = parser->getObj(true);
        if (!token.isInt())
            return Section::Broken;
        const int count = token.getInt();
        if (first < 0 || count < 0 || first > INT_MAX - count)
            return Section::Broken;
        if (static_cast<long long>(first) + count > kMaxTableSize) {
            tooMany_ = true;
            return Section::Broken;
        }
        for (int i = 0; i < count; ++i) {
            if (i % kStepsPerCheck == kStepsPerCheck - 1 && Stopped(stop_)) {
                stopped_ = true;
                return Section::Broken;
            }
            Object offset = parser->getObj(true);
            if (!offset.isInt() && !offset.isInt64())
                return Section::Broken;
            Object generation = parser->getObj(true);
            if (!generation.isInt())
                return Section::Broken;
            Object kind = parser->getObj(true);
            if (!kind.isCmd("n") && !kind.isCmd("f"))
                return Section::Broken;
        }
    }

    Object trailer = parser->getObj();
    if (!trailer.isDict())
        return Section::Broken;
    if (Above(trailer.dictLookupNF("Size"), kMaxTableSize)) {
        tooMany_ = true;
        return Section::Broken;
    }
    Object stream = trailer.dictLookup("XRefStm");
    if (stream.isInt() || stream.isInt64())
        extras_.push_back(stream.isInt() ? stream.getInt() : stream.getInt64());

    // Some writers give the previous section as a reference ("/Prev 1234 0 R"), which the library
    // takes as the offset it names.
    const Object &previous = trailer.dictLookupNF("Prev");
    Goffset next = 0;
    if (previous.isInt())
        next = previous.getInt();
    else if (previous.isInt64())
        next = previous.getInt64();
    else if (previous.isRef())
        next = static_cast<unsigned int>(previous.getRefNum());
    else
        return Section::Last;
    if (next == at)
        return Section::Last;
    *prev = next;
    return Section::Prev;
}

ChainReader::Section ChainReader::ReadStream(Parser *parser, Goffset *prev)
{
    Object stream = parser->getObj();
    if (!stream.isStream())
        return Section::Broken;
    Dict *dict = stream.streamGetDict();
    const Object &size = dict->lookupNF("Size");
    if (!size.isInt() || size.getInt() < 0)
        return Section::Broken;
    if (size.getInt() > kMaxTableSize) {
        tooMany_ = true;
        return Section::Broken;
    }
    // The widths of an entry's fields: the library reads no entry when they are not valid.
    const Object &widths = dict->lookupNF("W");
    if (!widths.isArray() || widths.arrayGetLength() < 3)
        return Section::Broken;
    const int most[3] = {static_cast<int>(sizeof(int)), static_cast<int>(sizeof(long long)),
                         static_cast<int>(sizeof(long long))};
    for (int i = 0; i < 3; ++i) {
        Object width = widths.arrayGet(i);
        if (!width.isInt() || width.getInt() < 0 || width.getInt() > most[i])
            return Section::Broken;
    }
    // Each pair "first count" of /Index makes room for the objects first to first + count - 1. The
    // library reads the entries of one pair before it makes room for the next; every pair is taken
    // as a claim here, whether or not the entries before it would read.
    const Object &index = dict->lookupNF("Index");
    if (index.isArray()) {
        for (int i = 0; i + 1 < index.arrayGetLength(); i += 2) {
            Object first = index.arrayGet(i);
            Object count = index.arrayGet(i + 1);
            if (!first.isInt() || !count.isInt())
                return Section::Broken;
            if (first.getInt() < 0 || count.getInt() < 0 || first.getInt() > INT_MAX - count.getInt())
                return Section::Broken;
            if (static_cast<long long>(first.getInt()) + count.getInt() > kMaxTableSize) {
                tooMany_ = true;
                return Section::Broken;
            }
        }
    }
    const Object &previous = dict->lookupNF("Prev");
    if (previous.isInt() && previous.getInt() >= 0)
        *prev = previous.getInt();
    else if (previous.isInt64() && previous.getInt64() >= 0)
        *prev = previous.getInt64();
    else
        return Section::Last;
    return Section::Prev;
}

} // namespace

std::string TooManyObjectsMessage(const char *path)
{
    return std::string(path) + " claims more than " + std::to_string(kMaxPdfObjects) +
           " objects, the most a PDF file may hold";
}

ClaimCheck CheckTableClaims(BaseStream *file, ReadStop *stop)
{
    if (Stopped(stop))
        return ClaimCheck::Stopped;
    // The library starts after the first object when it takes the file as linearized, which
    // depends on that object's dictionary: both starts are read, whatever that dictionary says.
    ChainReader chain(file, stop);
    ClaimCheck found = chain.Read(StartAfterFirstObject(file));
    if (found == ClaimCheck::Fine)
        found = chain.Read(StartFromTheEnd(file));
    return found;
}

ClaimCheck CheckRebuildClaims(BaseStream *file, ReadStop *stop)
{
    // The library's own loop over the lines of the file, keeping only what finds object headers
    // and trailers: the same lines are read, split and joined as it reads them.
    char buf[256];
    int lines = 0;
    file->reset();
    for (;;) {
        if (++lines % kStepsPerCheck == 0 && Stopped(stop))
            return ClaimCheck::Stopped;
        Goffset pos = file->getPos();
        if (!file->getLine(buf, sizeof buf))
            break;
        char *p = buf;
        while (*p && Lexer::isSpace(*p & 0xff))
            ++p;

        bool oneCycle = true;
        char *token = nullptr;
        while ((token = std::strstr(p, "endobj")) || oneCycle) {
            oneCycle = false;
            Goffset offset = 0;
            if (token) {
                oneCycle = true;
                token[0] = '\0';
                offset = token - p;
            }

            if (!std::strncmp(p, "trailer", 7)) {
                // The rebuilt table takes a trailer that names a root, and then makes room for the
                // entries its /Size claims.
                std::unique_ptr<Parser> parser = ParserAt(file, pos + 7, false);
                Object trailer = parser->getObj();
                if (trailer.isDict() && trailer.dictLookupNF("Root").isRef() &&
                    Above(trailer.dictLookupNF("Size"), kMaxTableSize))
                    return ClaimCheck::TooMany;
            } else if (std::isdigit(*p & 0xff)) {
                const int num = std::atoi(p);
                if (num > 0) {
                    do {
                        ++p;
                    } while (*p && std::isdigit(*p & 0xff));
                    if ((*p & 0xff) == 0 || std::isspace(*p & 0xff)) {
                        if ((*p & 0xff) == 0) {
                            file->getLine(buf, sizeof buf); // the header goes on on the next line
                            p = buf;
                        } else {
                            ++p;
                        }
                        while (*p && std::isspace(*p & 0xff))
                            ++p;
                        if (std::isdigit(*p & 0xff)) {
                            do {
                                ++p;
                            } while (*p && std::isdigit(*p & 0xff));
                            if ((*p & 0xff) == 0 || std::isspace(*p & 0xff)) {
                                if ((*p & 0xff) == 0) {
                                    file->getLine(buf, sizeof buf);
                                    p = buf;
                                } else {
                                    ++p;
                                }
                                while (*p && std::isspace(*p & 0xff))
                                    ++p;
                                // The library makes room for objects 0 to num (rounded up to a
                                // multiple of 256 entries).
                                if (!std::strncmp(p, "obj", 3) && num > kMaxPdfObjects)
                                    return ClaimCheck::TooMany;
                            }
                        }
                    }
                }
            }
            if (token) {
                p = token + 6;
                pos += offset + 6;
                while (*p && Lexer::isSpace(*p & 0xff)) {
                    ++p;
                    ++pos;
                }
            }
        }
    }
    return ClaimCheck::Fine;
}
