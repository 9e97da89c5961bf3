/*
 * Checks what ImageLocateDev records for each image object when a built PDF is scanned. The usage
 * array is indexed by object number and holds whether the image was reached, its pixel size, the
 * code of the filter that decides its compression, an estimated JPEG quality, bits, components, a
 * mask flag and a resolution for each direction. Resolution is pixels times 72 over the points an
 * image axis spans, and the tests expect the smallest value from any drawing on any page to be
 * kept. Each test builds a document with PdfBuilder, scans it with scanBuilt (or scan with a
 * chosen device) and compares the records. CountingDev passes images on to the real recording
 * while counting the images and fills that reach the device.
 */
#include "ScanHarness.h"

#include <poppler/GfxState.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace testpdf;
using namespace scantest;

namespace {

// A flat gray image of the given size, Flate-encoded (small however large it is).
ImageSpec grayImage(int w, int h)
{
    // The size_t cast keeps w * h from overflowing int before the string is sized.
    return imageSpec(w, h, "/DeviceGray", 8, "/FlateDecode",
                     flate(std::string(static_cast<std::size_t>(w) * h, '\x80')));
}

// Counts what reaches the device, on top of the real recording.
class CountingDev : public ImageLocateDev {
public:
    using ImageLocateDev::ImageLocateDev;
    // Counts each image the interpreter hands over, then forwards it to ImageLocateDev so the
    // usage records are still filled.
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                   bool interpolate, const int* maskColors, bool inlineImg) override
    {
        ++images;
        ImageLocateDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors, inlineImg);
    }
    // Fills and even-odd fills only bump the counter and do not call the base device; the forms
    // test expects the count to stay at zero.
    void fill(GfxState*) override { ++fills; }
    void eoFill(GfxState*) override { ++fills; }
    int images = 0;
    int fills = 0;
};

} // namespace

// Effective resolution of one 1000 x 500 image under several placements. Every row is a page
// (or pages) with the drawings given; the record keeps the smallest value per direction.
TEST(ImageLocateDev, EffectiveResolution)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        std::vector<std::string> pages; // content of each page
        std::string pageExtra;
        double x, y;
    };
    // 1000 pixels over 100 points give 720, and 500 over 50 give 720. Across pages, 720, 360 and
    // 1440 leave 360. Each direction keeps its own minimum: 100 x 50 and 400 x 10 give x =
    // min(720, 180) and y = min(720, 3600). Stretched to 50 x 100, the image gives 1440 and 360.
    // Rotation, mirroring and page /Rotate change no lengths, so those rows stay at 720.
    const Case cases[] = {
        {"100 x 50 points", {drawXObject("Im", 100, 50)}, "", 720, 720},
        {"smaller value wins across pages, a later larger one does not replace it",
         {drawXObject("Im", 100, 50), drawXObject("Im", 200, 100), drawXObject("Im", 50, 25)},
         "",
         360,
         360},
        {"directions are kept separately", {drawXObject("Im", 100, 50) + drawXObject("Im", 400, 10)}, "", 180, 720},
        {"stretched", {drawXObject("Im", 50, 100)}, "", 1440, 360},
        {"rotated by 90 degrees", {drawXObject("Im", 0, 100, -50, 0, 300, 300)}, "", 720, 720},
        {"rotated by 30 degrees",
         {drawXObject("Im", 100 * std::cos(M_PI / 6), 100 * std::sin(M_PI / 6), -50 * std::sin(M_PI / 6),
                      50 * std::cos(M_PI / 6), 300, 300)},
         "",
         720,
         720},
        {"mirrored", {drawXObject("Im", -100, 0, 0, -50, 300, 300)}, "", 720, 720},
        {"skewed along x keeps both scales", {drawXObject("Im", 100, 0, 30, 50, 100, 100)}, "", 720, 720},
        {"skewed along y",
         {drawXObject("Im", 100, 20, 0, 50, 100, 100)},
         "",
         1000 * 72 / std::hypot(100, 20),
         500 * 72 / (5000 / std::hypot(100, 20))},
        {"page /Rotate 90", {drawXObject("Im", 100, 50)}, "/Rotate 90", 720, 720},
        {"page /Rotate -90", {drawXObject("Im", 100, 50)}, "/Rotate -90", 720, 720},
        {"nested cm", {"q 2 0 0 2 0 0 cm " + drawXObject("Im", 50, 25) + "Q\n"}, "", 720, 720},
    };
    // In the x skew, the x axis (100,0) spans 100 and the height is the determinant 5000 over 100
    // = 50, so both values stay 720. In the y skew, the x axis spans hypot(100,20) ≈ 101.98
    // points, about 706, and the height 5000 / 101.98 ≈ 49.03 points gives about 734.
    for (const Case& c : cases) {
        // A fresh builder for each row, so no record carries over from an earlier case.
        PdfBuilder b;
        int img = b.addImage(grayImage(1000, 500));
        for (const std::string& content : c.pages)
            b.addPage(content, imageResources(img), c.pageExtra);
        auto usage = scanBuilt(b);
        ASSERT_GT(usage.size(), static_cast<std::size_t>(img)) << c.what;
        const ImageUsage& r = usage[static_cast<std::size_t>(img)];
        EXPECT_TRUE(r.recorded) << c.what;
        // The 0.01 tolerance absorbs rounding from the trigonometry in the rotated and skewed
        // rows.
        EXPECT_NEAR(r.xResolution, c.x, 0.01) << c.what;
        EXPECT_NEAR(r.yResolution, c.y, 0.01) << c.what;
        // The pixel size is the image's own and is the same however it is placed.
        EXPECT_EQ(r.width, 1000) << c.what;
        EXPECT_EQ(r.height, 500) << c.what;
    }
}

