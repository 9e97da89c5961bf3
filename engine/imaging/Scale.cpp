#include "engine/imaging/Scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int64_t kWeightTotal = 16383;
constexpr double kMaxWeight = 16383.0 * 1024.0;
// Upper bound of the memory one context may hold for rows, rings and weights.
constexpr int64_t kMaxContextBytes = int64_t(1) << 30;
constexpr int kMaxDimension = 1 << 24;
constexpr int kMaxComponents = 32;

// Kernels -----------------------------------------------------------------------------------------

double BoxKernel(double x, void *) { return (x > -0.5 - 0.0000001 && x <= 0.5 + 0.0000001) ? 1.0 : 0.0; }

double TriangleKernel(double x, void *) { return std::max(0.0, 1.0 - std::fabs(x)); }

double BicubicKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 1.0)
        return 9.0 * a * a * a - 15.0 * x * x + 6.0;
    return -3.0 * a * a * a + 15.0 * x * x - 24.0 * a + 12.0;
}

double Blackman(double x) { return 0.42 + 0.5 * std::cos(M_PI * x) + 0.08 * std::cos(2.0 * M_PI * x); }

double Sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    return std::sin(M_PI * x) / (M_PI * x);
}

double Bessel(double x)
{
    if (x == 0.0)
        return M_PI / 4.0;
    return std::cyl_bessel_j(1.0, M_PI * std::fabs(x)) / (2.0 * std::fabs(x));
}

double BlackmanKernel(double x, void *) { return Blackman(x); }

double BlackmanBesselKernel(double x, void *) { return Blackman(x / 3.2383) * Bessel(x); }

double BlackmanSincKernel(double x, void *) { return Blackman(x / 4.0) * Sinc(x); }

double CatromKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 1.0)
        return 0.5 * (3.0 * a * a * a - 5.0 * x * x + 2.0);
    if (a < 2.0)
        return 0.5 * (-a * a * a + 5.0 * x * x - 8.0 * a + 4.0);
    return 0.0;
}

double CubicKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 1.0)
        return (3.0 * a * a * a - 6.0 * x * x + 4.0) / 6.0;
    if (a < 2.0)
        return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
    return 0.0;
}

double GaussianKernel(double x, void *) { return std::exp(-2.0 * x * x) * 0.7978845608028654; }

double HammingKernel(double x, void *) { return 0.54 + 0.46 * std::cos(M_PI * x); }

double HanningKernel(double x, void *) { return 0.5 + 0.5 * std::cos(M_PI * x); }

double HermiteKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 1.0)
        return 2.0 * a * a * a - 3.0 * x * x + 1.0;
    return 0.0;
}

double LanczosKernel(double x, void *)
{
    if (std::fabs(x) < 3.0)
        return Sinc(x) * Sinc(x / 3.0);
    return 0.0;
}

double MitchellKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 1.0)
        return (7.0 / 6.0) * a * a * a - 2.0 * x * x + 8.0 / 9.0;
    if (a < 2.0)
        return -(7.0 / 18.0) * a * a * a + 2.0 * x * x - (10.0 / 3.0) * a + 16.0 / 9.0;
    return 0.0;
}

double QuadraticKernel(double x, void *)
{
    const double a = std::fabs(x);
    if (a < 0.5)
        return 0.75 - x * x;
    if (a < 1.5)
        return 0.5 * (a - 1.5) * (a - 1.5);
    return 0.0;
}

struct FilterEntry {
    const char *name;
    ScaleKernel kernel;
    float support;
    float windowScaled;
};

const FilterEntry kFilters[] = {
    {"box", BoxKernel, 0.5f, 0.0f},
    {"ptbox", BoxKernel, 0.5f, 0.0f},
    {"LWbox", BoxKernel, 0.25f, 0.0f},
    {"point", BoxKernel, 0.0f, 0.0f},
    {"triangle", TriangleKernel, 1.0f, 0.0f},
    {"bicubic", BicubicKernel, 1.5f, 1.0f},
    {"blackman", BlackmanKernel, 1.0f, 0.0f},
    {"blackmanbessel", BlackmanBesselKernel, 3.2383f, 0.0f},
    {"blackmansinc", BlackmanSincKernel, 4.0f, 0.0f},
    {"catrom", CatromKernel, 2.0f, 1.0f},
    {"cubic", CubicKernel, 2.0f, 1.0f},
    {"gaussian", GaussianKernel, 1.25f, 0.0f},
    {"hamming", HammingKernel, 1.0f, 0.0f},
    {"hanning", HanningKernel, 1.0f, 0.0f},
    {"hermite", HermiteKernel, 1.0f, 1.0f},
    {"lanczos", LanczosKernel, 3.0f, 0.0f},
    {"mitchell", MitchellKernel, 2.0f, 1.0f},
    {"quadratic", QuadraticKernel, 1.5f, 1.0f},
};

size_t HashWeights(const int64_t *weights, size_t n)
{
    size_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<size_t>(weights[i])) * 1099511628211ull;
    return h ^ n;
}

// Component bit offset within a pixel: k * step, or step itself for a single component.
int ComponentOffset(int k, int components, int step) { return components == 1 ? step : k * step; }

int64_t RowBytes(int bits) { return (static_cast<int64_t>(bits) + 7) / 8; }

// Reads an n-bit big-endian value starting at bit position `bit` of a packed row.
inline int64_t ReadBits(const unsigned char *row, int64_t bit, int n)
{
    if (n == 8 && (bit & 7) == 0)
        return row[bit >> 3];
    if (n == 1)
        return (row[bit >> 3] >> (7 - (bit & 7))) & 1;
    if (n == 16 && (bit & 7) == 0)
        return (static_cast<int64_t>(row[bit >> 3]) << 8) | row[(bit >> 3) + 1];
    int64_t v = 0;
    for (int i = 0; i < n; ++i, ++bit)
        v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
}

inline void WriteBits(unsigned char *row, int64_t bit, int n, int64_t value)
{
    if ((bit & 7) == 0 && (n & 7) == 0) {
        unsigned char *p = row + (bit >> 3);
        for (int i = n / 8 - 1; i >= 0; --i) {
            p[i] = static_cast<unsigned char>(value & 0xFF);
            value >>= 8;
        }
        return;
    }
    for (int i = n - 1; i >= 0; --i, ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit & 7));
        if ((value >> i) & 1)
            row[bit >> 3] |= mask;
        else
            row[bit >> 3] &= static_cast<unsigned char>(~mask);
    }
}

