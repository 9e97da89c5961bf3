#include "engine/imaging/Scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(ScaleContext *ctx) const { scale_free(ctx); }
};
using ContextPtr = std::unique_ptr<ScaleContext, ContextDeleter>;

// A packed image: rows of ceil(cols * comps * bits / 8) bytes.
struct Raster {
    int rows = 0, cols = 0, comps = 1, bits = 8;
    std::vector<unsigned char> data;
    int64_t rowBytes() const { return (int64_t(cols) * comps * bits + 7) / 8; }
    int64_t get(int r, int c, int k) const
    {
        const int64_t bit = r * rowBytes() * 8 + (int64_t(c) * comps + k) * bits;
        int64_t v = 0;
        for (int i = 0; i < bits; ++i)
            v = (v << 1) | ((data[(bit + i) >> 3] >> (7 - ((bit + i) & 7))) & 1);
        return v;
    }
};

ContextPtr MakeContext(const Raster &in, int outRows, int outCols, const char *filter, int outBits)
{
    const int bpp = in.comps * in.bits;
    const int outBpp = in.comps * outBits;
    return ContextPtr(scale_init(0, 0, in.bits, bpp, int(in.rowBytes() * 8), 0, 0, in.rows, in.cols, outRows, outCols,
                                 0.0f, 0.0f, filter, 0, 0, outBits, outBpp, ((outCols * outBpp + 7) / 8) * 8,
                                 in.comps));
}

// The empty raster the context's output rows go into.
Raster OutputRaster(const ScaleContext *ctx, const Raster &in, int outBits)
{
    Raster out;
    out.rows = ctx->outRows;
    out.cols = ctx->outCols;
    out.comps = in.comps;
    out.bits = outBits;
    out.data.assign(size_t(out.rowBytes() * out.rows), 0);
    return out;
}

// Runs the whole image through the library, `perCall` input rows at a time; answers the output rows.
Raster Scale(ScaleContext *ctx, const Raster &in, int outBits, int perCall = 1)
{
    Raster out = OutputRaster(ctx, in, outBits);
    const int inStep = in.comps == 1 ? 0 : in.bits;
    const int outStep = in.comps == 1 ? 0 : outBits;
    unsigned char *buffer = nullptr;
    int next = 0;
    auto take = [&](int first, int count) {
        if (count == 0)
            return;
        EXPECT_EQ(first, next);
        ASSERT_LE(next + count, out.rows);
        std::memcpy(out.data.data() + next * out.rowBytes(), buffer, size_t(count * out.rowBytes()));
        next += count;
    };
    for (int r = 0; r < in.rows; r += perCall) {
        const int n = std::min(perCall, in.rows - r);
        int first = -1, count = 0;
        EXPECT_EQ(1, scale_do(ctx, in.data.data() + r * in.rowBytes(), inStep, r, n, &buffer, outStep, &first, &count));
        take(first, count);
    }
    int first = -1, count = 0;
    EXPECT_EQ(1, scale_flush(ctx, &buffer, outStep, &first, &count));
    take(first, count);
    EXPECT_EQ(next, out.rows);
    std::free(buffer);
    return out;
}

// Straightforward separable reference: every input row filtered horizontally, then every output
// sample summed over its row window, then converted.
Raster Reference(const ScaleContext &ctx, const Raster &in, int outBits)
{
    Raster out;
    out.rows = ctx.outRows;
    out.cols = ctx.outCols;
    out.comps = in.comps;
    out.bits = outBits;
    out.data.assign(size_t(out.rowBytes() * out.rows), 0);
    const int ib = in.bits;
    const int64_t maximum = (int64_t(1) << outBits) - 1;
    for (int k = 0; k < in.comps; ++k) {
        std::vector<std::vector<int64_t>> h(in.rows, std::vector<int64_t>(out.cols));
        for (int r = 0; r < in.rows; ++r) {
            for (int j = 0; j < out.cols; ++j) {
                const ScaleContribution &c = ctx.colContrib[j];
                int64_t sum = 0;
                for (int i = c.first; i < c.end; ++i)
                    sum += in.get(r, i, k) * c.weights[i - c.first];
                if (sum <= 0 && !(ib == 8 && outBits > ib))
                    sum = 0;
                else if (ib < outBits)
                    sum = (sum * (maximum / ((int64_t(1) << ib) - 1))) >> (outBits - ib);
                else
                    sum >>= std::min(ib, 14);
                h[r][j] = sum;
            }
        }
        for (int o = 0; o < out.rows; ++o) {
            const ScaleContribution &rc = ctx.rowContrib[o];
            for (int j = 0; j < out.cols; ++j) {
                int64_t v = 0;
                for (int r = rc.first; r < rc.end; ++r)
                    v += rc.weights[r - rc.first] * h[r][j];
                int64_t s;
                if (ib < outBits)
                    s = v >> (28 - outBits + ib);
                else if (outBits < 15)
                    s = ((v >> (std::max(14, ib) - outBits)) + 8191) >> 14;
                else
                    s = v >> std::min(14, ib);
                s = std::clamp<int64_t>(s, 0, maximum);
                const int64_t bit = o * out.rowBytes() * 8 + (int64_t(j) * out.comps + k) * outBits;
                for (int b = 0; b < outBits; ++b)
                    if ((s >> (outBits - 1 - b)) & 1)
                        out.data[(bit + b) >> 3] |= static_cast<unsigned char>(0x80 >> ((bit + b) & 7));
            }
        }
    }
    return out;
}

