// Images rebuilt by the engine, checked in the output files: sizes, bits, encodings, parameters,
// masks, failures that keep the original, and the JPEG images that stay as they are.

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "logging/ALF.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Callbacks;
using enginetest::ImageFacts;
using enginetest::LogCapture;
using enginetest::Options;

// A smooth pattern of width x height pixels with the given bytes per pixel.
std::string Gradient(int width, int height, int bytesPerPixel)
{
    // Each byte is (x * 3 + y * 2 + c * 40) & 0xff, so neighbouring pixels differ by small steps
    // and the channels are offset by 40. For x = 1, y = 2, c = 1 the byte is 3 + 4 + 40 = 47.
    std::string data;
    // The first cast makes the whole product size_t, so width * height * bytesPerPixel is never
    // formed in int.
    data.reserve(static_cast<size_t>(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < bytesPerPixel; ++c)
                data += static_cast<char>((x * 3 + y * 2 + c * 40) & 0xff);
    return data;
}

// A one-bit pattern (rows padded to whole bytes).
std::string Bits(int width, int height)
{
    std::string data;
    // Rows are rounded up to whole bytes: 72 pixels give 9 bytes, and 10 pixels give 2.
    int rowBytes = (width + 7) / 8;
    // Rows come in bands of four. In odd bands (rows 4 to 7, 12 to 15, ...) every byte is 0xF0. In
    // even bands every third byte, starting with the first, is 0x3C and the rest are zero.
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < rowBytes; ++i)
            data += static_cast<char>(((y / 4) % 2) ? 0xF0 : (i % 3 == 0 ? 0x3C : 0x00));
    return data;
}