// Set-up step 1 for one direction.
void ResolveSizes(int *inSize, int *outSize, float *factor)
{
    if (*inSize == 0) {
        if (*factor != 0.0f) {
            const float size = static_cast<float>(*outSize) / *factor;
            *inSize = size >= static_cast<float>(kMaxDimension) ? kMaxDimension + 1 : static_cast<int>(size);
        }
    } else if (*factor != 0.0f) {
        const float product = static_cast<float>(*inSize) * *factor + 0.5f;
        *outSize = product >= static_cast<float>(kMaxDimension) ? kMaxDimension + 1 : static_cast<int>(product);
    } else if (*outSize != 0) {
        *factor = static_cast<float>(*outSize) / static_cast<float>(*inSize);
    }
}

// The weight lists of one direction, each distinct list stored once in the table's pool.
std::shared_ptr<ScaleWeightTable> MakeWeightTable(ScaleFilter filter, bool ptbox, int outCount, int inCount,
                                                  float factor, int offset)
{
    auto table = std::make_shared<ScaleWeightTable>();
    table->contribs.reserve(static_cast<size_t>(outCount));
    table->pool.reserve(static_cast<size_t>(std::min<int64_t>(
        (static_cast<int64_t>(1.0f / factor) + 2) * outCount, int64_t(1) << 20)));
    std::unordered_multimap<size_t, size_t> stored; // hash of a list -> its place in the pool
    std::vector<size_t> offsets;
    offsets.reserve(static_cast<size_t>(outCount));
    std::vector<int64_t> weights;
    for (int j = 0; j < outCount; ++j) {
        const double centre = (j + 0.5) / static_cast<double>(factor) + offset;
        int first = 0;
        if (!scale_make_weights(&filter, ptbox, centre, inCount, factor, &first, &weights))
            return nullptr;
        const size_t n = weights.size();
        const size_t hash = HashWeights(weights.data(), n);
        size_t at = table->pool.size();
        for (auto [it, end] = stored.equal_range(hash); it != end; ++it) {
            const size_t place = it->second;
            if (place + n <= table->pool.size() &&
                std::equal(weights.begin(), weights.end(), table->pool.begin() + static_cast<std::ptrdiff_t>(place))) {
                at = place;
                break;
            }
        }
        if (at == table->pool.size()) {
            if (static_cast<int64_t>((at + n) * sizeof(int64_t)) > kMaxContextBytes)
                return nullptr;
            table->pool.insert(table->pool.end(), weights.begin(), weights.end());
            stored.emplace(hash, at);
        }
        table->contribs.push_back({first, first + static_cast<int>(n), nullptr});
        offsets.push_back(at);
    }
    table->pool.shrink_to_fit();
    for (size_t j = 0; j < offsets.size(); ++j)
        table->contribs[j].weights = table->pool.data() + offsets[j];
    table->multiplier = filter.multiplier;
    return table;
}

// Weight tables recently made, shared between the contexts of one document's images (and between
// threads): images of the same size drawn at the same size share their weights, which for the
// windowed sinc filters cost several trigonometric calls per tap to make.
class WeightTableCache {
public:
    std::shared_ptr<const ScaleWeightTable> Get(const ScaleFilter &filter, bool ptbox, int outCount, int inCount,
                                                float factor, int offset)
    {
        Key key{filter.name, ptbox, outCount, inCount, factor, offset};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->first == key) {
                    auto table = it->second;
                    entries_.splice(entries_.begin(), entries_, it); // most recent first
                    return table;
                }
            }
        }
        std::shared_ptr<const ScaleWeightTable> table = MakeWeightTable(filter, ptbox, outCount, inCount, factor, offset);
        if (!table)
            return nullptr;
        const size_t bytes = table->pool.size() * sizeof(int64_t) + table->contribs.size() * sizeof(ScaleContribution);
        if (bytes > kMaxCachedBytes / 4)
            return table;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_front(std::move(key), table);
        bytes_ += bytes;
        while (entries_.size() > kMaxEntries || bytes_ > kMaxCachedBytes) {
            const ScaleWeightTable &last = *entries_.back().second;
            bytes_ -= last.pool.size() * sizeof(int64_t) + last.contribs.size() * sizeof(ScaleContribution);
            entries_.pop_back();
        }
        return table;
    }

private:
    struct Key {
        std::string filter;
        bool ptbox;
        int outCount, inCount;
        float factor;
        int offset;
        bool operator==(const Key &o) const
        {
            return filter == o.filter && ptbox == o.ptbox && outCount == o.outCount && inCount == o.inCount &&
                   std::memcmp(&factor, &o.factor, sizeof factor) == 0 && offset == o.offset;
        }
    };
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxCachedBytes = size_t(4) << 20;
    std::mutex mutex_;
    std::list<std::pair<Key, std::shared_ptr<const ScaleWeightTable>>> entries_;
    size_t bytes_ = 0;
};

WeightTableCache &WeightTables()
{
    static WeightTableCache cache;
    return cache;
}

// Column windows of up to kMaxPaddedTaps weights, widened with zero weights to the longest of them
// so that every sum has the same unrolled form. A window that would reach past the last input
// column is widened to the left instead. Zero weights add nothing, so the sums do not change.
// Without padding (longer windows, or a table above `budget` bytes) the general sums serve.
constexpr int kMaxPaddedTaps = 8;

void PadColumns(ScaleContext *ctx, int64_t budget)
{
    int taps = 0;
    for (const ScaleContribution &c : ctx->colContrib)
        taps = std::max(taps, c.end - c.first);
    const int64_t bytes = static_cast<int64_t>(ctx->colContrib.size()) * (taps * sizeof(int64_t) + sizeof(int));
    if (taps > kMaxPaddedTaps || taps > ctx->inCols || bytes > budget)
        return;
    ctx->paddedTaps = taps;
    ctx->paddedFirst.resize(ctx->colContrib.size());
    ctx->paddedWeights.assign(ctx->colContrib.size() * taps, 0);
    for (size_t j = 0; j < ctx->colContrib.size(); ++j) {
        const ScaleContribution &c = ctx->colContrib[j];
        const int first = std::min(c.first, ctx->inCols - taps);
        ctx->paddedFirst[j] = first;
        std::copy(c.weights, c.weights + (c.end - c.first), ctx->paddedWeights.begin() + j * taps + (c.first - first));
    }
}

// Long column windows over 8-bit samples (the sinc filters' reductions), as 16-bit weights padded
// with zeros to a multiple of 8 taps: their sums are taken eight products at a time in 32 bits.
// Only where every weight fits 16 bits and no sum can leave 32 bits, so the sums are the same.
constexpr int kDotChunk = 8;

