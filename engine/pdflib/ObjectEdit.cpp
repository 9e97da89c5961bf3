#include "engine/pdflib/ObjectEdit.h"

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Parser.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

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

// Reads "num gen obj" at the given offset of the file. When the object is a dictionary (or a
// stream's dictionary), *length receives its unresolved "Length" entry. Answers false when the
// header is not there.
// What the header walk saw of an object's top level: whether it is a stream and its /Type,
// when that is a direct name.
struct HeaderFacts {
    bool isStream = false;
    bool typeKnown = true; // false when /Type is there but not a direct name
    std::string type;
};

// Finds the dictionaries inside other values of the object at the offset that are followed by
// "stream": poppler makes each a stream while it parses the object and fetches an indirect
// /Length then, unchecked. Those references go to *lengths; answers false when the nesting is
// too damaged to tell what poppler would make of it. A sound file never puts a stream inside
// another value. The walk ends with the object's top level, before the data of a stream.
bool FindNestedStreamLengths(BaseStream *base, Goffset offset, std::vector<Ref> *lengths)
{
    Parser parser(nullptr, base->makeSubStream(base->getStart() + offset, false, 0, Object(objNull)), false);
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

bool ReadHeader(PDFDoc *doc, Goffset offset, int num, int gen, Object *length, HeaderFacts *facts = nullptr,
                std::vector<Ref> *nestedLengths = nullptr)
{
    BaseStream *base = doc->getBaseStream();
    if (!base || offset < 0) {
        return false;
    }
    // No cross-reference table here: nothing this parser reads may trigger a fetch. The parser
    // takes over the sub-stream and deletes it.
    Parser parser(nullptr, base->makeSubStream(base->getStart() + offset, false, 0, Object(objNull)), false);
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
    std::vector<Ref> unused;
    if (!FindNestedStreamLengths(base, offset, nestedLengths ? nestedLengths : &unused)) {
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
            if (facts && key.isCmd(">>")) {
                Object keyword = parser.getObj(true);
                facts->isStream = keyword.isCmd("stream");
            }
            break;
        }
        Object value = parser.getObj(false, nullptr, cryptRC4, 0, num, gen, 0);
        if (value.isError() || value.isEOF()) {
            break;
        }
        if (std::strcmp(key.getName(), "Length") == 0) {
            *length = std::move(value);
        } else if (facts && std::strcmp(key.getName(), "Type") == 0) {
            facts->typeKnown = value.isName();
            facts->type = value.isName() ? value.getName() : "";
        }
    }
    return true;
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

Object MakeDetachedArray()
{
    return Object(new Array(nullptr));
}

Object MakeDetachedDict()
{
    return Object(new Dict(static_cast<XRef *>(nullptr)));
}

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

SafeFetcher::SafeFetcher(PDFDoc *doc) : doc_(doc) { }

bool SafeFetcher::CheckUncompressed(int num, int gen, int depth)
{
    // Lengths that are themselves objects with nested streams form chains (or cycles) of checks.
    if (depth > 8) {
        return false;
    }
    XRef *xref = doc_->getXRef();
    if (GetEntryKind(xref, num) != EntryKind::Uncompressed) {
        return false;
    }
    XRefEntry *entry = xref->getEntry(num, false);
    if (!entry->obj.isNull()) {
        return true; // an object poppler keeps in memory
    }
    if (entry->gen != gen) {
        return false;
    }
    // The file does not change and the table is never rebuilt, so a full check's verdict holds
    // for every later fetch of the object.
    if (depth == 0) {
        auto known = objects_.find(num);
        if (known != objects_.end()) {
            return known->second.ok;
        }
    }
    Object length;
    HeaderFacts facts;
    std::vector<Ref> lengths;
    bool ok = ReadHeader(doc_, entry->offset, num, gen, depth == 0 ? &length : nullptr, &facts, &lengths);
    // A stream's indirect /Length is fetched while the stream is parsed, and so are those of
    // streams nested in a damaged object.
    if (ok && length.isRef()) {
        lengths.push_back(length.getRef());
    }
    for (const Ref &ref : lengths) {
        if (!ok) {
            break;
        }
        ok = ref.num != num && CheckUncompressed(ref.num, ref.gen, depth + 1);
    }
    if (depth == 0) {
        objects_[num] = Verdict{ok, facts.isStream, facts.typeKnown, std::move(facts.type)};
    }
    return ok;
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
    if (!CheckUncompressed(num, gen, 0)) {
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
    bool ok = false;
    if (CheckUncompressed(num, 0, 0)) {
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

bool SafeFetcher::CanFetch(int num, int gen)
{
    if (!doc_ || !doc_->getXRef() || num <= 0) {
        return false;
    }
    XRef *xref = doc_->getXRef();
    switch (GetEntryKind(xref, num)) {
    case EntryKind::Uncompressed:
        return CheckUncompressed(num, gen, 0);
    case EntryKind::Compressed: {
        XRefEntry *entry = xref->getEntry(num, false);
        if (!entry->obj.isNull()) {
            return true;
        }
        const Goffset container = entry->offset;
        if (container <= 0 || container >= xref->getNumObjects() || container == num) {
            return false;
        }
        return CheckContainer(static_cast<int>(container));
    }
    default:
        return false;
    }
}

Object SafeFetcher::Fetch(int num, int gen)
{
    if (!CanFetch(num, gen)) {
        return Object(objNull);
    }
    return doc_->getXRef()->fetch(num, gen);
}