// A one-page file that draws the image at w x h points.
std::string OneImage(const testpdf::TempDir &dir, const testpdf::ImageSpec &spec, double w, double h,
                     const std::string &name = "in.pdf")
{
    // The image becomes the XObject Im1 of the single page, drawn by the content that drawXObject
    // produces at w x h points.
    testpdf::PdfBuilder b;
    int img = b.addImage(spec);
    b.addPage(testpdf::drawXObject("Im1", w, h), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    std::string path = dir.file(name);
    // EXPECT_TRUE is used because an ASSERT cannot appear in a function that returns a value. The
    // path is returned even when writing failed.
    EXPECT_TRUE(b.writeTo(path));
    return path;
}

ImageFacts OnlyImage(const std::string &path)
{
    // The count is checked with EXPECT, so a wrong count does not stop the test. The first image
    // is still returned, or a default ImageFacts when there is none, and the caller's own checks
    // then fail on it.
    std::vector<ImageFacts> images = enginetest::PageImages(path);
    EXPECT_EQ(images.size(), 1u) << path;
    return images.empty() ? ImageFacts{} : images[0];
}

// The data of a stream object of a file, decoded or raw (still encoded).
std::string StreamBytes(const std::string &path, int num, bool raw)
{
    // The object is fetched as number num, generation 0; anything that is not a stream gives an
    // empty string.
    auto doc = enginetest::Open(path);
    Object obj = doc->getXRef()->fetch(num, 0);
    if (!obj.isStream())
        return {};
    std::string data;
    // The raw form gives the bytes as stored in the file, before any filter; otherwise the
    // stream's filters are applied.
    Stream *s = raw ? obj.getStream()->getUndecodedStream() : obj.getStream();
    // The stream is reset before reading, read byte by byte until EOF, and closed afterwards.
    s->reset();
    int c;
    while ((c = s->getChar()) != EOF)
        data += static_cast<char>(c);
    s->close();
    return data;
}

std::string Decoded(const std::string &path, int num) { return StreamBytes(path, num, false); }
std::string Raw(const std::string &path, int num) { return StreamBytes(path, num, true); }

// Gray rendering of page 1 at the given resolution (PGM bytes).
std::string Render(const std::string &path, int dpi = 72) { return enginetest::RenderPage(path, 1, dpi); }

// Each case draws a 240-pixel-wide RGB image of height0 rows at w x h points. Its resolution in
// each direction is pixels * 72 / points, and with a 150 dpi target the image is expected to
// shrink only when both directions exceed that.
TEST(ImageSizeTest, DownsampledOnlyWhenDueInBothDirections)
{
    // In case 1, 240 * 72 / 28.8 = 600 dpi and 120 * 72 / 14.4 = 600 dpi, so the image drops to 60
    // x 30. Case 2 is exactly 150 dpi and keeps 240 x 120. Case 3 is 600 dpi across but only 150
    // dpi down, so it keeps its size too.
    struct Case {
        const char *what;
        int height0;
        double w, h; // points
        int width, height;
    } cases[] = {
        {"600 x 600 dpi", 120, 28.8, 14.4, 60, 30},
        {"150 x 150 dpi", 120, 115.2, 57.6, 240, 120},
        {"600 x 150 dpi", 120, 28.8, 57.6, 240, 120},
        // 1.75 rows at 150 dpi: two rows, not one at 86 dpi.
        {"a strip 7 rows high at 600 dpi", 7, 28.8, 0.84, 60, 2},
    };
    // In the strip case the width goes from 240 to 240 * 150 / 600 = 60 as in case 1. The height
    // of 7 rows at 600 dpi would be 1.75 rows at 150 dpi.
    for (const Case &c : cases) {
        // Each case gets its own directory, so the in.pdf and out.pdf of one case never meet those
        // of another.
        testpdf::TempDir dir;
        std::string input = OneImage(dir,
                                     testpdf::imageSpec(240, c.height0, "/DeviceRGB", 8, "/FlateDecode",
                                                        testpdf::flate(Gradient(240, c.height0, 3))),
                                     c.w, c.h);
        Options options;
        options.Put("ColorImageResolution", "150").Put("PreventGrowth", "false");
        std::string output = dir.file("out.pdf");
        // ASSERT stops the whole test on a failed run, since the checks below would otherwise read
        // a missing output.
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << c.what;
        ImageFacts image = OnlyImage(output);
        EXPECT_EQ(image.width, c.width) << c.what;
        EXPECT_EQ(image.height, c.height) << c.what;
        // Besides having the right sizes, every output must pass the qpdf check.
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what;
    }
}

TEST(ImageBitsTest, SixteenBitGrayBecomesEightBitWithTheSameSize)
{
    testpdf::TempDir dir;
    const int w = 40, h = 30;
    std::string data;
    std::string expected;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each sample is a 16-bit value written high byte first. Its expected 8-bit value is v
            // * 255 / 65535 rounded to nearest: v = 32768 gives (8355840 + 32767) / 65535 = 128,
            // and v = 65535 gives 255.
            unsigned v = (x * 1601u + y * 977u) & 0xffffu;
            data += static_cast<char>(v >> 8);
            data += static_cast<char>(v & 0xff);
            // The largest sum is 65535 * 255 + 32767 = 16744192, well inside the range of
            // unsigned.
            expected += static_cast<char>((v * 255u + 32767u) / 65535u);
        }
    std::string input =
        OneImage(dir, testpdf::imageSpec(w, h, "/DeviceGray", 16, "/FlateDecode", testpdf::flate(data)), 40, 30);
    Options options;
    options.Put("PreventGrowth", "false");
    std::string output = dir.file("out.pdf");
    // The capture is created before the run so that the engine's messages during it are recorded.
    LogCapture log;
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    ImageFacts image = OnlyImage(output);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(image.bits, 8);
    // The decoded output must match the rounded values byte for byte.
    EXPECT_EQ(Decoded(output, image.num), expected);
    // The note about the conversion is expected at information level and must name the image's
    // object number in the output.
    EXPECT_TRUE(
        log.Contains("Object " + std::to_string(image.num) + " was 16-bits, converting to 8", ALF_LEVEL_INFORMATION));
}

