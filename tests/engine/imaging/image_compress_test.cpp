/*
 * Tests the image encoder, which is opened on a writer for one object number with a compression
 * code, size, bit depth, component count and a predictor flag, then takes exactly `height` rows
 * through WriteScanline before Close finishes the stream and reports `outputLength`. Lossless
 * codes are checked by decoding the stream through the PDF library's own filters and comparing
 * bytes, DCT by how close the decoded pixels come to the input, and the 16-bit predictor by
 * inflating with zlib and undoing the differences by hand. Further tests cover refusals at Open,
 * row-count errors, a writer-driven callback under encryption, and ReadImageInfo and
 * ComputeStreamDigest on documents built in memory.
 */
#include "engine/imaging/ImageCompress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <zlib.h>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "engine/EngineSettings.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/writer/MD5.h"
#include "engine/writer/PdfWriter.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/imaging/encode_helpers.h"

namespace {

using namespace imagingtest;

// Each case encodes a pattern of rows, decodes the result with the named PDF filter and its
// DecodeParms, and requires the exact rows back.
TEST(ImageCompressLossless, RowsDecodeBackThroughPdfFilters)
{
    // `predictor` is the flag handed to Open, `parms` are the DecodeParms the library needs to
    // undo the encoding, and `runs` is passed to Pattern as its third argument.
    const struct {
        const char *name;
        int code, width, height, bits, comps;
        bool predictor;
        const char *filter;
        std::initializer_list<Param> parms;
        bool runs;
    } cases[] = {
        {"raw gray", kCompressionNone, 30, 10, 8, 1, false, nullptr, {}, false},
        {"flate gray", kCompressionFlate, 37, 11, 8, 1, false, "FlateDecode", {}, false},
        {"flate rgb predictor",
         kCompressionFlate,
         23,
         9,
         8,
         3,
         true,
         "FlateDecode",
         {{"Predictor", 2}, {"Colors", 3}, {"BitsPerComponent", 8}, {"Columns", 23}},
         false},
        {"flate cmyk predictor",
         kCompressionFlate,
         17,
         6,
         8,
         4,
         true,
         "FlateDecode",
         {{"Predictor", 2}, {"Colors", 4}, {"BitsPerComponent", 8}, {"Columns", 17}},
         false},
        // More rows than are packed at once: the rest streams through zlib.
        {"flate rgb predictor streamed",
         kCompressionFlate,
         1100,
         1300,
         8,
         3,
         true,
         "FlateDecode",
         {{"Predictor", 2}, {"Colors", 3}, {"BitsPerComponent", 8}, {"Columns", 1100}},
         true},
        {"flate 1-bit rgb", kCompressionFlate, 5, 7, 1, 3, true, "FlateDecode", {}, false},
        {"flate mono", kCompressionFlate, 45, 13, 1, 1, false, "FlateDecode", {}, false},
        {"lzw rgb", kCompressionLZW, 29, 14, 8, 3, true, "LZWDecode", {}, false},
        {"lzw large", kCompressionLZW, 300, 90, 8, 1, false, "LZWDecode", {}, true},
        {"runlength mono", kCompressionRunLength, 64, 12, 1, 1, false, "RunLengthDecode", {}, true},
        {"runlength gray", kCompressionRunLength, 150, 20, 8, 1, false, "RunLengthDecode", {}, true},
        {"ccitt g4",
         kCompressionCCITTGroup4,
         45,
         13,
         1,
         1,
         false,
         "CCITTFaxDecode",
         {{"K", -1}, {"Columns", 45}, {"Rows", 13}, {"BlackIs1", 1}},
         true},
        {"ccitt g3",
         kCompressionCCITTGroup3,
         70,
         21,
         1,
         1,
         false,
         "CCITTFaxDecode",
         {{"K", 0}, {"Columns", 70}, {"Rows", 21}, {"BlackIs1", 1}},
         true},
    };
    // The seed advances per case, so no two cases share a pattern.
    unsigned seed = 10;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Rows round up to whole bytes: 5 pixels of 3 one-bit components are 15 bits, and (15 + 7)
        // / 8 gives 2 bytes.
        const size_t rowBytes = size_t((int64_t(tc.comps) * tc.width * tc.bits + 7) / 8);
        std::string pixels = Pattern(rowBytes * tc.height, seed++, tc.runs);
        // Fax decoding does not carry the padding bits at the end of a row, so they are cleared
        // before encoding: 45 one-bit pixels take 6 bytes (48 bits), pad is 3, and 0xFF << 3 keeps
        // the top five bits of the last byte.
        if (tc.code == kCompressionCCITTGroup3 || tc.code == kCompressionCCITTGroup4) {
            const int pad = int(rowBytes * 8) - tc.width;
            for (int y = 0; y < tc.height; ++y)
                pixels[y * rowBytes + rowBytes - 1] &= static_cast<char>(0xFF << pad);
        }
        // Kept to prove the encoder reads the caller's rows without writing to them.
        const std::string before = pixels;
        const Encoded e = Encode(tc.code, tc.width, tc.height, tc.bits, tc.comps, tc.predictor, pixels);
        ASSERT_TRUE(e.opened);
        EXPECT_TRUE(e.rowsOk);
        EXPECT_TRUE(e.closed);
        // `outputLength` must count exactly the bytes that reached the stream.
        EXPECT_EQ(int64_t(e.data.size()), e.outputLength);
        EXPECT_EQ(before, pixels); // the caller's rows are never changed
        // At least two bytes are needed for the header checks below to compare anything.
        ASSERT_GE(e.data.size(), 2u);
        // No TIFF header or directory reaches the stream.
        EXPECT_NE("II", e.data.substr(0, 2));
        EXPECT_NE("MM", e.data.substr(0, 2));
        EXPECT_EQ(std::string::npos, e.data.find("subversion"));
        // The decode limit is 16 bytes more than the input, so surplus output shows up as a size
        // mismatch; with no filter the stream is compared as stored.
        std::string decoded = tc.filter ? Decode(e.data, tc.filter, tc.parms, pixels.size() + 16) : e.data;
        // Decoded data is cut to at most the input size before its padding bits are masked the
        // same way as the input's.
        if (tc.code == kCompressionCCITTGroup3 || tc.code == kCompressionCCITTGroup4) {
            // Fax codes carry only the image's own pixels: compare without the padding bits.
            decoded.resize(std::min(decoded.size(), pixels.size()));
            const int pad = int(rowBytes * 8) - tc.width;
            for (size_t y = 0; y * rowBytes < decoded.size(); ++y)
                decoded[y * rowBytes + rowBytes - 1] &= static_cast<char>(0xFF << pad);
        }
        EXPECT_EQ(pixels.size(), decoded.size());
        EXPECT_TRUE(decoded == pixels);
        // RunLengthDecode treats a byte of 128 as end of data, so the stream must close with it.
        if (tc.code == kCompressionRunLength) {
            EXPECT_EQ('\x80', e.data.back());
        }
    }
}