Raster RandomRaster(int rows, int cols, int comps, int bits, unsigned seed)
{
    Raster r;
    r.rows = rows;
    r.cols = cols;
    r.comps = comps;
    r.bits = bits;
    r.data.resize(size_t(r.rowBytes() * rows));
    std::mt19937 gen(seed);
    for (auto &b : r.data)
        b = static_cast<unsigned char>(gen());
    return r;
}

int64_t Sum(const ScaleContribution &c)
{
    return std::accumulate(c.weights, c.weights + (c.end - c.first), int64_t(0));
}

const char *const kAllFilters[] = {"box",      "ptbox",          "LWbox",        "point",   "triangle", "bicubic",
                                   "blackman", "blackmanbessel", "blackmansinc", "catrom",  "cubic",    "gaussian",
                                   "hamming",  "hanning",        "hermite",      "lanczos", "mitchell", "quadratic"};

TEST(ScaleWeights, EveryWindowSumsTo16383InsideTheInput)
{
    // Reductions, identity and enlargements; windows cut by the image edges must still sum to 16383.
    const int sizes[][2] = {{40, 10}, {40, 17}, {37, 37}, {13, 29}, {100, 3}, {7, 1}, {300, 40}, {3, 700}};
    for (const char *name : kAllFilters) {
        for (const auto &s : sizes) {
            Raster in;
            in.rows = s[0];
            in.cols = s[0];
            ContextPtr ctx = MakeContext(in, s[1], s[1], name, 8);
            ASSERT_TRUE(ctx) << name << " " << s[0] << "->" << s[1];
            for (const auto *list : {&ctx->colContrib, &ctx->rowContrib}) {
                for (int j = 0; j < s[1]; ++j) {
                    const ScaleContribution &c = (*list)[j];
                    SCOPED_TRACE(testing::Message() << name << " " << s[0] << "->" << s[1] << " j=" << j);
                    EXPECT_EQ(16383, Sum(c));
                    EXPECT_GE(c.first, 0);
                    EXPECT_LE(c.end, s[0]);
                    EXPECT_LT(c.first, c.end);
                    EXPECT_NE(0, c.weights[0]);
                    EXPECT_NE(0, c.weights[c.end - c.first - 1]);
                }
            }
        }
    }
}

TEST(ScaleWeights, IdentityAndHalvingBox)
{
    Raster in;
    in.rows = in.cols = 8;
    ContextPtr same = MakeContext(in, 8, 8, "box", 8);
    ASSERT_TRUE(same);
    for (int j = 0; j < 8; ++j) {
        const ScaleContribution &c = same->colContrib[j];
        EXPECT_EQ(j, c.first);
        ASSERT_EQ(j + 1, c.end);
        EXPECT_EQ(16383, c.weights[0]);
    }
    ContextPtr half = MakeContext(in, 4, 4, "box", 8);
    ASSERT_TRUE(half);
    for (const auto *list : {&half->colContrib, &half->rowContrib}) {
        for (int j = 0; j < 4; ++j) {
            const ScaleContribution &c = (*list)[j];
            EXPECT_EQ(2 * j, c.first);
            ASSERT_EQ(2 * j + 2, c.end);
            EXPECT_EQ(8191, c.weights[0]);
            EXPECT_EQ(8192, c.weights[1]);
        }
    }
    // Every halving window is the same list, stored once.
    EXPECT_EQ(half->colContrib[0].weights, half->colContrib[3].weights);
    EXPECT_EQ(half->colContrib[0].weights, half->rowContrib[2].weights);
}

TEST(ScaleWeights, PointSamplesTheInputAtTheCentre)
{
    const struct {
        int in, out;
    } cases[] = {{10, 4}, {100, 33}, {7, 7}, {9, 2}, {5, 12}};
    for (const auto &tc : cases) {
        Raster in;
        in.rows = in.cols = tc.in;
        ContextPtr ctx = MakeContext(in, tc.out, tc.out, "point", 8);
        ASSERT_TRUE(ctx);
        const float s = float(tc.out) / float(tc.in);
        for (int j = 0; j < tc.out; ++j) {
            const ScaleContribution &c = ctx->colContrib[j];
            ASSERT_EQ(1, c.end - c.first) << tc.in << "->" << tc.out << " j=" << j;
            EXPECT_EQ(int((j + 0.5) / double(s)), c.first) << tc.in << "->" << tc.out << " j=" << j;
            EXPECT_EQ(16383, c.weights[0]);
        }
    }
}

