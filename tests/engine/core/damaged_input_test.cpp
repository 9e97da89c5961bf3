// Damaged input found by fuzzing the whole engine: the output of a run that reports success must
// open again with the pages the input had.

#include <gtest/gtest.h>

#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/XRef.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Options;

TEST(DamagedInputTest, RootStaysTheCatalogWhenTheTableIsRebuiltAgainLater)
{
    // No cross-reference table, and the last trailer names an integer as its root: opening
    // rebuilds the table and then searches for a trailer whose root is a catalog (object 1). The
    // page tree names a missing object, so reading it rebuilds the table once more, and that
    // rebuild takes the root from the last trailer again.
    const std::string input = "%PDF-1.4\n"
                              "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                              "2 0 obj\n<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>\nendobj\n"
                              "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                              "4 0 obj\n31\nendobj\n"
                              "trailer\n<< /Size 5 /Root 1 0 R >>\n"
                              "trailer\n<< /Size 5 /Root 4 0 R >>\n"
                              "%%EOF\n";
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    // The pages the input really has: its page tree counts a kid that is missing.
    int inputPages = 0;
    {
        auto doc = enginetest::Open(in);
        ASSERT_TRUE(doc->isOk());
        for (int i = 1; i <= doc->getNumPages(); ++i)
            inputPages += doc->getPage(i) != nullptr;
        ASSERT_GE(inputPages, 1);
    }

    for (const char *preset : {"", "-screen", "-minsize"}) {
        SCOPED_TRACE(preset);
        Options options;
        if (*preset)
            options.Command(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
        EXPECT_EQ(CheckDocumentAccess(out.c_str(), nullptr, nullptr), kResultDone);

        auto doc = enginetest::Open(out);
        ASSERT_TRUE(doc->isOk());
        EXPECT_EQ(doc->getNumPages(), inputPages);
        const Object &root = doc->getXRef()->getTrailerDict()->dictLookupNF("Root");
        ASSERT_TRUE(root.isRef());
        Object catalog = doc->getXRef()->fetch(root.getRef());
        ASSERT_TRUE(catalog.isDict());
        EXPECT_TRUE(catalog.dictIs("Catalog"));
    }
}

TEST(DamagedInputTest, ADocumentWhoseRebuiltTableHoldsNoCatalogIsNotWritten)
{
    // The table is sound and object 1 is the catalog, so the file opens; but the information
    // dictionary cannot be read where the table says, which makes the library rebuild the table
    // from a scan. The scan finds a later object 1 that is an integer, and no catalog is left.
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    const int info = b.addObject("<< /Producer (x) >>");
    b.setTrailerExtra("/Info " + testpdf::ref(info));
    std::string input = b.build();
    const std::string header = std::to_string(info) + " 0 obj";
    const std::size_t at = input.find("\n" + header);
    ASSERT_NE(at, std::string::npos);
    input.replace(at + 1, header.size(), std::to_string(info) + " 0 obx");
    input += "1 0 obj\n22\nendobj\n";

    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    Options options;
    EXPECT_EQ(enginetest::Run(in, out, options), kResultCannotOpen);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(DamagedInputTest, AClaimedTableSizeBeyondTheObjectsCostsNothing)
{
    // A trailer that claims half a million entries for a file of a few hundred bytes: the file
    // cannot list them (a table entry takes 20 bytes), so neither the log nor the output's table
    // goes through them.
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    b.addObject("<< /Spare 1 >>");
    std::string input = b.build();
    const std::size_t size = input.rfind("/Size ");
    ASSERT_NE(size, std::string::npos);
    const std::size_t end = input.find_first_not_of("0123456789", size + 6);
    input.replace(size, end - size, "/Size 500000");

    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    {
        auto doc = enginetest::Open(in);
        ASSERT_TRUE(doc->isOk());
        ASSERT_EQ(doc->getXRef()->getNumObjects(), 500000);
    }
    Options options;
    enginetest::LogCapture log;
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    int removals = 0;
    for (const enginetest::Record &record : log.records())
        removals += record.text.rfind("Removing unused obj", 0) == 0;
    EXPECT_LT(removals, 100);
    EXPECT_LT(std::filesystem::file_size(out), 8192u);
    auto doc = enginetest::Open(out);
    ASSERT_TRUE(doc->isOk());
    EXPECT_EQ(doc->getNumPages(), 1);
    EXPECT_LT(doc->getXRef()->getNumObjects(), 100);
}

TEST(DamagedInputTest, AStreamEndsAtItsOwnEndstreamWhenTheTableIsRebuilt)
{
    // Page 1's content is followed by "endstream" without a line break. A rebuilt table lists only
    // lines that start with "endstream", so the library's length for that content runs on to page
    // 2's "endstream", over page 2's content; its direct /Length is right.
    testpdf::PdfBuilder b;
    const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::string resources = "<< /Font << /F1 " + testpdf::ref(font) + " >> >>";
    b.addPage("BT /F1 24 Tf 72 700 Td (Page one) Tj ET", resources);
    std::string padding;
    while (padding.size() < 20000)
        padding += "% a comment that only takes room\n";
    b.addPage("BT /F1 24 Tf 72 700 Td (Page two) Tj ET\n" + padding, resources);
    const std::string sound = b.build();
    const std::size_t lineBreak = sound.find("(Page one) Tj ET\nendstream");
    ASSERT_NE(lineBreak, std::string::npos);
    std::string damaged = sound;
    damaged.erase(lineBreak + 16, 1);

    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        // The table's offsets of the objects after the line break are one byte off.
        {"offsets off by one", damaged},
        // The trailer (and a startxref that points nowhere) follows the objects directly.
        {"no table", damaged.substr(0, damaged.rfind("\nxref\n") + 1) + damaged.substr(damaged.rfind("trailer"))},
    };
    testpdf::TempDir dir;
    for (const auto &c : cases) {
        for (const char *preset : {"", "-screen"}) {
            SCOPED_TRACE(std::string(c.name) + " " + preset);
            const std::string in = dir.file("in.pdf");
            const std::string out = dir.file("out.pdf");
            ASSERT_TRUE(testpdf::writeFile(in, c.input));
            Options options;
            if (*preset)
                options.Command(preset);
            ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
            EXPECT_TRUE(enginetest::QpdfCheck(out));
            // The output holds each stream once, and a table.
            EXPECT_LT(std::filesystem::file_size(out), c.input.size() + 1000);
            for (int page : {1, 2}) {
                std::string text;
                testpdf::runCommand("pdftotext -q -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                                        testpdf::shellQuote(out) + " -",
                                    &text);
                EXPECT_EQ(text.find(page == 1 ? "Page two" : "Page one"), std::string::npos) << page << ": " << text;
                EXPECT_NE(text.find(page == 1 ? "Page one" : "Page two"), std::string::npos) << page << ": " << text;
            }
        }
    }
}

// The decoded bytes of page 1's content (its only content stream).
std::string PageOneContent(const std::string &path)
{
    auto doc = enginetest::Open(path);
    if (!doc || !doc->isOk() || doc->getNumPages() < 1)
        return "(no page)";
    Object contents = doc->getPage(1)->getContents();
    if (!contents.isStream())
        return "(no content stream)";
    std::string data;
    contents.streamReset();
    for (int c; (c = contents.streamGetChar()) != EOF;)
        data += static_cast<char>(c);
    contents.streamClose();
    return data;
}

// Shrinks the file made of `bytes` with the default options, checks that qpdf accepts the output
// and that its page 1 decodes to `content`, and returns what pdftotext shows of it.
std::string ShrinkKeepingContent(const std::string &bytes, const std::string &content)
{
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    EXPECT_TRUE(testpdf::writeFile(in, bytes));
    Options options;
    EXPECT_EQ(enginetest::Run(in, out, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(out));
    EXPECT_EQ(PageOneContent(out), content);
    std::string shown;
    testpdf::runCommand("pdftotext -q " + testpdf::shellQuote(out) + " -", &shown);
    return shown;
}

TEST(DamagedInputTest, AContentStreamWhoseLengthIsShortKeepsAllItsData)
{
    // Page 1's content is compressed, and its /Length (direct or indirect) is 50 bytes short, in
    // a sound table. The engine decodes the content and compresses it again; all of it, up to its
    // own "endstream", and so every line of text, must come out, as qpdf recovers it. The PDF
    // library goes on from where that length ends:
    // - Where the compressed data there holds a "%" and no line break up to "endstream", its lexer
    //   reads the rest as a comment, finds "endstream" next and takes the length as right.
    // - In a file with bytes before "%PDF-", the table's offsets count from the header. Where the
    //   rest of the data holds no "%", "(" or "<" (no comment, no string), its lexer reads it token
    //   by token, looking for "endstream" as long as its position lies in the object; it measures
    //   that position from the file's first byte, against the table's offsets, and so stops short.
    // The lines get other words until the compressed data is so (for a comment, a thousand tries
    // or so).
    enum class Rest { Comment, Tokens };
    // Left in front of the file by a mail or web server.
    const std::string junk = "Content-Type: application/pdf\r\nContent-Length: 4096\r\n\r\n";
    const struct {
        const char *name;
        Rest rest;
        bool indirect;
        std::string junk; // before "%PDF-"
    } cases[] = {
        {"direct length, the rest a comment", Rest::Comment, false, ""},
        {"indirect length, the rest a comment", Rest::Comment, true, ""},
        {"junk before the header, direct length", Rest::Tokens, false, junk},
        {"junk before the header, indirect length", Rest::Tokens, true, junk},
    };
    auto line = [](unsigned variant, unsigned number) {
        std::uint32_t x = variant * 2654435761u + number * 40503u;
        std::string word;
        for (int i = 0; i < 6; ++i, x /= 26)
            word += static_cast<char>('a' + x % 26);
        return "Line " + std::to_string(number) + " " + word;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text, data;
        unsigned found = 0;
        for (unsigned variant = 0; variant < 100000 && data.empty(); ++variant) {
            std::string lines;
            for (unsigned number = 1; number <= 12; ++number)
                lines += "BT /F1 12 Tf 72 " + std::to_string(740 - 24 * number) + " Td (" + line(variant, number) +
                         ") Tj ET\n";
            const std::string coded = testpdf::flate(lines);
            const size_t cut = coded.size() - 50;
            if (c.rest == Rest::Comment ? coded[cut] == '%' && coded.find_first_of("\r\n", cut) == std::string::npos
                                        : coded.find_first_of("%(<", cut) == std::string::npos) {
                text = lines;
                data = coded;
                found = variant;
            }
        }
        ASSERT_FALSE(data.empty());
        testpdf::PdfBuilder b;
        const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        const int page = b.addPage("", "<< /Font << /F1 " + testpdf::ref(font) + " >> >>");
        const int content = page - 1; // addPage adds the content stream right before the page
        const std::string shortLength = std::to_string(data.size() - 50);
        b.setStreamRawLength(content, "/Filter /FlateDecode", data,
                             c.indirect ? testpdf::ref(b.addObject(shortLength)) : shortLength);
        // The output's content is compressed anew: what it decodes to is the whole text.
        const std::string shown = ShrinkKeepingContent(c.junk + b.build(), text);
        for (unsigned number = 1; number <= 12; ++number)
            EXPECT_NE(shown.find(line(found, number)), std::string::npos) << number << ": " << shown;
    }
}

TEST(DamagedInputTest, AContentStreamWhoseLengthIsNegativeKeepsItsData)
{
    // Page 1's content is shorter than 50 bytes, and its /Length (direct or indirect) 50 bytes
    // short, so negative, in a sound table: the PDF library refuses such a stream. Its data runs
    // up to its "endstream", and every byte of it must come out, as qpdf recovers it.
    const std::string text = "BT /F1 24 Tf 72 700 Td (Short) Tj ET\n";
    const std::string data = testpdf::flate(text);
    ASSERT_LT(data.size(), 50u);
    for (bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "indirect length" : "direct length");
        testpdf::PdfBuilder b;
        const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        const int page = b.addPage("", "<< /Font << /F1 " + testpdf::ref(font) + " >> >>");
        const std::string negative = std::to_string(static_cast<long>(data.size()) - 50);
        b.setStreamRawLength(page - 1, "/Filter /FlateDecode", data,
                             indirect ? testpdf::ref(b.addObject(negative)) : negative);
        const std::string shown = ShrinkKeepingContent(b.build(), text);
        EXPECT_NE(shown.find("Short"), std::string::npos) << shown;
    }
}

// Page tree nodes whose /Count is not the number of pages below them. Pages are objects 10, 11
// and 12, each showing its own text; the cases give the tree's nodes (object 2 is the top).
struct PageCountCase {
    const char *name;
    std::map<int, std::string> nodes;
    std::map<int, int> counts; // what each node's /Count must be in the output
    int size = 0;              // the trailer's /Size, when not the number of objects
    bool qpdfReadsInput = true;
};

void PrintTo(const PageCountCase &c, std::ostream *os) { *os << c.name; }

class LyingPageCountTest : public ::testing::TestWithParam<PageCountCase> {};

TEST_P(LyingPageCountTest, OutputCountsThePagesBelowEachNode)
{
    const PageCountCase &c = GetParam();
    testpdf::PdfBuilder b;
    while (b.reserve() < 40) {}
    for (int page = 10; page <= 12; ++page) {
        const std::string text = "BT /F1 24 Tf 72 700 Td (Leaf" + std::to_string(page) + ") Tj ET";
        b.setStream(page + 10, "", text);
        b.setObject(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 800] /Contents " +
                              testpdf::ref(page + 10) + " /Resources << /Font << /F1 30 0 R >> >> >>");
    }
    b.setObject(30, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (const auto &[num, body] : c.nodes)
        b.setObject(num, body);
    std::string input = b.build();
    if (c.size) {
        const std::size_t at = input.rfind("/Size 41 ");
        ASSERT_NE(at, std::string::npos);
        input.replace(at, 8, "/Size " + std::to_string(c.size));
    }
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));

    Options options;
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    EXPECT_EQ(enginetest::QpdfCheck(out), c.qpdfReadsInput);
    const int pages = c.counts.at(2);
    {
        auto doc = enginetest::Open(out);
        ASSERT_TRUE(doc->isOk());
        EXPECT_EQ(doc->getNumPages(), pages);
        for (const auto &[num, count] : c.counts) {
            Object node = doc->getXRef()->fetch(num, 0);
            ASSERT_TRUE(node.isDict()) << num;
            Object written = node.dictLookup("Count");
            ASSERT_TRUE(written.isInt()) << num;
            EXPECT_EQ(written.getInt(), count) << "node " << num;
        }
    }
    std::string text;
    testpdf::runCommand("pdftotext -q " + testpdf::shellQuote(out) + " -", &text);
    for (int page = 1; page <= pages; ++page)
        EXPECT_FALSE(enginetest::RenderPage(out, page, 18).empty());
    for (int leaf = 10; leaf <= 12; ++leaf)
        EXPECT_NE(text.find("Leaf" + std::to_string(leaf)), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Lies, LyingPageCountTest,
    ::testing::Values(
        // poppler takes the top count as the document's and finds no page in a file with fewer
        // objects than that; the trailer's /Size makes the input hold that many.
        PageCountCase{"TopClaimsMillions",
                      {{2, "<< /Type /Pages /Kids [10 0 R 11 0 R 12 0 R] /Count 8000000 >>"}},
                      {{2, 3}},
                      8000001},
        PageCountCase{"TopClaimsTooFew", {{2, "<< /Type /Pages /Kids [10 0 R 11 0 R 12 0 R] /Count 1 >>"}}, {{2, 3}}},
        PageCountCase{"InnerNodeLies",
                      {{2, "<< /Type /Pages /Kids [31 0 R 12 0 R] /Count 3 >>"},
                       {31, "<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 11 0 R] /Count 7 >>"}},
                      {{2, 3}, {31, 2}}},
        // A kid that is an ancestor of its node holds no pages of its own (qpdf refuses the loop).
        PageCountCase{"KidIsItsOwnAncestor",
                      {{2, "<< /Type /Pages /Kids [31 0 R 12 0 R] /Count 9 >>"},
                       {31, "<< /Type /Pages /Parent 2 0 R /Kids [10 0 R 2 0 R 11 0 R] /Count 4 >>"}},
                      {{2, 3}, {31, 2}},
                      0,
                      false}),
    [](const ::testing::TestParamInfo<PageCountCase> &info) { return std::string(info.param.name); });