// Each case gives a source image, command-line options, and the filter expected in the output
// (empty for none, without its slash). It also lists text that must or must not appear in the
// output image's dictionary, matched as written there, with no spaces around nested dictionaries.
TEST(ImageEncodingTest, FiltersAndParametersFollowTheRules)
{
    struct Case {
        const char *what;
        testpdf::ImageSpec spec;
        const char *options;
        std::string filter;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The 8 x 8 case expects no /Filter even though DCT is asked for. The 50-pixel-wide case asks
    // for JPEG 2000 and expects DCT. ColorTransform is expected for RGB but not for CMYK. A colour
    // key mask or an indexed colour space expects Flate despite the DCT request. The predictor
    // case expects parameters matching 64-pixel RGB rows.
    const Case cases[] = {
        {"8 x 8 is stored raw",
         testpdf::imageSpec(8, 8, "/DeviceRGB", 8, "", Gradient(8, 8, 3)),
         "-ColorImageFilter DCTEncode",
         "",
         {},
         {"/Filter"}},
        {"JPEG 2000 narrower than 64 becomes DCT",
         testpdf::imageSpec(50, 200, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(Gradient(50, 200, 3))),
         "-ColorImageFilter JPXEncode",
         "DCTDecode",
         {},
         {}},
        {"RGB with ColorTransform",
         testpdf::imageSpec(64, 64, "/DeviceRGB", 8, "", Gradient(64, 64, 3)),
         "-ColorImageFilter DCTEncode -ColorTransform true",
         "DCTDecode",
         {"/DecodeParms<</ColorTransform 1>>"},
         {}},
        {"CMYK with ColorTransform",
         testpdf::imageSpec(64, 64, "/DeviceCMYK", 8, "", Gradient(64, 64, 4)),
         "-ColorImageFilter DCTEncode -ColorTransform true",
         "DCTDecode",
         {},
         {"ColorTransform"}},
        {"colour key mask keeps its array",
         testpdf::imageSpec(64, 64, "/DeviceRGB", 8, "", Gradient(64, 64, 3), "/Mask [0 10 0 10 0 10]"),
         "-ColorImageFilter DCTEncode",
         "FlateDecode",
         {"/Mask [0 10 0 10 0 10]"},
         {}},
        {"indexed image",
         testpdf::imageSpec(64, 64, "[/Indexed /DeviceRGB 1 <000000ff0000>]", 8, "", std::string(64 * 64, '\1')),
         "-ColorImageFilter DCTEncode",
         "FlateDecode",
         {"/ColorSpace [/Indexed/DeviceRGB 1"},
         {}},
        {"RGB with predictor",
         testpdf::imageSpec(64, 64, "/DeviceRGB", 8, "", Gradient(64, 64, 3)),
         "-ColorPredictor true",
         "FlateDecode",
         {"/DecodeParms<</Predictor 2/Colors 3/BitsPerComponent 8/Columns 64>>"},
         {}},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        // Every image is drawn at 64 x 64 points, whatever its pixel size.
        std::string input = OneImage(dir, c.spec, 64, 64);
        Options options;
        // The case's option text is parsed after PreventGrowth has been set.
        options.Put("PreventGrowth", "false").Command(c.options);
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << c.what;
        ImageFacts image = OnlyImage(output);
        // The dictionary text is printed on failure so that the actual filter and parameters can
        // be seen.
        EXPECT_EQ(image.filter, c.filter) << c.what << ": " << image.dict;
        for (const std::string &text : c.present)
            EXPECT_NE(image.dict.find(text), std::string::npos) << c.what << ": " << text << " in " << image.dict;
        for (const std::string &text : c.absent)
            EXPECT_EQ(image.dict.find(text), std::string::npos) << c.what << ": " << text << " in " << image.dict;
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what;
        // The page looks the same (lossless cases only).
        if (c.filter != "DCTDecode") {
            // Both files are rendered at 72 dpi and compared byte for byte; the raw 8 x 8 case
            // counts as lossless here.
            EXPECT_EQ(Render(output), Render(input)) << c.what;
        }
    }
}

// A 72 x 72 one-bit gray image from Bits is rebuilt with each mono filter, with and without an
// inverting Decode array. The output must render byte for byte like the input, and its dictionary
// must show the expected parameters.
TEST(ImageEncodingTest, MonochromeCodesRenderLikeTheSource)
{
    struct Case {
        const char *filter;
        const char *decode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"CCITTFaxEncode", "", {"/K -1", "/BlackIs1 true"}, {"/Decode["}},
        {"CCITTFaxEncode", "/Decode [1 0]", {"/Decode[0 1]"}, {"BlackIs1"}},
        {"CCITTFax3Encode", "", {"/K 0"}, {}},
        {"RunLengthEncode", "/Decode [1 0]", {"/Decode[1 0]"}, {}},
        {"LZWEncode", "", {}, {}},
    };
    // For CCITTFaxEncode, a plain source expects /K -1 and /BlackIs1 true with no Decode, while a
    // source with /Decode [1 0] expects /Decode[0 1] and no BlackIs1. CCITTFax3Encode expects /K
    // 0, RunLengthEncode keeps /Decode[1 0], and LZWEncode is checked only by rendering.
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        // The decode text goes into the image dictionary as extra entries; 72 pixels over 72
        // points is 72 dpi.
        testpdf::ImageSpec spec = testpdf::imageSpec(72, 72, "/DeviceGray", 1, "", Bits(72, 72), c.decode);
        std::string input = OneImage(dir, spec, 72, 72);
        Options options;
        // The filter name is given without a slash, as the option value.
        options.Put("PreventGrowth", "false").Put("MonoImageFilter", c.filter);
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << c.filter << c.decode;
        ImageFacts image = OnlyImage(output);
        for (const std::string &text : c.present)
            EXPECT_NE(image.dict.find(text), std::string::npos) << c.filter << c.decode << ": " << image.dict;
        for (const std::string &text : c.absent)
            EXPECT_EQ(image.dict.find(text), std::string::npos) << c.filter << c.decode << ": " << image.dict;
        EXPECT_EQ(Render(output), Render(input)) << c.filter << " " << c.decode;
        EXPECT_TRUE(enginetest::QpdfCheck(output));
    }
}

