// vantrim-engine on files whose numbers claim or only look like claims of objects: a file that
// claims more objects than a PDF file may hold is refused with a message in little memory, and every
// other file is processed with what it says, whatever its object numbers and whatever numbers its
// text, strings and metadata hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <poppler/Outline.h>
#include <poppler/PDFDoc.h>

#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/ClaimFiles.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"

namespace {

// The most memory vantrim-engine may take for a file of a few hundred bytes. The suite runs it
// built with AddressSanitizer, which adds its own memory to the program's: about 50 MB from the
// start, an eighth more for all the program touches, and freed blocks held back to catch late uses.
// A tiny file takes about 60 MB here (10 MB without the sanitizer); room for the 33 million objects
// such a file claims would take more than 1.3 GB in the PDF library alone.
constexpr long kTinyFilePeakKb = 200 * 1024;

constexpr int kCannotOpen = 6;

std::string Refusal(const std::string &path)
{
    return "Error: PDF can't be opened: " + path + " claims more than 8388607 objects, the most a PDF file may hold";
}

testpdf::WatchedEnd RunEngine(const std::vector<std::string> &options, const std::string &input,
                              const std::string &output)
{
    testpdf::WatchedRun run;
    run.arguments = {VANTRIM_ENGINE_CLI};
    run.arguments.insert(run.arguments.end(), options.begin(), options.end());
    run.arguments.insert(run.arguments.end(), {"-o", output, input});
    run.killAboveKb = kTinyFilePeakKb;
    return testpdf::runWatched(run);
}

TEST(ClaimedObjectsTest, EachSpellingOfAClaimIsRefusedInLittleMemory)
{
    testpdf::TempDir dir;
    for (const testpdf::ClaimFile &claim : testpdf::claimFiles()) {
        SCOPED_TRACE(claim.what);
        const std::string input = dir.file(claim.name + ".pdf");
        const std::string output = dir.file(claim.name + " (shrunk).pdf");
        ASSERT_TRUE(testpdf::writeFile(input, claim.bytes));
        const testpdf::WatchedEnd end = RunEngine({}, input, output);
        EXPECT_LT(end.peakKb, kTinyFilePeakKb) << end.describe();
        if (claim.claims) {
            EXPECT_TRUE(end.exited && end.exitCode == kCannotOpen) << end.describe();
            EXPECT_NE(end.err.find(Refusal(input)), std::string::npos) << end.err;
            EXPECT_EQ(end.err.find("User aborted"), std::string::npos) << end.err;
            EXPECT_FALSE(std::filesystem::exists(output));
            continue;
        }
        // A reference to an object the file does not hold claims nothing: one page, in a file
        // about as small as the input.
        EXPECT_TRUE(end.exited && end.exitCode == 0) << end.describe();
        std::string pages;
        EXPECT_EQ(testpdf::runCommand("qpdf --show-npages " + testpdf::shellQuote(output), &pages), 0);
        EXPECT_EQ(pages, "1\n");
        EXPECT_EQ(testpdf::runCommand("qpdf --check " + testpdf::shellQuote(output) + " >/dev/null 2>&1"), 0);
        EXPECT_LT(testpdf::readFile(output).size(), 4096u);
    }
}

TEST(ClaimedObjectsTest, ALargeFileMayClaimNoMoreThanASmallOne)
{
    // 40 MB (sparse: zero bytes that take no room on disk) between a page and its table, whose
    // trailer claims 33,554,431 objects: refused as soon as a tiny file would be.
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    const std::string file = b.build();
    const size_t table = file.rfind("\nxref") + 1;
    const off_t at = off_t(40) << 20;
    std::string tail = file.substr(table);
    const size_t size = tail.find("/Size ") + 6;
    tail.replace(size, tail.find_first_not_of("0123456789", size) - size, "33554431");
    tail.replace(tail.find("startxref") + 10, std::string::npos, std::to_string(at) + "\n%%EOF\n");

    testpdf::TempDir dir;
    const std::string input = dir.file("large.pdf");
    {
        const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, file.data(), table, 0), static_cast<ssize_t>(table));
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    const testpdf::WatchedEnd end = RunEngine({}, input, dir.file("out.pdf"));
    EXPECT_TRUE(end.exited && end.exitCode == kCannotOpen) << end.describe();
    EXPECT_NE(end.err.find(Refusal(input)), std::string::npos) << end.err;
    EXPECT_LT(end.peakKb, kTinyFilePeakKb) << end.describe();
}