void PrepareDotWindows(ScaleContext *ctx, int64_t budget)
{
    if (ctx->inFormat != 0 || ctx->inBitsPerComponent != 8 || ctx->paddedTaps > 0)
        return;
    int taps = 0;
    for (const ScaleContribution &c : ctx->colContrib) {
        int64_t magnitude = 0;
        for (int t = 0; t < c.end - c.first; ++t) {
            if (c.weights[t] < INT16_MIN || c.weights[t] > INT16_MAX)
                return;
            magnitude += std::abs(c.weights[t]);
        }
        if (magnitude * 255 > INT32_MAX)
            return;
        taps = std::max(taps, c.end - c.first);
    }
    taps = (taps + kDotChunk - 1) / kDotChunk * kDotChunk;
    const int64_t bytes = (static_cast<int64_t>(ctx->colContrib.size()) * taps + ctx->inCols + taps) * 2;
    if (taps == 0 || bytes > budget)
        return;
    ctx->dotTaps = taps;
    ctx->dotWeights.assign(ctx->colContrib.size() * taps, 0);
    for (size_t j = 0; j < ctx->colContrib.size(); ++j) {
        const ScaleContribution &c = ctx->colContrib[j];
        std::copy(c.weights, c.weights + (c.end - c.first), ctx->dotWeights.begin() + j * taps);
    }
    ctx->dotSamples.assign(static_cast<size_t>(ctx->inCols) + taps, 0);
}

bool scale_setup(ScaleContext *ctx, const char *filterName)
{
    if (filterName == nullptr)
        return false;
    if (!std::isfinite(ctx->rowFactor) || !std::isfinite(ctx->colFactor) || ctx->rowFactor < 0.0f ||
        ctx->colFactor < 0.0f || ctx->inRows < 0 || ctx->inCols < 0 || ctx->outRows < 0 || ctx->outCols < 0)
        return false;
    ResolveSizes(&ctx->inRows, &ctx->outRows, &ctx->rowFactor);
    ResolveSizes(&ctx->inCols, &ctx->outCols, &ctx->colFactor);
    if (ctx->rowFactor == 0.0f)
        ctx->rowFactor = ctx->colFactor;
    if (ctx->colFactor == 0.0f)
        ctx->colFactor = ctx->rowFactor;
    if (ctx->rowFactor == 0.0f || ctx->colFactor == 0.0f)
        return false;
    if (!std::isfinite(ctx->rowFactor) || !std::isfinite(ctx->colFactor) || ctx->rowFactor < 0.0f ||
        ctx->colFactor < 0.0f)
        return false;

    // Sizes and sample layout the rows are read and written with.
    if (ctx->inRows <= 0 || ctx->inCols <= 0 || ctx->outRows <= 0 || ctx->outCols <= 0 || ctx->inRows > kMaxDimension ||
        ctx->inCols > kMaxDimension || ctx->outRows > kMaxDimension || ctx->outCols > kMaxDimension)
        return false;
    if (ctx->components < 1 || ctx->components > kMaxComponents)
        return false;
    if (ctx->outBitsPerComponent < 1 || ctx->outBitsPerComponent > 16 ||
        ctx->outBitsPerPixel < ctx->outBitsPerComponent ||
        static_cast<int64_t>(ctx->outBitsPerRow) < static_cast<int64_t>(ctx->outCols) * ctx->outBitsPerPixel)
        return false;
    switch (ctx->inFormat) {
    case 0: // packed rows
        ctx->sampleBits = ctx->inBitsPerComponent;
        if (ctx->inBitsPerPixel < ctx->inBitsPerComponent ||
            static_cast<int64_t>(ctx->inBitsPerRow) < static_cast<int64_t>(ctx->inCols) * ctx->inBitsPerPixel)
            return false;
        break;
    case 1: // run-length rows: the value bits are shared by the components
    case 2:
        ctx->sampleBits = ctx->inBitsPerComponent / ctx->components;
        break;
    case 3: // run-length rows indexing a table of byte samples
        ctx->sampleBits = 8;
        if (ctx->sampleTable == nullptr)
            return false;
        break;
    default:
        return false;
    }
    if (ctx->sampleBits < 1 || ctx->sampleBits > 16)
        return false;

    std::string name = filterName;
    if (name == "ptbox" && (ctx->colFactor > 0.2f || ctx->rowFactor > 0.2f))
        name = "box";
    if (!scale_find_filter(name.c_str(), &ctx->filter))
        return false;
    ctx->filterIsBox = name == "box";
    ctx->filterIsPoint = name == "point";
    const bool ptbox = name == "ptbox";

    // Contributions, with identical weight lists stored once per direction.
    ctx->colWeights = WeightTables().Get(ctx->filter, ptbox, ctx->outCols, ctx->inCols, ctx->colFactor, ctx->xOffset);
    if (!ctx->colWeights)
        return false;
    ctx->rowWeights = WeightTables().Get(ctx->filter, ptbox, ctx->outRows, ctx->inRows, ctx->rowFactor, ctx->yOffset);
    if (!ctx->rowWeights)
        return false;
    ctx->filter.multiplier = ctx->rowWeights->multiplier;
    ctx->colContrib = ctx->colWeights->contribs;
    ctx->rowContrib = ctx->rowWeights->contribs;
    ScaleContribution sentinel;
    sentinel.first = sentinel.end = ctx->inRows + ctx->yOffset;
    ctx->rowContrib.push_back(sentinel);

    // Ring size: the largest overlap of neighbouring row windows.
    int ring = 1;
    for (int i = 0; i + 1 < ctx->outRows; ++i)
        ring = std::max(ring, ctx->rowContrib[i].end - ctx->rowContrib[i + 1].first);
    ctx->ringSize = ring;
    for (int j = 0; j + 1 < ctx->outCols; ++j)
        if (ctx->colContrib[j + 1].first < ctx->colContrib[j].end)
            ctx->columnsOverlap = true;

    const int64_t width = std::max(ctx->outCols, ctx->inCols);
    const int64_t bytes = (static_cast<int64_t>(ring) + 2) * width * ctx->components * 8 + width * 8;
    if (bytes > kMaxContextBytes)
        return false;
    PadColumns(ctx, kMaxContextBytes - bytes);
    PrepareDotWindows(ctx, kMaxContextBytes - bytes);
    // Rings and accumulators hold one value per output column; a ring row is always filtered into
    // before it is read, so it starts unset.
    ctx->comp.resize(ctx->components);
    for (ScaleComponent &c : ctx->comp) {
        c.accumulator.assign(ctx->outCols, 0);
        c.ring.resize(ring);
        for (ScaleRingRow &r : c.ring)
            r.values.reset(new int64_t[ctx->outCols]);
    }
    ctx->unpacked.assign(static_cast<size_t>(width * ctx->components), 0);
    ctx->outSamples.assign(ctx->outCols, 0);
    ctx->lastOutputRow = ctx->outYOffset - 1;
    return true;
}

void ResetRings(ScaleContext *ctx)
{
    for (ScaleComponent &c : ctx->comp) {
        for (ScaleRingRow &r : c.ring)
            r.row = -1;
        c.head = 0;
        c.count = 0;
        std::fill(c.accumulator.begin(), c.accumulator.end(), 0);
    }
    ctx->pendingOutput = 0;
    ctx->lastOutputRow = -1;
    ctx->pendingInputRow = ctx->outRows > 0 ? ctx->rowContrib[0].end - 1 : -1;
}

