// Streams whose /Length is an indirect object in every form the file can give it: the output
// must show what the input shows, and an object that cannot be read at all must be reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "logging/ALF.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::LogCapture;
using enginetest::Options;

// How the /Length objects of the two streams are given: as normal entries, compressed into an
// object stream, as numbers past the end of the table, or as freed entries.
enum class LengthForm { Classic, InObjectStream, Missing, Free };

struct LengthCase {
    const char *what;
    LengthForm form;
    bool xrefStream; // the file has a cross-reference stream (and an object stream)
};

// A gray image of 40 x 40 pixels: dark squares on white.
std::string Squares()
{
    // A checkerboard of 10-pixel squares: pixels where x / 10 + y / 10 is odd are 0x00, the rest
    // 0xFF. For x = 15, y = 3 the sum is 1 + 0 = 1, a dark pixel.
    std::string data;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            data += static_cast<char>(((x / 10 + y / 10) % 2) ? 0x00 : 0xFF);
    return data;
}

// One page that fills a rectangle and draws an image; the content stream and the image stream
// both take their /Length from objects of the given form.
std::string Build(const LengthCase &c)
{
    testpdf::PdfBuilder b;
    // The content fills a black 60 x 30 rectangle at (20, 20) and draws Im1 as an 80 x 80 square
    // at (100, 100), so both streams leave ink to compare.
    const std::string content = "0 0 0 rg 20 20 60 30 re f\nq 80 0 0 80 100 100 cm /Im1 Do Q\n";
    const std::string image = testpdf::flate(Squares());
    // Numbers are reserved first so the length objects can be filled, moved or freed before the
    // streams that refer to them are set.
    const int contentNum = b.reserve();
    const int imageNum = b.reserve();
    // Not const, since the Missing form replaces each number by one 1000 higher.
    int lengths[2] = {b.reserve(), b.reserve()};
    // sizes[0] is the content length and sizes[1] the compressed image length, matching lengths[0]
    // and lengths[1].
    const size_t sizes[2] = {content.size(), image.size()};
    for (int i = 0; i < 2; ++i) {
        switch (c.form) {
        case LengthForm::Classic:
            b.setObject(lengths[i], std::to_string(sizes[i]));
            break;
        case LengthForm::InObjectStream:
            b.setObject(lengths[i], std::to_string(sizes[i]));
            // The value is set first and only then moved into the object stream.
            b.compress(lengths[i]);
            break;
        case LengthForm::Missing:
            lengths[i] += 1000; // beyond the end of the table
            break;
        case LengthForm::Free:
            b.freeObject(lengths[i]);
            break;
        }
    }
    // Each stream's /Length is written as a reference to its length object instead of as a number.
    b.setStreamRawLength(contentNum, "", content, testpdf::ref(lengths[0]));
    b.setStreamRawLength(imageNum,
                         "/Type /XObject /Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8 /Filter /FlateDecode",
                         image, testpdf::ref(lengths[1]));
    testpdf::PageSpec page;
    // The page's own contents are turned off and given through extra instead, so that /Contents
    // names the stream with the indirect length.
    page.noContents = true;
    page.mediaBox = "[0 0 200 200]";
    page.resources = "<< /XObject << /Im1 " + testpdf::ref(imageNum) + " >> >>";
    page.extra = "/Contents " + testpdf::ref(contentNum);
    b.addPage(page);
    if (c.xrefStream) {
        // Something must sit in the object stream for the file to have one.
        b.compress(b.addObject("<< /Producer (test) >>"));
    }
    return b.build();
}

