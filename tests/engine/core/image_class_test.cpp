// Which class's settings an image gets, the records of the object pass in order, and the
// parameters of three-component DeviceN images written as JPEG.

#include <poppler/Object.h>
#include <poppler/Dict.h>

#include <gtest/gtest.h>

#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Callbacks;
using enginetest::ImageFacts;
using enginetest::LogCapture;
using enginetest::Options;

// Palette indices for a checkerboard of 5 x 5 pixel squares, one byte per pixel, so only indices 0
// and 1 appear and both fit a palette whose highest index is 1; for example x 7, y 2 gives (1 + 0)
// % 2 = 1.
std::string Indices(int width, int height)
{
    std::string data;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            data += static_cast<char>(((x / 5 + y / 5) % 2));
    return data;
}

// Width of the soft mask of an image of an output file; 0 when it has none.
int SoftMaskWidth(const std::string &path, int imageNum)
{
    auto doc = enginetest::Open(path);
    // Generation 0 is assumed; anything that is not a stream, including an object that fails to
    // fetch, gives 0.
    Object image = doc->getXRef()->fetch(imageNum, 0);
    if (!image.isStream())
        return 0;
    Object mask = image.streamGetDict()->lookup("SMask");
    if (!mask.isStream())
        return 0;
    // A Width that is not an integer also yields 0, so it cannot be told apart from having no
    // mask.
    Object width = mask.streamGetDict()->lookup("Width");
    return width.isInt() ? width.getInt() : 0;
}

TEST(PaletteClassTest, APaletteOverOneComponentIsGrayAnyOtherIsColor)
{
    // 100 x 100 pixels drawn over 25 points: 288 pixels per inch, due for the Gray class's 72 but
    // not for the Color class's 300. The width tells which class's settings were applied.
    const int gray = 25, color = 100;
    struct Case {
        const char *what;
        std::string space; // "ICC" stands for an ICC-based space with one component
        bool softMask;
        int width;
        // Expected width of the output's soft mask, or 0 when the output image must have none; a
        // mask is expected to follow its owner's class, as the two mask cases show.
        int maskWidth;
    } cases[] = {
        {"over DeviceGray", "[/Indexed /DeviceGray 1 <00ff>]", false, gray, 0},
        {"over DeviceRGB", "[/Indexed /DeviceRGB 1 <000000ff0000>]", false, color, 0},
        {"over ICCBased with N 1", "ICC", false, gray, 0},
        {"over DeviceGray, owning a soft mask", "[/Indexed /DeviceGray 1 <00ff>]", true, gray, gray},
        {"over DeviceRGB, owning a soft mask", "[/Indexed /DeviceRGB 1 <000000ff0000>]", true, color, color},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        std::string space = c.space;
        // The ICCBased stream has to be an object of this case's builder, so the marker is
        // replaced here by a full Indexed space built on it.
        if (space == "ICC")
            space = "[/Indexed [/ICCBased " + testpdf::ref(b.addStream("/N 1", std::string(64, '\0'))) + "] 1 <00ff>]";
        std::string extra;
        if (c.softMask) {
            // 100 x 100 samples at 8 bits make 10000 bytes, all one mid-gray value.
            testpdf::ImageSpec mask = testpdf::imageSpec(100, 100, "/DeviceGray", 8, "/FlateDecode",
                                                         testpdf::flate(std::string(10000, '\x80')));
            extra = "/SMask " + testpdf::ref(b.addImage(mask));
        }
        const int img = b.addImage(
            testpdf::imageSpec(100, 100, space, 8, "/FlateDecode", testpdf::flate(Indices(100, 100)), extra));
        b.addPage(testpdf::drawXObject("Im1", 25, 25), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
        testpdf::TempDir dir;
        const std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));

        Options options;
        // With threshold 1.5, gray images are downsampled only above 108 ppi (1.5 x 72), so 288
        // ppi goes down to 72 and 100 pixels to 25. Colour would need more than 450 ppi (1.5 x
        // 300), so colour images keep their 100 pixels.
        options.Command("-DownsampleGrayImages true -GrayImageResolution 72 -DownsampleColorImages true "
                        "-ColorImageResolution 300 -GrayImageDownsampleThreshold 1.5 "
                        "-ColorImageDownsampleThreshold 1.5 -PreventGrowth false");
        const std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
        const std::vector<ImageFacts> images = enginetest::PageImages(output);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, c.width);
        // The mask is found through the output image's own object number, so it must still be
        // referenced by that image's /SMask.
        EXPECT_EQ(SoftMaskWidth(output, images[0].num), c.maskWidth);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
    }
}

