// Throughput of the scale library and of every image encoder on a 4000 x 3000 RGB picture.
// Reports megapixels of input per second ("MP/s").

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/EngineSettings.h"
#include "engine/imaging/ImageCompress.h"
#include "engine/imaging/Scale.h"
#include "engine/writer/PdfWriter.h"

namespace {

// The picture is 4000 × 3000, or 12 megapixels, which SetRate counts per iteration.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A smooth photo-like picture with some fine detail, 8 bits per component.
const std::vector<unsigned char> &Picture(int components)
{
    // One cached picture per component count, built on first use. The benchmarks fetch it before
    // their timing loop, so building it is not timed.
    static std::vector<unsigned char> pictures[5];
    std::vector<unsigned char> &p = pictures[components];
    if (p.empty()) {
        p.resize(size_t(kWidth) * kHeight * components);
        size_t i = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int k = 0; k < components; ++k)
                    p[i++] = static_cast<unsigned char>(
                        128 + 90 * std::sin(0.004 * x + 0.003 * y + k) * std::cos(0.002 * (x - y)) +
                        20 * std::sin(0.3 * x * (k + 1)) * std::sin(0.2 * y));
    }
    return p;
}

// A bilevel page: ceil(width / 8) bytes per row.
const std::vector<unsigned char> &Bilevel()
{
    static std::vector<unsigned char> p;
    if (p.empty()) {
        // Rows are packed with the first pixel in the high bit; 4000 pixels give (4000 + 7) / 8 =
        // 500 bytes per row.
        const int rowBytes = (kWidth + 7) / 8;
        p.resize(size_t(rowBytes) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if ((y / 40) % 3 == 0 && ((x / 7) + (y / 9)) % 5 < 2)
                    p[size_t(y) * rowBytes + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
    return p;
}

void SetRate(benchmark::State &state)
{
    // kIsRate divides by the elapsed time, so the counter reads 12 megapixels times iterations per
    // second.
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Reduction of the RGB (or gray) picture to `outW` x `outH`, one input row per call as the image object writer
// feeds it.
void BM_Scale(benchmark::State &state, const char *filter, int outW, int outH, int components = 3)
{
    const auto &picture = Picture(components);
    const int bpp = 8 * components;
    const int inStep = components == 1 ? 0 : 8;
    for (auto _ : state) {
        // The context is created and freed inside the loop, so the setup cost of each filter is
        // part of the time.
        ScaleContext *ctx = scale_init(0, 0, 8, bpp, kWidth * bpp, 0, 0, kHeight, kWidth, outH, outW, 0.0f, 0.0f,
                                       filter, 0, 0, 8, bpp, outW * bpp, components);
        if (ctx == nullptr) {
            state.SkipWithError("scale_init failed");
            return;
        }
        unsigned char *rows = nullptr;
        int first = 0, count = 0;
        // Rows are fed one at a time, and scale_flush then returns the output rows that are still
        // pending.
        for (int y = 0; y < kHeight; ++y)
            scale_do(ctx, picture.data() + size_t(y) * kWidth * components, inStep, y, 1, &rows, inStep, &first,
                     &count);
        scale_flush(ctx, &rows, inStep, &first, &count);
        // DoNotOptimize keeps the output from being treated as unused, and the rows are released
        // with free on every iteration.
        benchmark::DoNotOptimize(rows);
        std::free(rows);
        scale_free(ctx);
    }
    SetRate(state);
}

void BM_Encode(benchmark::State &state, int code, int components, int bits)
{
    // Bilevel input uses packed rows of 500 bytes; 8-bit RGB rows are 4000 × 3 = 12,000 bytes.
    const auto &picture = bits == 1 ? Bilevel() : Picture(components);
    const size_t rowBytes = (size_t(kWidth) * components * bits + 7) / 8;
    // Output goes to /dev/null, so the timing leaves out disk writes.
    FILE *sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    PdfWriter writer(sink);
    for (auto _ : state) {
        // A fresh encoder per iteration means opening and closing the image are timed along with
        // its rows.
        ImageCompress encoder;
        if (!encoder.Open(&writer, 1, code, kWidth, kHeight, bits, components, true, true)) {
            state.SkipWithError("Open failed");
            break;
        }
        encoder.SetFlateLevel(6);
        encoder.SetJPEGQuality(75);
        encoder.SetJPXQuality(80);
        encoder.colorSpaceName = components == 1 ? "DeviceGray" : "DeviceRGB";
        for (int y = 0; y < kHeight; ++y)
            encoder.WriteScanline(picture.data() + size_t(y) * rowBytes);
        if (!encoder.Close()) {
            state.SkipWithError("Close failed");
            break;
        }
        // The "bytes" counter holds the encoded length from the last iteration.
        state.counters["bytes"] = double(encoder.outputLength);
    }
    std::fclose(sink);
    SetRate(state);
}

} // namespace

// A quarter of the width and height (a whole factor), and 300 to 72 dpi (a factor of 0.24).
BENCHMARK_CAPTURE(BM_Scale, box, "box", kWidth / 4, kHeight / 4)->Unit(benchmark::kMillisecond);
// The same reduction on the one-component (gray) picture.
BENCHMARK_CAPTURE(BM_Scale, box_gray, "box", kWidth / 4, kHeight / 4, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, blackmansinc, "blackmansinc", kWidth / 4, kHeight / 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, point, "point", kWidth / 4, kHeight / 4)->Unit(benchmark::kMillisecond);
// 4000 × 72 / 300 = 960 and 3000 × 72 / 300 = 720, which is not a whole factor of the input.
BENCHMARK_CAPTURE(BM_Scale, box_300to72dpi, "box", kWidth * 72 / 300, kHeight * 72 / 300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scale, point_300to72dpi, "point", kWidth * 72 / 300, kHeight * 72 / 300)
    ->Unit(benchmark::kMillisecond);

// Each encoder gets the same 8-bit RGB picture, so the times compare directly.
BENCHMARK_CAPTURE(BM_Encode, none_rgb, kCompressionNone, 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, runlength_rgb, kCompressionRunLength, 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, lzw_rgb, kCompressionLZW, 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, flate_rgb_predictor, kCompressionFlate, 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, dct_rgb, kCompressionDCT, 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, jpx_rgb, kCompressionJPX, 3, 8)->Unit(benchmark::kMillisecond);
// The CCITT encoders take the one-bit, one-component page.
BENCHMARK_CAPTURE(BM_Encode, ccitt_g3_bilevel, kCompressionCCITTGroup3, 1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ccitt_g4_bilevel, kCompressionCCITTGroup4, 1, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