// A 200 x 200 RGB image with a 100 x 100 gray soft mask. Under the default options the image is
// expected to shrink to 100 pixels across, while the mask keeps both its size and its object
// number.
TEST(ImageMaskTest, SoftMaskIsDownsampledByTheResolutionItIsDrawnAt)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int mask = b.addImage(testpdf::imageSpec(100, 100, "/DeviceGray", 8, "", Gradient(100, 100, 1)));
    int img = b.addImage(
        testpdf::imageSpec(200, 200, "/DeviceRGB", 8, "", Gradient(200, 200, 3), "/SMask " + testpdf::ref(mask)));
    // 200 pixels over 100 points: the image is drawn at 144 dpi, its 100-pixel mask at 72 dpi.
    b.addPage(testpdf::drawXObject("Im1", 100, 100), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    Options options;
    options.Put("PreventGrowth", "false");
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    ImageFacts image = OnlyImage(output);
    EXPECT_EQ(image.width, 100);
    // The rebuilt image must still refer to the mask by its original object number, generation 0.
    EXPECT_NE(image.dict.find("/SMask " + std::to_string(mask) + " 0 R"), std::string::npos) << image.dict;
    auto doc = enginetest::Open(output);
    // The mask is read back from the output under the same number, to check that it was not
    // resized.
    Object maskObj = doc->getXRef()->fetch(mask, 0);
    ASSERT_TRUE(maskObj.isStream());
    EXPECT_EQ(maskObj.streamGetDict()->lookup("Width").getInt(), 100);
    EXPECT_EQ(maskObj.streamGetDict()->lookup("Height").getInt(), 100);
}

TEST(ImageFailureTest, DataThatEndsEarlyKeepsTheOriginal)
{
    // Each round runs first without and then with the callbacks installed, since the warning is
    // expected only in the second.
    for (bool withCallbacks : {false, true}) {
        testpdf::TempDir dir;
        std::string rows = Gradient(100, 50, 3); // half of the rows the dictionary promises
        // At 10 x 10 points, the 100 pixels give 100 * 72 / 10 = 720 dpi in each direction.
        std::string input =
            OneImage(dir, testpdf::imageSpec(100, 100, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(rows)), 10, 10);
        Options options;
        Callbacks cb;
        if (withCallbacks)
            cb.Install(options);
        LogCapture log;
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
        ImageFacts image = OnlyImage(output);
        EXPECT_EQ(image.width, 100) << "the original object, not a downsampled one";
        // The raw bytes of the output must equal the compressed short data of the input, so the
        // object was copied without being encoded again.
        EXPECT_EQ(Raw(output, image.num), testpdf::flate(rows));
        // The warning names the output object number and must appear exactly once with callbacks,
        // and never without them.
        EXPECT_EQ(log.Count("Warning: Raster data for image " + std::to_string(image.num) + " ended early"),
                  withCallbacks ? 1 : 0);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
    }
}