// zlib alone inflates the data; the loop then adds each sample to the one `comps` samples earlier,
// in ascending order so that sample is already restored.
TEST(ImageCompressLossless, SixteenBitPredictorDifferencesBigEndianSamples)
{
    // PDF's 16-bit samples are big-endian, and the horizontal predictor subtracts whole samples.
    // (The PDF library here cannot undo that predictor for 16 bits, so zlib and the test do.)
    const int width = 19, height = 5, comps = 3;
    const std::string pixels = Pattern(size_t(width) * comps * 2 * height, 21, false);
    const Encoded e = Encode(kCompressionFlate, width, height, 16, comps, true, pixels);
    ASSERT_TRUE(e.opened && e.rowsOk && e.closed);
    // The buffer is exactly the input size, so a stream that inflates to more fails uncompress and
    // one that inflates to less fails the size check.
    std::string inflated(pixels.size(), '\0');
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(inflated.data()), &size,
                         reinterpret_cast<const Bytef *>(e.data.data()), e.data.size()),
              Z_OK);
    ASSERT_EQ(size, pixels.size());
    const size_t rowBytes = size_t(width) * comps * 2;
    for (size_t row = 0; row < size_t(height); ++row) {
        auto *line = reinterpret_cast<unsigned char *>(inflated.data() + row * rowBytes);
        for (size_t k = comps; k < rowBytes / 2; ++k) {
            // Samples are read and added as 16-bit big-endian values and wrap modulo 65536, e.g.
            // 0x01FF plus 0x0002 gives 0x0201.
            const int sum =
                ((line[2 * k] << 8 | line[2 * k + 1]) + (line[2 * (k - comps)] << 8 | line[2 * (k - comps) + 1])) &
                0xFFFF;
            line[2 * k] = static_cast<unsigned char>(sum >> 8);
            line[2 * k + 1] = static_cast<unsigned char>(sum);
        }
    }
    EXPECT_TRUE(inflated == pixels);
}