TEST(ScaleWeights, PtboxIsBoxAboveAFifthAndAveragesThreePointsBelow)
{
    Raster in;
    in.rows = in.cols = 40;
    ContextPtr pt = MakeContext(in, 20, 20, "ptbox", 8);
    ContextPtr box = MakeContext(in, 20, 20, "box", 8);
    ASSERT_TRUE(pt && box);
    EXPECT_EQ("box", pt->filter.name);
    for (int j = 0; j < 20; ++j) {
        ASSERT_EQ(box->colContrib[j].first, pt->colContrib[j].first);
        ASSERT_EQ(box->colContrib[j].end, pt->colContrib[j].end);
        EXPECT_EQ(0, std::memcmp(box->colContrib[j].weights, pt->colContrib[j].weights,
                                 8 * size_t(box->colContrib[j].end - box->colContrib[j].first)));
    }

    in.rows = in.cols = 100;
    ContextPtr three = MakeContext(in, 10, 10, "ptbox", 8);
    ASSERT_TRUE(three);
    EXPECT_EQ("ptbox", three->filter.name);
    for (int j = 0; j < 10; ++j) {
        const ScaleContribution &c = three->colContrib[j];
        int nonzero = 0;
        for (int i = 0; i < c.end - c.first; ++i)
            nonzero += c.weights[i] != 0;
        EXPECT_EQ(3, nonzero) << j;
        EXPECT_EQ(16383, Sum(c));
    }
}

// The weights of output position j as scale_make_weights gives them for input length n, with the
// centre set-up gives the position; the filter's multiplier is left as that call leaves it.
void ExpectDirectWeights(const std::vector<ScaleContribution> &list, int count, ScaleFilter *filter, bool ptbox, int n,
                         float factor, int offset, const std::string &what)
{
    std::vector<int64_t> weights;
    for (int j = 0; j < count; ++j) {
        SCOPED_TRACE(testing::Message() << what << " j=" << j);
        int first = -1;
        ASSERT_TRUE(scale_make_weights(filter, ptbox, (j + 0.5) / double(factor) + offset, n, factor, &first, &weights));
        const ScaleContribution &c = list[j];
        ASSERT_EQ(first, c.first);
        ASSERT_EQ(first + int(weights.size()), c.end);
        EXPECT_TRUE(std::equal(weights.begin(), weights.end(), c.weights));
    }
}

// Contexts of one filter, factor and offset share weight tables and the windows the tables have in
// common; whatever order the lengths come in, on one thread or on several at once, every window and
// the multiplier must be those computed directly. Windows that reach the end of a shorter input
// are cut there, unlike those of a longer one.
TEST(ScaleWeights, TablesOfOneScaleGiveTheWeightsComputedDirectly)
{
    const struct {
        const char *filter;
        float factor;
        int offset;
        std::vector<int> lengths; // in the order the contexts are made
    } cases[] = {
        {"blackmansinc", 0.4583333f, 0, {360, 480, 420, 17, 480}},
        {"blackmansinc", 0.5f, -2, {600, 200, 333}},
        {"lanczos", 0.3179f, 0, {97, 1000, 640}},
        {"mitchell", 0.6171f, -1, {50, 300, 120}},
        {"bicubic", 1.7311f, 0, {40, 90, 41}},
        {"ptbox", 0.1437f, 0, {700, 300, 1200}},
        {"triangle", 0.2713f, -3, {1000, 999, 30}},
    };
    for (const auto &tc : cases) {
        for (int threads : {1, 4}) {
            // A factor of its own for each round, so that the second round does not find the
            // tables of the first.
            const float factor = threads == 1 ? tc.factor : std::nextafter(tc.factor, 2.0f);
            ScaleFilter filter;
            ASSERT_TRUE(scale_find_filter(tc.filter, &filter));
            const bool ptbox = std::string(tc.filter) == "ptbox";
            auto check = [&](int length, int twist) {
                const int n = length + twist;
                const std::string what = std::string(tc.filter) + " n=" + std::to_string(n);
                ContextPtr ctx(scale_init(tc.offset, tc.offset, 8, 8, n * 8, 0, 0, n, n, 0, 0, factor, factor,
                                          tc.filter, 0, 0, 8, 8, 8 * n * 2 + 64, 1));
                ASSERT_TRUE(ctx) << what;
                ASSERT_EQ(ptbox ? "ptbox" : tc.filter, ctx->filter.name);
                ScaleFilter direct = filter;
                ExpectDirectWeights(ctx->colContrib, ctx->outCols, &direct, ptbox, n, factor, tc.offset, what);
                ExpectDirectWeights(ctx->rowContrib, ctx->outRows, &direct, ptbox, n, factor, tc.offset, what);
                EXPECT_EQ(direct.multiplier, ctx->filter.multiplier) << what;
            };
            if (threads == 1) {
                for (int length : tc.lengths)
                    check(length, 0);
                continue;
            }
            // Each thread makes the lengths in its own order, so that threads ask for the same
            // table at the same time and tables are made from each other in several orders.
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    for (size_t i = 0; i < tc.lengths.size(); ++i)
                        check(tc.lengths[(i + t) % tc.lengths.size()], t % 2);
                });
            for (std::thread &thread : pool)
                thread.join();
        }
    }
}

