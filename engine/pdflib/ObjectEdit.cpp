#include "engine/pdflib/ObjectEdit.h"

#include <cstring>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/Lexer.h>
#include <poppler/PDFDoc.h>
#include <poppler/Parser.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/StreamExtent.h"

namespace {

int FindKey(const Dict *dict, const char *key)
{
    for (int i = 0; i < dict->getLength(); ++i) {
        if (std::strcmp(dict->getKey(i), key) == 0) {
            return i;
        }
    }
    return -1;
}

// What the header walk saw of an object's top level: whether it is a stream and its /Type,
// when that is a direct name.
struct HeaderFacts {
    bool isStream = false;
    bool typeKnown = true; // false when /Type is there but not a direct name
    std::string type;
};

// The header walks below read an object through a window of the file first. Nearly every object's
// top level ends well inside it, and the lexer, which reads two tokens ahead of the walk, then never
// runs far into the data of a stream, where a "(" starts a string that may go on for megabytes. A
// walk that read up to the end of the window (where a token may have been cut short) is done again
// without one. The window is read once for all walks of an object.
constexpr int kHeaderWindow = 4096;

struct HeaderWindow {
    BaseStream *base = nullptr;
    Goffset start = 0; // of the object in the base stream
    int size = 0;      // bytes read: fewer than the window where the file ends
    char bytes[kHeaderWindow];

