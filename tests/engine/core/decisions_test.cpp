// The decisions of the image object writer and the rewrite, checked as tables.

#include <gtest/gtest.h>

#include <functional>

#include "engine/Rewrite.h"
#include "engine/imaging/ImageObjectWriter.h"
#include "engine/scan/ImageUsage.h"

namespace {

ImageClassSettings ColorClass(double resolution = 150, double threshold = 1.1)
{
    ImageClassSettings cls;
    cls.downsample = true;
    cls.scaleFilter = "blackmansinc";
    cls.encode = true;
    cls.compression = kCompressionDCT;
    cls.resolution = resolution;
    cls.threshold = threshold;
    cls.jpegQuality = 60;
    cls.jpxQuality = 80;
    cls.flateLevel = 9;
    return cls;
}

// Each row is one call to ChooseImageClass. In these rows, one bit gives Mono whatever else is
// set. An indexed image takes its class from its palette base: 1 gives Gray, while 3, 4 or 0 give
// Color. A mask turns an 8-bit three-component image Gray.
TEST(ImageClassTest, ChosenFromBitsComponentsPaletteAndMask)
{
    // The fields are in the order ChooseImageClass takes them, so each row reads as the call it
    // makes.
    struct Case {
        int bits, components;
        bool indexed;
        int paletteBase;
        bool mask;
        ImageClass expected;
    } cases[] = {
        {1, 1, false, 0, false, kClassMono},  {1, 3, false, 0, true, kClassMono}, {8, 1, false, 0, false, kClassGray},
        {8, 3, false, 0, false, kClassColor}, {8, 3, false, 0, true, kClassGray}, {16, 4, false, 0, false, kClassColor},
        {8, 1, false, 0, true, kClassGray},   {8, 1, true, 1, false, kClassGray}, {8, 1, true, 3, false, kClassColor},
        {8, 1, true, 4, true, kClassColor},   {8, 1, true, 1, true, kClassGray},  {8, 1, true, 0, false, kClassColor},
        {1, 1, true, 3, false, kClassMono},
    };
    // The streamed fields name the failing row, since the rows carry no text of their own.
    for (const Case &c : cases)
        EXPECT_EQ(ChooseImageClass(c.bits, c.components, c.indexed, c.paletteBase, c.mask), c.expected)
            << c.bits << " bits, " << c.components << " comps, indexed " << c.indexed << " over " << c.paletteBase
            << ", mask " << c.mask;
}

// A worked row: 2400 by 1200 pixels drawn at 600 dpi, with a target of 150, shrinks by four to 600
// by 300. Raising only one direction above the limit, or drawing at -1, leaves the size alone.
// With threshold 0.5, the 400 by 100 image at 300 by 100 dpi halves its width to 200, but its
// height stays at 100 rather than growing to 150.
TEST(OutputSizeTest, DownsamplesOnlyWhenDueInBothDirectionsAndNeverEnlarges)
{
    // w0 and h0 are the input's pixels, x and y the resolutions it is drawn at, and w and h the
    // expected output.
    struct Case {
        const char *what;
        double resolution, threshold;
        bool downsample;
        int w0, h0;
        double x, y;
        bool indexed;
        int w, h;
    } cases[] = {
        {"both above 165.5", 150, 1.1, true, 2400, 1200, 600, 600, false, 600, 300},
        {"at target", 150, 1.1, true, 2400, 1200, 150, 150, false, 2400, 1200},
        {"one direction only", 150, 1.1, true, 2400, 1200, 600, 150, false, 2400, 1200},
        {"exactly at the limit", 150, 1.1, true, 2400, 1200, 165.5, 600, false, 2400, 1200},
        {"downsampling off", 150, 1.1, false, 2400, 1200, 600, 600, false, 2400, 1200},
        {"never drawn", 150, 1.1, true, 2400, 1200, -1, -1, false, 2400, 1200},
        {"threshold below 1 never upsamples", 150, 0.5, true, 100, 100, 100, 100, false, 100, 100},
        {"threshold below 1, one side reduced", 150, 0.5, true, 400, 100, 300, 100, false, 200, 100},
        {"tiny result stays at 1", 10, 1.0, true, 3, 1, 3000, 3000, false, 1, 1},
        {"small indexed keeps its size", 150, 1.1, true, 9, 400, 600, 600, true, 9, 400},
        {"large indexed is reduced", 150, 1.1, true, 400, 400, 600, 600, true, 100, 100},
    };
    for (const Case &c : cases) {
        // The case's own resolution and threshold are used, and downsample is overridden per row
        // so the same table covers the switch being off.
        ImageClassSettings cls = ColorClass(c.resolution, c.threshold);
        cls.downsample = c.downsample;
        OutputSize size = ComputeOutputSize(cls, c.w0, c.h0, c.x, c.y, c.indexed);
        EXPECT_EQ(size.width, c.w) << c.what;
        EXPECT_EQ(size.height, c.h) << c.what;
        // The flag must be set exactly when either side changed, so a row whose size stays reports
        // no downsampling.
        EXPECT_EQ(size.downsampled, c.w != c.w0 || c.h != c.h0) << c.what;
    }
}

// Each side is brought to the target resolution and rounded to the nearest pixel, so that a thin
// strip keeps the resolution asked for in both directions.
TEST(OutputSizeTest, EachSideRoundsToTheNearestPixel)
{
    struct Case {
        const char *what;
        double resolution;
        int w0, h0;
        double x, y;
        int w, h;
    } cases[] = {
        {"a strip 16 pixels high at 600 dpi to 72 dpi", 72, 600, 16, 600, 600, 72, 2},   // 1.92 high
        {"a printer's strip at 600 dpi to 150 dpi", 150, 4810, 16, 600, 600, 1203, 4},   // 1202.5 wide
        {"a strip 10 pixels high at 600 dpi to 72 dpi", 72, 1000, 10, 600, 600, 120, 1}, // 1.2 high
        {"rounds down as well as up", 150, 2403, 2397, 600, 600, 601, 599},              // 600.75 x 599.25
        {"never below one pixel", 10, 3, 1, 3000, 3000, 1, 1},
        {"rounding up to the input size keeps it", 150, 2, 2, 200, 200, 2, 2}, // 1.5 rounds to 2
    };
    for (const Case &c : cases) {
        // A threshold of 1.0 and a non-indexed image leave only the rounding under test. For
        // example, 4810 × 150 ÷ 600 = 1202.5, which rounds to 1203.
        const OutputSize size = ComputeOutputSize(ColorClass(c.resolution, 1.0), c.w0, c.h0, c.x, c.y, false);
        EXPECT_EQ(size.width, c.w) << c.what;
        EXPECT_EQ(size.height, c.h) << c.what;
    }
}

// The class's own filter is kept for 8 and 16 bits when both flags are false. One bit, or either
// flag set, gives "point".
TEST(ScaleFilterTest, PointSamplingWhereAveragingWouldInventValues)
{
    ImageClassSettings cls = ColorClass();
    EXPECT_STREQ(ChooseScaleFilter(cls, 8, false, false), "blackmansinc");
    EXPECT_STREQ(ChooseScaleFilter(cls, 16, false, false), "blackmansinc");
    EXPECT_STREQ(ChooseScaleFilter(cls, 1, false, false), "point");
    EXPECT_STREQ(ChooseScaleFilter(cls, 8, true, false), "point");
    EXPECT_STREQ(ChooseScaleFilter(cls, 8, false, true), "point");
}

TEST(DecodeTest, StandardWhenAbsentOrAlternatingZeroOne)
{
    // An absent array counts as standard even for Lab. A present one must give 0 then 1 for every
    // component, so the inverted [1 0] is not standard.
    EXPECT_TRUE(IsStandardDecode({}, false, 3, false));
    EXPECT_TRUE(IsStandardDecode({0, 1, 0, 1, 0, 1}, true, 3, false));
    EXPECT_FALSE(IsStandardDecode({1, 0}, true, 1, false));
    EXPECT_FALSE(IsStandardDecode({0, 1}, true, 3, false));            // too short for three components
    EXPECT_FALSE(IsStandardDecode({0, 1, 0, 1, 0, 1}, true, 3, true)); // Lab ranges are never standard
    EXPECT_TRUE(IsStandardDecode({}, false, 3, true));
}

TEST(OutputCompressionTest, RulesApplyInOrder)
{
    // The base is a 200 by 200, 8-bit, three-component image whose class asks for JPX with
    // encoding on. Each case changes only the fields it names.
    auto base = [] {
        CompressionInput in;
        in.classCode = kCompressionJPX;
        in.encode = true;
        in.components = 3;
        in.outputBits = 8;
        in.width = 200;
        in.height = 200;
        return in;
    };
    struct Case {
        const char *what;
        std::function<void(CompressionInput &)> change;
        int expected;
    };
    // Rows can chain rules. With five components, JPX first falls back as in the DCT rows, and the
    // DCT row with five components shows that this ends as Flate.
    const Case cases[] = {
        {"JPX kept", [](CompressionInput &) {}, kCompressionJPX},
        {"encoding off", [](CompressionInput &in) { in.encode = false; }, kCompressionNone},
        {"JPX with odd Decode", [](CompressionInput &in) { in.standardDecode = false; }, kCompressionDCT},
        {"indexed",
         [](CompressionInput &in) {
             in.indexed = true;
             in.components = 1;
         },
         kCompressionFlate},
        {"colour key", [](CompressionInput &in) { in.colorKey = true; }, kCompressionFlate},
        {"mask image",
         [](CompressionInput &in) {
             in.isMask = true;
             in.components = 1;
         },
         kCompressionFlate},
        {"one-bit mask keeps CCITT",
         [](CompressionInput &in) {
             in.classCode = kCompressionCCITTGroup4;
             in.isMask = true;
             in.components = 1;
             in.outputBits = 1;
         },
         kCompressionCCITTGroup4},
        {"indexed without encoding stays raw",
         [](CompressionInput &in) {
             in.indexed = true;
             in.encode = false;
         },
         kCompressionNone},
        {"8x8 is never compressed",
         [](CompressionInput &in) {
             // 8 by 8 stays uncompressed. The 9 by 200 row below gets DCT rather than JPX because
             // it is also narrower than 64, like the row after it.
             in.width = 8;
             in.height = 8;
         },
         kCompressionNone},
        {"9 wide but tall is compressed",
         [](CompressionInput &in) {
             in.width = 9;
             in.height = 200;
         },
         kCompressionDCT},
        {"JPX narrower than 64", [](CompressionInput &in) { in.width = 50; }, kCompressionDCT},
        {"JPX with 2 components", [](CompressionInput &in) { in.components = 2; }, kCompressionDCT},
        {"JPX Separation",
         [](CompressionInput &in) {
             in.components = 1;
             in.deviceNOrSeparation = true;
         },
         kCompressionDCT},
        {"JPX with 5 components ends as Flate", [](CompressionInput &in) { in.components = 5; }, kCompressionFlate},
        {"DCT with 5 components",
         [](CompressionInput &in) {
             in.classCode = kCompressionDCT;
             in.components = 5;
         },
         kCompressionFlate},
        {"CCITT wider than 32000",
         [](CompressionInput &in) {
             in.classCode = kCompressionCCITTGroup4;
             in.components = 1;
             in.outputBits = 1;
             in.width = 32001;
         },
         kCompressionFlate},
        {"CCITT 1 bit",
         [](CompressionInput &in) {
             in.classCode = kCompressionCCITTGroup4;
             in.components = 1;
             in.outputBits = 1;
         },
         kCompressionCCITTGroup4},
        {"1 bit with 3 components",
         [](CompressionInput &in) {
             in.classCode = kCompressionLZW;
             in.outputBits = 1;
         },
         kCompressionFlate},
    };
    for (const Case &c : cases) {
        // A fresh base per case stops one row's changes from carrying into the next.
        CompressionInput in = base();
        c.change(in);
        EXPECT_EQ(ChooseOutputCompression(in), c.expected) << c.what;
    }
}

// The estimates in the comments are half the argument plus 180; for example, 1638 gives 999 and
// 1640 gives 1000. The width is one more than the estimate's digit count, so 999 takes 4 and 1000
// takes 5.
TEST(ReservedLengthTest, OneDigitMoreThanTheEstimate)
{
    EXPECT_EQ(ReservedLengthWidth(0), 4);       // 180
    EXPECT_EQ(ReservedLengthWidth(1638), 4);    // 999
    EXPECT_EQ(ReservedLengthWidth(1640), 5);    // 1000
    EXPECT_EQ(ReservedLengthWidth(7200000), 8); // 3600180
}

TEST(JpegKeptTest, KeptOnlyWhenNotDueForDownsamplingAndQualityLowEnough)
{
    // This builds a source that is in use and recorded, 8 bits and three components, already DCT,
    // drawn at the same resolution both ways, with the given estimated quality.
    auto usage = [](double resolution, int quality) {
        ImageUsage u;
        u.inUse = u.recorded = true;
        u.bitsPerComponent = 8;
        u.components = 3;
        u.sourceCompression = kCompressionDCT;
        u.xResolution = u.yResolution = resolution;
        u.estimatedQuality = quality;
        return u;
    };
    // In these rows, a JPEG is kept only with no mask, a class that encodes as DCT, an 8-bit DCT
    // source, quality at most 65, and no due downsampling. As in ComputeOutputSize, being due
    // needs both directions above the limit, so 300 dpi in x alone keeps it.
    ImageClassSettings cls = ColorClass(150, 1.1); // DCT at quality 60: kept up to 65
    struct Case {
        const char *what;
        ImageUsage u;
        bool hasMask;
        std::function<void(ImageClassSettings &)> change;
        bool kept;
    };
    const Case cases[] = {
        {"low quality, not due", usage(150, 50), false, [](ImageClassSettings &) {}, true},
        {"quality 65 is still kept", usage(150, 65), false, [](ImageClassSettings &) {}, true},
        {"quality 66 is rebuilt", usage(150, 66), false, [](ImageClassSettings &) {}, false},
        {"due for downsampling is rebuilt", usage(300, 50), false, [](ImageClassSettings &) {}, false},
        {"due but downsampling off", usage(300, 50), false, [](ImageClassSettings &c) { c.downsample = false; }, true},
        {"one direction above the limit",
         [&] {
             ImageUsage u = usage(150, 50);
             u.xResolution = 300;
             return u;
         }(),
         false, [](ImageClassSettings &) {}, true},
        {"with a mask", usage(150, 50), true, [](ImageClassSettings &) {}, false},
        {"class encodes with Flate", usage(150, 50), false,
         [](ImageClassSettings &c) { c.compression = kCompressionFlate; }, false},
        {"class does not encode", usage(150, 50), false, [](ImageClassSettings &c) { c.encode = false; }, false},
        {"16-bit source",
         [&] {
             ImageUsage u = usage(150, 50);
             u.bitsPerComponent = 16;
             return u;
         }(),
         false, [](ImageClassSettings &) {}, false},
        {"Flate source",
         [&] {
             ImageUsage u = usage(150, 50);
             u.sourceCompression = kCompressionFlate;
             return u;
         }(),
         false, [](ImageClassSettings &) {}, false},
    };
    for (const Case &c : cases) {
        // Each case edits its own copy of the class, so a change such as turning downsampling off
        // never reaches the later rows.
        ImageClassSettings s = cls;
        c.change(s);
        EXPECT_EQ(KeepJpegUnchanged(c.u, c.hasMask, s), c.kept) << c.what;
    }
}

} // namespace