TEST(ScaleInit, RefusesWhatItCannotDo)
{
    Raster in;
    in.rows = in.cols = 10;
    EXPECT_FALSE(MakeContext(in, 5, 5, "no-such-filter", 8));
    EXPECT_FALSE(MakeContext(in, 5, 5, nullptr, 8));
    // No sizes and no factors.
    EXPECT_FALSE(ContextPtr(scale_init(0, 0, 8, 8, 80, 0, 0, 10, 10, 0, 0, 0.0f, 0.0f, "box", 0, 0, 8, 8, 80, 1)));
    // A row stride too short for the columns.
    EXPECT_FALSE(ContextPtr(scale_init(0, 0, 8, 24, 80, 0, 0, 10, 10, 5, 5, 0.0f, 0.0f, "box", 0, 0, 8, 24, 120, 3)));
    // Factors that are not numbers, negative, or far too large.
    for (float factor : {std::nanf(""), -0.5f, 1e30f, INFINITY}) {
        EXPECT_FALSE(
            ContextPtr(scale_init(0, 0, 8, 8, 80, 0, 0, 10, 10, 0, 0, factor, factor, "box", 0, 0, 8, 8, 80, 1)))
            << factor;
    }
    // Factors give the output sizes (input x factor, rounded).
    ContextPtr byFactor(scale_init(0, 0, 8, 8, 80, 0, 0, 10, 10, 0, 0, 0.5f, 0.25f, "box", 0, 0, 8, 8, 40, 1));
    ASSERT_TRUE(byFactor);
    EXPECT_EQ(5, byFactor->outCols);
    EXPECT_EQ(3, byFactor->outRows);
}

TEST(ScaleConvert, IdentityKeepsEverySample)
{
    Raster in;
    in.rows = 16;
    in.cols = 16;
    in.data.resize(256);
    std::iota(in.data.begin(), in.data.end(), 0);
    ContextPtr ctx = MakeContext(in, 16, 16, "box", 8);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(in.data, Scale(ctx.get(), in, 8).data);
}

TEST(ScaleConvert, EightBitsToOneThresholdsAt65)
{
    Raster in;
    in.rows = 1;
    in.cols = 256;
    in.data.resize(256);
    std::iota(in.data.begin(), in.data.end(), 0);
    ContextPtr ctx = MakeContext(in, 1, 256, "box", 1);
    ASSERT_TRUE(ctx);
    const Raster out = Scale(ctx.get(), in, 1);
    for (int x = 0; x < 256; ++x)
        EXPECT_EQ(x >= 65 ? 1 : 0, out.get(0, x, 0)) << x;
}

TEST(ScaleConvert, SixteenBitsToEight)
{
    const struct {
        int in, out;
    } cases[] = {{0, 0}, {0x00FF, 1}, {0x7F80, 127}, {0x8080, 128}, {0xFE00, 254}, {0xFEFF, 255}, {0xFFFF, 255}};
    Raster in;
    in.rows = 1;
    in.cols = int(std::size(cases));
    in.bits = 16;
    for (const auto &tc : cases) {
        in.data.push_back(static_cast<unsigned char>(tc.in >> 8));
        in.data.push_back(static_cast<unsigned char>(tc.in & 0xFF));
    }
    ContextPtr ctx = MakeContext(in, 1, in.cols, "box", 8);
    ASSERT_TRUE(ctx);
    const Raster out = Scale(ctx.get(), in, 8);
    for (int x = 0; x < in.cols; ++x)
        EXPECT_EQ(cases[x].out, out.get(0, x, 0)) << std::hex << cases[x].in;
}

TEST(ScaleConvert, BlackmanSincClampsOvershoot)
{
    // A hard black/white edge rings: the unclamped values go below 0 and above 255.
    Raster in;
    in.rows = 4;
    in.cols = 64;
    in.data.assign(size_t(in.rows * in.cols), 0);
    for (int r = 0; r < in.rows; ++r)
        for (int x = 32; x < 64; ++x)
            in.data[size_t(r * 64 + x)] = 255;
    ContextPtr ctx = MakeContext(in, 4, 24, "blackmansinc", 8);
    ASSERT_TRUE(ctx);
    bool negativeTap = false;
    for (const ScaleContribution &c : ctx->colContrib)
        for (int i = 0; i < c.end - c.first; ++i)
            negativeTap |= c.weights[i] < 0;
    EXPECT_TRUE(negativeTap);
    const Raster out = Scale(ctx.get(), in, 8);
    EXPECT_EQ(Reference(*ctx, in, 8).data, out.data);
    // Far from the edge the sides stay pure; next to it they saturate instead of wrapping.
    EXPECT_EQ(0, out.get(0, 0, 0));
    EXPECT_EQ(255, out.get(0, 23, 0));
    int saturated = 0;
    for (int x = 12; x < 24; ++x)
        saturated += out.get(0, x, 0) == 255;
    EXPECT_GE(saturated, 9);
}