    HeaderWindow(BaseStream *b, Goffset offset) : base(b), start(b->getStart() + offset)
    {
        std::unique_ptr<Stream> sub(base->makeSubStream(start, true, kHeaderWindow, Object(objNull)));
        sub->reset();
        size = std::max(sub->doGetChars(kHeaderWindow, reinterpret_cast<unsigned char *>(bytes)), 0);
        sub->close();
    }
};

// Runs walk(parser) over the object, in its window and, when that was too small, again over the
// rest of the file; answers what the last run answered. No cross-reference table is given to the
// parsers: nothing they read may trigger a fetch. A parser takes over its stream and deletes it.
template <typename Walk>
bool WalkHeader(const HeaderWindow &window, Walk walk)
{
    {
        Parser parser(nullptr, new MemStream(window.bytes, 0, window.size, Object(objNull)), false);
        const bool answer = walk(parser);
        // The walk's last token is whole when another token follows it inside the window (the
        // lexer reading ahead into a stream's data may have run to the window's end meanwhile).
        if (window.size < kHeaderWindow || !parser.getObj(true).isEOF())
            return answer;
    }
    Parser parser(nullptr, window.base->makeSubStream(window.start, false, 0, Object(objNull)), false);
    return walk(parser);
}

// Finds the dictionaries inside other values of the object at the offset that are followed by
// "stream": poppler makes each a stream while it parses the object and fetches an indirect
// /Length then, unchecked. Those references go to *lengths; answers false when the nesting is
// too damaged to tell what poppler would make of it. A sound file never puts a stream inside
// another value. The walk ends with the object's top level, before the data of a stream.
bool FindNestedStreamLengths(Parser &parser, std::vector<Ref> *lengths)
{
    for (int i = 0; i < 3; ++i) {
        (void)parser.getObj(true); // "num gen obj", checked by the caller
    }
    std::deque<Object> ahead;
    auto next = [&]() {
        if (ahead.empty()) {
            return parser.getObj(true);
        }
        Object token = std::move(ahead.front());
        ahead.pop_front();
        return token;
    };
    // One entry per open array or dictionary: whether it is a dictionary, and its /Length.
    struct Open {
        bool dictionary;
        Object length;
    };
    std::vector<Open> open;
    for (;;) {
        Object token = next();
        if (token.isEOF() || token.isError() || token.isCmd("endobj")) {
            return true;
        }
        if (token.isCmd("[") || token.isCmd("<<")) {
            open.push_back(Open{token.isCmd("<<"), Object(objNull)});
        } else if (token.isCmd("]") || token.isCmd(">>")) {
            if (open.empty()) {
                return true;
            }
            const Open closed{open.back().dictionary, open.back().length.copy()};
            open.pop_back();
            if (open.empty()) {
                return true; // the top level ends; a stream's data may follow
            }
            if (token.isCmd(">>")) {
                Object keyword = next();
                if (keyword.isCmd("stream")) {
                    // A ">>" that closes an array leaves the structure to poppler's recovery.
                    if (!closed.dictionary) {
                        return false;
                    }
                    if (closed.length.isRef()) {
                        lengths->push_back(closed.length.getRef());
                    }
                }
                ahead.push_back(std::move(keyword));
            }
        } else if (open.empty()) {
            return true; // a simple value
        } else if (open.back().dictionary && token.isName("Length")) {
            // The parser reads "num gen R" as one reference.
            Object value = next();
            open.back().length = value.copy();
            ahead.push_back(std::move(value));
        }
    }
}

// Reads "num gen obj" at the given offset of the file. When the object is a dictionary (or a
// stream's dictionary), *length receives its unresolved "Length" entry. Answers false when the
// header is not there.
bool ReadHeader(PDFDoc *doc, Goffset offset, int num, int gen, Object *length, HeaderFacts *facts = nullptr,
                std::vector<Ref> *nestedLengths = nullptr)
{
    BaseStream *base = doc->getBaseStream();
    if (!base || offset < 0) {
        return false;
    }
    const HeaderWindow window(base, offset);
    HeaderFacts seen;
    Object lengthSeen;
    const bool found = WalkHeader(window, [&](Parser &parser) {
        seen = HeaderFacts();
        lengthSeen = Object(objNull);
        Object first = parser.getObj(true);
        Object second = parser.getObj(true);
        Object keyword = parser.getObj(true);
        if (!first.isInt() || first.getInt() != num || !second.isInt() || second.getInt() != gen || !keyword.isCmd()) {
            return false;
        }
        // poppler also accepts "objNNN" written without a blank.
        if (std::strncmp(keyword.getCmd(), "obj", 3) != 0) {
            return false;
        }
        if (!length) {
            return true;
        }
        // Walk the top level of a dictionary entry by entry; a stream's data is never touched.
        Object open = parser.getObj(true);
        if (!open.isCmd("<<")) {
            return true;
        }
        for (;;) {
            Object key = parser.getObj(true);
            if (!key.isName()) {
                // ">>", the end of the data, or damage that poppler deals with itself
                if (key.isCmd(">>")) {
                    Object keyword = parser.getObj(true);
                    seen.isStream = keyword.isCmd("stream");
                }
                break;
            }
            Object value = parser.getObj(false, nullptr, cryptRC4, 0, num, gen, 0);
            if (value.isError() || value.isEOF()) {
                break;
            }
            if (std::strcmp(key.getName(), "Length") == 0) {
                lengthSeen = std::move(value);
            } else if (std::strcmp(key.getName(), "Type") == 0) {
                seen.typeKnown = value.isName();
                seen.type = value.isName() ? value.getName() : "";
            }
        }
        return true;
    });
    if (!found) {
        return false;
    }
    std::vector<Ref> unused;
    std::vector<Ref> *lengths = nestedLengths ? nestedLengths : &unused;
    const size_t before = lengths->size();
    const bool nestingKnown = WalkHeader(window, [&](Parser &parser) {
        lengths->resize(before);
        return FindNestedStreamLengths(parser, lengths);
    });
    if (!nestingKnown) {
        return false;
    }
    if (length) {
        *length = std::move(lengthSeen);
        if (facts) {
            *facts = std::move(seen);
        }
    }
    return true;
}

bool IsNegative(const Object &number)
{
    return (number.isInt() && number.getInt() < 0) || (number.isInt64() && number.getInt64() < 0);
}

// The library refuses a stream whose /Length is a negative number. Over the bytes of such an object
// (from its "num gen obj" on), writes "0" and blanks over the number of a direct /Length, so that
// the library's parser takes the stream (its data is then found by "endstream"). False when the
// object has no negative direct /Length.
bool ZeroNegativeLength(std::string *bytes)
{
    Lexer lexer(nullptr, new MemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull)));
    for (int i = 0; i < 3; ++i) {
        (void)lexer.getObj(); // "num gen obj"
    }
    int depth = 0; // of dictionaries and arrays
    for (;;) {
        Object token = lexer.getObj();
        if (token.isEOF() || token.isError() || token.isCmd("stream") || token.isCmd("endobj")) {
            return false;
        }
        if (token.isCmd("<<") || token.isCmd("[")) {
            ++depth;
        } else if (token.isCmd(">>") || token.isCmd("]")) {
            if (--depth <= 0) {
                return false;
            }
        } else if (depth == 1 && token.isName("Length")) {
            if (!IsNegative(lexer.getObj())) {
                return false;
            }
            // The lexer looked at the byte after the number.
            Goffset end = lexer.getPos();
            if (lexer.lookCharLastValueCached != Lexer::LOOK_VALUE_NOT_CACHED) {
                --end;
            }
            size_t begin = static_cast<size_t>(std::clamp<Goffset>(end, 0, static_cast<Goffset>(bytes->size())));
            const size_t last = begin;
            while (begin > 0 && std::strchr("+-.0123456789", (*bytes)[begin - 1]) && (*bytes)[begin - 1] != '\0') {
                --begin;
            }
            if (begin == last) {
                return false;
            }
            (*bytes)[begin] = '0';
            std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                      bytes->begin() + static_cast<std::ptrdiff_t>(last), ' ');
            return true;
        }
    }
}

} // namespace

