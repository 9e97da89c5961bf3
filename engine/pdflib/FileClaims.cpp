#include "engine/pdflib/FileClaims.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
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
// How many bytes the library reads at either end of the file to find its header and where its
// table starts.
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

// The file's first bytes, as the library reads them to find its header and the end of its first
// object.
struct Head {
    explicit Head(BaseStream *file)
    {
        file->setPos(0);
        for (int c; size < kSearchSize && (c = file->getChar()) != EOF; ++size)
            bytes[size] = static_cast<char>(c);
        bytes[size] = '\0';
    }

    // Where the PDF data starts: at the first "%PDF-", else at 0. The library counts every offset
    // the file gives from there.
    Goffset DataStart() const
    {
        for (int i = 0; i < size - 5; ++i)
            if (std::strncmp(&bytes[i], "%PDF-", 5) == 0)
                return i;
        return 0;
    }

    // Where the library starts to read the table of a file it takes as linearized: after the first
    // "endobj" and the blanks that follow it, counted from the file's first byte though it reads
    // there from the start of the data (0 when there is no "endobj").
    Goffset AfterFirstObject() const
    {
        for (int i = 0; i < size; ++i) {
            if (std::strncmp("endobj", &bytes[i], 6) == 0) {
                i += 6;
                while (bytes[i] && Lexer::isSpace(bytes[i]))
                    ++i;
                return i;
            }
        }
        return 0;
    }

    char bytes[kSearchSize + 1];
    int size = 0;
};