// Unpacks component `bitOffset` of a packed row (format 0) into `samples`.
void UnpackPacked(const ScaleContext *ctx, const unsigned char *row, int bitOffset, int64_t *samples)
{
    const int in = ctx->inBitsPerComponent;
    const int64_t bpp = ctx->inBitsPerPixel;
    if (in == 8 && (bitOffset & 7) == 0 && (bpp & 7) == 0) {
        const unsigned char *p = row + bitOffset / 8;
        const int64_t stride = bpp / 8;
        for (int x = 0; x < ctx->inCols; ++x, p += stride)
            samples[x] = *p;
    } else {
        for (int x = 0; x < ctx->inCols; ++x)
            samples[x] = ReadBits(row, x * bpp + bitOffset, in);
    }
}

int64_t ReadBigEndian(const unsigned char *p, int bytes)
{
    int64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

void FlushAfterError()
{
    std::fflush(stderr);
    std::fflush(stdout);
}

// Walks the runs of one run-length row (formats 1 and 3), unpacking the samples of every component
// when `fill` is set; *consumed is the size of the row in bytes. Runs reaching past the last
// column are cut there.
bool WalkRuns(ScaleContext *ctx, const unsigned char *row, bool fill, int64_t *consumed)
{
    const int comps = ctx->components;
    const int64_t width = static_cast<int64_t>(ctx->unpacked.size()) / comps;
    int64_t x = 0;
    const unsigned char *p = row;
    if (ctx->inFormat == 1) {
        if (ctx->runBits % 8 != 0 || ctx->inBitsPerPixel % 8 != 0 || ctx->runBits <= 0 || ctx->inBitsPerPixel <= 0 ||
            ctx->runBits > 32) {
            std::fprintf(stderr, "RLE format where the size of the run and value is not a multiple of 8 bits\n"
                                 "is not yet supported.\n");
            return false;
        }
        if (ctx->sampleBits > 8 || ctx->inBitsPerPixel / 8 < comps) {
            std::fprintf(stderr, "RLE format where the size of the value is not 8 bits is not yet supported.\n");
            return false;
        }
        const int runBytes = ctx->runBits / 8;
        const int valueBytes = ctx->inBitsPerPixel / 8;
        while (x < ctx->inCols) {
            const int64_t run = ReadBigEndian(p, runBytes);
            if (run == 0) {
                std::fprintf(stderr, "ERROR: run=%d", 0);
                FlushAfterError();
                return false;
            }
            const int64_t n = std::min<int64_t>(run, ctx->inCols - x);
            if (fill)
                for (int k = 0; k < comps; ++k)
                    std::fill_n(ctx->unpacked.data() + k * width + x, n, static_cast<int64_t>(p[runBytes + k]));
            x += n;
            p += runBytes + valueBytes;
        }
    } else {
        const int fieldBits = ctx->valueBits + ctx->runBits;
        if (fieldBits % 8 != 0 || fieldBits <= 0 || fieldBits > 62 || ctx->runBits <= 0) {
            std::fprintf(stderr, "RLE format where the size of the run and value is not a multiple of 8 bits\n"
                                 "is not yet supported.\n");
            return false;
        }
        const int fieldBytes = fieldBits / 8;
        const int *d = ctx->tableDescription;
        const int64_t entryStride = d[9];
        while (x < ctx->inCols) {
            const int64_t field = ReadBigEndian(p, fieldBytes);
            const int64_t run = field & ((int64_t(1) << ctx->runBits) - 1);
            const int64_t index = field >> ctx->runBits;
            if (run == 0) {
                std::fprintf(stderr, "ERROR: run=%d sample=%ld", 0, static_cast<long>(index));
                FlushAfterError();
                return false;
            }
            const int64_t n = std::min<int64_t>(run, ctx->inCols - x);
            if (fill) {
                const int64_t entry = (index - d[10]) * entryStride;
                for (int k = 0; k < comps; ++k) {
                    int64_t at;
                    if (k == comps - 1)
                        at = entry + d[5] + (d[7] ? d[6] / 8 - 1 : 0);
                    else
                        at = entry + d[8] + static_cast<int64_t>(k) * d[2] / 8;
                    if (at < 0 || at >= static_cast<int64_t>(ctx->sampleTableBytes))
                        return false; // the index points outside the sample table
                    std::fill_n(ctx->unpacked.data() + k * width + x, n, static_cast<int64_t>(ctx->sampleTable[at]));
                }
            }
            x += n;
            p += fieldBytes;
        }
    }
    *consumed = p - row;
    return true;
}

// Decodes every component of one input row into the unpacked-sample rows.
bool DecodeRow(ScaleContext *ctx, const unsigned char *row, int inStep, int64_t *consumed)
{
    const int64_t width = static_cast<int64_t>(ctx->unpacked.size()) / ctx->components;
    switch (ctx->inFormat) {
    case 0:
        for (int k = 0; k < ctx->components; ++k)
            UnpackPacked(ctx, row, ComponentOffset(k, ctx->components, inStep), ctx->unpacked.data() + k * width);
        *consumed = RowBytes(ctx->inBitsPerRow);
        return true;
    case 1:
    case 3:
        return WalkRuns(ctx, row, true, consumed);
    default:
        return false; // no decoding is defined for format 2
    }
}

// Steps over one input row that is not needed.
bool SkipRow(ScaleContext *ctx, const unsigned char *row, int64_t *consumed)
{
    switch (ctx->inFormat) {
    case 0:
        *consumed = RowBytes(ctx->inBitsPerRow);
        return true;
    case 2:
        *consumed = ctx->inCols;
        return true;
    default:
        return WalkRuns(ctx, row, false, consumed);
    }
}

// Turns the weighted sum of one output column into the filtered sample kept in the ring.
struct ColumnConversion {
    bool keepNegative; // 8-bit input widened to more output bits keeps negative sums
    bool widen;        // fewer input bits than output bits
    int64_t expand;
    int shift;

    explicit ColumnConversion(const ScaleContext *ctx)
    {
        const int in = ctx->sampleBits;
        const int outBits = ctx->outBitsPerComponent;
        keepNegative = in == 8 && outBits > in;
        widen = in < outBits;
        expand = widen ? ((int64_t(1) << outBits) - 1) / ((int64_t(1) << in) - 1) : 0;
        shift = widen ? outBits - in : std::min(in, 14);
    }

    int64_t operator()(int64_t sum) const
    {
        if (sum <= 0 && !keepNegative)
            return 0;
        return widen ? (sum * expand) >> shift : sum >> shift;
    }
};

// Sample sources for the horizontal filter: the unpacked row of one component, or the packed input
// row read in place.
struct UnpackedSamples {
    const int64_t *samples;
    int64_t operator[](int64_t x) const { return samples[x]; }
};

struct ByteSamples { // 8-bit components at whole-byte positions
    const unsigned char *first;
    int64_t stride;
    int64_t operator[](int64_t x) const { return first[x * stride]; }
};

template <int Stride> // the same with the pixel size known when compiling: no multiplication per read
struct FixedByteSamples {
    const unsigned char *first;
    int64_t operator[](int64_t x) const { return first[x * Stride]; }
};

struct PackedSamples { // any other width, most significant bit first
    const unsigned char *row;
    int64_t bitsPerPixel;
    int bitOffset;
    int bits;
    int64_t operator[](int64_t x) const { return ReadBits(row, x * bitsPerPixel + bitOffset, bits); }
};

// Horizontal filtering of one component into `out` (one value per output column); each value,
// times the row's vertical weight, is also added to the pending output row's accumulator.
template <typename Samples>
void FilterColumns(const ScaleContext *ctx, Samples samples, int64_t rowWeight, int64_t *out, int64_t *acc)
{
    const ColumnConversion convert(ctx);
    for (int j = 0; j < ctx->outCols; ++j) {
        const ScaleContribution &c = ctx->colContrib[j];
        const int n = c.end - c.first;
        int64_t sum = 0;
        for (int t = 0; t < n; ++t)
            sum += samples[c.first + t] * c.weights[t];
        out[j] = convert(sum);
        acc[j] += rowWeight * out[j];
    }
}

// The same over the padded column windows: N weights for every column, the sum unrolled.
template <int N, typename Samples>
void FilterPaddedColumns(const ScaleContext *ctx, Samples samples, int64_t rowWeight, int64_t *out, int64_t *acc)
{
    const ColumnConversion convert(ctx);
    const int64_t *w = ctx->paddedWeights.data();
    const int *firsts = ctx->paddedFirst.data();
    const auto windowSum = [&]<size_t... T>(int64_t first, const int64_t *weights, std::index_sequence<T...>)
    {
        return ((samples[first + int64_t(T)] * weights[T]) + ...);
    };
    for (int j = 0; j < ctx->outCols; ++j, w += N) {
        out[j] = convert(windowSum(firsts[j], w, std::make_index_sequence<N>()));
        acc[j] += rowWeight * out[j];
    }
}

template <typename Samples>
void FilterRow(const ScaleContext *ctx, Samples samples, int64_t rowWeight, int64_t *out, int64_t *acc)
{
    switch (ctx->fastPaths ? ctx->paddedTaps : 0) {
    case 1:
        return FilterPaddedColumns<1>(ctx, samples, rowWeight, out, acc);
    case 2:
        return FilterPaddedColumns<2>(ctx, samples, rowWeight, out, acc);
    case 3:
        return FilterPaddedColumns<3>(ctx, samples, rowWeight, out, acc);
    case 4:
        return FilterPaddedColumns<4>(ctx, samples, rowWeight, out, acc);
    case 5:
        return FilterPaddedColumns<5>(ctx, samples, rowWeight, out, acc);
    case 6:
        return FilterPaddedColumns<6>(ctx, samples, rowWeight, out, acc);
    case 7:
        return FilterPaddedColumns<7>(ctx, samples, rowWeight, out, acc);
    case 8:
        return FilterPaddedColumns<8>(ctx, samples, rowWeight, out, acc);
    default:
        return FilterColumns(ctx, samples, rowWeight, out, acc);
    }
}

// One component of 8-bit pixels; the usual pixel sizes (gray, RGB, CMYK) get their own code.
void FilterByteRow(const ScaleContext *ctx, const unsigned char *first, int64_t rowWeight, int64_t *out, int64_t *acc)
{
    switch (ctx->inBitsPerPixel / 8) {
    case 1:
        return FilterRow(ctx, FixedByteSamples<1>{first}, rowWeight, out, acc);
    case 3:
        return FilterRow(ctx, FixedByteSamples<3>{first}, rowWeight, out, acc);
    case 4:
        return FilterRow(ctx, FixedByteSamples<4>{first}, rowWeight, out, acc);
    default:
        return FilterRow(ctx, ByteSamples{first, ctx->inBitsPerPixel / 8}, rowWeight, out, acc);
    }
}

// Whether packed rows hold 8-bit components at whole-byte positions.
bool ByteComponents(const ScaleContext *ctx, int inStep)
{
    return ctx->inBitsPerComponent == 8 && ctx->inBitsPerPixel % 8 == 0 && inStep % 8 == 0;
}

// Whether packed rows are filtered straight from their bytes instead of being unpacked first:
// for 8-bit components at whole-byte positions when the column windows are short (padded), and for
// any width when no sample is read by two columns. Long overlapping windows (the sinc filters) read
// every sample many times and run faster over the unpacked samples, which lie next to each other.
bool ReadsInPlace(const ScaleContext *ctx, int inStep)
{
    if (!ctx->fastPaths || ctx->inFormat != 0)
        return false;
    return (ByteComponents(ctx, inStep) && ctx->paddedTaps > 0) || !ctx->columnsOverlap;
}

// One component of 8-bit pixels over the 16-bit windows: the samples are widened into dotSamples,
// then every window's sum is taken eight taps at a time.
void FilterDotColumns(ScaleContext *ctx, const unsigned char *first, int64_t stride, int64_t rowWeight, int64_t *out,
                      int64_t *acc)
{
    int16_t *samples = ctx->dotSamples.data();
    for (int x = 0; x < ctx->inCols; ++x)
        samples[x] = first[x * stride];
    const ColumnConversion convert(ctx);
    const int taps = ctx->dotTaps;
    const int16_t *w = ctx->dotWeights.data();
    for (int j = 0; j < ctx->outCols; ++j, w += taps) {
        const int16_t *s = samples + ctx->colContrib[j].first;
#if defined(__SSE2__)
        __m128i sums = _mm_setzero_si128();
        for (int t = 0; t < taps; t += kDotChunk)
            sums = _mm_add_epi32(sums, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + t)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + t))));
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
        sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
        const int32_t sum = _mm_cvtsi128_si32(sums);