// Every length form is run with default options and with -screen without a cross-reference stream.
// The output must pass the qpdf check, draw the same ink as the input, and log nothing at error
// level: each record's level must be numerically greater than ALF_LEVEL_ERROR.
TEST(IndirectLengthTest, StreamsRenderAsInTheInputWhateverFormTheirLengthHas)
{
    const LengthCase cases[] = {
        {"classic entry", LengthForm::Classic, false},
        {"in an object stream", LengthForm::InObjectStream, true},
        {"missing, classic table", LengthForm::Missing, false},
        {"free, classic table", LengthForm::Free, false},
        {"missing, cross-reference stream", LengthForm::Missing, true},
        {"free, cross-reference stream", LengthForm::Free, true},
    };
    for (const LengthCase &c : cases) {
        for (const char *preset : {"", "-screen -WriteXRefStream false"}) {
            SCOPED_TRACE(std::string(c.what) + " " + preset);
            testpdf::TempDir dir;
            const std::string input = dir.file("in.pdf");
            ASSERT_TRUE(testpdf::writeFile(input, Build(c)));
            // The input is rendered before the run so that the comparison uses what poppler shows
            // for it.
            const std::string before = enginetest::RenderPage(input, 1, 72);

            Options options;
            if (*preset)
                options.Command(preset);
            const std::string output = dir.file("out.pdf");
            LogCapture log;
            ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
            EXPECT_TRUE(enginetest::QpdfCheck(output));
            enginetest::ExpectSameInk(before, enginetest::RenderPage(output, 1, 72), c.what);
            for (const auto &record : log.records())
                EXPECT_GT(record.level, ALF_LEVEL_ERROR) << record.text;
        }
    }
}

} // namespace

namespace {

// An object's header in the built file is overwritten so that the object cannot be read. Both
// cases must log the error. When it is the page content, the run must fail with no output file;
// when only an unused key refers to it, the run must succeed.
TEST(UnreadableObjectTest, LostPageContentIsReportedAndTheRunFails)
{
    // In a file with a cross-reference stream poppler never rebuilds the table: a content stream
    // whose entry points at bytes that are no object cannot be read by anyone.
    for (bool content : {true, false}) {
        SCOPED_TRACE(content ? "page content" : "an object nothing draws");
        testpdf::PdfBuilder b;
        const int lost = b.addStream("", "0 0 0 rg 20 20 60 30 re f\n");
        testpdf::PageSpec page;
        page.noContents = true;
        page.mediaBox = "[0 0 200 200]";
        page.extra = content ? "/Contents " + testpdf::ref(lost)
                             : "/Contents " + testpdf::ref(b.addStream("", "")) + " /Unused " + testpdf::ref(lost);
        b.addPage(page);
        // Compressing one object gives the file a cross-reference stream.
        b.compress(b.addObject("<< /Producer (test) >>"));
        std::string bytes = b.build();
        // The offset recorded for the lost object must point at its "N 0 obj" header. The header
        // is then replaced by as many '%' characters, so every other offset stays right.
        const size_t header = b.objectOffsets().at(lost);
        const std::string expected = std::to_string(lost) + " 0 obj";
        ASSERT_EQ(bytes.compare(header, expected.size(), expected), 0);
        bytes.replace(header, expected.size(), std::string(expected.size(), '%'));

        testpdf::TempDir dir;
        const std::string input = dir.file("in.pdf");
        ASSERT_TRUE(testpdf::writeFile(input, bytes));
        const std::string output = dir.file("out.pdf");
        Options options;
        LogCapture log;
        const int result = enginetest::Run(input, output, options);
        EXPECT_TRUE(
            log.Contains("Error: Object " + std::to_string(lost) + " can't be read and is left out", ALF_LEVEL_ERROR));
        if (content) {
            EXPECT_EQ(result, kResultWriteFailed);
            EXPECT_FALSE(std::filesystem::exists(output));
        } else {
            EXPECT_EQ(result, kResultDone);
            EXPECT_TRUE(enginetest::QpdfCheck(output));
        }
    }
}

} // namespace