// The length that the first object of the data gives in /L when it is a linearization dictionary
// (its /Linearized a positive number), read as the library reads it; 0 when there is none.
long long LinearizedLength(BaseStream *file, Goffset dataStart)
{
    std::unique_ptr<Parser> parser = ParserAt(file, dataStart, false);
    Object num = parser->getObj();
    Object gen = parser->getObj();
    Object keyword = parser->getObj();
    Object dict = parser->getObj();
    if (!num.isInt() || !gen.isInt() || !keyword.isCmd("obj") || !dict.isDict())
        return 0;
    Object linearized = dict.dictLookup("Linearized");
    if (!linearized.isNum() || linearized.getNum() <= 0)
        return 0;
    Object length = dict.dictLookup("L");
    return length.isInt() && length.getInt() > 0 ? length.getInt() : 0;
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

// Follows the chain of cross-reference sections that the library reads from one start.
class ChainReader {
public:
    ChainReader(BaseStream *file, Goffset dataStart, ReadStop *stop) : file_(file), dataStart_(dataStart), stop_(stop)
    {}

    // Reads the chain that starts at `at`, an offset from the start of the data (where the library
    // finds no position, 0, it rebuilds the table instead: nothing to read).
    ClaimCheck Read(Goffset at);
    // For OverBudget: what the cross-reference stream declares.
    const DeclaredMemory &Declared() const { return declared_; }

private:
    // What one section says, once read.
    struct Section {
        bool fine = false;             // read to its end; the library stops (and rebuilds) at any other
        bool sizeAbove = false;        // a table whose trailer's /Size is above the limit
        std::optional<Goffset> stream; // a table's /XRefStm
        Goffset prev = 0;              // the next section of the chain, 0 for none
    };
    enum class Named { Reading, Fine, Broken };

    // The section at `at`, read once whichever way it is reached: the claims it holds are the same.
    const Section &ReadSection(Goffset at);
    void ReadTable(Parser *parser, Goffset at, Section *section);
    void ReadStream(Parser *parser, int num, Section *section);
    bool ReadStreamEntries(Stream *data, const int *widths, int first, int count);
    // Whether the sections that /XRefStm names from `at` on read to their end.
    bool ReadNamedSections(Goffset at);
    bool Done() const { return tooMany_ || overBudget_ || stopped_; }

    BaseStream *file_;
    Goffset dataStart_;
    ReadStop *stop_;
    std::map<Goffset, Section> sections_;
    std::map<Goffset, Named> named_;
    bool tooMany_ = false;
    bool overBudget_ = false;
    DeclaredMemory declared_;
    bool stopped_ = false;
};

ClaimCheck ChainReader::Read(Goffset at)
{
    // The library follows /Prev until it is 0 or names a section it read before on the way (it
    // then rebuilds the table, and reads on from there next time: the same sections). A section it
    // cannot read, or whose /XRefStm chain it cannot read, ends the chain: it rebuilds the table,
    // reads that section again later and stops there.
    std::set<Goffset> read;
    for (bool first = true; at != 0 && !Done() && read.insert(at).second; first = false) {
        const Section section = ReadSection(at);
        if (!section.fine || (section.stream && !ReadNamedSections(*section.stream)))
            break;
        // The trailer of the section read first is the document's: the library then makes room for
        // the entries its /Size gives.
        if (first && section.sizeAbove)
            tooMany_ = true;
        at = section.prev;
    }
    if (stopped_)
        return ClaimCheck::Stopped;
    return tooMany_ ? ClaimCheck::TooMany : overBudget_ ? ClaimCheck::OverBudget : ClaimCheck::Fine;
}

bool ChainReader::ReadNamedSections(Goffset at)
{
    // Each table's /XRefStm is read in turn, whatever kind of section it names, without its /Prev;
    // a section named twice on the way is a fault. What the chain from a section comes to does not
    // depend on how the section was reached, so it is found once.
    std::vector<Goffset> path;
    Named end = Named::Broken;
    for (;;) {
        if (auto known = named_.find(at); known != named_.end()) {
            end = known->second == Named::Fine ? Named::Fine : Named::Broken;
            break;
        }
        named_[at] = Named::Reading;
        path.push_back(at);
        const Section &section = ReadSection(at);
        if (!section.fine)
            break;
        if (!section.stream) {
            end = Named::Fine;
            break;
        }
        at = *section.stream;
    }
    for (Goffset p : path)
        named_[p] = end;
    return end == Named::Fine;
}

const ChainReader::Section &ChainReader::ReadSection(Goffset at)
{
    auto [entry, fresh] = sections_.try_emplace(at);
    Section &section = entry->second;
    if (!fresh || Done())
        return section;
    if (Stopped(stop_)) {
        stopped_ = true;
        return section;
    }
    Goffset pos = 0;
    if (__builtin_add_overflow(dataStart_, at, &pos) || pos < 0)
        return section;
    std::unique_ptr<Parser> parser = ParserAt(file_, pos, true);
    Object first = parser->getObj(true);
    if (first.isCmd("xref")) {
        ReadTable(parser.get(), at, &section);
    } else if (first.isInt()) {
        Object generation = parser->getObj(true);
        Object keyword = parser->getObj(true);
        if (generation.isInt() && keyword.isCmd("obj"))
            ReadStream(parser.get(), first.getInt(), &section);
    }
    return section;
}

void ChainReader::ReadTable(Parser *parser, Goffset at, Section *section)
{
    // Section headers "first count", each followed by count entries "offset generation n|f".
    for (;;) {
        Object token = parser->getObj(true);
        if (token.isCmd("trailer"))
            break;
        if (!token.isInt())
            return;
        const int first = token.getInt();
        token = parser->getObj(true);
        if (!token.isInt())
            return;
        const int count = token.getInt();
        if (first < 0 || count < 0 || first > INT_MAX - count)
            return;
        if (static_cast<long long>(first) + count > kMaxTableSize) {
            tooMany_ = true;
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (i % kStepsPerCheck == kStepsPerCheck - 1 && Stopped(stop_)) {
                stopped_ = true;
                return;
            }
            Object offset = parser->getObj(true);
            if (!offset.isInt() && !offset.isInt64())
                return;
            Object generation = parser->getObj(true);
            if (!generation.isInt())
                return;
            Object kind = parser->getObj(true);
            if (!kind.isCmd("n") && !kind.isCmd("f"))
                return;
        }
    }

    Object trailer = parser->getObj();
    if (!trailer.isDict())
        return;
    section->sizeAbove = Above(trailer.dictLookupNF("Size"), kMaxTableSize);
    Object stream = trailer.dictLookup("XRefStm");
    if (stream.isInt() || stream.isInt64())
        section->stream = stream.isInt() ? stream.getInt() : stream.getInt64();

    // Some writers give the previous section as a reference ("/Prev 1234 0 R"), which the library
    // takes as the offset it names.
    const Object &previous = trailer.dictLookupNF("Prev");
    if (previous.isInt())
        section->prev = previous.getInt();
    else if (previous.isInt64())
        section->prev = previous.getInt64();
    else if (previous.isRef())
        section->prev = static_cast<unsigned int>(previous.getRefNum());
    if (section->prev == at)
        section->prev = 0;
    section->fine = true;
}

void ChainReader::ReadStream(Parser *parser, int num, Section *section)
{
    Object stream = parser->getObj();
    if (!stream.isStream())
        return;
    Dict *dict = stream.streamGetDict();
    const Object &size = dict->lookupNF("Size");
    if (!size.isInt() || size.getInt() < 0)
        return;
    if (size.getInt() > kMaxTableSize) {
        tooMany_ = true;
        return;
    }
    // The widths of an entry's fields: the library reads no entry when they are not valid.
    const Object &widthArray = dict->lookupNF("W");
    if (!widthArray.isArray() || widthArray.arrayGetLength() < 3)
        return;
    int widths[3];
    const int most[3] = {static_cast<int>(sizeof(int)), static_cast<int>(sizeof(long long)),
                         static_cast<int>(sizeof(long long))};
    for (int i = 0; i < 3; ++i) {
        Object width = widthArray.arrayGet(i);
        if (!width.isInt() || width.getInt() < 0 || width.getInt() > most[i])
            return;
        widths[i] = width.getInt();
    }
    // The library decodes the data next. Its JBIG2 decoder makes the bitmaps that the segments
    // declare, and those of globals given directly (read without a table, a reference to globals
    // stays unresolved): never handed over when they need more than the budget.
    Stream *data = stream.getStream();
    DeclaredMemory declared = Jbig2Memory(data, stop_);
    if (stop_ && stop_->Requested()) {
        stopped_ = true;
        return;
    }
    if (declared.Exceeds()) {
        declared.object = num;
        declared_ = declared;
        overBudget_ = true;
        return;
    }
    // Each pair "first count" of /Index makes room for the objects first to first + count - 1; the
    // library reads the pair's entries before it looks at the next pair.
    data->reset();
    const Object &index = dict->lookupNF("Index");
    if (index.isArray()) {
        for (int i = 0; i + 1 < index.arrayGetLength(); i += 2) {
            Object first = index.arrayGet(i);
            Object count = index.arrayGet(i + 1);
            if (!first.isInt() || !count.isInt())
                return;
            if (first.getInt() < 0 || count.getInt() < 0 || first.getInt() > INT_MAX - count.getInt())
                return;
            if (static_cast<long long>(first.getInt()) + count.getInt() > kMaxTableSize) {
                tooMany_ = true;
                return;
            }
            if (!ReadStreamEntries(data, widths, first.getInt(), count.getInt()))
                return;
        }
    } else if (!ReadStreamEntries(data, widths, 0, size.getInt())) {
        return;
    }
    const Object &previous = dict->lookupNF("Prev");
    if (previous.isInt() && previous.getInt() >= 0)
        section->prev = previous.getInt();
    else if (previous.isInt64() && previous.getInt64() >= 0)
        section->prev = previous.getInt64();
    section->fine = true;
}

bool ChainReader::ReadStreamEntries(Stream *data, const int *widths, int first, int count)
{
    // Entries of no bytes are all read (as objects at offset 0).
    const int entrySize = widths[0] + widths[1] + widths[2];
    if (entrySize == 0)
        return true;
    // The library stops at the end of the data, at an offset beyond its file positions and at a
    // generation beyond an int (but for a first entry of 0xFFFFFFFF). It also stops at a type
    // other than 0, 1 or 2, but only for an entry that no newer section gave: such a type is read
    // here as one it goes on after.
    for (int i = first; i < first + count; ++i) {
        if ((i - first) % kStepsPerCheck == kStepsPerCheck - 1 && Stopped(stop_)) {
            stopped_ = true;
            return false;
        }
        unsigned char bytes[20];
        if (data->doGetChars(entrySize, bytes) != entrySize)
            return false;
        unsigned long long fields[3] = {0, 0, 0};
        for (int f = 0, at = 0; f < 3; ++f)
            for (int j = 0; j < widths[f]; ++j)
                fields[f] = (fields[f] << 8) + bytes[at++];
        if (fields[1] > static_cast<unsigned long long>(LLONG_MAX))
            return false;
        if (fields[2] > static_cast<unsigned long long>(INT_MAX) && !(i == 0 && fields[2] == 0xFFFFFFFFull))
            return false;
    }
    return true;
}

} // namespace

