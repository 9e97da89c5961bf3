// Order-keeping dictionary edits, arrays without a table, reserved object numbers, and fetches
// that never make poppler rebuild a damaged cross-reference table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include "engine/pdflib/ObjectEdit.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

// A static counter gives each call its own file name, so several documents in one test do not
// overwrite each other. EXPECT rather than ASSERT lets a document be returned even when it fails
// to open.
std::unique_ptr<PDFDoc> OpenBytes(const testpdf::TempDir &temp, const std::string &bytes)
{
    static int count = 0;
    const std::string path = temp.file("doc-" + std::to_string(++count) + ".pdf");
    EXPECT_TRUE(testpdf::writeFile(path, bytes));
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
    EXPECT_TRUE(doc->isOk());
    return doc;
}

// Keys are collected in the dictionary's stored order, which is what the order tests compare.
std::vector<std::string> Keys(Dict *dict)
{
    std::vector<std::string> keys;
    for (int i = 0; i < dict->getLength(); ++i) {
        keys.emplace_back(dict->getKey(i));
    }
    return keys;
}

Object ThreeEntries()
{
    Object dict = MakeDetachedDict();
    dict.dictAdd("A", Object(1));
    dict.dictAdd("B", Object(2));
    dict.dictAdd("C", Object(3));
    return dict;
}

TEST(DictEdit, RemoveKeepsTheOrderOfTheRest)
{
    const struct {
        const char *key;
        std::vector<std::string> left;
    } cases[] = {
        {"A", {"B", "C"}},
        {"B", {"A", "C"}},
        {"C", {"A", "B"}},
        {"Z", {"A", "B", "C"}},
    };
    // Each case starts from a fresh A, B, C dictionary. Removing the absent "Z" must leave all
    // three keys.
    for (const auto &c : cases) {
        Object dict = ThreeEntries();
        DictRemoveKeepOrder(dict.getDict(), c.key);
        EXPECT_EQ(Keys(dict.getDict()), c.left) << "removing " << c.key;
        for (const std::string &key : c.left) {
            // The remaining values still match their keys: "C" must still hold 'C' - 'A' + 1 = 3.
            EXPECT_EQ(dict.dictLookup(key.c_str()).getInt(), key[0] - 'A' + 1) << key;
        }
        EXPECT_TRUE(dict.dictLookup(c.key).isNull());
    }
}

