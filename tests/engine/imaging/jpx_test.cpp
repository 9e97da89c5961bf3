/*
 * Tests the JPEG 2000 encoding path through its growable memory target, its layer byte budget,
 * round trips through the decoder, the layout of the file boxes it writes, and tiny or malformed
 * input. The memory target writes through caller-owned buffer and size pointers, which stay valid
 * after it is destroyed. The encode, decode and image helpers come from encode_helpers.
 */
#include "engine/imaging/JpxEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/engine/imaging/encode_helpers.h"

namespace {

using namespace imagingtest;

TEST(JpxMemoryTarget, GrowsBeyondTheRequestAndReportsTheBytesWritten)
{
    unsigned char *buffer = nullptr;
    int size = 0;
    {
        // A new target is attached with 10000 bytes already allocated, and size reports that
        // capacity while the target stays open.
        kdu_simple_memory_target target(&buffer, &size);
        ASSERT_TRUE(target.attached());
        EXPECT_EQ(10000, size);
        const std::string first(9000, 'a'), second(3000, 'b');
        ASSERT_TRUE(target.write(reinterpret_cast<const unsigned char *>(first.data()), 9000));
        // The 9000 bytes fit in the first 10000, so the first write does not grow the buffer.
        EXPECT_EQ(10000, target.capacity());
        ASSERT_TRUE(target.write(reinterpret_cast<const unsigned char *>(second.data()), 3000));
        // The second write needs 12000 bytes, and the expected capacity is 10000 + 3000 + 10000 =
        // 23000: the old capacity plus the request plus another 10000.
        EXPECT_EQ(10000 + 3000 + 10000, target.capacity());
        EXPECT_EQ(23000, size);
        EXPECT_TRUE(target.close());
        EXPECT_FALSE(target.attached());
        // Closing sets size to the bytes actually written, 9000 + 3000, rather than the capacity.
        EXPECT_EQ(12000, size);
        EXPECT_EQ(0, std::memcmp(buffer, first.data(), 9000));
        EXPECT_EQ(0, std::memcmp(buffer + 9000, second.data(), 3000));
    }
    EXPECT_EQ(12000, size); // the destructor leaves a closed target alone
    delete[] buffer;
}

TEST(JpxMemoryTarget, Rewrites)
{
    unsigned char *buffer = nullptr;
    int size = 0;
    kdu_simple_memory_target target(&buffer, &size);
    const unsigned char abc[] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(target.write(abc, 5));
    // The argument counts back from the end of what has been written, so 6 is more than the 5
    // bytes present.
    EXPECT_FALSE(target.start_rewrite(6)); // more than written
    EXPECT_FALSE(target.start_rewrite(-1));
    EXPECT_FALSE(target.end_rewrite()); // none active
    ASSERT_TRUE(target.start_rewrite(4));
    const unsigned char xy[] = {'X', 'Y'};
    ASSERT_TRUE(target.write(xy, 2));
    ASSERT_TRUE(target.end_rewrite());
    // Ending the rewrite returns to the end of the data, so the count of bytes written stays at 5.
    EXPECT_EQ(5, target.written());
    // One rewrite at a time.
    ASSERT_TRUE(target.start_rewrite(1));
    // This is refused because a rewrite is already active.
    EXPECT_FALSE(target.start_rewrite(0));
    ASSERT_TRUE(target.end_rewrite());
    const std::string big(20000, 'z');
    ASSERT_TRUE(target.write(reinterpret_cast<const unsigned char *>(big.data()), 20000));
    target.close();
    // The 20000-byte write grows the buffer past its first capacity, and the total is 5 + 20000.
    ASSERT_EQ(20005, size);
    EXPECT_EQ(0, std::memcmp(buffer, "aXYde", 5));
    delete[] buffer;
}

TEST(JpxBudget, QualityRatioIsBitsPerPixel)
{
    const struct {
        int width, height;
        float ratio;
        int64_t bytes;
    } cases[] = {
        {1000, 1000, 0.8f, 100000}, {1000, 1000, 1.0f, 0},           {1000, 1000, 0.0f, 0},
        {100, 30, 0.5f, 187},       {60000, 60000, 0.8f, 360000000},
    };
    // The budget in bytes is width × height × ratio / 8. For example, 1000×1000×0.8/8 = 100000,
    // and 100×30×0.5/8 = 187.5, truncated to 187. Ratios of 1.0 and 0.0 give 0. The 60000² case
    // needs the int64 result.
    for (const auto &tc : cases)
        EXPECT_EQ(tc.bytes, JpxLayerBudget(tc.width, tc.height, tc.ratio)) << tc.width << " " << tc.ratio;
}

TEST(Jpx, DecodesCloseToTheInputInEveryColourSpace)
{
    const struct {
        int comps;
        const char *space;
        int quality;
        double tolerance;
    } cases[] = {
        {1, "DeviceGray", 100, 2.0}, {3, "DeviceRGB", 100, 2.0}, {4, "DeviceCMYK", 100, 2.0},
        {3, "Lab", 100, 2.0},        {1, "CalGray", 80, 12.0},   {3, "CalRGB", 80, 12.0},
    };
    for (const auto &tc : cases) {
        const int w = 70, h = 66;
        const std::string pixels = Smooth(w, h, tc.comps);
        const Encoded e = Encode(kCompressionJPX, w, h, 8, tc.comps, false, pixels, [&](ImageCompress &c) {
            c.colorSpaceName = tc.space;
            c.SetJPXQuality(tc.quality);
        });
        ASSERT_TRUE(e.closed) << tc.space;
        EXPECT_EQ(int64_t(e.data.size()), e.outputLength);
        const std::string decoded = Decode(e.data, "JPXDecode", {}, pixels.size() + 16);
        ASSERT_EQ(pixels.size(), decoded.size()) << tc.space;
        // Quality 100 should come back within 2 levels on average; quality 80 is allowed 12.
        EXPECT_LT(MeanAbsDiff(pixels, decoded), tc.tolerance) << tc.space;
    }
}

TEST(Jpx, StaysWithinTheLayerBudget)
{
    // The same budget whatever the number of components: 80 percent gives 0.8 bits per pixel.
    for (int comps : {1, 3, 4}) {
        const int w = 200, h = 160;
        std::string pixels = Pattern(size_t(w) * h * comps, 21, false); // noise: the budget binds
        const Encoded e = Encode(kCompressionJPX, w, h, 8, comps, false, pixels, [&](ImageCompress &c) {
            c.colorSpaceName = comps == 1 ? "DeviceGray" : comps == 3 ? "DeviceRGB" : "DeviceCMYK";
            c.SetJPXQuality(80);
        });
        ASSERT_TRUE(e.closed) << comps;
        const int64_t budget = JpxLayerBudget(w, h, 0.8f);
        // 200×160×0.8/8 = 3200, whatever the component count.
        EXPECT_EQ(3200, budget);
        // File boxes and codestream headers come on top of the layer's bytes.
        EXPECT_LE(e.outputLength, budget + 300) << comps;
        // Random noise cannot compress well, so the encoder should spend at least half the budget.
        EXPECT_GE(e.outputLength, budget / 2) << comps;
        const Encoded full =
            Encode(kCompressionJPX, w, h, 8, comps, false, pixels, [&](ImageCompress &c) { c.SetJPXQuality(100); });
        ASSERT_TRUE(full.closed);
        // Quality 100 sets no byte budget, so the same noise should come out more than four times
        // larger.
        EXPECT_GT(full.outputLength, 4 * e.outputLength) << comps;
    }
}

TEST(Jpx, FileCarriesTheColourSpecification)
{
    const struct {
        int comps;
        const char *space;
        const char *brand;
        int enumerated;
    } cases[] = {
        {1, "DeviceGray", "jp2 ", 17}, {3, "DeviceRGB", "jp2 ", 16}, {3, "CalRGB", "jp2 ", 16},
        {4, "DeviceCMYK", "jpx ", 12}, {3, "Lab", "jpx ", 14},       {3, "", "jp2 ", 16},
    };
    for (const auto &tc : cases) {
        const std::string pixels = Smooth(64, 64, tc.comps);
        const Encoded e = Encode(kCompressionJPX, 64, 64, 8, tc.comps, false, pixels,
                                 [&](ImageCompress &c) { c.colorSpaceName = tc.space; });
        ASSERT_TRUE(e.closed) << tc.space;
        // The JP2 signature box: length 12, type "jP  ", then the fixed signature bytes.
        EXPECT_EQ(std::string("\0\0\0\x0CjP  \r\n\x87\n", 12), e.data.substr(0, 12));
        // The brand is read at offset 20: after the 12-byte signature box and the 8-byte header of
        // the file type box.
        EXPECT_EQ(tc.brand, e.data.substr(20, 4)) << tc.space;
        const size_t colr = e.data.find("colr");
        ASSERT_NE(std::string::npos, colr);
        EXPECT_EQ(1, e.data[colr + 4]); // enumerated
        // In the colr box, the 4-byte colour space enumeration follows the method, precedence and
        // approximation bytes, so its low byte sits at colr + 10. The expected values are 16 for
        // sRGB, 17 for greyscale, 12 for CMYK and 14 for CIELab. An empty space name with 3
        // components is written as sRGB.
        EXPECT_EQ(tc.enumerated, static_cast<unsigned char>(e.data[colr + 10])) << tc.space;
        // The codestream box runs to the end of the file.
        const size_t jp2c = e.data.find("jp2c");
        ASSERT_NE(std::string::npos, jp2c);
        const auto *p = reinterpret_cast<const unsigned char *>(e.data.data() + jp2c - 4);
        // Box lengths are big-endian and start 4 bytes before the box type.
        const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
        EXPECT_EQ(e.data.size() - (jp2c - 4), length);
    }
}

TEST(Jpx, SmallImagesAndBadInput)
{
    // Images smaller than the wavelet levels would need still encode.
    for (int size : {1, 3, 17}) {
        const std::string pixels = Smooth(size, size, 3);
        const Encoded e = Encode(kCompressionJPX, size, size, 8, 3, false, pixels);
        ASSERT_TRUE(e.closed) << size;
        EXPECT_EQ(pixels.size(), Decode(e.data, "JPXDecode", {}, pixels.size() + 16).size());
    }
    // These values are set to non-null and negative first, so the test shows that a refused call
    // resets the output pointer to nullptr.
    unsigned char *data = reinterpret_cast<unsigned char *>(1);
    int size = -1;
    const unsigned char rows[16] = {};
    // A buffer too small for the rows it claims.
    EXPECT_NE(0, EncodeJPX(3, 2, 2, 8, 8, 32, 0.8f, rows, 15, &data, &size, "DeviceRGB"));
    EXPECT_EQ(nullptr, data);
    EXPECT_NE(0, EncodeJPX(2, 2, 2, 8, 8, 32, 0.8f, rows, 16, &data, &size, "DeviceRGB"));
    // On success the encoder allocates the output, and it is freed here with delete[].
    EXPECT_EQ(0, EncodeJPX(3, 2, 2, 8, 8, 32, 0.8f, rows, 16, &data, &size, "DeviceRGB"));
    EXPECT_GT(size, 0);
    delete[] data;
}

} // namespace