#else
        int32_t sum = 0;
        for (int t = 0; t < taps; ++t)
            sum += int32_t(s[t]) * w[t];
#endif
        out[j] = convert(sum);
        acc[j] += rowWeight * out[j];
    }
}

// Decodes one input row and filters every component into the next slot of its ring, adding it to
// the pending output row with the vertical weight `rowWeight`.
bool FilterInputRow(ScaleContext *ctx, const unsigned char *row, int inStep, int rowNumber, int64_t rowWeight,
                    int64_t *consumed)
{
    const bool dot = ctx->fastPaths && ctx->dotTaps > 0 && ByteComponents(ctx, inStep);
    const bool inPlace = dot || ReadsInPlace(ctx, inStep);
    if (inPlace)
        *consumed = RowBytes(ctx->inBitsPerRow);
    else if (!DecodeRow(ctx, row, inStep, consumed))
        return false;
    const int64_t width = static_cast<int64_t>(ctx->unpacked.size()) / ctx->components;
    for (int k = 0; k < ctx->components; ++k) {
        ScaleComponent &c = ctx->comp[k];
        ScaleRingRow &slot = c.ring[c.head];
        c.head = (c.head + 1) % ctx->ringSize;
        c.count = std::min(c.count + 1, ctx->ringSize);
        slot.row = rowNumber;
        int64_t *out = slot.values.get();
        int64_t *acc = c.accumulator.data();
        const int offset = ComponentOffset(k, ctx->components, inStep);
        if (dot)
            FilterDotColumns(ctx, row + offset / 8, ctx->inBitsPerPixel / 8, rowWeight, out, acc);
        else if (!inPlace)
            FilterRow(ctx, UnpackedSamples{ctx->unpacked.data() + k * width}, rowWeight, out, acc);
        else if (ByteComponents(ctx, inStep))
            FilterByteRow(ctx, row + offset / 8, rowWeight, out, acc);
        else
            FilterRow(ctx, PackedSamples{row, ctx->inBitsPerPixel, offset, ctx->inBitsPerComponent}, rowWeight, out,
                      acc);
    }
    return true;
}