std::string TooManyObjectsMessage(const char *path)
{
    return std::string(path) + " claims more than " + std::to_string(kMaxPdfObjects) +
           " objects, the most a PDF file may hold";
}

std::string OverBudgetMessage(const char *path, const DeclaredMemory &declared)
{
    return std::string(path) + ": its cross-reference stream, " + declared.Describe();
}

ClaimCheck CheckTableClaims(BaseStream *file, ReadStop *stop, DeclaredMemory *declared)
{
    if (Stopped(stop))
        return ClaimCheck::Stopped;
    const Head head(file);
    const Goffset dataStart = head.DataStart();
    const bool linearized = file->getLength() > 0 && LinearizedLength(file, dataStart) == file->getLength();
    ChainReader chain(file, dataStart, stop);
    const ClaimCheck found = chain.Read(linearized ? head.AfterFirstObject() : StartFromTheEnd(file));
    if (found == ClaimCheck::OverBudget && declared)
        *declared = chain.Declared();
    // A stop that came while the file was read ends its reads as the end of the file would.
    return found == ClaimCheck::Fine && Stopped(stop) ? ClaimCheck::Stopped : found;
}

ClaimCheck CheckRebuildClaims(BaseStream *file, ReadStop *stop, bool opening, DeclaredMemory *declared)
{
    // The library's own loop over the lines of the file, keeping only what finds object headers
    // and trailers: the same lines are read, split and joined as it reads them.
    const Head head(file);
    const Goffset dataStart = head.DataStart();
    char buf[256];
    int lines = 0;
    bool foundRoot = false;
    file->reset();
    file->setPos(dataStart);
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
                if (trailer.isDict() && trailer.dictLookupNF("Root").isRef()) {
                    foundRoot = true;
                    if (Above(trailer.dictLookupNF("Size"), kMaxTableSize))
                        return ClaimCheck::TooMany;
                }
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
    // A rebuild that finds no root fails; the library then reads the table once more, from the
    // end of the first object when that object gives a length at all.
    if (!opening || foundRoot || LinearizedLength(file, dataStart) <= 0)
        return ClaimCheck::Fine;
    ChainReader chain(file, dataStart, stop);
    const ClaimCheck found = chain.Read(head.AfterFirstObject());
    if (found == ClaimCheck::OverBudget && declared)
        *declared = chain.Declared();
    return found;
}