// With no compression the stream is the rows themselves: 30 bytes by 10 rows gives 300 bytes and
// an `outputLength` of 300.
TEST(ImageCompressLossless, RawImageAppendsExactlyItsRows)
{
    const std::string pixels = Pattern(300, 3, false);
    const Encoded e = Encode(kCompressionNone, 30, 10, 8, 1, false, pixels);
    ASSERT_TRUE(e.opened && e.closed);
    EXPECT_EQ(300, e.outputLength);
    EXPECT_EQ(pixels, e.data);
}

// Neither codec's stream may be wrapped in a container: the first byte must already be the
// codec's.
TEST(ImageCompressLossless, StreamStartsWithTheCodecsOwnBytes)
{
    const std::string pixels = Pattern(40 * 8, 4, true);
    const Encoded lzw = Encode(kCompressionLZW, 40, 8, 8, 1, false, pixels);
    ASSERT_TRUE(lzw.closed);
    // The clear code 256 in 9 bits, most significant bit first, is 100000000, so the first byte is
    // 0x80.
    EXPECT_EQ('\x80', lzw.data[0]); // 9-bit clear code
    const Encoded flate = Encode(kCompressionFlate, 40, 8, 8, 1, false, pixels);
    ASSERT_TRUE(flate.closed);
    EXPECT_EQ('\x78', flate.data[0]); // zlib header
}

// SetFlateLevel maps 0, 10 and -1 to 9 here; zlib writes the level class into the top two bits of
// the second header byte, 3 for level 9, 2 for 6 and 0 for 1.
TEST(ImageCompressLossless, FlateLevelAndPredictorChoice)
{
    // The level reaches zlib: its header records the level class (FLEVEL bits).
    const struct {
        int level, expected, flevel;
    } levels[] = {{0, 9, 3}, {10, 9, 3}, {-1, 9, 3}, {6, 6, 2}, {1, 1, 0}};
    const std::string pixels = Pattern(32 * 4, 5, true);
    for (const auto &tc : levels) {
        int level = 0;
        // The lambda is handed the encoder, sets the level on it and records what FlateLevel then
        // reports.
        const Encoded e = Encode(kCompressionFlate, 32, 4, 8, 1, false, pixels, [&](ImageCompress &c) {
            EXPECT_TRUE(c.SetFlateLevel(tc.level));
            level = c.FlateLevel();
        });
        ASSERT_TRUE(e.closed);
        EXPECT_EQ(tc.expected, level) << tc.level;
        EXPECT_EQ(tc.flevel, (static_cast<unsigned char>(e.data[1]) >> 6) & 3) << tc.level;
    }

    // Predictor() is expected to be 2 for 8-bit flate with 3 or 4 components when the flag is set,
    // 1 for other flate cases, and 0 for LZW even with the flag set.
    const struct {
        int code, bits, comps;
        bool flag;
        int predictor;
    } predictors[] = {
        {kCompressionFlate, 8, 3, true, 2},  {kCompressionFlate, 8, 4, true, 2}, {kCompressionFlate, 8, 1, true, 1},
        {kCompressionFlate, 8, 3, false, 1}, {kCompressionFlate, 1, 3, true, 1}, {kCompressionLZW, 8, 3, true, 0},
    };
    for (const auto &tc : predictors) {
        // Each case gets its own temporary file and writer; Close fails because no rows are
        // written.
        FILE *file = std::tmpfile();
        PdfWriter writer(file);
        ImageCompress c;
        ASSERT_TRUE(c.Open(&writer, 1, tc.code, 8, 8, tc.bits, tc.comps, tc.flag, false));
        EXPECT_EQ(tc.predictor, c.Predictor()) << tc.code << " " << tc.bits << " " << tc.comps << " " << tc.flag;
        EXPECT_FALSE(c.Close()); // no rows were written
        std::fclose(file);
    }
}