namespace {

// Replaces every stream's direct length by a reference to a missing object, then writes the
// cross-reference table anew for the changed offsets. The file must hold one classic table.
std::string WithMissingLengths(const std::string &pdf)
{
    // Only lengths written exactly as "/Length N >>", then a newline and "stream", are replaced;
    // the reference 9999 0 R is taken to name no object.
    static const std::regex length("/Length (\\d+) >>\nstream");
    std::string out = std::regex_replace(pdf, length, "/Length 9999 0 R >>\nstream");
    // The last "xref" keyword and the trailer after it mark the table to replace; if either is not
    // found, an empty string is returned.
    const size_t xref = out.rfind("\nxref\n");
    const size_t trailer = out.find("trailer", xref);
    if (xref == std::string::npos || trailer == std::string::npos)
        return {};
    const size_t startxref = out.find("startxref", trailer);
    std::string table = "xref\n";
    std::map<int, size_t> offsets;
    static const std::regex header("\n(\\d+) 0 obj\n");
    // Object headers are searched for only before the old table. position + 1 skips the leading
    // newline, so each offset points at the object number.
    for (auto it = std::sregex_iterator(out.begin(), out.begin() + static_cast<long>(xref), header);
         it != std::sregex_iterator(); ++it)
        offsets[std::stoi((*it)[1])] = static_cast<size_t>(it->position()) + 1;
    // The table covers 0 up to the highest object number found; with no object found it holds only
    // entry 0.
    const int size = offsets.empty() ? 1 : offsets.rbegin()->first + 1;
    table += "0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    char line[32];
    // Every number not found is written as a free entry. Each line is 20 bytes: 10 digits, a
    // space, 5 digits, a space, the type, a space and a newline.
    for (int n = 1; n < size; ++n) {
        if (offsets.count(n))
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        else
            std::snprintf(line, sizeof line, "0000000000 00000 f \n");
        table += line;
    }
    // The new file is the objects up to the newline before the old xref, then the new table, the
    // old trailer text, and a startxref pointing at the new table's first byte, xref + 1.
    return out.substr(0, xref + 1) + table + out.substr(trailer, startxref - trailer) + "startxref\n" +
           std::to_string(xref + 1) + "\n%%EOF\n";
}

// qpdf encrypts a classic-table file with 128- and 256-bit keys, and the stream lengths are
// rewritten to point at a missing object. The engine must run that file with the user password,
// and its output must draw the same ink as the rewritten input shows with that password.
TEST(IndirectLengthTest, EncryptedStreamsWithAMissingLengthAreDecrypted)
{
    std::string version;
    if (testpdf::runCommand("qpdf --version", &version) != 0)
        GTEST_SKIP() << "qpdf not available";
    testpdf::TempDir dir;
    const std::string plain = dir.file("plain.pdf");
    ASSERT_TRUE(testpdf::writeFile(plain, Build({"classic entry", LengthForm::Classic, false})));
    for (const char *bits : {"128", "256"}) {
        SCOPED_TRACE(bits);
        const std::string encrypted = dir.file("encrypted.pdf");
        // Object streams are disabled and stream data is left as it is, so the direct lengths and
        // a single classic table remain for WithMissingLengths to rewrite.
        ASSERT_EQ(testpdf::runCommand("qpdf --allow-weak-crypto --object-streams=disable --compress-streams=n "
                                      "--decode-level=none --encrypt user owner " +
                                      std::string(bits) + " -- " + testpdf::shellQuote(plain) + " " +
                                      testpdf::shellQuote(encrypted)),
                  0);
        const std::string input = dir.file("in.pdf");
        const std::string patched = WithMissingLengths(testpdf::readFile(encrypted));
        // At least one length must have been replaced, or the run would not test missing lengths
        // at all.
        ASSERT_NE(patched.find("/Length 9999 0 R"), std::string::npos);
        ASSERT_TRUE(testpdf::writeFile(input, patched));
        const std::string before = enginetest::RenderPage(input, 1, 72, "user");

        Options options;
        const std::string output = dir.file("out.pdf");
        // The engine is given the user password; its output is rendered without one.
        ASSERT_EQ(enginetest::Run(input, output, options, "user"), kResultDone);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
        enginetest::ExpectSameInk(before, enginetest::RenderPage(output, 1, 72), bits);
    }
}

} // namespace