// A drawing whose scale is zero (or too small to give a finite resolution) records nothing; an
// image never drawn keeps -1.
TEST(ImageLocateDev, DegenerateAndMissingDrawings)
{
    PopplerSetup setup;
    std::string tiny;
    // Sixty factors of 1e-7 multiply to 1e-420, below the smallest positive double, so the
    // combined scale underflows to zero.
    for (int i = 0; i < 60; ++i)
        tiny += "0.0000001 0 0 0.0000001 0 0 cm ";
    struct Case {
        const char* what;
        std::string content;
    };
    // Each row spans no area: an axis of zero length or, for the collinear axes, (100,100) and
    // (50,50) with determinant 100*50 - 100*50 = 0, so no finite resolution exists.
    const Case cases[] = {
        {"zero matrix", drawXObject("Im", 0, 0, 0, 0, 10, 10)},
        {"zero width", drawXObject("Im", 0, 0, 0, 50, 10, 10)},
        {"zero height", drawXObject("Im", 100, 0, 0, 0, 10, 10)},
        {"collinear axes", drawXObject("Im", 100, 100, 50, 50, 10, 10)},
        {"scale underflows to zero", "q " + tiny + "/Im Do Q\n"},
        {"not drawn at all", "0 0 m 10 10 l S\n"},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        int img = b.addImage(grayImage(10, 10));
        b.addPage(c.content, imageResources(img));
        auto usage = scanBuilt(b);
        ASSERT_GT(usage.size(), static_cast<std::size_t>(img));
        const ImageUsage& r = usage[static_cast<std::size_t>(img)];
        EXPECT_FALSE(r.recorded) << c.what;
        // -1 is what the tests expect in a record that was never filled.
        EXPECT_EQ(r.xResolution, -1.0) << c.what;
        EXPECT_EQ(r.yResolution, -1.0) << c.what;
        EXPECT_TRUE(std::isfinite(r.xResolution) && std::isfinite(r.yResolution)) << c.what;
    }
}

