// Object streams coded with JBIG2: the library decodes an object stream whenever one of its objects
// is read, by the engine, by an image worker's document or by the library itself while it draws a
// page, JBIG2 data into a page bitmap of the size its segments declare. One that declares more than
// the memory budget is never decoded: its objects are left out with a warning that names it (or,
// when the library needs them to open the file, the file is refused); one within the budget is
// read as any other.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

// Far less than the memory budget (512 MB), far more than a tiny file takes under AddressSanitizer
// (about 60 MB): a run past it is killed at once. Each object stream below that declares a page of
// 100000 x 100000 would take 1.2 GB to decode.
constexpr long kWellUnderTheBudgetKb = 300 * 1024;

std::string Text(const std::string &path)
{
    std::string text;
    testpdf::runCommand("pdftotext " + testpdf::shellQuote(path) + " - 2>/dev/null", &text);
    return text;
}

} // namespace

TEST(ObjectStreamBudget, Jbig2ObjectStreams)
{
    const std::string page = testpdf::jbig2BlankPage(100000, 100000);
    const auto declaresPage = [&](const std::string &) { return page; };
    const std::string declared = "a JBIG2 page of 100000 x 100000, would need 1192 MB, more than the 512 MB allowed";
    enum class Outcome { LeftOut, Refused, Read };
    const struct {
        const char *what;
        // What the object stream holds: "font" (the page's), "decode" (the /Decode array of the images,
        // which the image workers read), "spare" (nothing uses it), "catalog".
        const char *held;
        std::string entries;
        testpdf::PdfBuilder::Coding code;
        bool globals; // the globals declare the page, the data a page of 8 x 8
        Outcome outcome;
    } cases[] = {
        {"the page's font", "font", "/Filter /JBIG2Decode", declaresPage, false, Outcome::LeftOut},
        {"the images' /Decode", "decode", "/Filter /JBIG2Decode", declaresPage, false, Outcome::LeftOut},
        {"an object nothing uses", "spare", "/Filter /JBIG2Decode", declaresPage, false, Outcome::LeftOut},
        {"the page's font, under Flate, the page in the globals", "font", "/Filter [/FlateDecode /JBIG2Decode]",
         [](const std::string &) { return testpdf::flate(testpdf::jbig2BlankPage(8, 8)); }, true, Outcome::LeftOut},
        {"the catalog, which the library reads to open the file", "catalog", "/Filter /JBIG2Decode", declaresPage,
         false, Outcome::Refused},
        {"the page's font, within the budget", "font", "/Filter /JBIG2Decode", testpdf::jbig2, false, Outcome::Read},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        const int decode = b.addObject("[0 1]");
        const int spare = b.addObject("<< /Spare true >>");
        // Four images of 400 x 400 drawn at 50 x 50 points, which -screen has the workers downsample.
        std::string content = "BT /F1 12 Tf 10 50 Td (Hello) Tj ET ", images;
        for (int i = 0; i < 4; ++i) {
            std::string pixels;
            for (int p = 0; p < 400 * 400; ++p)
                pixels += static_cast<char>((p * 7 + i * 13 + p / 400 * 3) % 251);
            const int image = b.addImage(testpdf::imageSpec(400, 400, "/DeviceGray", 8, "/FlateDecode",
                                                            testpdf::flate(pixels), "/Decode " + testpdf::ref(decode)));
            content += testpdf::drawXObject("Im" + std::to_string(i), 50, 0, 0, 50, 50 * i, 0);
            images += " /Im" + std::to_string(i) + " " + testpdf::ref(image);
        }
        b.addPage(content, "<< /Font << /F1 " + testpdf::ref(font) + " >> /XObject <<" + images + " >> >>");
        const std::string held = c.held;
        const int compressed = held == "font"     ? font
                               : held == "decode" ? decode
                               : held == "spare"  ? spare
                                                  : b.catalogNumber();
        b.compress(compressed);
        std::string entries = c.entries;
        if (c.globals)
            entries += " /DecodeParms [null << /JBIG2Globals " + testpdf::ref(b.addStream("", page)) + " >>]";
        b.codeObjectStream(entries, c.code);
        const std::string bytes = b.build();
        const size_t header = bytes.find(" 0 obj\n<< /Type /ObjStm");
        ASSERT_NE(header, std::string::npos);
        const size_t line = bytes.rfind('\n', header) + 1;
        const std::string objectStream = bytes.substr(line, header - line);
        const size_t data = bytes.find("stream\n", header) + 7;

        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        ASSERT_TRUE(testpdf::writeFile(in, bytes));
        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-screen", "-o", out, in};
        run.environment = {"VANTRIM_THREADS=4"};
        for (char **variable = environ; *variable; ++variable)
            if (std::string(*variable).rfind("VANTRIM_THREADS=", 0) != 0)
                run.environment.push_back(*variable);
        run.killAboveKb = kWellUnderTheBudgetKb;
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        EXPECT_LT(end.peakKb, kWellUnderTheBudgetKb) << end.describe();
        if (c.outcome != Outcome::Refused) {
            // The workers made the images.
            const std::vector<enginetest::ImageFacts> images = enginetest::PageImages(out);
            EXPECT_EQ(images.size(), 4u);
            for (const enginetest::ImageFacts &image : images)
                EXPECT_LT(image.width, 400);
        }
        switch (c.outcome) {
        case Outcome::LeftOut:
            EXPECT_TRUE(end.exited && end.exitCode == 0) << end.describe();
            EXPECT_EQ(end.err, "Warning: object stream " + objectStream + " was not read (" + declared +
                                   "): its objects are left out\nError: Object " + std::to_string(compressed) +
                                   " can't be read and is left out\n");
            EXPECT_EQ(testpdf::runCommand("qpdf --check " + testpdf::shellQuote(out) + " >/dev/null 2>&1"), 0);
            break;
        case Outcome::Refused:
            EXPECT_TRUE(end.exited && end.exitCode == 6) << end.describe();
            EXPECT_EQ(end.err, "Error: PDF can't be opened: " + in + ": JBIG2 data read while it opens (at byte " +
                                   std::to_string(data) + "), " + declared + "\n");
            EXPECT_FALSE(std::filesystem::exists(out));
            break;
        case Outcome::Read:
            // The text shows only with its font.
            ASSERT_NE(Text(in).find("Hello"), std::string::npos);
            EXPECT_TRUE(end.exited && end.exitCode == 0 && end.err.empty()) << end.describe();
            EXPECT_NE(Text(out).find("Hello"), std::string::npos);
            break;
        }
    }
}