TEST(ScaleDo, MatchesSeparableReference)
{
    const struct {
        const char *filter;
        int rows, cols, outRows, outCols, comps, bits, outBits, perCall;
    } cases[] = {
        {"box", 20, 30, 10, 15, 1, 8, 8, 1},           {"box", 23, 31, 7, 9, 3, 8, 8, 1},
        {"box", 17, 19, 17, 19, 3, 16, 8, 1},          {"box", 40, 40, 13, 11, 1, 1, 1, 1},
        {"point", 21, 35, 8, 12, 3, 8, 8, 1},          {"point", 30, 30, 9, 9, 1, 1, 1, 1},
        {"blackmansinc", 33, 29, 12, 10, 3, 8, 8, 1},  {"blackmansinc", 33, 29, 12, 10, 4, 8, 8, 5},
        {"blackmansinc", 20, 20, 20, 20, 1, 16, 8, 1}, {"triangle", 25, 25, 40, 37, 1, 8, 8, 1},
        {"lanczos", 30, 26, 11, 13, 1, 8, 8, 30},      {"mitchell", 24, 24, 10, 10, 3, 8, 8, 4},
        {"ptbox", 60, 60, 6, 6, 1, 8, 8, 7},           {"box", 12, 12, 30, 30, 1, 8, 8, 1},
    };
    unsigned seed = 1;
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.filter << " " << tc.rows << "x" << tc.cols << " -> " << tc.outRows << "x"
                                        << tc.outCols << " comps " << tc.comps << " bits " << tc.bits << "->"
                                        << tc.outBits << " rows/call " << tc.perCall);
        const Raster in = RandomRaster(tc.rows, tc.cols, tc.comps, tc.bits, seed++);
        ContextPtr ctx = MakeContext(in, tc.outRows, tc.outCols, tc.filter, tc.outBits);
        ASSERT_TRUE(ctx);
        const Raster out = Scale(ctx.get(), in, tc.outBits, tc.perCall);
        EXPECT_EQ(Reference(*ctx, in, tc.outBits).data, out.data);
    }
}

TEST(ScaleDo, FastPathsGiveTheRowsOfTheGeneralPath)
{
    // Packed rows read in place, column windows padded and unrolled: the rows must not change.
    const char *const filters[] = {"box", "point", "ptbox", "LWbox", "blackmansinc", "triangle"};
    const struct {
        int rows, cols, outRows, outCols;
    } sizes[] = {
        {40, 48, 10, 12},  // whole factor 4
        {27, 33, 9, 11},   // whole factor 3, odd sizes
        {60, 80, 6, 8},    // whole factor 10 (more taps than are unrolled)
        {40, 150, 13, 37}, // wide enough for sixteen columns at a time
        {31, 47, 12, 19},  // not a whole factor
        {29, 47, 10, 11},  // not a whole factor, the last window padded to the left
        {17, 23, 17, 23},  // same size
        {9, 7, 20, 15},    // enlargement
        {1, 41, 1, 13},    // one row
        {37, 1, 11, 1},    // one column
    };
    const int bitDepths[] = {1, 2, 4, 8, 16};
    const int componentCounts[] = {1, 2, 3, 4}; // 8-bit pixels of 1, 3 and 4 bytes have code of their own
    unsigned seed = 100;
    for (const char *filter : filters) {
        for (const auto &size : sizes) {
            for (int bits : bitDepths) {
                for (int comps : componentCounts) {
                    const int outBits = bits == 16 ? 8 : bits;
                    SCOPED_TRACE(testing::Message()
                                 << filter << " " << size.rows << "x" << size.cols << " -> " << size.outRows << "x"
                                 << size.outCols << " bits " << bits << " comps " << comps);
                    const Raster in = RandomRaster(size.rows, size.cols, comps, bits, seed++);
                    ContextPtr general = MakeContext(in, size.outRows, size.outCols, filter, outBits);
                    ASSERT_TRUE(general);
                    general->fastPaths = false;
                    const Raster expected = Scale(general.get(), in, outBits);
                    for (bool wide : {true, false}) {
                        ContextPtr fast = MakeContext(in, size.outRows, size.outCols, filter, outBits);
                        ASSERT_TRUE(fast);
                        fast->wideVectors = wide; // 256-bit sums where the processor has them, or 128-bit
                        EXPECT_EQ(expected.data, Scale(fast.get(), in, outBits).data) << "wide " << wide;
                    }
                }
            }
        }
    }
    // The table above reaches the padded windows, including one moved left from the last column.
    Raster in;
    in.rows = 40;
    in.cols = 48;
    EXPECT_EQ(4, MakeContext(in, 10, 12, "box", 8)->paddedTaps);
    EXPECT_EQ(1, MakeContext(in, 10, 13, "point", 8)->paddedTaps);
    in.cols = 47;
    ContextPtr uneven = MakeContext(in, 10, 11, "box", 8);
    EXPECT_EQ(5, uneven->paddedTaps);
    EXPECT_LT(uneven->paddedFirst[10], uneven->colContrib[10].first);
    in.cols = 48;
    ContextPtr sinc = MakeContext(in, 10, 12, "blackmansinc", 8);
    EXPECT_EQ(0, sinc->paddedTaps);
    // Its long windows over 8-bit samples are taken in 16-bit chunks of eight; not over 16-bit ones.
    EXPECT_GT(sinc->dotTaps, 8);
    EXPECT_EQ(0, sinc->dotTaps % 8);
    in.bits = 16;
    EXPECT_EQ(0, MakeContext(in, 10, 12, "blackmansinc", 8)->dotTaps);
    // 8-bit samples keep their filtered rows in 16 bits; 16-bit samples, whose filtered values
    // reach 65535, cannot.
    EXPECT_TRUE(sinc->narrowFits);
    EXPECT_FALSE(MakeContext(in, 10, 12, "blackmansinc", 8)->narrowFits);
}