// After a stop every read of the file ends as if the file ended there: an image whose data was
// being read then is no image that "ended early".
TEST(ImageFailureTest, DataCutShortByAStopIsNoWarning)
{
    // The image is 1200 x 1200 RGB, 1200 * 1200 * 3 = 4,320,000 bytes stored without a filter,
    // drawn at 10 x 10 points.
    testpdf::TempDir dir;
    // Some 4 MB of raw rows: reading them takes many refills of the reader, and each refill may ask
    // the caller whether to stop.
    std::string input =
        OneImage(dir, testpdf::imageSpec(1200, 1200, "/DeviceRGB", 8, "", Gradient(1200, 1200, 3)), 10, 10);
    // Once writing, the caller takes a little longer than the engine waits between two asks, so
    // that it is asked before every refill of the reader. It says "stop" once the process has read
    // 2 MB since writing began: the objects before the image take a few hundred bytes, so the stop
    // comes while the image's rows are read.
    struct Caller {
        long long writingFrom = -1; // bytes read when the write phase began
        // Counts the stop polls made after the write phase began; the test requires at least one.
        int asked = 0;
        // Reads the rchar count from the Linux /proc/self/io file, the bytes the process has read
        // so far. It gives 0 if the file or the key cannot be read.
        static long long BytesRead()
        {
            std::ifstream io("/proc/self/io");
            std::string key;
            long long value = 0;
            // Each entry is a key such as "rchar:" followed by a number.
            while (io >> key >> value) {
                if (key == "rchar:")
                    return value;
            }
            return 0;
        }
    } caller;
    // All six callbacks share &caller as their context. The first two drive the test; the other
    // four accept everything and return 0.
    StatusCallbacks callbacks{&caller,
                              [](void *c, const char *text) {
                                  auto *self = static_cast<Caller *>(c);
                                  // writingFrom is set only once, at the first call with non-null
                                  // text, so later status texts do not move the starting point.
                                  if (text && self->writingFrom < 0)
                                      self->writingFrom = Caller::BytesRead();
                                  return 0;
                              },
                              [](void *c) {
                                  auto *self = static_cast<Caller *>(c);
                                  // Until the starting point is known, the poll answers 0 at once,
                                  // without sleeping.
                                  if (self->writingFrom < 0)
                                      return 0;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(51));
                                  ++self->asked;
                                  // 2 << 20 is 2,097,152 bytes. The poll answers 1, meaning stop,
                                  // once more than that has been read since writingFrom.
                                  return Caller::BytesRead() - self->writingFrom > (2 << 20) ? 1 : 0;
                              },
                              [](void *, double) { return 0; },
                              [](void *, const char *) { return 0; },
                              [](void *) { return 0; }};
    Options options;
    // The option value is the address of callbacks, passed as a char pointer, so callbacks and
    // caller must stay alive until the run returns. The put must return 0.
    ASSERT_EQ(etsopt_put(options.get(), "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)), 0);
    LogCapture log;
    // A stopped run must end as cancelled rather than done.
    EXPECT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultCancelled);
    EXPECT_GT(caller.asked, 0);
    // No log record of any level may contain "ended early".
    for (const enginetest::Record &record : log.records())
        EXPECT_EQ(record.text.find("ended early"), std::string::npos) << record.text;
}

// A 32 x 32 gray image at 4 bits per component, 512 bytes of 0x5A. With v set and callbacks
// installed, the engine is expected to copy it unchanged and report it as skipped.
TEST(ImageFailureTest, UnsupportedBitsAreCopiedAndReportedWhenVerbose)
{
    testpdf::TempDir dir;
    std::string data(32 * 32 / 2, '\x5a');
    // Drawn at 2 x 2 points, the 32 pixels give 32 * 72 / 2 = 1152 dpi.
    std::string input = OneImage(dir, testpdf::imageSpec(32, 32, "/DeviceGray", 4, "", data), 2, 2);
    Options options;
    options.Put("v", "true");
    Callbacks cb;
    cb.Install(options);
    LogCapture log;
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    ImageFacts image = OnlyImage(output);
    EXPECT_EQ(image.width, 32);
    // The decoded output must equal the original 512 bytes.
    EXPECT_EQ(Decoded(output, image.num), data);
    EXPECT_TRUE(log.Contains("Skipping image " + std::to_string(image.num) +
                             " because it isn't 1, 8 or 16 bits per pixel (4)"));
}