// Two encoders share one writer, each under its own object number, to see which quality setters
// accept a value under which code.
TEST(ImageCompressLossless, QualitySettersAnswerOnlyForTheirCode)
{
    FILE *file = std::tmpfile();
    PdfWriter writer(file);
    ImageCompress lzw;
    ASSERT_TRUE(lzw.Open(&writer, 1, kCompressionLZW, 8, 8, 8, 1, false, false));
    EXPECT_FALSE(lzw.SetFlateLevel(5));
    EXPECT_FALSE(lzw.SetJPEGQuality(50));
    EXPECT_TRUE(lzw.SetJPXQuality(50));
    ImageCompress dct;
    ASSERT_TRUE(dct.Open(&writer, 2, kCompressionDCT, 8, 8, 8, 1, false, false));
    EXPECT_TRUE(dct.SetJPEGQuality(50));
    EXPECT_FALSE(dct.SetFlateLevel(5));
    std::fclose(file);
}

// InputRowBytes is what the caller passes per row and RowBytes what the encoder keeps; for 9
// one-bit gray pixels both are 2 bytes, and for JPX with 3 components 300 become 400.
TEST(ImageCompressRows, RowSizes)
{
    const struct {
        int code, width, bits, comps;
        int64_t input, kept;
    } cases[] = {
        {kCompressionFlate, 5, 1, 3, 2, 2}, // 15 bits: two bytes, as in PDF
        {kCompressionFlate, 9, 1, 1, 2, 2},
        {kCompressionNone, 30, 8, 1, 30, 30},
        {kCompressionFlate, 10, 8, 3, 30, 30},
        {kCompressionJPX, 100, 8, 3, 300, 400}, // four bytes per pixel, the fourth 255
        {kCompressionJPX, 100, 8, 1, 100, 100},
    };
    // One writer serves every case; each encoder is only opened, never given rows or closed.
    FILE *file = std::tmpfile();
    PdfWriter writer(file);
    for (const auto &tc : cases) {
        ImageCompress c;
        ASSERT_TRUE(c.Open(&writer, 1, tc.code, tc.width, 70, tc.bits, tc.comps, false, false));
        EXPECT_EQ(tc.input, c.InputRowBytes()) << tc.code << " " << tc.width;
        EXPECT_EQ(tc.kept, c.RowBytes()) << tc.code << " " << tc.width;
    }
    std::fclose(file);
}

// Every case must be turned down by Open itself, before any row is written.
TEST(ImageCompressRows, RefusesWhatItCannotEncode)
{
    const struct {
        const char *name;
        int code, width, height, bits, comps;
    } cases[] = {
        {"dct too wide", kCompressionDCT, 65501, 2, 8, 1},
        {"dct too tall", kCompressionDCT, 2, 70000, 8, 3},
        {"dct 1-bit", kCompressionDCT, 16, 16, 1, 1},
        {"dct 16-bit", kCompressionDCT, 16, 16, 16, 1},
        {"jpx 2 components", kCompressionJPX, 64, 64, 8, 2},
        {"jpx beyond the buffer cap", kCompressionJPX, 60000, 60000, 8, 3},
        {"row beyond the cap", kCompressionFlate, 2000000000, 1, 8, 4},
        {"unknown code", 6, 8, 8, 8, 1},
        {"zero width", kCompressionFlate, 0, 8, 8, 1},
        {"bad bits", kCompressionFlate, 8, 8, 3, 1},
    };
    FILE *file = std::tmpfile();
    PdfWriter writer(file);
    for (const auto &tc : cases) {
        ImageCompress c;
        EXPECT_FALSE(c.Open(&writer, 1, tc.code, tc.width, tc.height, tc.bits, tc.comps, false, false)) << tc.name;
    }
    std::fclose(file);
}