TEST(PageCountTest, RightCountsLeaveTheirNodesAsTheyWere)
{
    // Nodes in an object stream stay there when written with a cross-reference stream, unless
    // they had to change.
    testpdf::PdfBuilder b;
    const int first = b.addPage("BT ET\n");
    const int second = b.addPage("BT ET\n");
    const int inner = b.addObject("<< /Type /Pages /Parent 2 0 R /Kids [" + testpdf::ref(second) + "] /Count 1 >>");
    b.setObject(2, "<< /Type /Pages /Kids [" + testpdf::ref(first) + " " + testpdf::ref(inner) + "] /Count 2 >>");
    b.compress(2);
    b.compress(inner);
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(b.writeTo(in));
    Options options;
    options.Put("WriteXRefStream", "true");
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    auto doc = enginetest::Open(out);
    ASSERT_TRUE(doc->isOk());
    EXPECT_EQ(doc->getNumPages(), 2);
    for (int node : {2, inner})
        EXPECT_EQ(doc->getXRef()->getEntry(node)->type, xrefEntryCompressed) << node;
}

// The text of pages 1 to `pages` of a file, one after the other, as pdftotext reads each page.
std::string PageTexts(const std::string &path, int pages)
{
    std::string texts;
    for (int i = 1; i <= pages; ++i) {
        std::string text;
        testpdf::runCommand("pdftotext -q -f " + std::to_string(i) + " -l " + std::to_string(i) + " " +
                                testpdf::shellQuote(path) + " -",
                            &text);
        texts += text;
    }
    return texts;
}