// Source compression is the outermost filter of the chain; text encodings as the outermost layer
// are not images the rewrite can handle and record nothing.
TEST(ImageLocateDev, CompressionOfFilterChains)
{
    PopplerSetup setup;
    // 64 bytes: 8 x 8 gray pixels at 8 bits.
    std::string gray8 = std::string(64, '\x30');
    struct Case {
        const char* what;
        ImageSpec image;
        bool recorded;
        int compression;
        int quality;
        int bits;
        int components;
    };
    // The last filter in a /Filter array decides. [/ASCII85Decode /DCTDecode] and [/FlateDecode
    // /DCTDecode] record DCT's 7 with the quality given to jpeg(), while [/FlateDecode
    // /ASCII85Decode], like ASCII85 or ASCIIHex alone, records nothing. A DCT stream without
    // tables gives quality 0, and non-DCT filters give -1. Indexed images report their own 4 bits
    // and 1 component, not the base RGB space's.
    const Case cases[] = {
        {"no filter", imageSpec(8, 8, "/DeviceGray", 8, "", gray8), true, 1, -1, 8, 1},
        {"Flate", imageSpec(8, 8, "/DeviceGray", 8, "/FlateDecode", flate(gray8)), true, 8, -1, 8, 1},
        {"Flate in an array", imageSpec(8, 8, "/DeviceGray", 8, "[/FlateDecode]", flate(gray8)), true, 8, -1, 8, 1},
        {"DCT colour", imageSpec(8, 8, "/DeviceRGB", 8, "/DCTDecode", jpeg(8, 8, 3, 60)), true, 7, 60, 8, 3},
        {"ASCII85 then DCT",
         imageSpec(8, 8, "/DeviceRGB", 8, "[/ASCII85Decode /DCTDecode]", ascii85(jpeg(8, 8, 3, 85))), true, 7, 85, 8,
         3},
        {"Flate then DCT", imageSpec(8, 8, "/DeviceGray", 8, "[/FlateDecode /DCTDecode]", flate(jpeg(8, 8, 1, 35))),
         true, 7, 35, 8, 1},
        {"DCT without tables", imageSpec(8, 8, "/DeviceGray", 8, "/DCTDecode", std::string("\xFF\xD8\xFF\xD9", 4)),
         true, 7, 0, 8, 1},
        {"run length", imageSpec(8, 8, "/DeviceGray", 8, "/RunLengthDecode", runLength(gray8)), true, 2, -1, 8, 1},
        {"LZW", imageSpec(8, 8, "/DeviceGray", 8, "/LZWDecode", "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01"), true, 5, -1, 8,
         1},
        {"CCITT",
         imageSpec(8, 8, "/DeviceGray", 1, "/CCITTFaxDecode", "\x00\x10", "/DecodeParms << /K -1 /Columns 8 >>"), true,
         4, -1, 1, 1},
        {"JBIG2", imageSpec(8, 8, "/DeviceGray", 1, "/JBIG2Decode", "\x00"), true, 34715, -1, 1, 1},
        {"JPEG 2000", imageSpec(8, 8, "/DeviceRGB", 8, "/JPXDecode", "\x00"), true, 34712, -1, 8, 3},
        {"CMYK", imageSpec(2, 2, "/DeviceCMYK", 8, "", std::string(16, '\0')), true, 1, -1, 8, 4},
        {"indexed", imageSpec(2, 2, "[/Indexed /DeviceRGB 1 <000000FFFFFF>]", 4, "", std::string(2, '\0')), true, 1, -1,
         4, 1},
        {"ASCII85 only", imageSpec(8, 8, "/DeviceGray", 8, "/ASCII85Decode", ascii85(gray8)), false, 0, -1, 0, 0},
        {"ASCIIHex only", imageSpec(8, 8, "/DeviceGray", 8, "/ASCIIHexDecode", asciiHex(gray8)), false, 0, -1, 0, 0},
        {"Flate then ASCII85",
         imageSpec(8, 8, "/DeviceGray", 8, "[/FlateDecode /ASCII85Decode]", ascii85(flate(ascii85(gray8)))), false, 0,
         -1, 0, 0},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        int img = b.addImage(c.image);
        b.addPage(drawXObject("Im", 8, 8), imageResources(img));
        auto usage = scanBuilt(b);
        ASSERT_GT(usage.size(), static_cast<std::size_t>(img));
        const ImageUsage& r = usage[static_cast<std::size_t>(img)];
        EXPECT_EQ(r.recorded, c.recorded) << c.what;
        // An unrecorded image must keep -1; its other fields are not compared.
        if (!c.recorded) {
            EXPECT_EQ(r.xResolution, -1.0) << c.what;
            continue;
        }
        EXPECT_EQ(r.sourceCompression, c.compression) << c.what;
        EXPECT_EQ(r.estimatedQuality, c.quality) << c.what;
        EXPECT_EQ(r.bitsPerComponent, c.bits) << c.what;
        EXPECT_EQ(r.components, c.components) << c.what;
        // Every image is drawn over 8 points, so resolution is width * 72 / 8 = width * 9: 72 for
        // the 8-pixel images and 18 for the 2 x 2 CMYK and indexed ones.
        EXPECT_NEAR(r.xResolution, c.image.width * 9.0, 0.01) << c.what;
        // None of these is a stencil mask, so the mask flag stays off.
        EXPECT_FALSE(r.mask) << c.what;
    }
}