// Rows of letter-like shapes drawn with strokes 4 pixels wide, like the text layer of a scanned
// page at 300 dpi: whether pixel (x, y) has ink.
bool TextInk(int x, int y)
{
    const int line = y / 60, ly = y % 60; // lines of text 60 pixels apart, letters 40 high
    const int cell = x / 30, lx = x % 30; // letters 24 wide with 6 pixels between them
    if (ly < 10 || ly >= 50 || lx >= 24)
        return false;
    const bool stem = lx < 4;
    // Within a letter (ly 10 to 49) this is true for ly 10 to 13, 28 to 31 and 46 to 49.
    const bool bars = (ly - 10) % 18 < 4; // top, middle and bottom strokes
    const bool right = lx >= 20;
    switch ((cell * 7 + line * 3) % 4) {
    case 0:
        return stem || bars;
    case 1:
        return stem || right;
    case 2:
        return bars;
    default:
        return stem;
    }
}

// The text layer as an image of the given bits per pixel (1 or 8), ink as the highest value.
std::string TextLayer(int width, int height, int bits)
{
    // Each row starts on a byte boundary: 600 pixels at 1 bit take 75 bytes, and 601 would take
    // 76.
    const int rowBytes = (width * bits + 7) / 8;
    std::string data(static_cast<size_t>(rowBytes) * height, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!TextInk(x, y))
                continue;
            char &byte = data[static_cast<size_t>(y) * rowBytes + x * bits / 8];
            // At 1 bit the leftmost pixel of a byte is its highest bit, so x % 8 == 0 sets 0x80.
            byte = static_cast<char>(bits == 8 ? 0xff : byte | (0x80 >> (x % 8)));
        }
    }
    return data;
}