void DictRemoveKeepOrder(Dict *dict, const char *key)
{
    if (!dict || !key) {
        return;
    }
    const int index = FindKey(dict, key);
    if (index < 0) {
        return;
    }
    // Dict::remove moves the last entry into the freed slot. Taking the entries from the end
    // down to the one removed means every removal is of the last entry, so nothing moves; the
    // later entries are then appended again in their old order.
    std::vector<std::pair<std::string, Object>> later;
    for (int i = index + 1; i < dict->getLength(); ++i) {
        later.emplace_back(dict->getKey(i), dict->getValNF(i).copy());
    }
    for (int i = dict->getLength() - 1; i >= index; --i) {
        const std::string name = dict->getKey(i);
        dict->remove(name.c_str());
    }
    for (auto &entry : later) {
        dict->add(entry.first.c_str(), std::move(entry.second));
    }
}

void DictSetKeepOrder(Dict *dict, const char *key, Object &&value)
{
    if (!dict || !key) {
        return;
    }
    if (value.isNull() || value.isNone()) {
        DictRemoveKeepOrder(dict, key);
        return;
    }
    // Dict::set replaces an existing value in place and appends a new key.
    dict->set(key, std::move(value));
}

Object MakeDetachedArray() { return Object(new Array(nullptr)); }

Object MakeDetachedDict() { return Object(new Dict(static_cast<XRef *>(nullptr))); }

int ReserveObjectNumber(XRef *xref)
{
    if (!xref) {
        return -1;
    }
    const int num = xref->getNumObjects();
    if (num < 0 || num > kMaxObjectNumber) {
        return -1;
    }
    if (!xref->add(num, 0, 0, false) || xref->getNumObjects() != num + 1) {
        return -1;
    }
    return num;
}

EntryKind GetEntryKind(XRef *xref, int num)
{
    if (!xref || num < 0 || num >= xref->getNumObjects()) {
        return EntryKind::Missing;
    }
    XRefEntry *entry = xref->getEntry(num, false);
    if (!entry) {
        return EntryKind::Missing;
    }
    switch (entry->type) {
    case xrefEntryUncompressed:
        return EntryKind::Uncompressed;
    case xrefEntryCompressed:
        return EntryKind::Compressed;
    case xrefEntryFree:
        return EntryKind::Free;
    default:
        return EntryKind::Missing;
    }
}