// For each code, a fifth row after all four is refused while the image still closes well, and an
// image given one of its four rows fails at Close.
TEST(ImageCompressRows, ExtraOrMissingRowsFail)
{
    const std::string pixels = Pattern(8 * 4, 6, false);
    for (int code : {kCompressionNone, kCompressionFlate, kCompressionDCT}) {
        FILE *file = std::tmpfile();
        PdfWriter writer(file);
        ImageCompress c;
        ASSERT_TRUE(c.Open(&writer, 1, code, 8, 4, 8, 1, false, false));
        auto *rows = reinterpret_cast<const unsigned char *>(pixels.data());
        for (int y = 0; y < 4; ++y)
            EXPECT_TRUE(c.WriteScanline(rows + y * 8));
        EXPECT_FALSE(c.WriteScanline(rows)) << code;
        EXPECT_TRUE(c.Close()) << code;

        ImageCompress shortImage;
        ASSERT_TRUE(shortImage.Open(&writer, 2, code, 8, 4, 8, 1, false, false));
        EXPECT_TRUE(shortImage.WriteScanline(rows));
        // libjpeg's own complaint about missing rows comes back as false, not as an exit.
        EXPECT_FALSE(shortImage.Close()) << code;
        std::fclose(file);
    }
}

// Output is captured on both streams so that any message printed by libtiff would fail the test.
TEST(ImageCompressRows, LibtiffRefusalsAreQuietFailures)
{
    // Fax codes take only bilevel rows: libtiff refuses the first row, and says nothing about it.
    const std::string pixels = Pattern(16 * 4, 9, false);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const Encoded e = Encode(kCompressionCCITTGroup4, 16, 4, 8, 1, false, pixels);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(e.opened);
    EXPECT_FALSE(e.rowsOk);
    EXPECT_FALSE(e.closed);
    EXPECT_EQ("", err);
    EXPECT_EQ("", out);
}

// Write callback that streams `rows` through the encoder as the image object writer would.
struct EncryptedImage {
    std::string rows;
    int code = kCompressionNone;
    bool rowsUnchanged = false;
};

// Called by the writer in place of the image object: writes the header with a six-digit
// placeholder for Length, streams the rows, then seeks back to overwrite the placeholder with the
// real length and returns to the end; -1 reports any failure.
int WriteEncryptedImage(PdfWriter *writer, int num, int gen, void *data)
{
    auto *image = static_cast<EncryptedImage *>(data);
    FILE *f = writer->File();
    ImageCompress encoder;
    if (!encoder.Open(writer, num, image->code, 10, 4, 8, 1, false, false))
        return -1;
    std::fprintf(f,
                 "%d %d obj\n<</Type/XObject/Subtype/Image/Width 10/Height 4/BitsPerComponent 8"
                 "/ColorSpace/DeviceGray%s/Length %6d>>\nstream\n",
                 num, gen, image->code == kCompressionFlate ? "/Filter/FlateDecode" : "", 0);
    // After the header the file position sits just past "stream\n"; stepping back over
    // ">>\nstream\n" and the six placeholder digits lands on the start of the Length value.
    const long lengthAt = std::ftell(f) - long(std::strlen(">>\nstream\n")) - 6;
    const std::string before = image->rows;
    for (int y = 0; y < 4; ++y)
        if (!encoder.WriteScanline(reinterpret_cast<const unsigned char *>(image->rows.data()) + y * 10))
            return -1;
    if (!encoder.Close())
        return -1;
    // The writer has security set up, so this shows the encoder did not alter the caller's buffer
    // in place while writing an encrypted stream.
    image->rowsUnchanged = before == image->rows;
    std::fprintf(f, "\nendstream\nendobj\n");
    const long end = std::ftell(f);
    std::fseek(f, lengthAt, SEEK_SET);
    // The width of six matches the placeholder, so overwriting it leaves every later byte where it
    // was.
    std::fprintf(f, "%6d", int(encoder.outputLength));
    std::fseek(f, end, SEEK_SET);
    return int(encoder.outputLength);
}