// Page trees that hold pages or nodes directly in Kids (not by reference), or whose top the catalog
// holds directly. The library counts the pages by the top's /Count but finds none of those it holds
// directly; qpdf makes them indirect. Each page shows its own text.
TEST(PageCountTest, PagesHeldDirectlyStayPages)
{
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 800] /Resources << /Font << /F1 9 0 R "
                             ">> >> /Contents ";
    const std::string one = page + "5 0 R >>", two = page + "6 0 R >>";
    const struct {
        const char *name;
        std::string catalog, tree;
    } cases[] = {
        {"both kids direct", "<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [" + one + " " + two + "] /Count 2 >>"},
        {"second kid direct", "<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R " + two + "] /Count 2 >>"},
        {"first kid direct", "<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [" + one + " 4 0 R] /Count 2 >>"},
        {"a direct node", "<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [<< /Type /Pages /Kids [" + one + " 4 0 R] /Count 2 >>] /Count 2 >>"},
        {"Kids an object of its own", "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids 7 0 R /Count 2 >>"},
        {"top held by the catalog", "<< /Type /Catalog /Pages << /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >> >>",
         "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testpdf::PdfBuilder b;
        while (b.reserve() < 9) {}
        b.setObject(1, c.catalog);
        b.setObject(2, c.tree);
        b.setObject(3, one);
        b.setObject(4, two);
        b.setStream(5, "", "BT /F1 24 Tf 72 700 Td (Page one) Tj ET");
        b.setStream(6, "", "BT /F1 24 Tf 72 700 Td (Page two) Tj ET");
        b.setObject(7, "[" + one + " " + two + "]");
        b.setObject(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf");
        const std::string out = dir.file("out.pdf");
        ASSERT_TRUE(b.writeTo(in));
        ASSERT_EQ(enginetest::Open(in)->getNumPages(), 2);

        Options options;
        ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
        EXPECT_TRUE(enginetest::QpdfCheck(out));
        std::string count;
        testpdf::runCommand("qpdf --show-npages " + testpdf::shellQuote(out), &count);
        EXPECT_EQ(count, "2\n");
        auto doc = enginetest::Open(out);
        ASSERT_TRUE(doc->isOk());
        ASSERT_EQ(doc->getNumPages(), 2);
        for (int i = 1; i <= 2; ++i) {
            Page *p = doc->getPage(i);
            ASSERT_NE(p, nullptr) << i;
            // The page's /Parent is the node whose Kids name it.
            Object dict = doc->getXRef()->fetch(p->getRef());
            Object parent = dict.dictLookup("Parent");
            ASSERT_TRUE(parent.isDict()) << i;
            Object kids = parent.dictLookup("Kids");
            bool named = false;
            for (int k = 0; kids.isArray() && k < kids.arrayGetLength(); ++k)
                named = named || (kids.arrayGetNF(k).isRef() && kids.arrayGetNF(k).getRef() == p->getRef());
            EXPECT_TRUE(named) << i;
        }
        const std::string texts = PageTexts(out, 2);
        EXPECT_NE(texts.find("Page one"), std::string::npos) << texts;
        EXPECT_LT(texts.find("Page one"), texts.find("Page two")) << texts;
    }
}

// A linearized file whose catalog lost its page tree: the library still finds the pages through
// the hint tables, and so does the scan, so the output's new tree names them.
TEST(PageCountTest, PagesFoundThroughTheHintTablesStayPages)
{
    testpdf::PdfBuilder b;
    const std::string font = "<< /Font << /F1 " + testpdf::ref(b.addObject("<< /Type /Font /Subtype /Type1 "
                                                                          "/BaseFont /Helvetica >>")) +
                             " >> >>";
    b.addPage("BT /F1 24 Tf 72 700 Td (Page one) Tj ET", font);
    b.addPage("BT /F1 24 Tf 72 700 Td (Page two) Tj ET", font);
    testpdf::TempDir dir;
    const std::string plain = dir.file("plain.pdf");
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(b.writeTo(plain));
    ASSERT_EQ(testpdf::runCommand("qpdf --linearize --object-streams=disable " + testpdf::shellQuote(plain) + " " +
                                  testpdf::shellQuote(in)),
              0);
    // The catalog's /Pages becomes blanks of the same length, so every offset stays right.
    std::string bytes = testpdf::readFile(in);
    const std::size_t catalog = bytes.find("/Type /Catalog");
    ASSERT_NE(catalog, std::string::npos);
    const std::size_t pages = bytes.rfind("/Pages ", catalog);
    const std::size_t end = bytes.find(" R", pages);
    ASSERT_TRUE(pages != std::string::npos && end != std::string::npos && end < catalog);
    bytes.replace(pages, end + 2 - pages, std::string(end + 2 - pages, ' '));
    ASSERT_TRUE(testpdf::writeFile(in, bytes));
    {
        auto doc = enginetest::Open(in);
        ASSERT_EQ(doc->getNumPages(), 2);
        ASSERT_NE(doc->getPage(2), nullptr);
    }

    Options options;
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(out));
    auto doc = enginetest::Open(out);
    ASSERT_TRUE(doc->isOk());
    ASSERT_EQ(doc->getNumPages(), 2);
    const std::string texts = PageTexts(out, 2);
    EXPECT_NE(texts.find("Page one"), std::string::npos) << texts;
    EXPECT_LT(texts.find("Page one"), texts.find("Page two")) << texts;
}

} // namespace