// Converts an accumulated row of one component into output samples and stores them.
void FilterRows(ScaleContext *ctx, const int64_t *acc, unsigned char *outRow, int bitOffset, bool maskByte)
{
    // Copied into locals: the byte stores below could otherwise alias the context.
    const int in = ctx->sampleBits;
    const int out = ctx->outBitsPerComponent;
    const int cols = ctx->outCols;
    const int64_t maximum = (int64_t(1) << out) - 1;
    const int64_t bpp = ctx->outBitsPerPixel;
    auto convert = [in, out, maximum](int64_t v) {
        int64_t r;
        if (in < out)
            r = v >> (28 - out + in);
        else if (out < 15)
            r = ((v >> (std::max(14, in) - out)) + 8191) >> 14;
        else
            r = v >> std::min(14, in);
        return std::clamp<int64_t>(r, 0, maximum);
    };
    if (maskByte) {
        for (int x = 0; x < cols; ++x)
            outRow[(x * bpp + bitOffset) >> 3] = convert(acc[x]) >= 121 ? 0xF0 : 0;
    } else if (out == 8 && (bitOffset & 7) == 0 && (bpp & 7) == 0) {
        unsigned char *p = outRow + bitOffset / 8;
        const int64_t stride = bpp / 8;
        for (int x = 0; x < cols; ++x)
            p[x * stride] = static_cast<unsigned char>(convert(acc[x]));
    } else {
        for (int x = 0; x < cols; ++x)
            WriteBits(outRow, x * bpp + bitOffset, out, convert(acc[x]));
    }
}

// Accumulates, for output row `index`, every ring row inside its window: the first one sets the
// accumulator, the others add to it.
void FillFromRing(ScaleContext *ctx, int index)
{
    const ScaleContribution &rc = ctx->rowContrib[index];
    const int cols = ctx->outCols;
    for (ScaleComponent &c : ctx->comp) {
        int64_t *acc = c.accumulator.data();
        bool set = false;
        for (const ScaleRingRow &r : c.ring) {
            if (r.row < rc.first || r.row >= rc.end)
                continue;
            const int64_t w = rc.weights[r.row - rc.first];
            const int64_t *values = r.values.get();
            if (set) {
                for (int x = 0; x < cols; ++x)
                    acc[x] += w * values[x];
            } else {
                for (int x = 0; x < cols; ++x)
                    acc[x] = w * values[x];
                set = true;
            }
        }
        if (!set)
            std::fill(acc, acc + cols, 0);
    }
}

bool SameContribution(const ScaleContribution &a, const ScaleContribution &b)
{
    return a.first == b.first && a.end == b.end &&
           (a.weights == b.weights || std::memcmp(a.weights, b.weights, sizeof(int64_t) * (a.end - a.first)) == 0);
}

// Makes sure the output buffer holds `rows` rows; answers false when memory runs out.
bool EnsureBuffer(ScaleContext *ctx, unsigned char **output, int64_t rows, bool *allocated)
{
    *allocated = false;
    if (rows <= 0)
        return true;
    if (*output != nullptr && rows <= ctx->ownBufferRows && *output == ctx->ownBuffer)
        return true;
    const int64_t rowBytes = RowBytes(ctx->outBitsPerRow);
    if (rowBytes <= 0 || rows > kMaxContextBytes / rowBytes)
        return false;
    auto *buffer = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(rows), static_cast<size_t>(rowBytes)));
    if (buffer == nullptr)
        return false;
    if (ctx->ownBuffer != nullptr && *output == ctx->ownBuffer)
        std::free(ctx->ownBuffer);
    *output = buffer;
    ctx->ownBuffer = buffer;
    ctx->ownBufferRows = rows;
    *allocated = true;
    return true;
}

} // namespace

bool scale_find_filter(const char *name, ScaleFilter *filter)
{
    if (name == nullptr)
        return false;
    for (const FilterEntry &row : kFilters) {
        if (std::strcmp(row.name, name) == 0) {
            filter->kernel = row.kernel;
            filter->name = row.name;
            filter->param = nullptr;
            filter->support = row.support;
            filter->windowScaled = row.windowScaled;
            filter->multiplier = 1.0f;
            return true;
        }
    }
    return false;
}