TEST(DictEdit, SetReplacesInPlaceAppendsNewKeysAndRemovesOnNull)
{
    Object dict = ThreeEntries();
    // Replacing an existing key keeps its place.
    DictSetKeepOrder(dict.getDict(), "A", Object(objName, "New"));
    EXPECT_EQ(Keys(dict.getDict()), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(dict.dictLookup("A").isName("New"));

    // A new key is appended at the end.
    DictSetKeepOrder(dict.getDict(), "D", Object(4));
    EXPECT_EQ(Keys(dict.getDict()), (std::vector<std::string>{"A", "B", "C", "D"}));

    // Setting a null value removes the key.
    DictSetKeepOrder(dict.getDict(), "B", Object(objNull));
    EXPECT_EQ(Keys(dict.getDict()), (std::vector<std::string>{"A", "C", "D"}));
}

TEST(DictEdit, DetachedArrayKeepsReferences)
{
    Object array = MakeDetachedArray();
    array.arrayAdd(Object(Ref{12, 0}));
    // The member must come back as the reference itself, number 12, since the detached array has
    // no table to resolve it through.
    Object member = array.arrayGet(0, 0);
    ASSERT_TRUE(member.isRef());
    EXPECT_EQ(member.getRefNum(), 12);
}

TEST(ReserveObjectNumber, AppendsFreeEntriesAfterTheLastNumber)
{
    PopplerSetup poppler;
    testpdf::TempDir temp;
    testpdf::PdfBuilder b;
    // Reserving until 19 is handed out lets numbers 3 to 19 get bodies holding their own number.
    while (b.reserve() < 19) {}
    for (int n = 3; n <= 19; ++n) {
        b.setObject(n, std::to_string(n));
    }
    auto doc = OpenBytes(temp, b.build());
    XRef *xref = doc->getXRef();
    // Twenty entries cover numbers 0 to 19.
    ASSERT_EQ(xref->getNumObjects(), 20);
    // Each reservation takes the number after the last one and grows the table by one free entry:
    // 20, then 21, giving 22 entries.
    EXPECT_EQ(ReserveObjectNumber(xref), 20);
    EXPECT_EQ(ReserveObjectNumber(xref), 21);
    EXPECT_EQ(xref->getNumObjects(), 22);
    EXPECT_EQ(GetEntryKind(xref, 21), EntryKind::Free);
    SafeFetcher fetcher(doc.get());
    // A reserved number fetches as null, while an existing object still reads.
    EXPECT_TRUE(fetcher.Fetch(21, 0).isNull());
    EXPECT_EQ(fetcher.Fetch(19, 0).getInt(), 19);
}

// Rewrites the classic table line of object `num`: its offset moved by `delta`, its generation set.
void PatchEntry(std::string &bytes, int num, long long delta, int gen)
{
    // Classic entries are 20 bytes each. The first line starts after the "xref" line and its
    // subsection header, so this expects one subsection starting at object 0.
    const size_t table = bytes.rfind("\nxref\n") + 1;
    const size_t firstLine = bytes.find('\n', table + 5) + 1;
    const size_t entry = firstLine + 20 * static_cast<size_t>(num);
    const long long offset = std::stoll(bytes.substr(entry, 10));
    char line[20];
    // "%010lld %05d" is 16 characters and overwrites only offset, space and generation, keeping
    // the type letter and the line end. Offset 523 with delta 1 and generation 0 becomes
    // "0000000524 00000".
    std::snprintf(line, sizeof line, "%010lld %05d", offset + delta, gen);
    bytes.replace(entry, 16, line);
}

using EntrySnapshot = std::vector<std::tuple<int, long long, int>>;

// Type, offset and generation of every entry are recorded, so comparing two snapshots shows
// whether a fetch changed or rebuilt the table.
EntrySnapshot Snapshot(XRef *xref)
{
    EntrySnapshot out;
    for (int n = 0; n < xref->getNumObjects(); ++n) {
        XRefEntry *e = xref->getEntry(n, false);
        out.emplace_back(static_cast<int>(e->type), static_cast<long long>(e->offset), e->gen);
    }
    return out;
}

TEST(SafeFetcher, DamagedEntriesAnswerNullAndTheTableStaysAsItWas)
{
    PopplerSetup poppler;
    testpdf::TempDir temp;
    testpdf::PdfBuilder b;
    const int good = b.addObject("(good)");
    const int moved = b.addObject("(moved)");
    const int regenerated = b.addObject("(generation in table is 1)");
    const int freed = b.addObject("(freed)");
    const int badLength = b.reserve();
    const int lengthObject = b.addObject("4");
    // The stream's length is an indirect reference to lengthObject, whose table entry is shifted
    // below so the length cannot be read.
    b.setStreamRawLength(badLength, "", "data", testpdf::ref(lengthObject));
    const int goodStream = b.reserve();
    b.setStreamRawLength(goodStream, "", "fine", "4");
    // A dictionary followed by "stream" inside another value is made a stream while poppler
    // parses the object, and an indirect length is fetched then.
    const std::string nested = "<< /Length " + testpdf::ref(lengthObject) + " >>\nstream\ndata\nendstream";
    const int nestedInArray = b.addObject("[ /PDF " + nested + " ]");
    const int nestedInDict = b.addObject("<< /ProcSet [ " + nested + " ] /Type /Thing >>");
    const int nestedDirectLength = b.addObject("[ << /Length 4 >>\nstream\ndata\nendstream ]");
    const int nestedSoundLength =
        b.addObject("[ << /Length " + testpdf::ref(b.addObject("4")) + " >>\nstream\ndata\nendstream ]");
    // Two objects whose nested streams take their lengths from each other.
    const int cycleA = b.reserve();
    // cycleA is reserved first so cycleB can name it before cycleA has a body.
    const int cycleB = b.addObject("[ << /Length " + testpdf::ref(cycleA) + " >>\nstream\nd\nendstream ]");
    b.setObject(cycleA, "[ << /Length " + testpdf::ref(cycleB) + " >>\nstream\nd\nendstream ]");
    // The inner array is closed with ">>", which opens no dictionary, so the "stream" keyword
    // follows no dictionary.
    const int nestedUnopened =
        b.addObject("[ /PDF [ /Length " + testpdf::ref(lengthObject) + " >>\nstream\ndata\nendstream ]");
    // Its data does not end before the next object, whose text holds the keyword.
    const int unended = b.addObject("<< /Length 9999 0 R >>\nstream\ndata");
    b.addObject("(endstream)");
    b.freeObject(freed);
    std::string bytes = b.build();
    PatchEntry(bytes, moved, 1, 0);
    PatchEntry(bytes, regenerated, 0, 1);
    // Shifting lengthObject by 2 damages every indirect length that names it, directly or nested.
    PatchEntry(bytes, lengthObject, 2, 0);
    auto doc = OpenBytes(temp, bytes);
    XRef *xref = doc->getXRef();
    const EntrySnapshot before = Snapshot(xref);

    SafeFetcher fetcher(doc.get());
    const struct {
        const char *what;
        int num, gen;
        bool fetched;
    } cases[] = {
        {"intact object", good, 0, true},
        {"offset off by one", moved, 0, false},
        {"generation differs from the table", regenerated, 0, false},
        {"generation of the table, not of the file", regenerated, 1, false},
        {"free entry", freed, 0, false},
        {"number past the table", xref->getNumObjects() + 5, 0, false},
        {"object zero", 0, 0, false},
        {"stream whose indirect length is damaged (read up to endstream)", badLength, 0, true},
        {"stream without endstream before the next object", unended, 0, false},
        {"stream with a direct length", goodStream, 0, true},
        {"stream with a damaged length inside an array", nestedInArray, 0, false},
        {"stream with a damaged length inside a dictionary's value", nestedInDict, 0, false},
        {"stream with a direct length inside an array", nestedDirectLength, 0, true},
        {"stream with a sound indirect length inside an array", nestedSoundLength, 0, true},
        {"stream after an array closed with >>", nestedUnopened, 0, false},
        {"nested streams whose lengths name each other", cycleA, 0, false},
    };
    for (const auto &c : cases) {
        Object obj = fetcher.Fetch(c.num, c.gen);
        EXPECT_EQ(!obj.isNull(), c.fetched) << c.what;
        // Fetch and CanFetch must agree in every case.
        EXPECT_EQ(fetcher.CanFetch(c.num, c.gen), c.fetched) << c.what;
    }
    EXPECT_EQ(Snapshot(xref), before) << "poppler rebuilt the table";
    // A new fetcher still reads the intact object after all the failed fetches.
    EXPECT_EQ(SafeFetcher(doc.get()).Fetch(good, 0).getString()->toStr(), "good");
    Object scanned = fetcher.Fetch(badLength, 0);
    ASSERT_TRUE(scanned.isStream());
    std::string data;
    scanned.streamReset();
    for (int c; (c = scanned.streamGetChar()) != EOF;)
        data += static_cast<char>(c);
    EXPECT_EQ(data, "data");
    // Reading up to endstream gives "data", and the returned dictionary's Length is set to the 4
    // bytes found.
    EXPECT_EQ(scanned.streamGetDict()->lookup("Length").getInt(), 4);
    EXPECT_EQ(Snapshot(xref), before) << "poppler rebuilt the table";
}

// A file whose objects 4 and 5 sit in object stream 3; `header` replaces the stream's list of
// object numbers and offsets.
std::string WithObjectStream(const std::string &header)
{
    // "<< /N 4 >>\n" is 11 bytes, which is why the well-formed header puts object 5 at offset 11.
    // /First is the header's size, so offsets count from the end of the header.
    const std::string bodies = "<< /N 4 >>\n<< /N 5 >>\n";
    const std::string data = header + bodies;
    std::string out = "%PDF-1.5\n";
    std::vector<long long> offsets(7, 0);
    auto add = [&](int n, const std::string &text) {
        offsets[n] = static_cast<long long>(out.size());
        out += std::to_string(n) + " 0 obj\n" + text + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R /Extra [4 0 R 5 0 R] >>");
    add(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    add(3, "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " + std::to_string(data.size()) +
               " >>\nstream\n" + data + "\nendstream");
    offsets[6] = static_cast<long long>(out.size());
    std::string entries;
    // Entries follow /W [1 4 1]: a type byte, a 4-byte big-endian second field and a 1-byte third
    // field.
    auto put = [&entries](int type, long long field2, int field3) {
        entries += static_cast<char>(type);
        for (int k = 3; k >= 0; --k) {
            entries += static_cast<char>((field2 >> (8 * k)) & 0xFF);
        }
        entries += static_cast<char>(field3);
    };
    // Entry 0 is free with generation 255. Objects 4 and 5 are type 2, at index 0 and 1 of stream
    // 3. Object 6 is the cross-reference stream itself.
    put(0, 0, 255);
    put(1, offsets[1], 0);
    put(1, offsets[2], 0);
    put(1, offsets[3], 0);
    put(2, 3, 0);
    put(2, 3, 1);
    put(1, offsets[6], 0);
    out += "6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 1] /Root 1 0 R /Length " + std::to_string(entries.size()) +
           " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[6]) + "\n%%EOF\n";
    return out;
}

TEST(SafeFetcher, ObjectStreams)
{
    PopplerSetup poppler;
    testpdf::TempDir temp;
    {
        auto doc = OpenBytes(temp, WithObjectStream("4 0 5 11\n"));
        SafeFetcher fetcher(doc.get());
        Object five = fetcher.Fetch(5, 0);
        ASSERT_TRUE(five.isDict());
        EXPECT_EQ(five.dictLookup("N").getInt(), 5);
        // Object 5 is reported as stored inside an object stream.
        EXPECT_EQ(GetEntryKind(doc->getXRef(), 5), EntryKind::Compressed);
    }
    {
        // The list of numbers and offsets does not read: poppler would give up on the stream.
        auto doc = OpenBytes(temp, WithObjectStream("4 0 five 11\n"));
        const EntrySnapshot before = Snapshot(doc->getXRef());
        SafeFetcher fetcher(doc.get());
        // Neither object fetches, and the table must stay as it was.
        EXPECT_TRUE(fetcher.Fetch(4, 0).isNull());
        EXPECT_TRUE(fetcher.Fetch(5, 0).isNull());
        EXPECT_EQ(Snapshot(doc->getXRef()), before);
    }
}

} // namespace

// What the header check tells of an object without a full parse, against what a fetch says.
TEST(SafeFetcher, StreamTypeFromTheHeaderAgreesWithAFetch)
{
    PopplerSetup poppler;
    testpdf::TempDir temp;
    testpdf::PdfBuilder b;
    // The 5000-byte string makes the object's header longer than the first read window, yet it
    // must still be recognised as a plain dictionary of type "Catalogue".
    const int plain = b.addObject("<< /Type /Catalogue /Big (" + std::string(5000, 'x') + ") >>");
    const int number = b.addObject("42");
    const int objStm = b.addStream("/Type /ObjStm /N 0 /First 0", "");
    const int xrefStm = b.addStream("/Type /XRef", "");
    const int untyped = b.addStream("/Filter /FlateDecode", testpdf::flate("data"));
    const int typeObj = b.addObject("/ObjStm");
    // A /Type given by reference is not answered, because it cannot be read from the header alone.
    const int indirectType = b.addStream("/Type " + std::to_string(typeObj) + " 0 R", "");
    // Headers are read through a window of 4096 bytes first: a name or the keyword "stream" that
    // the window's edge cuts must be read whole.
    const auto acrossTheEdge = [&b](const std::string &before, const std::string &lead, const std::string &cut,
                                    const std::string &after) {
        const int num = b.reserve();
        // "N 0 obj\n<< " before "/Pad (" padding ") " lead, and `cut` starts 3 bytes before the edge.
        const size_t padding = 4093 - (std::to_string(num).size() + 7) - 3 - before.size() - 6 - 2 - lead.size();
        b.setObject(num, "<< " + before + "/Pad (" + std::string(padding, 'x') + ") " + lead + cut + after);
        return num;
    };
    const int typeCut = acrossTheEdge("", "/Type ", "/ObjStm", " /Length 4 >>\nstream\ndata\nendstream");
    const int keywordCut = acrossTheEdge("/Type /XRef /Length 4 ", ">>\n", "stream", "\ndata\nendstream");
    auto doc = OpenBytes(temp, b.build());
    SafeFetcher fetcher(doc.get());

    struct Case {
        int num;
        bool answered;
        bool isStream;
        const char *type;
    };
    const Case cases[] = {
        {plain, true, false, "Catalogue"}, {number, true, false, ""},        {objStm, true, true, "ObjStm"},
        {xrefStm, true, true, "XRef"},     {untyped, true, true, ""},        {indirectType, false, false, ""},
        {typeCut, true, true, "ObjStm"},   {keywordCut, true, true, "XRef"},
    };
    for (const Case &c : cases) {
        // Both outputs start at values the cases never expect, so an output that was never written
        // shows up.
        bool isStream = true;
        std::string type = "?";
        EXPECT_EQ(fetcher.StreamType(c.num, 0, &isStream, &type), c.answered) << c.num;
        if (c.answered) {
            EXPECT_EQ(isStream, c.isStream) << c.num;
            EXPECT_EQ(type, c.type) << c.num;
            // The header's answer must match whether a full fetch returns a stream.
            EXPECT_EQ(fetcher.Fetch(c.num, 0).isStream(), c.isStream) << c.num;
        }
    }
    bool isStream = true;
    std::string type;
    // For a wrong generation StreamType still answers, and it reports not a stream, matching a
    // fetch that returns nothing.
    EXPECT_TRUE(fetcher.StreamType(plain, 1, &isStream, &type)) << "a wrong generation fetches nothing";
    EXPECT_FALSE(isStream);
}