// Stencil masks are recorded only with the filters that suit one-bit data; a stencil mask
// without filter records nothing, unlike an ordinary image without filter.
TEST(ImageLocateDev, StencilMasks)
{
    PopplerSetup setup;
    // Eight bytes: eight rows of eight one-bit pixels.
    std::string bits(8, '\x5a');
    struct Case {
        const char* what;
        ImageSpec image;
        int compression; // 0: not recorded
    };
    // Flate, run length and CCITT are recorded with the same codes as for ordinary images; DCT and
    // ASCII85 are not.
    const Case cases[] = {
        {"no filter", maskSpec(8, 8, "", bits), 0},
        {"Flate", maskSpec(8, 8, "/FlateDecode", flate(bits)), 8},
        {"run length", maskSpec(8, 8, "/RunLengthDecode", runLength(bits)), 2},
        {"CCITT", maskSpec(8, 8, "/CCITTFaxDecode", "\x00\x10", "/DecodeParms << /K -1 /Columns 8 >>"), 4},
        {"DCT", maskSpec(8, 8, "/DCTDecode", jpeg(8, 8, 1, 50)), 0},
        {"ASCII85", maskSpec(8, 8, "/ASCII85Decode", ascii85(bits)), 0},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        int img = b.addImage(c.image);
        b.addPage(drawXObject("Im", 16, 16), imageResources(img));
        auto usage = scanBuilt(b);
        ASSERT_GT(usage.size(), static_cast<std::size_t>(img));
        const ImageUsage& r = usage[static_cast<std::size_t>(img)];
        EXPECT_EQ(r.recorded, c.compression != 0) << c.what;
        if (c.compression == 0)
            continue;
        EXPECT_EQ(r.sourceCompression, c.compression) << c.what;
        EXPECT_EQ(r.bitsPerComponent, 1) << c.what;
        EXPECT_EQ(r.components, 1) << c.what;
        EXPECT_EQ(r.estimatedQuality, -1) << c.what;
        // 8 pixels over 16 points: 8 * 72 / 16 = 36.
        EXPECT_NEAR(r.xResolution, 36, 0.01) << c.what;
    }
}

TEST(ImageLocateDev, StencilMaskWithOddLengthWarns)
{
    PopplerSetup setup;
    PdfBuilder b;
    // Placeholder value, overwritten below once the compressed size is known.
    int len = b.addObject("11");
    int direct = b.addImage(maskSpec(8, 8, "/FlateDecode", flate(std::string(8, '\x0f'))));
    int viaRef = b.reserve();
    // The same data as the direct mask, so the two streams differ only in how /Length is given.
    std::string data = flate(std::string(8, '\x0f'));
    // The /Length of viaRef becomes an indirect reference to this object, which now holds the true
    // size.
    b.setObject(len, std::to_string(data.size()));
    b.setStreamRawLength(
        viaRef,
        "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /BitsPerComponent 1 /Filter /FlateDecode",
        data, ref(len));
    b.addPage(drawXObject("A", 8, 8) + drawXObject("B", 8, 8),
              "<< /XObject << /A " + ref(direct) + " /B " + ref(viaRef) + " >> >>");
    // Stderr is captured so the test can require that neither an inline nor an indirect integer
    // /Length prints anything.
    testing::internal::CaptureStderr();
    auto usage = scanBuilt(b);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(usage[static_cast<std::size_t>(direct)].recorded);
    EXPECT_TRUE(usage[static_cast<std::size_t>(viaRef)].recorded);
    EXPECT_EQ(err, "");

    PdfBuilder odd;
    int img = odd.reserve();
    // Here /Length is written as a real such as "12.0" rather than an integer; the test requires
    // the parser's "Length is unknown type" error on stderr and checks nothing else about this
    // file.
    odd.setStreamRawLength(
        img,
        "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true /BitsPerComponent 1 /Filter /FlateDecode",
        data, std::to_string(data.size()) + ".0");
    odd.addPage(drawXObject("Im", 8, 8), imageResources(img));
    testing::internal::CaptureStderr();
    usage = scanBuilt(odd);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: Length is unknown type\n"), std::string::npos) << err;
}