bool scale_make_weights(ScaleFilter *filter, bool ptbox, double centre, int n, float factor, int *firstOut,
                        std::vector<int64_t> *weightsOut)
{
    const double c = centre;
    if (!(c <= static_cast<double>(n)))
        return false;
    const float s = factor;
    const float radius = filter->support / s;
    double left = c - radius;
    double right = c + radius;
    if (n != 0 && right >= n)
        right = n - 1;
    left = std::max(left, 0.0);

    float a = 1.0f;
    if (filter->windowScaled != 0.0f) {
        const double lo = std::fabs(std::trunc((left + 0.5 - c) * s));
        const double hi = (right + 0.5 - c) * s;
        const double m = std::max(lo, hi);
        a = m > 0.0 ? static_cast<float>(1.0 / m) : 1.0f;
        filter->multiplier = a;
    }

    int first = static_cast<int>(std::trunc(left));
    int end = static_cast<int>(std::trunc(right + 1.0));
    if (end < first)
        end = first;
    std::vector<int64_t> &w = *weightsOut;
    w.assign(static_cast<size_t>(end - first), 0);

    auto k = [&](double x) { return filter->kernel(x, filter->param); };
    if (ptbox) {
        const int t = (end - first) / 3;
        const double f = c - std::floor(c);
        const int ia = static_cast<int>(std::trunc(c - t));
        const int ib = static_cast<int>(std::trunc(c));
        const int ic = static_cast<int>(std::trunc(c + t));
        auto put = [&](int index, double x) {
            if (index >= first && index < end)
                w[index - first] = static_cast<int64_t>(std::trunc(k(a * x * s) * kWeightTotal / 3.0));
        };
        put(ia, f - t - 0.5);
        if (ib != ia)
            put(ib, f - 0.5);
        if (ic != ia)
            put(ic, f + t - 0.5);
    } else {
        // The kernel once per tap: the values are summed, then scaled into weights.
        thread_local std::vector<double> values;
        values.resize(w.size());
        double positive = 0.0;
        for (int i = first; i < end; ++i) {
            const double v = k(a * (i + 0.5 - c) * s);
            values[i - first] = v;
            if (v > 0.0)
                positive += v;
        }
        const double unit = positive != 0.0 ? kWeightTotal / positive : static_cast<double>(kWeightTotal);
        // A window whose positive part is almost nothing (far enlargements) can give huge
        // quotients; they are held to a range the integer sums can carry.
        for (int i = first; i < end; ++i)
            w[i - first] =
                static_cast<int64_t>(std::clamp(std::trunc(values[i - first] * unit), -kMaxWeight, kMaxWeight));
    }

    // Drop leading and trailing zero weights.
    size_t lead = 0;
    while (lead < w.size() && w[lead] == 0)
        ++lead;
    size_t tail = w.size();
    while (tail > lead && w[tail - 1] == 0)
        --tail;
    w.erase(w.begin() + static_cast<std::ptrdiff_t>(tail), w.end());
    w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(lead));
    first += static_cast<int>(lead);

    int64_t total = 0;
    for (int64_t v : w)
        total += v;
    if (total == 0) {
        int at = static_cast<int>(std::trunc(c));
        at = std::clamp(at, 0, std::max(n - 1, 0));
        *firstOut = at;
        w.assign(1, kWeightTotal);
        return true;
    }

    const int64_t remainder = kWeightTotal - total;
    const int taps = static_cast<int>(w.size());
    int centreTap = static_cast<int>(std::trunc(c)) - first;
    centreTap = std::clamp(centreTap, 0, taps - 1);
    if (ptbox) {
        int target = centreTap;
        if (w[target] == 0) {
            for (int d = 1; d < taps; ++d) {
                if (centreTap - d >= 0 && w[centreTap - d] != 0) {
                    target = centreTap - d;
                    break;
                }
                if (centreTap + d < taps && w[centreTap + d] != 0) {
                    target = centreTap + d;
                    break;
                }
            }
        }
        w[target] += remainder;
    } else if (taps % 2 == 1 || centreTap == 0) {
        w[centreTap] += remainder;
    } else {
        w[centreTap - 1] += remainder / 2;
        w[centreTap] += remainder - remainder / 2;
    }
    *firstOut = first;
    return true;
}

namespace {

// The sizes and the output layout, which both ways of setting up take alike.
void SetGeometry(ScaleContext *ctx, int inRows, int inCols, int outRows, int outCols, float colFactor, float rowFactor,
                 int outXOffset, int outYOffset, int outBitsPerComponent, int outBitsPerPixel, int outBitsPerRow,
                 int components)
{
    ctx->inRows = inRows;
    ctx->inCols = inCols;
    ctx->outRows = outRows;
    ctx->outCols = outCols;
    ctx->colFactor = colFactor;
    ctx->rowFactor = rowFactor;
    ctx->outXOffset = outXOffset;
    ctx->outYOffset = outYOffset;
    ctx->outBitsPerComponent = outBitsPerComponent;
    ctx->outBitsPerPixel = outBitsPerPixel;
    ctx->outBitsPerRow = outBitsPerRow;
    ctx->components = components;
}

ScaleContext *SetUp(ScaleContext *ctx, const char *filterName)
{
    bool ok = false;
    try {
        ok = scale_setup(ctx, filterName);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        delete ctx;
        return nullptr;
    }
    return ctx;
}

} // namespace

ScaleContext *scale_init(int xOffset, int yOffset, int inBitsPerComponent, int inBitsPerPixel, int inBitsPerRow,
                         int runBits, int inFormat, int inRows, int inCols, int outRows, int outCols, float colFactor,
                         float rowFactor, const char *filterName, int outXOffset, int outYOffset,
                         int outBitsPerComponent, int outBitsPerPixel, int outBitsPerRow, int components)
{
    auto *ctx = new (std::nothrow) ScaleContext;
    if (ctx == nullptr)
        return nullptr;
    ctx->xOffset = xOffset;
    ctx->yOffset = yOffset;
    ctx->inBitsPerComponent = inBitsPerComponent;
    ctx->inBitsPerPixel = inBitsPerPixel;
    ctx->inBitsPerRow = inBitsPerRow;
    ctx->runBits = runBits;
    ctx->inFormat = inFormat;
    SetGeometry(ctx, inRows, inCols, outRows, outCols, colFactor, rowFactor, outXOffset, outYOffset,
                outBitsPerComponent, outBitsPerPixel, outBitsPerRow, components);
    return SetUp(ctx, filterName);
}

ScaleContext *scale_init_raster(int xOffset, int yOffset, int valueBits, int runBits, int notPaletted,
                                const unsigned char *sampleTable, size_t sampleTableBytes,
                                const int tableDescription[11], int inRows, int inCols, int outRows, int outCols,
                                float colFactor, float rowFactor, const char *filterName, int outXOffset,
                                int outYOffset, int outBitsPerComponent, int outBitsPerPixel, int outBitsPerRow,
                                int components)
{
    if (notPaletted == 0) {
        std::fprintf(stderr, "Paletted raster data not supported.\n");
        return nullptr;
    }
    if (tableDescription == nullptr)
        return nullptr;
    auto *ctx = new (std::nothrow) ScaleContext;
    if (ctx == nullptr)
        return nullptr;
    ctx->xOffset = xOffset;
    ctx->yOffset = yOffset;
    ctx->inBitsPerComponent = 8;
    ctx->inBitsPerPixel = 8 * components;
    ctx->runBits = runBits;
    ctx->inFormat = 3;
    ctx->valueBits = valueBits;
    ctx->sampleTable = sampleTable;
    ctx->sampleTableBytes = sampleTableBytes;
    std::copy(tableDescription, tableDescription + 11, ctx->tableDescription);
    SetGeometry(ctx, inRows, inCols, outRows, outCols, colFactor, rowFactor, outXOffset, outYOffset,
                outBitsPerComponent, outBitsPerPixel, outBitsPerRow, components);
    return SetUp(ctx, filterName);
}