// A one-image document is written again with standard security and 128-bit keys, the image object
// produced by the callback, then reopened with the user password and its stream read back.
TEST(ImageCompressRows, EncryptedStreamsLeaveTheCallersRowsAlone)
{
    PopplerSetup setup;
    for (int code : {kCompressionNone, kCompressionFlate}) {
        testpdf::PdfBuilder b;
        // The original 40 bytes of 'q' differ from the patterned rows, so reading the rows back
        // proves the callback's stream was the one written.
        const int img = b.addImage(testpdf::imageSpec(10, 4, "/DeviceGray", 8, "", std::string(40, 'q')));
        b.addPage(testpdf::drawXObject("Im1", 10, 4), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
        const std::string file = b.build();
        PDFDoc doc(new MemStream(file.data(), 0, Goffset(file.size()), Object(objNull)));
        ASSERT_TRUE(doc.isOk());
        EngineSettings settings;
        InitEngineSettings(&settings);
        settings.writeXRefStream = false;
        settings.recompressStreams = false;
        EncryptedImage image;
        image.rows = Pattern(40, 12, false);
        image.code = code;
        testpdf::TempDir dir;
        const std::string out = dir.file("out.pdf");
        {
            PdfWriter writer(&doc, nullptr, &settings);
            writer.SetupStandardSecurity(0xFFFFFFFCu, 128, "owner", "user");
            ObjectEntry &entry = writer.Entry(img);
            entry.status = kStatusCallback;
            entry.callback = WriteEncryptedImage;
            entry.callbackData = &image;
            ASSERT_TRUE(writer.WriteFile(out.c_str()));
        }
        EXPECT_TRUE(image.rowsUnchanged) << code;
        // The stream decrypts (and decodes) back to the rows.
        PDFDoc result(std::make_unique<GooString>(out), std::optional<GooString>(), GooString("user"));
        ASSERT_TRUE(result.isOk()) << code;
        Object obj = result.getXRef()->fetch(img, 0);
        ASSERT_TRUE(obj.isStream());
        std::string decoded;
        obj.getStream()->reset();
        int c;
        // Reading stops at 100 bytes, so a stream longer than the 40 rows shows as a mismatch.
        while (decoded.size() < 100 && (c = obj.getStream()->getChar()) != EOF)
            decoded.push_back(static_cast<char>(c));
        EXPECT_EQ(image.rows, decoded) << code;
    }
}

// A smooth image is encoded at each quality; the stream must start with the JPEG start-of-image
// marker and decode to the same size with a mean difference under the tolerance, which is looser
// at quality 30.
TEST(ImageCompressDct, DecodesCloseToTheInput)
{
    const struct {
        int comps, quality;
        double tolerance;
    } cases[] = {{1, 90, 3.0}, {3, 90, 4.0}, {4, 90, 4.0}, {3, 30, 10.0}};
    for (const auto &tc : cases) {
        const int w = 48, h = 40;
        const std::string pixels = Smooth(w, h, tc.comps);
        const Encoded e = Encode(kCompressionDCT, w, h, 8, tc.comps, false, pixels,
                                 [&](ImageCompress &c) { EXPECT_TRUE(c.SetJPEGQuality(tc.quality)); });
        ASSERT_TRUE(e.closed) << tc.comps;
        EXPECT_EQ(int64_t(e.data.size()), e.outputLength);
        EXPECT_EQ("\xFF\xD8", e.data.substr(0, 2));
        const std::string decoded = Decode(e.data, "DCTDecode", {}, pixels.size() + 16);
        ASSERT_EQ(pixels.size(), decoded.size()) << tc.comps;
        EXPECT_LT(MeanAbsDiff(pixels, decoded), tc.tolerance) << tc.comps << " q" << tc.quality;
    }
}

// --- ReadImageInfo and ComputeStreamDigest ------------------------------------------------------

class ImageInfoTest : public testing::Test {
protected:
    // Opens a document whose objects are the given streams (dictionary entries, data).
    void Load(const std::vector<std::pair<std::string, std::string>> &streams)
    {
        // Object numbers are kept in the order given, so Fetch(i) returns the i-th stream.
        testpdf::PdfBuilder b;
        b.addPage("");
        for (const auto &s : streams)
            nums_.push_back(b.addStream(s.first, s.second));
        file_ = b.build();
        doc_ = std::make_unique<PDFDoc>(new MemStream(file_.data(), 0, Goffset(file_.size()), Object(objNull)));
        // Being an assertion inside a helper, a failure here returns only from Load; the test body
        // goes on.
        ASSERT_TRUE(doc_->isOk());
    }
    Object Fetch(size_t i) { return doc_->getXRef()->fetch(nums_[i], 0); }

    PopplerSetup setup_;
    std::string file_;
    std::unique_ptr<PDFDoc> doc_;
    std::vector<int> nums_;
};

// Expected readings: an /SMask or /Mask reference gives maskObj, with /Mask taken when both
// appear; a filter array gives its last name; Indexed gives its base space with one component;
// DeviceN counts its names; and every stream is 8 bytes long.
TEST_F(ImageInfoTest, ReadsTheDictionary)
{
    const struct {
        const char *entries;
        int width, height, bits, comps;
        bool mask, indexed;
        int maskObj;
        const char *space, *filter;
    } cases[] = {
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray", 4, 2, 8, 1, false, false, -1, "DeviceGray",
         ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB /SMask 7 0 R /Mask 9 0 R", 4, 2, 8, 3, false,
         false, 9, "DeviceRGB", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceCMYK /SMask 7 0 R", 4, 2, 8, 4, false, false, 7,
         "DeviceCMYK", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter [/FlateDecode /DCTDecode]", 4, 2, 8, 1,
         false, false, -1, "DeviceGray", "DCTDecode"},
        {"/Width 4 /Height 2 /BitsPerComponent 1 /Filter /FlateDecode", 4, 2, 8, 3, false, false, -1, "DeviceRGB",
         "FlateDecode"},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>]", 4, 2, 8, 1, false,
         true, -1, "DeviceRGB", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 4 /ColorSpace [/Indexed /DeviceGray 15 "
         "<000102030405060708090A0B0C0D0E0F>]",
         4, 2, 4, 1, false, true, -1, "DeviceGray", ""},
        {"/Width 4 /Height 2 /ImageMask true /Mask [1 1]", 4, 2, 1, 1, true, false, -1, "DeviceGray", ""},
        {"/Width 4 /Height 2 /BPC 4 /ColorSpace /CalRGB", 4, 2, 4, 3, false, false, -1, "CalRGB", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace [/Lab << /WhitePoint [0.95 1 1.09] >>]", 4, 2, 8, 3, false,
         false, -1, "Lab", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace [/Separation /Spot /DeviceCMYK 3 0 R]", 4, 2, 8, 1, false,
         false, -1, "Separation", ""},
        {"/Width 4 /Height 2 /BitsPerComponent 8 /ColorSpace [/DeviceN [/A /B] /DeviceCMYK 3 0 R]", 4, 2, 8, 2, false,
         false, -1, "DeviceN", ""},
    };
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto &tc : cases)
        streams.emplace_back(std::string("/Type /XObject /Subtype /Image ") + tc.entries, "abcdefgh");
    Load(streams);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &tc = cases[i];
        SCOPED_TRACE(tc.entries);
        Object obj = Fetch(i);
        int width, height, bits, comps, maskObj;
        bool mask, indexed;
        std::string space, filter;
        long long length;
        ASSERT_EQ(0, ReadImageInfo(&obj, &width, &height, &bits, &comps, &mask, &indexed, &maskObj, &space, &filter,
                                   &length));
        EXPECT_EQ(tc.width, width);
        EXPECT_EQ(tc.height, height);
        EXPECT_EQ(tc.bits, bits);
        EXPECT_EQ(tc.comps, comps);
        EXPECT_EQ(tc.mask, mask);
        EXPECT_EQ(tc.indexed, indexed);
        EXPECT_EQ(tc.maskObj, maskObj);
        EXPECT_EQ(tc.space, space);
        EXPECT_EQ(tc.filter, filter);
        EXPECT_EQ(8, length);
    }
}