// The library decodes every cross-reference stream of the file's table while it reads the table,
// JBIG2 data into a page bitmap of the size its segments declare: 1.2 GB for a page of 100000 x
// 100000, which a file of a few hundred bytes declares. Such a file is refused in little memory,
// with what the stream declares; a cross-reference stream whose JBIG2 data holds the table's
// entries within the budget is read, and the file processed.
TEST(ClaimedObjectsTest, CrossReferenceStreamsCodedWithJbig2)
{
    const std::string page = testpdf::jbig2BlankPage(100000, 100000);
    const struct {
        const char *what;
        std::string entries;
        testpdf::PdfBuilder::Coding code;
        bool refused;
    } cases[] = {
        {"a page of 100000 x 100000", "/Filter /JBIG2Decode", [&](const std::string &) { return page; }, true},
        {"the same under Flate", "/Filter [/FlateDecode /JBIG2Decode]",
         [&](const std::string &) { return testpdf::flate(page); }, true},
        // Read without a table, the library takes globals only given directly, as a stream inside
        // the parameters.
        {"the same in the globals, the entries in the data",
         "/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals << /Length " + std::to_string(page.size()) +
             " >>\nstream\n" + page + "\nendstream\n>>",
         testpdf::jbig2, true},
        {"the table's entries", "/Filter /JBIG2Decode", testpdf::jbig2, false},
    };
    testpdf::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        b.addPage("BT ET\n");
        b.compress(b.pagesNumber()); // a file with compressed objects has a cross-reference stream
        b.codeXRefStream(c.entries, c.code);
        const std::string bytes = b.build();
        const std::string input = dir.file("xref.pdf"), output = dir.file("out.pdf");
        ASSERT_TRUE(testpdf::writeFile(input, bytes));
        const size_t header = bytes.rfind(" 0 obj\n<< /Type /XRef");
        ASSERT_NE(header, std::string::npos);
        const size_t line = bytes.rfind('\n', header) + 1;
        const std::string number = bytes.substr(line, header - line);

        const testpdf::WatchedEnd end = RunEngine({}, input, output);
        EXPECT_LT(end.peakKb, kTinyFilePeakKb) << end.describe();
        if (c.refused) {
            EXPECT_TRUE(end.exited && end.exitCode == kCannotOpen) << end.describe();
            const std::string declared =
                "object " + number +
                ", a JBIG2 page of 100000 x 100000, would need 1192 MB, more than the 512 MB allowed";
            EXPECT_EQ(end.err,
                      "Error: PDF can't be opened: " + input + ": its cross-reference stream, " + declared + "\n");
            EXPECT_FALSE(std::filesystem::exists(output));
            continue;
        }
        EXPECT_TRUE(end.exited && end.exitCode == 0 && end.err.empty()) << end.describe();
        std::string pages;
        EXPECT_EQ(testpdf::runCommand("qpdf --show-npages " + testpdf::shellQuote(output), &pages), 0);
        EXPECT_EQ(pages, "1\n");
    }
}

// Numbers that read like references, object headers, counts and table sections; the first also
// reads as the end of an object followed by a table.
const char *const kLookAlikes[] = {"Ledger endobj xref 0 31415926 closed",
                                   "Parcel 48151623 0 R",
                                   "Ledger 31415926 0 obj",
                                   "/N 27182818",
                                   "/Size 33554431",
                                   "xref 0 33554431",
                                   "endobj33554431 0 obj"};