// A 300 x 300 RGB JPEG of a given quality is drawn at 150 x 150 points and run with DCT at quality
// 60 and a per-case resolution. It is expected to be copied only when its quality is low and it is
// not due for downsampling, and the copy must be logged.
TEST(JpegKeptTest, LowQualityJpegNotDueIsCopiedOthersAreRebuilt)
{
    struct Case {
        const char *what;
        int quality;
        const char *resolution;
        bool kept;
        int width;
    } cases[] = {
        {"low quality at its resolution", 50, "150", true, 300},
        {"high quality", 95, "150", false, 300},
        {"low quality but due for downsampling", 50, "72", false, 150},
    };
    // Case 1 keeps the 144 dpi image at a 150 dpi target with quality 50. Case 2, at quality 95,
    // is rebuilt at the same size. Case 3, at a 72 dpi target, halves 300 pixels to 300 * 72 / 144
    // = 150 and is rebuilt.
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        std::string jpeg = testpdf::jpeg(300, 300, 3, c.quality);
        // 300 pixels over 150 points: drawn at 144 dpi.
        std::string input = OneImage(dir, testpdf::imageSpec(300, 300, "/DeviceRGB", 8, "/DCTDecode", jpeg), 150, 150);
        Options options;
        // The resolution comes from the case; the rest of the options are the same for all three.
        options.Command("-ColorImageFilter DCTEncode -ColorImageJPEGQuality 60 -PreventGrowth false -v true")
            .Put("ColorImageResolution", c.resolution);
        Callbacks cb;
        cb.Install(options);
        LogCapture log;
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << c.what;
        ImageFacts image = OnlyImage(output);
        EXPECT_EQ(image.width, c.width) << c.what;
        EXPECT_EQ(image.filter, "DCTDecode") << c.what;
        // Kept means the raw stream of the output is byte for byte the source JPEG.
        EXPECT_EQ(Raw(output, image.num) == jpeg, c.kept) << c.what;
        bool logged = false;
        // rfind with position 0 tests that the text starts with the prefix; the same record must
        // also contain "<= setting 65".
        for (const auto &r : log.records())
            logged |= r.text.rfind("Not recompressing JPEG image", 0) == 0 &&
                      r.text.find("<= setting 65") != std::string::npos;
        // The message must appear in exactly the cases that keep the JPEG.
        EXPECT_EQ(logged, c.kept) << c.what;
    }
}

} // namespace

