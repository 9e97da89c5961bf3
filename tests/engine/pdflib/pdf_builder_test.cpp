// The tests' PDF builder must produce files that an independent checker accepts, or every
// fixture built on it proves nothing.
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include "engine/pdflib/PopplerSetup.h"

using namespace testpdf;

namespace {

// Writes the bytes to a temporary file and runs qpdf --check with stderr folded into stdout; the
// exit status goes to *status and the combined output is returned.
std::string qpdfCheck(const std::string& pdf, int* status)
{
    TempDir dir;
    std::string path = dir.file("t.pdf");
    EXPECT_TRUE(writeFile(path, pdf));
    std::string out;
    *status = runCommand("qpdf --check " + shellQuote(path) + " 2>&1", &out);
    return out;
}

} // namespace

TEST(PdfBuilder, FilesPassQpdfCheck)
{
    PdfBuilder b;
    // Each image's data matches its size: 4 by 2 gray at 8 bits is 8 bytes, 3 by 1 is the 3 bytes
    // "abc", and an 8 by 1 mask at one bit per pixel is one byte.
    int gray = b.addImage(imageSpec(4, 2, "/DeviceGray", 8, "/FlateDecode", flate(std::string(8, '\x40'))));
    // ASCII85 around DCT makes the filter an array of two.
    int rgb = b.addImage(imageSpec(8, 8, "/DeviceRGB", 8, "[/ASCII85Decode /DCTDecode]", ascii85(jpeg(8, 8, 3, 75))));
    int rl = b.addImage(imageSpec(3, 1, "/DeviceGray", 8, "/RunLengthDecode", runLength("abc")));
    int mask = b.addImage(maskSpec(8, 1, "", "\x0f"));
    // Only A and B are drawn; C and M are listed in the resources alone.
    b.addPage(drawXObject("A", 10, 10) + drawXObject("B", 20, 20),
              "<< /XObject << /A " + ref(gray) + " /B " + ref(rgb) + " /C " + ref(rl) + " /M " + ref(mask) + " >> >>");
    int unused = b.addObject("(left over)");
    // A reserved number freed with generation 3 puts a free entry into the first table.
    b.freeObject(b.reserve(), 3);

    // Two incremental updates with integer /Prev links, so the file holds three cross-reference
    // sections and three pages.
    b.startUpdate(PrevStyle::Integer);
    b.addPage("", "<< >>", "/Rotate 90");
    b.freeObject(unused, 1);
    b.setImage(gray, imageSpec(1, 1, "/DeviceGray", 8, "", "\x10"));

    b.startUpdate(PrevStyle::Integer);
    PageSpec empty;
    empty.noContents = true;
    b.addPage(empty);

    int status = 0;
    std::string out = qpdfCheck(b.build(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    // The file passes only if qpdf's output shows no warning and contains its success line.
    EXPECT_NE(out.find("No syntax or stream encoding errors"), std::string::npos) << out;
    EXPECT_EQ(b.xrefOffsets().size(), 3u);

    std::string pages;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("p.pdf"), b.build()));
    // The build is written again so qpdf can count the pages; its output must be exactly "3\n".
    runCommand("qpdf --show-npages " + shellQuote(dir.file("p.pdf")), &pages);
    EXPECT_EQ(pages, "3\n");
}

TEST(PdfBuilder, JpegHasRequestedSizeAndComponents)
{
    std::string j = jpeg(16, 8, 3, 50);
    ASSERT_GE(j.size(), 4u);
    // A JPEG begins with the start-of-image marker FF D8.
    EXPECT_EQ(j.substr(0, 2), "\xFF\xD8");
    TempDir dir;
    PdfBuilder b;
    int img = b.addImage(imageSpec(16, 8, "/DeviceRGB", 8, "/DCTDecode", j));
    b.addPage(drawXObject("I", 16, 8), "<< /XObject << /I " + ref(img) + " >> >>");
    ASSERT_TRUE(b.writeTo(dir.file("j.pdf")));
    std::string list;
    ASSERT_EQ(runCommand("pdfimages -list " + shellQuote(dir.file("j.pdf")), &list), 0);
    // The match depends on pdfimages' column spacing for width, height, color, components, bits
    // and encoding.
    EXPECT_NE(list.find("16     8  rgb     3   8  jpeg"), std::string::npos) << list;
}

// The zeros fixtures of the stop tests are only as long as zlib itself reads them, checksum too.
TEST(PdfBuilder, FlateOfZerosInflatesToExactlyThatManyZeros)
{
    // A run is 8 << 20 = 8388608 bytes; the counts cover empty, one byte, one run and 2 * 8388608
    // + 12345 = 16789561 bytes.
    const unsigned long long run = 8ULL << 20;
    for (unsigned long long count : {0ULL, 1ULL, run, 2 * run + 12345}) {
        SCOPED_TRACE(count);
        const std::string data = flateOfZeros(count);
        // One spare byte set to 0x7f catches an inflate that writes past count.
        std::string out(count + 1, '\x7f');
        uLongf size = static_cast<uLongf>(out.size());
        // uncompress returns Z_OK only once the stream ends and its Adler-32 checksum matches.
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                             static_cast<uLong>(data.size())),
                  Z_OK);
        EXPECT_EQ(size, count);
        // The first non-zero byte sitting at count means every byte before it is zero.
        EXPECT_EQ(out.find_first_not_of('\0'), count);
    }
}

// JBIG2 fixtures that must decode: the library reads the data back, in an object stream and in the
// cross-reference stream alike.
TEST(PdfBuilder, Jbig2DecodesToItsData)
{
    PopplerSetup poppler;
    // The bytes 0x01, 0x80 and 0xff check that non-ASCII data comes back unchanged.
    const std::string text = "JBIG2 coded (0123456789) \x01\x80\xff";
    PdfBuilder b;
    const int stream = b.addStream("/Filter /JBIG2Decode", jbig2(text));
    const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // The font goes into an object stream coded with JBIG2, so fetching it below also exercises
    // that object stream and the JBIG2-coded cross-reference stream.
    b.compress(font);
    b.codeObjectStream("/Filter /JBIG2Decode", jbig2);
    b.codeXRefStream("/Filter /JBIG2Decode", jbig2);
    b.addPage("BT ET\n");
    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("j.pdf")));
    PDFDoc doc(std::make_unique<GooString>(dir.file("j.pdf")));
    ASSERT_TRUE(doc.isOk());
    Object data = doc.getXRef()->fetch(stream, 0);
    ASSERT_TRUE(data.isStream());
    data.streamReset();
    std::string decoded;
    for (int c; (c = data.streamGetChar()) != EOF;)
        decoded += static_cast<char>(c);
    EXPECT_EQ(decoded, text);
    EXPECT_TRUE(doc.getXRef()->fetch(font, 0).dictLookup("BaseFont").isName("Helvetica"));
}