// A one-page file with the look-alikes in one place, written as the file's first object (where a
// reader looks for the table of a linearized file): "page" (the text of an uncompressed content
// stream), "info" (the document information), "outline" (bookmark titles), "metadata" (lines of the
// document's XMP stream); or "private": the page's content stream, showing them, comes second and
// holds a /Size of its own.
std::string LookAlikeFile(const std::string &place)
{
    testpdf::PdfBuilder b;
    const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string content = "BT /F1 10 Tf 10 20 Td (Plain) Tj ET\n";
    if (place == "page" || place == "private") {
        content.clear();
        int y = 10;
        for (const char *text : kLookAlikes)
            content += "BT /F1 10 Tf 10 " + std::to_string(y += 14) + " Td (" + text + ") Tj ET\n";
    }
    const int contents = b.addStream(place == "private" ? "/Size 40000000" : "", content);
    testpdf::PageSpec spec;
    spec.resources = "<< /Font << /F1 " + testpdf::ref(font) + " >> >>";
    spec.noContents = true;
    spec.extra = "/Contents " + testpdf::ref(contents);
    const int page = b.addPage(spec);
    std::string catalog = "<< /Type /Catalog /Pages 2 0 R";
    if (place == "page") {
        b.writeFirst({contents});
    } else if (place == "private") {
        b.writeFirst({font, contents});
    } else if (place == "info") {
        const char *const keys[] = {"Title", "Subject", "Keywords", "Author", "Creator", "Producer", "Note"};
        static_assert(std::size(keys) == std::size(kLookAlikes));
        std::string info = "<<";
        for (size_t i = 0; i < std::size(keys); ++i)
            info += std::string(" /") + keys[i] + " (" + kLookAlikes[i] + ")";
        const int infoNumber = b.addObject(info + " >>");
        b.setTrailerExtra("/Info " + testpdf::ref(infoNumber));
        b.writeFirst({infoNumber});
    } else if (place == "outline") {
        const int outlines = b.reserve();
        std::vector<int> items;
        for (size_t i = 0; i < std::size(kLookAlikes); ++i)
            items.push_back(b.reserve());
        for (size_t i = 0; i < items.size(); ++i)
            b.setObject(items[i], std::string("<< /Title (") + kLookAlikes[i] + ") /Parent " + testpdf::ref(outlines) +
                                      (i > 0 ? " /Prev " + testpdf::ref(items[i - 1]) : std::string()) +
                                      (i + 1 < items.size() ? " /Next " + testpdf::ref(items[i + 1]) : std::string()) +
                                      " /Dest [" + testpdf::ref(page) + " /Fit] >>");
        b.setObject(outlines, "<< /Type /Outlines /First " + testpdf::ref(items.front()) + " /Last " +
                                  testpdf::ref(items.back()) + " /Count " + std::to_string(items.size()) + " >>");
        catalog += " /Outlines " + testpdf::ref(outlines);
        b.writeFirst({items.front()});
    } else if (place == "metadata") {
        std::string xmp = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                          "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                          "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
                          "<dc:description>\n";
        for (const char *text : kLookAlikes)
            xmp += std::string(text) + "\n";
        xmp += "</dc:description>\n</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
        const int metadata = b.addStream("/Type /Metadata /Subtype /XML", xmp);
        catalog += " /Metadata " + testpdf::ref(metadata);
        b.writeFirst({metadata});
    }
    b.setObject(1, catalog + " >>");
    return b.build();
}

// What a reader shows of a file: its text, its document information, its bookmark titles and its
// metadata.
struct Shown {
    std::string text;
    std::string info;
    std::string outline;
    std::string metadata;
};