// Feeds every input row through scale_filter_row (on `scratch`) and scale_do_filtered; the rows
// no window holds are given as null.
Raster ScaleFiltered(ScaleContext *ctx, const Raster &in, int outBits, ScaleScratch *scratch)
{
    Raster out = OutputRaster(ctx, in, outBits);
    const int inStep = in.comps == 1 ? 0 : in.bits;
    const int outStep = in.comps == 1 ? 0 : outBits;
    std::vector<int64_t> values((scale_filtered_row_bytes(ctx) + 7) / 8);
    unsigned char *buffer = nullptr;
    int next = 0;
    for (int r = 0; r <= in.rows; ++r) {
        int first = -1, count = 0;
        if (r < in.rows) {
            const bool wanted = scale_row_wanted(ctx, r);
            if (wanted) {
                EXPECT_EQ(1, scale_filter_row(ctx, in.data.data() + r * in.rowBytes(), inStep, values.data(), scratch));
            }
            EXPECT_EQ(1, scale_do_filtered(ctx, wanted ? values.data() : nullptr, r, &buffer, outStep, &first, &count));
        } else {
            EXPECT_EQ(1, scale_flush(ctx, &buffer, outStep, &first, &count));
        }
        if (count == 0)
            continue;
        EXPECT_EQ(first, next);
        if (next + count > out.rows)
            break;
        std::memcpy(out.data.data() + next * out.rowBytes(), buffer, size_t(count * out.rowBytes()));
        next += count;
    }
    EXPECT_EQ(next, out.rows);
    std::free(buffer);
    return out;
}

TEST(ScaleDo, RowsFilteredApartGiveTheRowsOfScaleDo)
{
    // As a large image is scaled on several threads: rows filtered ahead, on scratch rows shared
    // by contexts of every size, then fed in order.
    const struct {
        const char *filter;
        int rows, cols, outRows, outCols, comps, bits;
    } cases[] = {
        {"blackmansinc", 90, 120, 13, 17, 3, 8}, // 16-bit rings, 16-bit windows
        {"blackmansinc", 40, 40, 40, 40, 1, 8},  // same size
        {"blackmansinc", 30, 30, 11, 12, 4, 16}, // 64-bit rings
        {"box", 61, 47, 9, 11, 3, 8},            // padded windows
        {"box", 9, 7, 20, 15, 1, 8},             // enlargement
        {"point", 50, 64, 17, 20, 1, 1},         // rows no window holds
        {"lanczos", 33, 29, 12, 10, 2, 8},       // unpacked samples
    };
    ScaleScratch scratch;
    unsigned seed = 500;
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.filter << " " << tc.rows << "x" << tc.cols << " -> " << tc.outRows << "x"
                                        << tc.outCols << " comps " << tc.comps << " bits " << tc.bits);
        const int outBits = tc.bits == 16 ? 8 : tc.bits;
        const Raster in = RandomRaster(tc.rows, tc.cols, tc.comps, tc.bits, seed++);
        ContextPtr whole = MakeContext(in, tc.outRows, tc.outCols, tc.filter, outBits);
        ContextPtr apart = MakeContext(in, tc.outRows, tc.outCols, tc.filter, outBits);
        ASSERT_TRUE(whole && apart);
        EXPECT_EQ(Scale(whole.get(), in, outBits).data, ScaleFiltered(apart.get(), in, outBits, &scratch).data);
    }
    // A row the context needs cannot be left out.
    Raster in = RandomRaster(8, 8, 1, 8, 9);
    ContextPtr ctx = MakeContext(in, 4, 4, "box", 8);
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    ASSERT_TRUE(scale_row_wanted(ctx.get(), 0));
    EXPECT_EQ(0, scale_do_filtered(ctx.get(), nullptr, 0, &buffer, 0, &first, &count));
    std::free(buffer);
}