SafeFetcher::SafeFetcher(PDFDoc *doc) : doc_(doc) {}

SafeFetcher::Readable SafeFetcher::CheckUncompressed(int num, int gen, int depth)
{
    // Lengths that are themselves objects with nested streams form chains (or cycles) of checks.
    if (depth > 8) {
        return Readable::No;
    }
    XRef *xref = doc_->getXRef();
    if (GetEntryKind(xref, num) != EntryKind::Uncompressed) {
        return Readable::No;
    }
    XRefEntry *entry = xref->getEntry(num, false);
    if (!entry->obj.isNull()) {
        return Readable::Yes; // an object poppler keeps in memory
    }
    if (entry->gen != gen) {
        return Readable::No;
    }
    // The file does not change and the table is never rebuilt, so a full check's verdict holds
    // for every later fetch of the object.
    if (depth == 0) {
        auto known = objects_.find(num);
        if (known != objects_.end()) {
            return known->second.readable;
        }
    }
    Object length;
    HeaderFacts facts;
    std::vector<Ref> nested;
    bool ok = ReadHeader(doc_, entry->offset, num, gen, depth == 0 ? &length : nullptr, &facts, &nested);
    // The indirect /Length of streams nested in a damaged object is fetched while poppler parses it.
    for (const Ref &ref : nested) {
        if (!ok) {
            break;
        }
        ok = CheckLengthObject(ref, num, depth);
    }
    Readable readable = ok ? Readable::Yes : Readable::No;
    // A stream's own indirect /Length is fetched while the stream is parsed. One that poppler
    // cannot fetch cleanly is never asked for: the data then runs up to "endstream".
    Goffset dataEnd = -1;
    if (ok && length.isRef() && !CheckLengthObject(length.getRef(), num, depth)) {
        readable = facts.isStream && LocateDataEnd(num, &dataEnd) ? Readable::ScanToEnd : Readable::No;
    } else if (ok && facts.isStream &&
               (IsNegative(length) || (length.isRef() && IsNegative(doc_->getXRef()->fetch(length.getRef()))))) {
        // The library refuses a stream whose length is negative; its data too runs up to
        // "endstream".
        readable = LocateDataEnd(num, &dataEnd) ? Readable::ScanToEnd : Readable::No;
    }
    if (depth == 0) {
        objects_[num] = Verdict{readable, facts.isStream, facts.typeKnown, std::move(facts.type), dataEnd};
    }
    return readable;
}

bool SafeFetcher::CheckLengthObject(const Ref &ref, int self, int depth)
{
    if (ref.num == self) {
        return false;
    }
    switch (GetEntryKind(doc_->getXRef(), ref.num)) {
    case EntryKind::Uncompressed:
        return CheckUncompressed(ref.num, ref.gen, depth + 1) == Readable::Yes;
    case EntryKind::Compressed:
        // Objects in object streams all have generation 0.
        return ref.gen == 0 && Check(ref.num, 0) == Readable::Yes;
    default:
        return false;
    }
}

bool SafeFetcher::StreamType(int num, int gen, bool *isStream, std::string *type)
{
    *isStream = false;
    type->clear();
    XRef *xref = doc_ ? doc_->getXRef() : nullptr;
    if (!xref || num <= 0 || GetEntryKind(xref, num) != EntryKind::Uncompressed ||
        !xref->getEntry(num, false)->obj.isNull()) {
        return false;
    }
    if (CheckUncompressed(num, gen, 0) == Readable::No) {
        return true; // nothing can be fetched, so it is no stream either
    }
    auto known = objects_.find(num);
    if (known == objects_.end() || !known->second.typeKnown) {
        return false;
    }
    *isStream = known->second.isStream;
    *type = known->second.type;
    return true;
}