TEST(LayeredScanTest, AOneBitMaskIsMonochromeAndADeeperSoftMaskFollowsItsOwner)
{
    // A 2 x 3 inch page: a 75 dpi colour picture showing through a 300 dpi mask that holds the
    // text. The mask's effective resolution is its owner's scaled by their sizes: 300 dpi.
    const int maskWidth = 600, maskHeight = 900;
    struct Case {
        const char *what;
        const char *mask; // "smask1", "smask8" or "stencil"
        const char *options;
        std::string type; // the mask's pdfimages type
        // Expected size and depth of the mask in the output: 600 x 900 over 2 x 3 inches is 300
        // dpi, so 200 dpi gives 400 x 600 and Gray's 72 dpi gives 144 x 216.
        int width, height, bits;
        std::string encoding;
        double moved; // share of pixels of the page at 72 dpi that may change (resampled edges)
    } cases[] = {
        // -screen gives monochrome images 200 dpi and CCITT.
        {"one-bit soft mask", "smask1", "-screen", "smask", 400, 600, 1, "ccitt", 0.15},
        {"one-bit soft mask at the class's resolution", "smask1", "-screen -MonoImageResolution 300", "smask",
         maskWidth, maskHeight, 1, "ccitt", 0.005},
        {"stencil mask", "stencil", "-screen", "mask", 400, 600, 1, "ccitt", 0.15},
        // Gray's 72 dpi, and Flate as for every mask deeper than one bit.
        {"eight-bit soft mask", "smask8", "-screen", "smask", 144, 216, 8, "image", 0.15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        const std::string kind = c.mask;
        // Only the eight-bit soft mask uses 8 bits; the stencil and the one-bit soft mask share
        // the same 1-bit layer.
        const std::string layer = testpdf::flate(TextLayer(maskWidth, maskHeight, kind == "smask8" ? 8 : 1));
        // A stencil is built with maskSpec and a soft mask as a DeviceGray image, so the two cases
        // differ only in the kind of mask.
        const int mask =
            b.addImage(kind == "stencil" ? testpdf::maskSpec(maskWidth, maskHeight, "/FlateDecode", layer)
                                         : testpdf::imageSpec(maskWidth, maskHeight, "/DeviceGray",
                                                              kind == "smask8" ? 8 : 1, "/FlateDecode", layer));
        const std::string maskKey = kind == "stencil" ? "/Mask " : "/SMask ";
        std::string picture;
        for (int y = 0; y < 225; ++y)
            for (int x = 0; x < 150; ++x)
                picture += {static_cast<char>(x / 3), static_cast<char>(20 + y / 8), static_cast<char>(90 - x / 4)};
        const int img = b.addImage(testpdf::imageSpec(150, 225, "/DeviceRGB", 8, "/FlateDecode",
                                                      testpdf::flate(picture), maskKey + testpdf::ref(mask)));
        testpdf::PageSpec page;
        // 144 x 216 points fill the 2 x 3 inch media box, so the resolutions above hold.
        page.content = testpdf::drawXObject("Im1", 144, 216);
        page.resources = "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>";
        page.mediaBox = "[0 0 144 216]";
        b.addPage(page);
        testpdf::TempDir dir;
        const std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));

        Options options;
        options.Command((std::string(c.options) + " -PreventGrowth false").c_str());
        const std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
        // Rows are keyed by type and owner number, so the lookup finds the mask whatever its own
        // object number is.
        const auto rows = enginetest::ListImages(output);
        // pdfimages lists a mask under its owner's number.
        const auto row = rows.find(c.type + " " + std::to_string(img));
        ASSERT_TRUE(row != rows.end()) << "pdfimages lists no " << c.type;
        EXPECT_EQ(row->second.width, c.width);
        EXPECT_EQ(row->second.height, c.height);
        EXPECT_EQ(row->second.bpc, c.bits);
        EXPECT_EQ(row->second.enc, c.encoding);
        if (c.type == "smask") {
            EXPECT_EQ(row->second.color, "gray"); // a soft mask's space must stay DeviceGray
        }
        EXPECT_TRUE(enginetest::QpdfCheck(output));
        // Both renders are taken at 72 dpi, and at most the case's share of pixels may differ; the
        // case at the class's resolution allows only 0.005, since its mask keeps its size.
        enginetest::ExpectSameInk(enginetest::RenderPage(input, 1, 72), enginetest::RenderPage(output, 1, 72), c.what,
                                  c.moved);
    }
}