TEST(ScaleDo, BoxAverageIsCloseToTheTrueMean)
{
    // An independent check of the fixed-point path: quarter-size box averages within one level.
    Raster in = RandomRaster(32, 32, 1, 8, 99);
    ContextPtr ctx = MakeContext(in, 8, 8, "box", 8);
    ASSERT_TRUE(ctx);
    const Raster out = Scale(ctx.get(), in, 8);
    for (int o = 0; o < 8; ++o) {
        for (int j = 0; j < 8; ++j) {
            double mean = 0;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    mean += double(in.get(o * 4 + r, j * 4 + c, 0));
            mean /= 16.0;
            EXPECT_NEAR(mean, double(out.get(o, j, 0)), 1.0) << o << "," << j;
        }
    }
}

TEST(ScaleDo, GrowsItsBufferAndStopsAfterTheLastRow)
{
    Raster in = RandomRaster(12, 12, 1, 8, 5);
    ContextPtr ctx = MakeContext(in, 24, 6, "box", 8);
    ASSERT_TRUE(ctx);
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    // One input row completes two output rows when the image doubles in height.
    ASSERT_EQ(1, scale_do(ctx.get(), in.data.data(), 0, 0, 1, &buffer, 0, &first, &count));
    EXPECT_EQ(0, first);
    EXPECT_EQ(2, count);
    ASSERT_NE(nullptr, buffer);
    // Eleven rows at once need a larger buffer; the library replaces its own.
    ASSERT_EQ(1, scale_do(ctx.get(), in.data.data() + 12, 0, 1, 11, &buffer, 0, &first, &count));
    EXPECT_EQ(2, first);
    EXPECT_EQ(22, count);
    // Everything is produced: further calls answer at once with nothing.
    ASSERT_EQ(1, scale_do(ctx.get(), in.data.data(), 0, 12, 1, &buffer, 0, &first, &count));
    EXPECT_EQ(-1, first);
    EXPECT_EQ(0, count);
    ASSERT_EQ(1, scale_flush(ctx.get(), &buffer, 0, &first, &count));
    EXPECT_EQ(0, count);
    std::free(buffer);
}

TEST(ScaleDo, FlushEmitsTheRowStillPendingWhenInputStopsShort)
{
    Raster in = RandomRaster(10, 10, 1, 8, 6);
    ContextPtr ctx = MakeContext(in, 5, 5, "box", 8);
    ASSERT_TRUE(ctx);
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    ASSERT_EQ(1, scale_do(ctx.get(), in.data.data(), 0, 0, 3, &buffer, 0, &first, &count));
    EXPECT_EQ(0, first);
    EXPECT_EQ(1, count);
    ASSERT_EQ(1, scale_flush(ctx.get(), &buffer, 0, &first, &count));
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, count);
    std::free(buffer);
}

TEST(ScaleDo, RefusesComponentOffsetsOutsideThePixel)
{
    Raster in = RandomRaster(4, 4, 3, 8, 7);
    ContextPtr ctx = MakeContext(in, 2, 2, "box", 8);
    ASSERT_TRUE(ctx);
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    EXPECT_EQ(0, scale_do(ctx.get(), in.data.data(), 16, 0, 1, &buffer, 8, &first, &count));
    EXPECT_EQ(nullptr, buffer);
}

// Run-length rows: each row as runs of (run length, pixel value) over a packed raster.
std::string Runs(const Raster &in, int runBytes)
{
    std::string out;
    const int px = in.comps;
    for (int r = 0; r < in.rows; ++r) {
        int x = 0;
        while (x < in.cols) {
            int n = 1;
            while (x + n < in.cols && n < (1 << (8 * runBytes)) - 1 &&
                   std::memcmp(&in.data[size_t(r * in.rowBytes() + (x + n) * px)],
                               &in.data[size_t(r * in.rowBytes() + x * px)], size_t(px)) == 0)
                ++n;
            for (int b = runBytes - 1; b >= 0; --b)
                out.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
            out.append(reinterpret_cast<const char *>(&in.data[size_t(r * in.rowBytes() + x * px)]), size_t(px));
            x += n;
        }
    }
    return out;
}

Raster BlockyRaster(int rows, int cols, int comps, unsigned seed)
{
    Raster r = RandomRaster(rows, cols, comps, 8, seed);
    for (int y = 0; y < rows; ++y)
        for (int x = 1; x < cols; ++x)
            if ((x * 7 + y) % 5 != 0)
                std::memcpy(&r.data[size_t(y * r.rowBytes() + x * comps)],
                            &r.data[size_t(y * r.rowBytes() + (x - 1) * comps)], size_t(comps));
    return r;
}