// Images with an explicit mask, a soft mask or colour-key masking record their base image; the
// masks themselves are left to the engine's mask pass.
TEST(ImageLocateDev, MaskedImagesRecordTheBaseImage)
{
    PopplerSetup setup;
    PdfBuilder b;
    // A gray image that serves only as the soft mask of another image.
    int smask = b.addImage(grayImage(4, 4));
    int stencil = b.addImage(maskSpec(4, 4, "/FlateDecode", flate(std::string(4, '\xf0'))));
    int soft = b.addImage(imageSpec(8, 8, "/DeviceRGB", 8, "/DCTDecode", jpeg(8, 8, 3, 70), "/SMask " + ref(smask)));
    int masked = b.addImage(
        imageSpec(8, 8, "/DeviceGray", 8, "/FlateDecode", flate(std::string(64, 'a')), "/Mask " + ref(stencil)));
    int keyed =
        b.addImage(imageSpec(8, 8, "/DeviceGray", 8, "/FlateDecode", flate(std::string(64, 'a')), "/Mask [0 10]"));
    b.addPage(drawXObject("S", 16, 16) + drawXObject("M", 32, 32) + drawXObject("K", 64, 64),
              "<< /XObject << /S " + ref(soft) + " /M " + ref(masked) + " /K " + ref(keyed) + " >> >>");
    auto usage = scanBuilt(b);
    struct Expect {
        int num;
        double res;
        int compression;
    };
    // Each base image is 8 pixels wide: drawn at 16 points it gives 36, at 32 it gives 18 and at
    // 64 it gives 9. The codes are those of each base stream's own filter, DCT or Flate.
    for (Expect e : {Expect{soft, 36, 7}, Expect{masked, 18, 8}, Expect{keyed, 9, 8}}) {
        const ImageUsage& r = usage[static_cast<std::size_t>(e.num)];
        EXPECT_TRUE(r.recorded) << e.num;
        EXPECT_NEAR(r.xResolution, e.res, 0.01) << e.num;
        EXPECT_EQ(r.sourceCompression, e.compression) << e.num;
    }
    EXPECT_EQ(usage[static_cast<std::size_t>(soft)].estimatedQuality, 70);
    // The image used as a soft mask must not carry the mask flag.
    EXPECT_FALSE(usage[static_cast<std::size_t>(smask)].mask);
}

// The inline image's data holds a false end marker followed by an open string: a parser that was
// not moved past the data would swallow the drawing of the XObject that follows.
TEST(ImageLocateDev, InlineImageThenXObject)
{
    PopplerSetup setup;
    PdfBuilder b;
    int img = b.addImage(grayImage(20, 20));
    // Exactly the 8 bytes that /W 8 /H 1 /BPC 8 gray needs, so the data ends just before the
    // newline; the EI and the open parenthesis inside it must be read as pixels.
    std::string data = "A EI (zz"; // 8 x 1 gray pixels
    std::string content =
        "q 8 0 0 1 0 0 cm BI /W 8 /H 1 /CS /G /BPC 8 ID " + data + "\nEI Q\n" + drawXObject("Im", 20, 20);
    b.addPage(content, imageResources(img));
    auto usage = scanBuilt(b);
    const ImageUsage& r = usage[static_cast<std::size_t>(img)];
    EXPECT_TRUE(r.recorded);
    // 20 pixels over 20 points give 72.
    EXPECT_NEAR(r.xResolution, 72, 0.01);
    // An inline image has no object number, so no other slot may be recorded on its behalf.
    for (std::size_t i = 0; i < usage.size(); ++i)
        if (i != static_cast<std::size_t>(img)) {
            EXPECT_FALSE(usage[i].recorded) << "inline image recorded as object " << i;
        }
}