bool SafeFetcher::CheckContainer(int num)
{
    auto known = containers_.find(num);
    if (known != containers_.end()) {
        return known->second;
    }
    // Object streams whose lengths lie in other object streams form chains of checks; long
    // chains are not followed.
    if (containerDepth_ >= 8) {
        return false;
    }
    // While it is checked, an object stream whose own /Length lies inside it (directly or
    // through other object streams) answers false: poppler could not read it either.
    containers_[num] = false;
    ++containerDepth_;
    const Readable readable = CheckUncompressed(num, 0, 0);
    --containerDepth_;
    bool ok = false;
    if (readable == Readable::Yes) {
        Object container = doc_->getXRef()->fetch(num, 0);
        if (container.isStream()) {
            Dict *dict = container.streamGetDict();
            Object count = dict->lookup("N");
            Object first = dict->lookup("First");
            if (count.isInt() && first.isInt() && count.getInt() > 0 && count.getInt() <= 10000000 &&
                first.getInt() >= 0) {
                // The object numbers and offsets at the start of the data must all read.
                container.streamReset();
                auto *header = new EmbedStream(container.getStream(), Object(objNull), true, first.getInt());
                Parser parser(nullptr, header, false);
                ok = true;
                long long previous = -1;
                for (int i = 0; i < count.getInt() && ok; ++i) {
                    Object objNum = parser.getObj();
                    Object offset = parser.getObj();
                    ok = objNum.isInt() && offset.isInt() && objNum.getInt() >= 0 && offset.getInt() >= 0 &&
                         offset.getInt() >= previous;
                    if (ok) {
                        previous = offset.getInt();
                    }
                }
                container.streamClose();
            }
        }
    }
    containers_[num] = ok;
    return ok;
}

SafeFetcher::Readable SafeFetcher::Check(int num, int gen)
{
    if (!doc_ || !doc_->getXRef() || num <= 0) {
        return Readable::No;
    }
    XRef *xref = doc_->getXRef();
    switch (GetEntryKind(xref, num)) {
    case EntryKind::Uncompressed:
        return CheckUncompressed(num, gen, 0);
    case EntryKind::Compressed: {
        XRefEntry *entry = xref->getEntry(num, false);
        if (!entry->obj.isNull()) {
            return Readable::Yes;
        }
        const Goffset container = entry->offset;
        if (container <= 0 || container >= xref->getNumObjects() || container == num) {
            return Readable::No;
        }
        return CheckContainer(static_cast<int>(container)) ? Readable::Yes : Readable::No;
    }
    default:
        return Readable::No;
    }
}

bool SafeFetcher::CanFetch(int num, int gen) { return Check(num, gen) != Readable::No; }

Object SafeFetcher::Fetch(int num, int gen)
{
    switch (Check(num, gen)) {
    case Readable::Yes:
        return doc_->getXRef()->fetch(num, gen);
    case Readable::ScanToEnd:
        return FetchScanningToEnd(num, gen);
    default:
        return Object(objNull);
    }
}