// The component count of an ICCBased space comes from /N in the profile stream, and a Length given
// as a reference is followed to the number it points at.
TEST_F(ImageInfoTest, IccComponentsIndirectLengthAndNonStreams)
{
    testpdf::PdfBuilder b;
    b.addPage("");
    const int icc = b.addStream("/N 4", "icc");
    const int len = b.addObject("5");
    const int img = b.reserve();
    // Length is stored as a reference to the object holding 5, matching the 5 data bytes.
    b.setStreamRawLength(img,
                         "/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace [/ICCBased " + testpdf::ref(icc) + "]",
                         "abcde", testpdf::ref(len));
    file_ = b.build();
    doc_ = std::make_unique<PDFDoc>(new MemStream(file_.data(), 0, Goffset(file_.size()), Object(objNull)));
    ASSERT_TRUE(doc_->isOk());
    Object obj = doc_->getXRef()->fetch(img, 0);
    int width, height, bits, comps, maskObj;
    bool mask, indexed;
    std::string space, filter;
    long long length;
    ASSERT_EQ(0,
              ReadImageInfo(&obj, &width, &height, &bits, &comps, &mask, &indexed, &maskObj, &space, &filter, &length));
    EXPECT_EQ("ICCBased", space);
    EXPECT_EQ(4, comps);
    EXPECT_EQ(5, length);

    // A plain number is not a stream: ReadImageInfo returns -1 and ComputeStreamDigest refuses it.
    Object notStream(42);
    EXPECT_EQ(-1, ReadImageInfo(&notStream, &width, &height, &bits, &comps, &mask, &indexed, &maskObj, &space, &filter,
                                &length));
    unsigned char digest[16];
    EXPECT_FALSE(ComputeStreamDigest(&notStream, digest));
}