Shown Show(const std::string &path)
{
    Shown shown;
    EXPECT_EQ(testpdf::runCommand("pdftotext " + testpdf::shellQuote(path) + " -", &shown.text), 0) << path;
    PopplerSetup poppler;
    PDFDoc doc(std::make_unique<GooString>(path));
    EXPECT_TRUE(doc.isOk()) << path;
    if (!doc.isOk())
        return shown;
    Object info = doc.getDocInfo();
    if (info.isDict()) {
        for (int i = 0; i < info.dictGetLength(); ++i) {
            Object value = info.dictGetVal(i);
            if (value.isString())
                shown.info += std::string(info.dictGetKey(i)) + "=" + value.getString()->toStr() + "\n";
        }
    }
    if (Outline *outline = doc.getOutline(); outline && outline->getItems()) {
        for (const OutlineItem *item : *outline->getItems()) {
            for (int i = 0; i < item->getTitleLength(); ++i)
                shown.outline += static_cast<char>(item->getTitle()[i]);
            shown.outline += "\n";
        }
    }
    if (std::unique_ptr<GooString> metadata = doc.readMetadata())
        shown.metadata = metadata->toStr();
    return shown;
}

TEST(ClaimedObjectsTest, NumbersThatOnlyLookLikeClaimsComeOutAsTheyWent)
{
    const struct {
        const char *place;
        std::string Shown::*shown; // where a reader shows the look-alikes
    } cases[] = {{"page", &Shown::text},
                 {"private", &Shown::text},
                 {"info", &Shown::info},
                 {"outline", &Shown::outline},
                 {"metadata", &Shown::metadata}};
    testpdf::TempDir dir;
    for (const auto &c : cases) {
        const std::string input = dir.file(std::string(c.place) + ".pdf");
        const std::string bytes = LookAlikeFile(c.place);
        ASSERT_TRUE(testpdf::writeFile(input, bytes));
        // The fixture holds what it should: a table or a /Size right after the first "endobj".
        const std::string afterFirstObject = bytes.substr(bytes.find("endobj"), 40);
        ASSERT_TRUE(afterFirstObject.find("xref 0 31415926") != std::string::npos ||
                    afterFirstObject.find("/Size 40000000") != std::string::npos)
            << afterFirstObject;
        const Shown in = Show(input);
        for (const char *text : kLookAlikes)
            ASSERT_NE((in.*c.shown).find(text), std::string::npos) << c.place << ": " << text;

        for (const std::vector<std::string> &options :
             {std::vector<std::string>{"-RemoveMetadata", "false"},
              std::vector<std::string>{"-screen", "-RemoveMetadata", "false"}}) {
            SCOPED_TRACE(std::string(c.place) + (options.size() > 2 ? " with -screen" : ""));
            const std::string output = dir.file(std::string(c.place) + " (shrunk).pdf");
            const testpdf::WatchedEnd end = RunEngine(options, input, output);
            ASSERT_TRUE(end.exited && end.exitCode == 0) << end.describe();
            const Shown out = Show(output);
            EXPECT_EQ(out.text, in.text);
            EXPECT_EQ(out.info, in.info);
            EXPECT_EQ(out.outline, in.outline);
            EXPECT_EQ(out.metadata, in.metadata);
        }
    }
}

TEST(ClaimedObjectsTest, ValidFilesAreProcessedWhateverTheirObjectNumbers)
{
    const struct {
        const char *name;
        std::string bytes;
        const char *text;
    } cases[] = {
        {"numbered-from-20001", testpdf::numberedFrom(20001, "Numbered from 20001"), "Numbered from 20001"},
        {"contents-30000", testpdf::contentsNumbered(30000, "Contents in object 30000"), "Contents in object 30000"},
    };
    testpdf::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file(std::string(c.name) + ".pdf");
        const std::string output = dir.file(std::string(c.name) + " (shrunk).pdf");
        ASSERT_TRUE(testpdf::writeFile(input, c.bytes));
        std::string text;
        ASSERT_EQ(testpdf::runCommand("pdftotext " + testpdf::shellQuote(input) + " -", &text), 0);
        ASSERT_NE(text.find(c.text), std::string::npos) << text;

        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-o", output, input};
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        EXPECT_TRUE(end.exited && end.exitCode == 0 && end.err.empty()) << end.describe();
        text.clear();
        EXPECT_EQ(testpdf::runCommand("pdftotext " + testpdf::shellQuote(output) + " -", &text), 0);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

} // namespace