namespace {

// Each malformed image stream is written with its own dictionary text and run three times: with
// default options, with -screen, and with JPX encoding. Every run must finish as done and pass the
// qpdf check, whether the engine copies or rebuilds the image.
TEST(ImageRobustnessTest, MalformedImageDictionariesAreCopiedOrRebuiltWithoutHarm)
{
    // The 64 x 64 RGB data shared by most cases; the "no data" case uses an empty stream instead.
    const std::string data = Gradient(64, 64, 3);
    struct Case {
        const char *what;
        std::string dict; // entries of the image dictionary, without /Length
        std::string data;
    } cases[] = {
        {"zero width", "/Type /XObject /Subtype /Image /Width 0 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8",
         data},
        {"negative height",
         "/Type /XObject /Subtype /Image /Width 64 /Height -5 /ColorSpace /DeviceRGB /BitsPerComponent 8", data},
        {"huge width",
         "/Type /XObject /Subtype /Image /Width 1073741824 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8",
         data},
        {"real width",
         "/Type /XObject /Subtype /Image /Width 64.5 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8", data},
        {"no data", "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8",
         ""},
        {"colour space dictionary",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace << /A 1 >> /BitsPerComponent 8", data},
        {"DeviceN without names",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace [/DeviceN /Foo] /BitsPerComponent 8", data},
        {"ICC stream missing",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace [/ICCBased 999 0 R] "
         "/BitsPerComponent 8",
         data},
        {"short Decode",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Decode [1]",
         data},
        {"Decode of names",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
         "/BitsPerComponent 8 /Decode [/A /B]",
         data},
        {"indexed with a short palette",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 "
         "/ColorSpace [/Indexed /DeviceRGB 255 <00>] /BitsPerComponent 8",
         data},
        {"mask that is no stream",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
         "/BitsPerComponent 8 /SMask 2 0 R",
         data},
        {"colour key of the wrong kind",
         "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask /Foo",
         data},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        testpdf::PdfBuilder b;
        int img = b.addStream(c.dict, c.data);
        // Each image is drawn at only 4 x 4 points.
        b.addPage(testpdf::drawXObject("Im1", 4, 4), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
        std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));
        // The same input is run three times, and each run writes to the same out.pdf path.
        for (const char *command : {"", "-screen", "-ColorImageFilter JPXEncode -PreventGrowth false"}) {
            Options options;
            if (*command)
                options.Command(command);
            std::string output = dir.file("out.pdf");
            // EXPECT rather than ASSERT keeps the remaining cases and option sets running after a
            // failure.
            EXPECT_EQ(enginetest::Run(input, output, options), kResultDone) << c.what << " " << command;
            EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what << " " << command;
        }
    }
}

// Two images each name the other as their soft mask, and both are drawn. The run must still finish
// and produce a file that passes the qpdf check.
TEST(ImageRobustnessTest, MasksThatPointAtEachOtherEndTheSearch)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    // Numbers are reserved first so that each image's dictionary can refer to the other before
    // either is set.
    int a = b.reserve();
    int m = b.reserve();
    b.setImage(a, testpdf::imageSpec(64, 64, "/DeviceRGB", 8, "", Gradient(64, 64, 3), "/SMask " + testpdf::ref(m)));
    b.setImage(m, testpdf::imageSpec(64, 64, "/DeviceGray", 8, "", Gradient(64, 64, 1), "/SMask " + testpdf::ref(a)));
    b.addPage(testpdf::drawXObject("Im1", 4, 4) + testpdf::drawXObject("Im2", 4, 4),
              "<< /XObject << /Im1 " + testpdf::ref(a) + " /Im2 " + testpdf::ref(m) + " >> >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    Options options;
    std::string output = dir.file("out.pdf");
    EXPECT_EQ(enginetest::Run(input, output, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
}

} // namespace

namespace {

// Each image is encrypted with 40- and 128-bit keys. The encrypted output must render like the
// unencrypted input to within an average of 2 gray levels per byte, which leaves room for JPEG
// loss.
TEST(ImageEncryptionTest, RebuiltImagesDecryptToTheirPixels)
{
    struct Case {
        const char *what;
        testpdf::ImageSpec spec;
        const char *options;
        int generation = 0; // of the image object (its data is encrypted with a key that holds it)
    };
    // A four-entry palette, hival 3, given as a literal string of 12 bytes written with octal
    // escapes.
    std::string palette = "[/Indexed /DeviceRGB 3 (\\000\\000\\000\\377\\000\\000\\000\\377\\000\\000\\000\\377)]";
    std::string indices;
    // Indices run in groups of seven pixels through 0, 1, 2, 3 and then repeat: pixel 20 gets 20 /
    // 7 = 2.
    for (int i = 0; i < 64 * 64; ++i)
        indices += static_cast<char>((i / 7) % 4);
    const Case cases[] = {
        {"indexed image with a palette string", testpdf::imageSpec(64, 64, palette, 8, "", indices), ""},
        {"RGB image as JPEG", testpdf::imageSpec(64, 64, "/DeviceRGB", 8, "", Gradient(64, 64, 3)),
         "-ColorImageFilter DCTEncode"},
        {"gray image as Flate", testpdf::imageSpec(64, 64, "/DeviceGray", 8, "", Gradient(64, 64, 1)), ""},
        {"gray image of generation 2", testpdf::imageSpec(64, 64, "/DeviceGray", 8, "", Gradient(64, 64, 1)), "", 2},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        testpdf::PdfBuilder b;
        const int img = b.reserve();
        // The image object takes the case's generation. The reference in the resources is written
        // out by hand so that it carries that same generation.
        b.setImage(img, c.spec, c.generation);
        b.addPage(testpdf::drawXObject("Im1", 64, 64),
                  "<< /XObject << /Im1 " + std::to_string(img) + " " + std::to_string(c.generation) + " R >> >>");
        const std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));
        // Every case runs with both key lengths.
        for (const char *keyLength : {"40", "128"}) {
            Options options;
            options.Command("-encrypt 1 -ownerPass o -PreventGrowth false").Put("keyLength", keyLength);
            if (*c.options)
                options.Command(c.options);
            std::string output = dir.file("out.pdf");
            ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << c.what;
            EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what << " " << keyLength;
            std::string rendered = Render(output);
            std::string original = Render(input);
            // The sizes must match before the byte-wise sum, since the loop indexes both strings
            // by the same position.
            ASSERT_EQ(rendered.size(), original.size()) << c.what;
            // The sum of absolute gray differences is kept in long long and divided by the byte
            // count to give the mean.
            long long difference = 0;
            for (size_t i = 0; i < rendered.size(); ++i)
                difference += std::abs(static_cast<int>(static_cast<unsigned char>(rendered[i])) -
                                       static_cast<int>(static_cast<unsigned char>(original[i])));
            EXPECT_LT(static_cast<double>(difference) / rendered.size(), 2.0) << c.what << " " << keyLength;
        }
    }
}

} // namespace