TEST(RecordOrderTest, ImagesMergedAsDuplicatesKeepTheirRecordsInObjectOrder)
{
    testpdf::PdfBuilder b;
    // 16 pixels at 4 bits make 8 bytes per row, so 16 rows take 128 bytes, stored with no filter.
    const testpdf::ImageSpec fourBits = testpdf::imageSpec(16, 16, "/DeviceGray", 4, "", std::string(128, '\x5a'));
    const testpdf::ImageSpec jpeg =
        testpdf::imageSpec(300, 300, "/DeviceRGB", 8, "/DCTDecode", testpdf::jpeg(300, 300, 3, 50));
    const int a = b.addImage(fourBits);
    const int aCopy = b.addImage(fourBits);
    const int j = b.addImage(jpeg);
    const int jCopy = b.addImage(jpeg);
    // Reserving and then freeing an object leaves one the object pass reports as unused, and its
    // record is expected after every image record.
    const int unused = b.reserve();
    b.freeObject(unused);
    std::string resources = "<< /XObject << ";
    std::string content;
    int k = 0;
    // Each image is drawn at 150 x 150 points, so the 300-pixel JPEG is at 144 ppi and is not
    // downsampled at a 150 setting.
    for (int img : {a, aCopy, j, jCopy}) {
        const std::string name = "Im" + std::to_string(++k);
        resources += "/" + name + " " + testpdf::ref(img) + " ";
        // 300 pixels over 150 points: 144 pixels per inch, not due at 150.
        content += testpdf::drawXObject(name, 150, 150);
    }
    b.addPage(content, resources + ">> >>");
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));

    Options options;
    options.Command("-v true -ColorImageFilter DCTEncode -ColorImageJPEGQuality 60 -ColorImageResolution 150");
    Callbacks cb;
    cb.Install(options);
    LogCapture log;
    ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone);

    // rfind from position 0 can only match at the start, so this is a prefix test.
    auto startsWith = [](const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; };
    std::vector<std::string> objectPass, duplicates;
    // Duplicate records are collected, and every object-pass record must come before the first of
    // them.
    for (const auto &record : log.records()) {
        if (startsWith(record.text, "Removing duplicate image")) {
            duplicates.push_back(record.text);
        } else if (startsWith(record.text, "Skipping image") || startsWith(record.text, "Not recompressing JPEG") ||
                   startsWith(record.text, "Removing unused obj")) {
            EXPECT_TRUE(duplicates.empty()) << record.text << " after the duplicate search";
            objectPass.push_back(record.text);
        }
    }
    auto skip = [](int n) {
        return "Skipping image " + std::to_string(n) + " because it isn't 1, 8 or 16 bits per pixel (4)";
    };
    auto kept = [](int n) {
        return "Not recompressing JPEG image " + std::to_string(n) + " because current quality 50 <= setting 65";
    };
    const std::vector<std::string> expected = {skip(a), skip(aCopy), kept(j), kept(jCopy),
                                               "Removing unused obj " + std::to_string(unused)};
    EXPECT_EQ(objectPass, expected);
    // Sorted first, so the order in which duplicates are reported is not part of the test.
    std::sort(duplicates.begin(), duplicates.end());
    const std::vector<std::string> merged = {
        "Removing duplicate image obj " + std::to_string(aCopy) + " (dup of " + std::to_string(a) + ")",
        "Removing duplicate image obj " + std::to_string(jCopy) + " (dup of " + std::to_string(j) + ")"};
    EXPECT_EQ(duplicates, merged);
}

TEST(ImageEncodingTest, ThreeComponentDeviceNWrittenAsJpegSaysItIsYCbCr)
{
    testpdf::PdfBuilder b;
    // A type 4 function with an empty body leaves its three inputs on the stack as its outputs, so
    // the DeviceN colours map to DeviceRGB unchanged.
    const int identity = b.addStream("/FunctionType 4 /Domain [0 1 0 1 0 1] /Range [0 1 0 1 0 1]", "{}");
    std::string data;
    for (int i = 0; i < 64 * 64; ++i)
        data += std::string{static_cast<char>(i & 0xff), static_cast<char>((i >> 4) & 0xff), '\x40'};
    const int img = b.addImage(
        testpdf::imageSpec(64, 64, "[/DeviceN [/R /G /B] /DeviceRGB " + testpdf::ref(identity) + "]", 8, "", data));
    b.addPage(testpdf::drawXObject("Im1", 64, 64), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));

    Options options;
    options.Command("-ColorImageFilter DCTEncode -ColorTransform true -PreventGrowth false");
    const std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    const std::vector<ImageFacts> images = enginetest::PageImages(output);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].filter, "DCTDecode");
    // A plain substring search, so it matches only this exact spelling of the dictionary text;
    // other spacing fails the test.
    EXPECT_NE(images[0].dict.find("/DecodeParms<</ColorTransform 1>>"), std::string::npos) << images[0].dict;
    EXPECT_TRUE(enginetest::QpdfCheck(output));
}

} // namespace