// Wrong types, short or empty arrays, an out-of-range Indexed count and a negative Length must
// still read with 0 returned and a component count of at least zero.
TEST_F(ImageInfoTest, MalformedEntriesGiveDefaultsWithoutFailing)
{
    const char *const entries[] = {
        "/Width 2.5 /Height (x) /BitsPerComponent /Eight /ColorSpace 5",
        "/Width 4 /Height 2 /ColorSpace [/ICCBased 5] /Filter [1 2]",
        "/Width 4 /Height 2 /ColorSpace [/ICCBased [1 [2]]]",
        "/Width 4 /Height 2 /ColorSpace [/DeviceN /NotAnArray /DeviceGray 1]",
        "/Width 4 /Height 2 /ColorSpace [/Indexed]",
        "/Width 4 /Height 2 /ColorSpace [/Indexed /DeviceRGB 300 <00>]",
        "/Width 4 /Height 2 /ColorSpace [] /Filter []",
        "/Width 4 /Height 2 /ColorSpace << /N 3 >> /Length -7",
    };
    std::vector<std::pair<std::string, std::string>> streams;
    for (const char *e : entries)
        streams.emplace_back(std::string("/Type /XObject /Subtype /Image ") + e, "abcd");
    Load(streams);
    for (size_t i = 0; i < std::size(entries); ++i) {
        Object obj = Fetch(i);
        int width, height, bits, comps, maskObj;
        bool mask, indexed;
        std::string space, filter;
        long long length;
        EXPECT_EQ(
            0, ReadImageInfo(&obj, &width, &height, &bits, &comps, &mask, &indexed, &maskObj, &space, &filter, &length))
            << entries[i];
        EXPECT_GE(comps, 0) << entries[i];
    }
}

// The digest is of the decoded bytes: the raw and flate-compressed copies of the same pixels must
// match the MD5 of the pixels, while a copy with its last byte replaced must not.
TEST_F(ImageInfoTest, DigestIsOfTheDecodedData)
{
    const std::string pixels = Pattern(5000, 8, true);
    Load({{"/Width 50 /Height 100 /BitsPerComponent 8 /ColorSpace /DeviceGray", pixels},
          {"/Width 50 /Height 100 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode",
           testpdf::flate(pixels)},
          {"/Width 50 /Height 100 /BitsPerComponent 8 /ColorSpace /DeviceGray", pixels.substr(0, 4999) + "x"}});
    const auto expected = MD5Digest(pixels.data(), pixels.size());
    unsigned char raw[16], flated[16], other[16];
    Object a = Fetch(0), b = Fetch(1), c = Fetch(2);
    ASSERT_TRUE(ComputeStreamDigest(&a, raw));
    ASSERT_TRUE(ComputeStreamDigest(&b, flated));
    ASSERT_TRUE(ComputeStreamDigest(&c, other));
    EXPECT_EQ(0, std::memcmp(expected.data(), raw, 16));
    EXPECT_EQ(0, std::memcmp(raw, flated, 16));
    EXPECT_NE(0, std::memcmp(raw, other, 16));
}

} // namespace