namespace {

bool OffsetsFit(int components, int step, int bits, int bitsPerPixel)
{
    if (step < 0)
        return false;
    for (int k = 0; k < components; ++k)
        if (static_cast<int64_t>(ComponentOffset(k, components, step)) + bits > bitsPerPixel)
            return false;
    return true;
}

// Converts output row `index` (accumulated in the components) into buffer row `slot`.
void EmitRow(ScaleContext *ctx, unsigned char *buffer, int64_t slot, int outStep)
{
    unsigned char *row = buffer + slot * RowBytes(ctx->outBitsPerRow);
    // Run-length rasters with a sample table carry their last component as a mask byte.
    const bool wholeBytes = ctx->outBitsPerComponent % 8 == 0 && ctx->outBitsPerPixel % 8 == 0 &&
                            ComponentOffset(ctx->components - 1, ctx->components, outStep) % 8 == 0;
    for (int k = 0; k < ctx->components; ++k)
        FilterRows(ctx, ctx->comp[k].accumulator.data(), row, ComponentOffset(k, ctx->components, outStep),
                   ctx->inFormat == 3 && wholeBytes && k == ctx->components - 1);
}

} // namespace

int scale_do(ScaleContext *ctx, const unsigned char *input, int inStep, int firstRow, int rowCount,
             unsigned char **output, int outStep, int *firstOutRow, int *outRowCount)
{
    if (firstOutRow)
        *firstOutRow = -1;
    if (outRowCount)
        *outRowCount = 0;
    if (ctx == nullptr || output == nullptr)
        return 0;
    if (ctx->pendingOutput >= ctx->outRows)
        return 1;
    if (rowCount < 0 || firstRow < 0 || (rowCount > 0 && input == nullptr))
        return 0;
    if ((ctx->inFormat == 0 && !OffsetsFit(ctx->components, inStep, ctx->inBitsPerComponent, ctx->inBitsPerPixel)) ||
        !OffsetsFit(ctx->components, outStep, ctx->outBitsPerComponent, ctx->outBitsPerPixel))
        return 0;
    if (firstRow == 0 || ctx->pendingInputRow < 0)
        ResetRings(ctx);
    ctx->maxRowsPerCall = std::max(ctx->maxRowsPerCall, rowCount);

    // Output rows these input rows complete.
    const int64_t lastGiven = static_cast<int64_t>(firstRow) + rowCount - 1 + ctx->yOffset;
    int64_t completing = 0;
    for (int j = ctx->pendingOutput; j < ctx->outRows && ctx->rowContrib[j].end - 1 <= lastGiven; ++j)
        ++completing;
    bool allocated = false;
    if (!EnsureBuffer(ctx, output, completing, &allocated))
        return 0;

    auto fail = [&]() {
        if (allocated) {
            std::free(*output);
            *output = nullptr;
            ctx->ownBuffer = nullptr;
            ctx->ownBufferRows = 0;
        }
        return 0;
    };
    int64_t offset = 0;
    int64_t produced = 0;
    int firstProduced = -1;
    for (int t = 0; t < rowCount && ctx->pendingOutput < ctx->outRows; ++t) {
        const int rr = firstRow + t + ctx->yOffset;
        const unsigned char *row = input + offset;
        const ScaleContribution &pc = ctx->rowContrib[ctx->pendingOutput];
        int64_t consumed = 0;
        const int64_t w = (rr >= pc.first && rr < pc.end) ? pc.weights[rr - pc.first] : 0;
        if (rr < pc.first || rr >= pc.end || (w == 0 && ctx->ringSize == 1)) {
            if (!SkipRow(ctx, row, &consumed))
                return fail();
            offset += consumed;
            if (rr != pc.end - 1)
                continue;
        } else {
            if (!FilterInputRow(ctx, row, inStep, rr, w, &consumed))
                return fail();
            offset += consumed;
            if (rr != pc.end - 1)
                continue;
        }

        // The pending row is complete; so is every following row whose window ends here.
        int index = ctx->pendingOutput;
        if (produced >= ctx->ownBufferRows || *output == nullptr)
            return fail();
        EmitRow(ctx, *output, produced, outStep);
        if (firstProduced < 0)
            firstProduced = index + ctx->outYOffset;
        ++produced;
        ctx->lastOutputRow = index + ctx->outYOffset;
        ++index;
        while (index < ctx->outRows && ctx->rowContrib[index].end - 1 <= rr) {
            if (produced >= ctx->ownBufferRows)
                return fail();
            const int64_t rowBytes = RowBytes(ctx->outBitsPerRow);
            if (SameContribution(ctx->rowContrib[index], ctx->rowContrib[index - 1])) {
                std::memcpy(*output + produced * rowBytes, *output + (produced - 1) * rowBytes,
                            static_cast<size_t>(rowBytes));
            } else {
                FillFromRing(ctx, index);
                EmitRow(ctx, *output, produced, outStep);
            }
            ++produced;
            ctx->lastOutputRow = index + ctx->outYOffset;
            ++index;
        }
        ctx->pendingOutput = index;
        if (index < ctx->outRows) {
            FillFromRing(ctx, index);
            ctx->pendingInputRow = ctx->rowContrib[index].end - 1;
        } else {
            ctx->pendingInputRow = -1;
        }
    }
    if (firstOutRow)
        *firstOutRow = firstProduced;
    if (outRowCount)
        *outRowCount = static_cast<int>(produced);
    return 1;
}

int scale_flush(ScaleContext *ctx, unsigned char **output, int outStep, int *firstOutRow, int *outRowCount)
{
    if (firstOutRow)
        *firstOutRow = -1;
    if (outRowCount)
        *outRowCount = 0;
    if (ctx == nullptr || output == nullptr)
        return 0;
    if (ctx->pendingOutput >= ctx->outRows || ctx->pendingInputRow < 0)
        return 1;
    if (!OffsetsFit(ctx->components, outStep, ctx->outBitsPerComponent, ctx->outBitsPerPixel))
        return 0;
    const ScaleContribution &pc = ctx->rowContrib[ctx->pendingOutput];
    if (pc.end - 1 < ctx->inRows + ctx->yOffset) {
        bool allocated = false;
        if (!EnsureBuffer(ctx, output, 1, &allocated))
            return 0;
        EmitRow(ctx, *output, 0, outStep);
        if (firstOutRow)
            *firstOutRow = ctx->pendingOutput + ctx->outYOffset;
        if (outRowCount)
            *outRowCount = 1;
        ctx->lastOutputRow = ctx->pendingOutput + ctx->outYOffset;
        ++ctx->pendingOutput;
    }
    ctx->pendingInputRow = -1;
    return 1;
}

void scale_free(ScaleContext *ctx) { delete ctx; }