// Images reached through forms, transparency groups, tiling patterns and shadings; annotations are
// not drawn.
TEST(ImageLocateDev, ImagesInsideFormsGroupsAndPatterns)
{
    PopplerSetup setup;
    PdfBuilder b;
    int inForm = b.addImage(grayImage(100, 100));
    int inGroup = b.addImage(grayImage(100, 100));
    int inPattern = b.addImage(grayImage(100, 100));
    int inAnnot = b.addImage(grayImage(100, 100));
    // The form's /Matrix doubles its 10 x 10 drawing, so the 100-pixel image spans 20 points: 100
    // * 72 / 20 = 360.
    int form = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Matrix [2 0 0 2 0 0] /Resources " +
                               imageResources(inForm),
                           drawXObject("Im", 10, 10));
    // Drawn at 50 points, this gives 144; the page's shift by (300, 400) moves the group without
    // scaling it.
    int group = b.addStream(
        "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /I true >> /Resources " +
            imageResources(inGroup),
        drawXObject("Im", 50, 50));
    // Cells 0.5 units apart over the whole page: repeating the cell would draw the image millions of times.
    int pattern =
        b.addStream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 0.5 /YStep 0.5 "
                    "/Matrix [4 0 0 4 0 0] /Resources " +
                        imageResources(inPattern),
                    drawXObject("Im", 10, 10));
    // An axial shading painted with sh over the page; it holds no image, and it must not reach
    // fill().
    int shading = b.addObject(
        "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 600 0] /Function << /FunctionType 2 /Domain [0 1] "
        "/C0 [0] /C1 [1] /N 1 >> /Extend [true true] >>");
    int ap = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources " + imageResources(inAnnot),
                         drawXObject("Im", 100, 100));
    // The stamp's appearance draws an image, but the test expects it never to be recorded.
    int annot = b.addObject("<< /Type /Annot /Subtype /Stamp /Rect [0 0 100 100] /AP << /N " + ref(ap) + " >> >>");
    std::string content = drawXObject("F", 1, 1) +                  // form: image at 20 x 20 points
                          "q 1 0 0 1 300 400 cm /G Do Q\n" +        // group, shifted on the device
                          "/Pattern cs /P scn 0 0 612 792 re f\n" + // pattern cell: image at 40 x 40 points
                          "/Sh sh\n";
    b.addPage(content,
              "<< /XObject << /F " + ref(form) + " /G " + ref(group) + " >> /Pattern << /P " + ref(pattern) +
                  " >> /Shading << /Sh " + ref(shading) + " >> >>",
              "/Annots [" + ref(annot) + "]");

    // The document is opened by hand rather than through scanBuilt so that CountingDev can stand
    // in for the plain device.
    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("f.pdf")));
    auto doc = openDoc(dir.file("f.pdf"));
    ASSERT_TRUE(doc->isOk());
    std::vector<ImageUsage> usage = newUsage(*doc);
    CountingDev dev(doc->getXRef());
    dev.setUsageArray(usage.data(), static_cast<int>(usage.size()));
    scan(*doc, dev);

    struct Expect {
        const char* what;
        int num;
        double res;
    };
    // The pattern's matrix of 4 turns the cell's 10 units into 40 points: 100 * 72 / 40 = 180.
    for (Expect e : {Expect{"form", inForm, 360}, Expect{"group", inGroup, 144}, Expect{"pattern", inPattern, 180}}) {
        const ImageUsage& r = usage[static_cast<std::size_t>(e.num)];
        EXPECT_TRUE(r.recorded) << e.what;
        EXPECT_NEAR(r.xResolution, e.res, 0.01) << e.what;
        EXPECT_NEAR(r.yResolution, e.res, 0.01) << e.what;
    }
    EXPECT_FALSE(usage[static_cast<std::size_t>(inAnnot)].recorded);
    // Three images in all: one each for the form, the group and a single pattern cell.
    EXPECT_EQ(dev.images, 3) << "the pattern cell is drawn once, the annotation never";
    EXPECT_EQ(dev.fills, 0) << "shadings and patterns are not decomposed into fills";
}