TEST(ScaleRunLength, RunRowsScaleLikeTheirPackedForm)
{
    const struct {
        const char *filter;
        int runBytes, perCall;
    } cases[] = {{"box", 1, 1}, {"blackmansinc", 2, 3}, {"point", 1, 40}};
    for (const auto &tc : cases) {
        const Raster in = BlockyRaster(40, 50, 3, 31);
        const std::string runs = Runs(in, tc.runBytes);
        ContextPtr packed = MakeContext(in, 13, 17, tc.filter, 8);
        ContextPtr rle(scale_init(0, 0, 24, 24, 0, 8 * tc.runBytes, 1, 40, 50, 13, 17, 0.0f, 0.0f, tc.filter, 0, 0, 8,
                                  24, 17 * 24, 3));
        ASSERT_TRUE(packed && rle) << tc.filter;
        const Raster expected = Scale(packed.get(), in, 8);
        // Feed the run rows; they follow each other directly, so walk them here to find each call's start.
        unsigned char *buffer = nullptr;
        std::vector<unsigned char> got;
        size_t at = 0;
        for (int r = 0; r < 40; r += tc.perCall) {
            const int n = std::min(tc.perCall, 40 - r);
            int first = -1, count = 0;
            ASSERT_EQ(1, scale_do(rle.get(), reinterpret_cast<const unsigned char *>(runs.data()) + at, 0, r, n,
                                  &buffer, 8, &first, &count));
            got.insert(got.end(), buffer, buffer + count * expected.rowBytes());
            for (int k = 0; k < n; ++k) {
                int x = 0;
                while (x < 50) {
                    int len = 0;
                    for (int b = 0; b < tc.runBytes; ++b)
                        len = (len << 8) | static_cast<unsigned char>(runs[at + b]);
                    x += len;
                    at += size_t(tc.runBytes + 3);
                }
            }
        }
        std::free(buffer);
        EXPECT_EQ(expected.data, got) << tc.filter;
    }
}

TEST(ScaleRunLength, ZeroRunAndUnsupportedSizesFail)
{
    const unsigned char zero[] = {0, 1, 2, 3};
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    ContextPtr rle(scale_init(0, 0, 24, 24, 0, 8, 1, 2, 2, 2, 2, 0.0f, 0.0f, "box", 0, 0, 8, 24, 48, 3));
    ASSERT_TRUE(rle);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, scale_do(rle.get(), zero, 0, 0, 1, &buffer, 8, &first, &count));
    EXPECT_EQ("ERROR: run=0", testing::internal::GetCapturedStderr());
    EXPECT_EQ(nullptr, buffer);

    const unsigned char row[] = {2, 1, 2, 3};
    ContextPtr odd(scale_init(0, 0, 24, 24, 0, 4, 1, 2, 2, 2, 2, 0.0f, 0.0f, "box", 0, 0, 8, 24, 48, 3));
    ASSERT_TRUE(odd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, scale_do(odd.get(), row, 0, 0, 1, &buffer, 8, &first, &count));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("multiple of 8 bits"));
    std::free(buffer);
}

TEST(ScaleRunLength, TableRasterWithMaskComponent)
{
    // Entries of four bytes: R, G, B and a coverage value that comes out as a mask byte.
    const unsigned char table[] = {10, 20, 30, 255, 200, 100, 50, 0, 0, 0, 0, 130};
    const int description[11] = {0, 0, 8, 0, 0, 3, 8, 0, 0, 4, 0};
    // Two rows of four pixels: one 16-bit field per run (index in the high 8 bits, run in the low 8).
    const unsigned char rows[] = {0, 2, 1, 2, /* row 1 */ 2, 4};
    ContextPtr ctx(scale_init_raster(0, 0, 8, 8, 1, table, sizeof table, description, 2, 4, 2, 4, 0.0f, 0.0f, "box", 0,
                                     0, 8, 32, 4 * 32, 4));
    ASSERT_TRUE(ctx);
    unsigned char *buffer = nullptr;
    int first = -1, count = 0;
    ASSERT_EQ(1, scale_do(ctx.get(), rows, 8, 0, 2, &buffer, 8, &first, &count));
    ASSERT_EQ(2, count);
    const unsigned char expected[] = {10, 20, 30, 0xF0, 10, 20, 30, 0xF0, 200, 100, 50, 0,    200, 100, 50, 0,
                                      0,  0,  0,  0xF0, 0,  0,  0,  0xF0, 0,   0,   0,  0xF0, 0,   0,   0,  0xF0};
    EXPECT_EQ(0, std::memcmp(expected, buffer, sizeof expected));
    std::free(buffer);

    // An index beyond the table fails the row instead of reading past it.
    const unsigned char outside[] = {9, 4, 9, 4};
    ContextPtr bad(scale_init_raster(0, 0, 8, 8, 1, table, sizeof table, description, 2, 4, 2, 4, 0.0f, 0.0f, "box", 0,
                                     0, 8, 32, 4 * 32, 4));
    ASSERT_TRUE(bad);
    buffer = nullptr;
    EXPECT_EQ(0, scale_do(bad.get(), outside, 8, 0, 2, &buffer, 8, &first, &count));
    EXPECT_EQ(nullptr, buffer);

    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, scale_init_raster(0, 0, 8, 8, 0, table, sizeof table, description, 2, 4, 2, 4, 0.0f, 0.0f, "box",
                                         0, 0, 8, 32, 4 * 32, 4));
    EXPECT_EQ("Paletted raster data not supported.\n", testing::internal::GetCapturedStderr());
}

} // namespace