namespace {

// Objects whose data is found by "endstream" are read into memory; larger ones are not read.
constexpr Goffset kMaxScannedObject = Goffset(1) << 28;

// A stream over bytes in memory that its sub-streams share, so that the bytes live as long as
// any stream made from them.
class SharedMemStream : public BaseMemStream<const char> {
public:
    SharedMemStream(std::shared_ptr<const std::string> bytes, Goffset start, Goffset length, Object &&dict)
        : BaseMemStream(bytes->data(), start, length, std::move(dict)), bytes_(std::move(bytes))
    {}
    BaseStream *copy() override { return new SharedMemStream(bytes_, getStart(), getLength(), dict.copy()); }
    Stream *makeSubStream(Goffset start, bool limited, Goffset length, Object &&dict) override
    {
        const Goffset end = getStart() + getLength();
        if (!limited || start + length > end) {
            length = end - start;
        }
        return new SharedMemStream(bytes_, start, length, std::move(dict));
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

} // namespace

Goffset SafeFetcher::NextObjectStart(Goffset offset)
{
    // Like poppler, the search for "endstream" ends where the next object of the table begins,
    // so that reading every object of a damaged file reads the file about once.
    if (objectStarts_.empty()) {
        XRef *xref = doc_->getXRef();
        const Goffset fileStart = doc_->getBaseStream()->getStart();
        for (int i = 0; i < xref->getNumObjects(); ++i) {
            if (GetEntryKind(xref, i) == EntryKind::Uncompressed) {
                objectStarts_.push_back(fileStart + xref->getEntry(i, false)->offset);
            }
        }
        std::sort(objectStarts_.begin(), objectStarts_.end());
    }
    auto next = std::upper_bound(objectStarts_.begin(), objectStarts_.end(), offset);
    return next == objectStarts_.end() ? -1 : *next;
}

// Where the data of a stream with an unusable length ends (the search happens once, when the
// object is checked). False when it does not end before the next object or is too large to read.
bool SafeFetcher::LocateDataEnd(int num, Goffset *dataEnd)
{
    BaseStream *base = doc_->getBaseStream();
    const Goffset objectStart = base->getStart() + doc_->getXRef()->getEntry(num, false)->offset;
    // Parsed without a table nothing is fetched; the stream it makes tells where the data starts.
    Parser parser(nullptr, base->makeSubStream(objectStart, false, 0, Object(objNull)), true);
    for (int i = 0; i < 3; ++i) {
        (void)parser.getObj(true); // "num gen obj", checked before
    }
    Object parsed = parser.getObj();
    Goffset dataStart = parsed.isStream() ? parsed.getStream()->getBaseStream()->getStart() : -1;
    if (!parsed.isStream()) {
        // A negative direct /Length, which the library refuses: the object's header is parsed again
        // from a copy with the length zeroed.
        const HeaderWindow window(base, doc_->getXRef()->getEntry(num, false)->offset);
        std::string header(window.bytes, static_cast<size_t>(window.size));
        if (!ZeroNegativeLength(&header)) {
            return false;
        }
        Parser zeroed(nullptr, new MemStream(header.data(), 0, static_cast<Goffset>(header.size()), Object(objNull)),
                      true);
        for (int i = 0; i < 3; ++i) {
            (void)zeroed.getObj(true);
        }
        Object again = zeroed.getObj();
        if (!again.isStream() || again.getStream()->getBaseStream()->getStart() >= window.size) {
            return false;
        }
        dataStart = objectStart + again.getStream()->getBaseStream()->getStart();
    }
    XRef *xref = doc_->getXRef();
    Goffset blockSize = 0;
    if (xref->isEncrypted() && !xref->getEntry(num, false)->getFlag(XRefEntry::Unencrypted)) {
        unsigned char *fileKey = nullptr;
        CryptAlgorithm algorithm = cryptRC4;
        int keyLength = 0;
        xref->getEncryptionParameters(&fileKey, &algorithm, &keyLength);
        blockSize = algorithm == cryptAES || algorithm == cryptAES256 ? 16 : 0;
    }
    *dataEnd = FindStreamEnd(base, dataStart, NextObjectStart(objectStart), blockSize);
    return *dataEnd >= dataStart && *dataEnd - objectStart <= kMaxScannedObject;
}

Object SafeFetcher::FetchScanningToEnd(int num, int gen)
{
    XRef *xref = doc_->getXRef();
    BaseStream *base = doc_->getBaseStream();
    XRefEntry *entry = xref->getEntry(num, false);
    const Goffset objectStart = base->getStart() + entry->offset;
    const Goffset dataEnd = objects_.at(num).dataEnd;
    unsigned char *fileKey = nullptr;
    CryptAlgorithm algorithm = cryptRC4;
    int keyLength = 0;
    if (xref->isEncrypted() && !entry->getFlag(XRefEntry::Unencrypted)) {
        xref->getEncryptionParameters(&fileKey, &algorithm, &keyLength);
    }
    // The parser gives a stream whose length it cannot resolve the rest of its input, so it
    // parses a copy of the object's bytes that ends where the data ends.
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(dataEnd - objectStart), '\0');
    std::unique_ptr<Stream> copy(base->makeSubStream(objectStart, true, dataEnd - objectStart, Object(objNull)));
    copy->reset();
    const int got = copy->doGetChars(static_cast<int>(bytes->size()), reinterpret_cast<unsigned char *>(bytes->data()));
    copy->close();
    if (got != static_cast<int>(bytes->size())) {
        return Object(objNull);
    }
    // A negative direct /Length would make the parser refuse the stream.
    ZeroNegativeLength(bytes.get());
    Parser parser(nullptr, new SharedMemStream(bytes, 0, static_cast<Goffset>(bytes->size()), Object(objNull)), true);
    for (int i = 0; i < 3; ++i) {
        (void)parser.getObj(true); // "num gen obj"
    }
    Object stream = parser.getObj(false, fileKey, algorithm, keyLength, num, gen);
    if (!stream.isStream()) {
        return Object(objNull);
    }
    // The dictionary over the document's table, so that its references resolve, with the length
    // that was found.
    Dict *parsedDict = stream.streamGetDict();
    Object dict(new Dict(xref));
    for (int i = 0; i < parsedDict->getLength(); ++i) {
        dict.dictAdd(parsedDict->getKey(i), parsedDict->getValNF(i).copy());
    }
    // The copy starts with the object, so positions in it are relative to the object's start.
    const Goffset length = dataEnd - objectStart - stream.getStream()->getBaseStream()->getStart();
    DictSetKeepOrder(dict.getDict(), "Length", Object(static_cast<int>(length)));
    *stream.getStream()->getDictObject() = std::move(dict);
    return stream;
}

std::vector<OversizedObjectStream> LeaveOutOversizedObjectStreams(PDFDoc *doc, ReadStop *stop)
{
    std::vector<OversizedObjectStream> found;
    XRef *xref = doc ? doc->getXRef() : nullptr;
    if (!xref)
        return found;
    // The object streams the entries name; the library reads one only as an object in use, of
    // generation 0.
    std::set<int> streams;
    for (int n = 0; n < xref->getNumObjects() && !((n & 1023) == 0 && stop && stop->Check()); ++n) {
        if (GetEntryKind(xref, n) != EntryKind::Compressed)
            continue;
        const Goffset stream = xref->getEntry(n, false)->offset;
        if (stream > 0 && stream < xref->getNumObjects() && stream != n)
            streams.insert(static_cast<int>(stream));
    }
    SafeFetcher fetcher(doc);
    for (auto num = streams.begin(); num != streams.end() && !(stop && stop->Requested()); ++num) {
        Object stream = fetcher.Fetch(*num, 0);
        if (!stream.isStream())
            continue;
        const DeclaredMemory declared = Jbig2Memory(stream.getStream(), stop);
        if (declared.Exceeds())
            found.push_back({*num, declared});
    }
    std::vector<int> numbers;
    for (const OversizedObjectStream &stream : found)
        numbers.push_back(stream.num);
    LeaveOutObjectStreams(doc, numbers);
    return found;
}

void LeaveOutObjectStreams(PDFDoc *doc, const std::vector<int> &streams)
{
    XRef *xref = doc ? doc->getXRef() : nullptr;
    for (int num : streams) {
        // The library reads the objects of an object stream only through an entry in use.
        if (GetEntryKind(xref, num) == EntryKind::Uncompressed)
            xref->getEntry(num, false)->type = xrefEntryFree;
    }
}
