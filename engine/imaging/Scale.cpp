#include "engine/imaging/Scale.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <list>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SCALE_AVX2 1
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

// The right end of the window about `centre`, before it is held to the input.
double WindowRight(const ScaleFilter &filter, double centre, float factor)
{
    const float radius = filter.support / factor;
    return centre + radius;
}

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

// A table already made for the same filter, factor and offset, and the input length it was made
// for: the centre of output j, and so its window and weights, depend on nothing else as long as the
// window does not reach the end of either input (see ShareableWindow).
struct WeightDonor {
    std::shared_ptr<const ScaleWeightTable> table;
    int inCount = 0;
};

// Centre of output position j in input coordinates.
double OutputCentre(int j, float factor, int offset) { return (j + 0.5) / static_cast<double>(factor) + offset; }

// Whether scale_make_weights gives the same window and weights about `centre` for every input
// length above `limit` - 1: the length only enters when it cuts the window's right end, refuses a
// centre beyond it, or holds the fall-back tap below it, and none of these happens when both the
// centre and the window's uncut right end lie before `limit`.
bool ShareableWindow(const ScaleFilter &filter, double centre, float factor, int limit)
{
    const double right = WindowRight(filter, centre, factor);
    return centre < limit && right < limit;
}

// Finds stored lists by their hash: open addressing over a power of two of slots, each naming a
// list in the pool by its place and length (0 length: empty slot).
class PoolIndex {
public:
    void Reset(size_t lists)
    {
        size_t size = 16;
        while (size < 2 * lists)
            size *= 2;
        slots_.assign(size, Slot{});
    }
    // The place of a list equal to `weights` in `pool`, or pool.size() after storing it there.
    size_t Store(std::vector<int64_t> &pool, const std::vector<int64_t> &weights, bool *added)
    {
        const size_t n = weights.size();
        const size_t hash = HashWeights(weights.data(), n);
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        for (; slots_[i].length != 0; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.hash == hash && slot.length == n &&
                std::equal(weights.begin(), weights.end(), pool.begin() + static_cast<std::ptrdiff_t>(slot.place))) {
                *added = false;
                return slot.place;
            }
        }
        *added = true;
        const size_t place = pool.size();
        pool.insert(pool.end(), weights.begin(), weights.end());
        if (n != 0)
            slots_[i] = Slot{hash, place, n};
        return place;
    }

private:
    struct Slot {
        size_t hash = 0;
        size_t place = 0;
        size_t length = 0;
    };
    std::vector<Slot> slots_;
};

// The weight lists of one direction, each distinct list stored once in the table's pool. Positions
// whose windows the donor holds unchanged (see ShareableWindow) take its lists instead of computing
// the kernel again; the last position is always computed, for the multiplier it leaves.
std::shared_ptr<ScaleWeightTable> MakeWeightTable(ScaleFilter filter, bool ptbox, int outCount, int inCount,
                                                  float factor, int offset, const WeightDonor &donor)
{
    auto table = std::make_shared<ScaleWeightTable>();
    table->contribs.reserve(static_cast<size_t>(std::max(outCount, 0)));
    // The pool is gathered in scratch memory the thread keeps, then copied once at its final size.
    thread_local std::vector<int64_t> pool;
    thread_local std::vector<size_t> offsets;
    thread_local std::vector<int64_t> weights;
    thread_local PoolIndex index;
    pool.clear();
    offsets.clear();
    index.Reset(static_cast<size_t>(std::max(outCount, 0)));
    const int donorCount = donor.table ? static_cast<int>(donor.table->contribs.size()) : 0;
    const int limit = std::min(inCount, donor.inCount);
    for (int j = 0; j < outCount; ++j) {
        const double centre = OutputCentre(j, factor, offset);
        int first = 0;
        if (j < donorCount && j + 1 < outCount && ShareableWindow(filter, centre, factor, limit)) {
            const ScaleContribution &c = donor.table->contribs[static_cast<size_t>(j)];
            first = c.first;
            weights.assign(c.weights, c.weights + (c.end - c.first));
        } else if (!scale_make_weights(&filter, ptbox, centre, inCount, factor, &first, &weights)) {
            return nullptr;
        }
        const size_t n = weights.size();
        bool added = false;
        offsets.push_back(index.Store(pool, weights, &added));
        if (added && static_cast<int64_t>(pool.size() * sizeof(int64_t)) > kMaxContextBytes)
            return nullptr;
        table->contribs.push_back({first, first + static_cast<int>(n), nullptr});
    }
    table->pool.assign(pool.begin(), pool.end());
    for (size_t j = 0; j < offsets.size(); ++j)
        table->contribs[j].weights = table->pool.data() + offsets[j];
    table->multiplier = filter.multiplier;
    return table;
}

// Weight tables recently made, shared between the contexts of one document's images (and between
// threads): images of the same size drawn at the same size share their weights, which for the
// windowed sinc filters cost several trigonometric calls per tap to make. A table another thread
// is making is waited for rather than made twice, and a new table takes the positions it has in
// common with a table of the same factor (images of other sizes drawn at the same scale).
class WeightTableCache {
public:
    std::shared_ptr<const ScaleWeightTable> Get(const ScaleFilter &filter, bool ptbox, int outCount, int inCount,
                                                float factor, int offset)
    {
        Key key{filter.name, ptbox, outCount, inCount, factor, offset};
        WeightDonor donor;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (auto table = Find(key))
                    return table;
                if (std::find(building_.begin(), building_.end(), key) == building_.end())
                    break;
                built_.wait(lock);
            }
            building_.push_back(key);
            donor = Donor(key);
        }
        // Whatever happens while the table is made, the threads waiting for it go on.
        struct Done {
            WeightTableCache *cache;
            const Key &key;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(cache->mutex_);
                cache->building_.erase(std::find(cache->building_.begin(), cache->building_.end(), key));
                cache->built_.notify_all();
            }
        } done{this, key};
        std::shared_ptr<const ScaleWeightTable> table =
            MakeWeightTable(filter, ptbox, outCount, inCount, factor, offset, donor);
        if (!table)
            return nullptr;
        const size_t bytes = Bytes(*table);
        if (bytes > kMaxCachedBytes / 4)
            return table;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_front(key, table);
        bytes_ += bytes;
        while (entries_.size() > kMaxEntries || bytes_ > kMaxCachedBytes) {
            bytes_ -= Bytes(*entries_.back().second);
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
        // Same filter, factor and offset: the positions have the same centres.
        bool SameScale(const Key &o) const
        {
            return filter == o.filter && ptbox == o.ptbox && std::memcmp(&factor, &o.factor, sizeof factor) == 0 &&
                   offset == o.offset;
        }
        bool operator==(const Key &o) const { return SameScale(o) && outCount == o.outCount && inCount == o.inCount; }
    };

    static size_t Bytes(const ScaleWeightTable &table)
    {
        return table.pool.size() * sizeof(int64_t) + table.contribs.size() * sizeof(ScaleContribution);
    }

    // Under the lock: the cached table for `key`, made the most recent.
    std::shared_ptr<const ScaleWeightTable> Find(const Key &key)
    {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().second;
            }
        }
        return nullptr;
    }

    // Under the lock: the cached table of the same scale made for the longest input.
    WeightDonor Donor(const Key &key) const
    {
        WeightDonor donor;
        for (const auto &[k, table] : entries_) {
            if (k.SameScale(key) && k.inCount > donor.inCount) {
                donor.table = table;
                donor.inCount = k.inCount;
            }
        }
        return donor;
    }

    // A long manual's images are placed at a few hundred sizes; most of their tables stay.
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxCachedBytes = size_t(8) << 20;
    std::mutex mutex_;
    std::condition_variable built_;
    std::vector<Key> building_; // tables being made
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
}

int64_t ConvertColumnSum(const ScaleContext *ctx, int64_t sum);
bool NarrowFits(const ScaleContext *ctx);
void MarkWantedRows(ScaleContext *ctx);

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
    ctx->rowContrib.reserve(ctx->rowWeights->contribs.size() + 1);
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
    ctx->narrowFits = NarrowFits(ctx);
    MarkWantedRows(ctx);
    // Rings and accumulators hold one value per output column, in the form the first row asks for.
    ctx->comp.resize(ctx->components);
    ctx->lastOutputRow = ctx->outYOffset - 1;
    return true;
}

// Whether every filtered value fits 16 bits and every vertical sum, and every part of one, fits 32
// bits: the rings can then hold 16-bit values and the sums be taken in 32 bits with the very same
// results. A column's filtered value lies between the conversions of its negative and its positive
// weights times the largest sample (the conversion never decreases).
bool NarrowFits(const ScaleContext *ctx)
{
    const int64_t sampleMax = (int64_t(1) << ctx->sampleBits) - 1;
    int64_t bound = 0;
    for (const ScaleContribution &c : ctx->colContrib) {
        int64_t positive = 0, negative = 0;
        for (int t = 0; t < c.end - c.first; ++t)
            (c.weights[t] > 0 ? positive : negative) += c.weights[t];
        const int64_t high = ConvertColumnSum(ctx, positive * sampleMax);
        const int64_t low = ConvertColumnSum(ctx, negative * sampleMax);
        bound = std::max({bound, std::abs(high), std::abs(low)});
        if (bound > INT16_MAX)
            return false;
    }
    for (int i = 0; i < ctx->outRows; ++i) {
        const ScaleContribution &r = ctx->rowContrib[i];
        int64_t magnitude = 0;
        for (int t = 0; t < r.end - r.first; ++t) {
            if (r.weights[t] < -INT16_MAX || r.weights[t] > INT16_MAX)
                return false;
            magnitude += std::abs(r.weights[t]);
        }
        if (magnitude * bound > INT32_MAX)
            return false;
    }
    return true;
}

// Marks the input rows (as scale_do numbers them) that some output row's window holds.
void MarkWantedRows(ScaleContext *ctx)
{
    std::vector<int> starts(static_cast<size_t>(ctx->inRows) + 1, 0);
    for (int i = 0; i < ctx->outRows; ++i) {
        const ScaleContribution &r = ctx->rowContrib[i];
        const int64_t first = std::clamp<int64_t>(int64_t(r.first) - ctx->yOffset, 0, ctx->inRows);
        const int64_t end = std::clamp<int64_t>(int64_t(r.end) - ctx->yOffset, 0, ctx->inRows);
        if (first < end) {
            ++starts[static_cast<size_t>(first)];
            --starts[static_cast<size_t>(end)];
        }
    }
    ctx->wanted.assign(static_cast<size_t>(ctx->inRows), false);
    int open = 0;
    for (int r = 0; r < ctx->inRows; ++r) {
        open += starts[static_cast<size_t>(r)];
        ctx->wanted[static_cast<size_t>(r)] = open > 0;
    }
}

// Gives the rings and accumulators the form the fast-path choice asks for; rows already made
// in that form are kept. A ring row is always filtered into before it is read, so it starts unset.
void PrepareRings(ScaleContext *ctx)
{
    const bool narrow = ctx->narrowFits && ctx->fastPaths;
    const bool made = !ctx->comp.empty() && !ctx->comp[0].ring.empty() &&
                      (narrow ? ctx->comp[0].ring[0].narrow != nullptr : ctx->comp[0].ring[0].values != nullptr);
    ctx->narrow = narrow;
    if (made)
        return;
    const size_t cols = static_cast<size_t>(ctx->outCols);
    for (ScaleComponent &c : ctx->comp) {
        c.ring.clear();
        c.ring.resize(static_cast<size_t>(ctx->ringSize));
        if (narrow) {
            c.ringNarrow.reset(new int16_t[c.ring.size() * cols]);
            c.ringValues.reset();
        } else {
            c.ringValues.reset(new int64_t[c.ring.size() * cols]);
            c.ringNarrow.reset();
        }
        for (size_t i = 0; i < c.ring.size(); ++i) {
            if (narrow)
                c.ring[i].narrow = c.ringNarrow.get() + i * cols;
            else
                c.ring[i].values = c.ringValues.get() + i * cols;
        }
        if (narrow) {
            c.accumulator32.assign(ctx->outCols, 0);
            c.accumulator = std::vector<int64_t>();
        } else {
            c.accumulator.assign(ctx->outCols, 0);
            c.accumulator32 = std::vector<int32_t>();
        }
    }
    if (narrow) {
        ctx->narrowWeights.resize(static_cast<size_t>(ctx->ringSize));
        ctx->narrowRows.resize(static_cast<size_t>(ctx->ringSize));
    }
}

void ResetRings(ScaleContext *ctx)
{
    PrepareRings(ctx);
    for (ScaleComponent &c : ctx->comp) {
        for (ScaleRingRow &r : c.ring)
            r.row = -1;
        c.head = 0;
        c.count = 0;
        std::fill(c.accumulator.begin(), c.accumulator.end(), 0);
        std::fill(c.accumulator32.begin(), c.accumulator32.end(), 0);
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

// The width of one component's unpacked samples.
int64_t UnpackedWidth(const ScaleContext *ctx) { return std::max(ctx->outCols, ctx->inCols); }

// Walks the runs of one run-length row (formats 1 and 3), unpacking the samples of every component
// into `unpacked` when it is given; *consumed is the size of the row in bytes. Runs reaching past
// the last column are cut there.
bool WalkRuns(const ScaleContext *ctx, const unsigned char *row, int64_t *unpacked, int64_t *consumed)
{
    const int comps = ctx->components;
    const int64_t width = UnpackedWidth(ctx);
    const bool fill = unpacked != nullptr;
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
                    std::fill_n(unpacked + k * width + x, n, static_cast<int64_t>(p[runBytes + k]));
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
                    std::fill_n(unpacked + k * width + x, n, static_cast<int64_t>(ctx->sampleTable[at]));
                }
            }
            x += n;
            p += fieldBytes;
        }
    }
    *consumed = p - row;
    return true;
}

// Decodes every component of one input row into the scratch's unpacked-sample rows.
bool DecodeRow(const ScaleContext *ctx, const unsigned char *row, int inStep, ScaleScratch *scratch, int64_t *consumed)
{
    const int64_t width = UnpackedWidth(ctx);
    scratch->unpacked.resize(static_cast<size_t>(width * ctx->components));
    switch (ctx->inFormat) {
    case 0:
        for (int k = 0; k < ctx->components; ++k)
            UnpackPacked(ctx, row, ComponentOffset(k, ctx->components, inStep), scratch->unpacked.data() + k * width);
        *consumed = RowBytes(ctx->inBitsPerRow);
        return true;
    case 1:
    case 3:
        return WalkRuns(ctx, row, scratch->unpacked.data(), consumed);
    default:
        return false; // no decoding is defined for format 2
    }
}

// Steps over one input row that is not needed.
bool SkipRow(const ScaleContext *ctx, const unsigned char *row, int64_t *consumed)
{
    switch (ctx->inFormat) {
    case 0:
        *consumed = RowBytes(ctx->inBitsPerRow);
        return true;
    case 2:
        *consumed = ctx->inCols;
        return true;
    default:
        return WalkRuns(ctx, row, nullptr, consumed);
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

int64_t ConvertColumnSum(const ScaleContext *ctx, int64_t sum) { return ColumnConversion(ctx)(sum); }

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

// Horizontal filtering of one component into `out`, one value per output column (64-bit values, or
// 16-bit ones where they provably fit).
template <typename Samples, typename T>
void FilterColumns(const ScaleContext *ctx, Samples samples, T *out)
{
    const ColumnConversion convert(ctx);
    for (int j = 0; j < ctx->outCols; ++j) {
        const ScaleContribution &c = ctx->colContrib[j];
        const int n = c.end - c.first;
        int64_t sum = 0;
        for (int t = 0; t < n; ++t)
            sum += samples[c.first + t] * c.weights[t];
        out[j] = static_cast<T>(convert(sum));
    }
}

// The same over the padded column windows: N weights for every column, the sum unrolled.
template <int N, typename Samples, typename T>
void FilterPaddedColumns(const ScaleContext *ctx, Samples samples, T *out)
{
    const ColumnConversion convert(ctx);
    const int64_t *w = ctx->paddedWeights.data();
    const int *firsts = ctx->paddedFirst.data();
    const auto windowSum = [&]<size_t... I>(int64_t first, const int64_t *weights, std::index_sequence<I...>)
    {
        return ((samples[first + int64_t(I)] * weights[I]) + ...);
    };
    for (int j = 0; j < ctx->outCols; ++j, w += N)
        out[j] = static_cast<T>(convert(windowSum(firsts[j], w, std::make_index_sequence<N>())));
}

template <typename Samples, typename T>
void FilterRow(const ScaleContext *ctx, Samples samples, T *out)
{
    switch (ctx->fastPaths ? ctx->paddedTaps : 0) {
    case 1:
        return FilterPaddedColumns<1>(ctx, samples, out);
    case 2:
        return FilterPaddedColumns<2>(ctx, samples, out);
    case 3:
        return FilterPaddedColumns<3>(ctx, samples, out);
    case 4:
        return FilterPaddedColumns<4>(ctx, samples, out);
    case 5:
        return FilterPaddedColumns<5>(ctx, samples, out);
    case 6:
        return FilterPaddedColumns<6>(ctx, samples, out);
    case 7:
        return FilterPaddedColumns<7>(ctx, samples, out);
    case 8:
        return FilterPaddedColumns<8>(ctx, samples, out);
    default:
        return FilterColumns(ctx, samples, out);
    }
}

// One component of 8-bit pixels; the usual pixel sizes (gray, RGB, CMYK) get their own code.
template <typename T>
void FilterByteRow(const ScaleContext *ctx, const unsigned char *first, T *out)
{
    switch (ctx->inBitsPerPixel / 8) {
    case 1:
        return FilterRow(ctx, FixedByteSamples<1>{first}, out);
    case 3:
        return FilterRow(ctx, FixedByteSamples<3>{first}, out);
    case 4:
        return FilterRow(ctx, FixedByteSamples<4>{first}, out);
    default:
        return FilterRow(ctx, ByteSamples{first, ctx->inBitsPerPixel / 8}, out);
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

// Widens every component of a row of 8-bit pixels into its own run of 16-bit samples, each run
// followed by `taps` zeros (the windows near the last column read into them). One pass over the
// row, whatever the number of components.
void WidenComponents(const unsigned char *row, int64_t pixelBytes, const int *offsets, int components, int cols,
                     int taps, int16_t *samples)
{
    const int64_t stride = static_cast<int64_t>(cols) + taps;
    for (int k = 0; k < components; ++k)
        std::fill_n(samples + k * stride + cols, taps, int16_t(0));
    if (components == 1) {
        const unsigned char *p = row + offsets[0];
        for (int x = 0; x < cols; ++x)
            samples[x] = p[x * pixelBytes];
    } else if (components == 3 && pixelBytes == 3 && offsets[0] == 0 && offsets[1] == 1 && offsets[2] == 2) {
        int16_t *a = samples, *b = samples + stride, *c = samples + 2 * stride;
        for (int x = 0; x < cols; ++x, row += 3) {
            a[x] = row[0];
            b[x] = row[1];
            c[x] = row[2];
        }
    } else if (components == 4 && pixelBytes == 4 && offsets[0] == 0 && offsets[1] == 1 && offsets[2] == 2 &&
               offsets[3] == 3) {
        int16_t *a = samples, *b = samples + stride, *c = samples + 2 * stride, *d = samples + 3 * stride;
        for (int x = 0; x < cols; ++x, row += 4) {
            a[x] = row[0];
            b[x] = row[1];
            c[x] = row[2];
            d[x] = row[3];
        }
    } else {
        for (int k = 0; k < components; ++k) {
            const unsigned char *p = row + offsets[k];
            int16_t *s = samples + k * stride;
            for (int x = 0; x < cols; ++x)
                s[x] = p[x * pixelBytes];
        }
    }
}

#if SCALE_AVX2
// Processors with AVX2 take sixteen 16-bit products at a time. Integer sums come out the same
// whichever way they are taken.
bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

__attribute__((target("avx2"))) inline __m128i WindowSumAvx2(const int16_t *s, const int16_t *w, int taps)
{
    __m256i sums = _mm256_setzero_si256();
    int t = 0;
    for (; t + 16 <= taps; t += 16)
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + t)),
                                                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w + t))));
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    if (t < taps) // taps are a multiple of 8
        half = _mm_add_epi32(half, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + t)),
                                                  _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + t))));
    return half;
}

// The window sums of columns [0, end) with end a multiple of 4, four finished together.
__attribute__((target("avx2"))) void DotSumsAvx2(const int16_t *samples, const int16_t *w,
                                                 const ScaleContribution *contrib, int taps, int end, int32_t *sums)
{
    for (int j = 0; j < end; j += 4) {
        const int64_t at = static_cast<int64_t>(j) * taps;
        const __m128i s0 = WindowSumAvx2(samples + contrib[j].first, w + at, taps);
        const __m128i s1 = WindowSumAvx2(samples + contrib[j + 1].first, w + at + taps, taps);
        const __m128i s2 = WindowSumAvx2(samples + contrib[j + 2].first, w + at + 2 * taps, taps);
        const __m128i s3 = WindowSumAvx2(samples + contrib[j + 3].first, w + at + 3 * taps, taps);
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + j),
                         _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
    }
}

// SumNarrowRows sixteen columns at a time, for columns [0, end) with end a multiple of 16.
// Unpacking works within each 128-bit half, so the sums of columns 0-3 and 8-11 come out in one
// register and those of 4-7 and 12-15 in the other; they are put back in order when stored.
__attribute__((target("avx2"))) void SumNarrowRowsAvx2(int32_t *acc, bool set, const int16_t *const *rows,
                                                       const int32_t *weights, int n, int end)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int x = 0; x < end; x += 16) {
        __m256i lo = zero, hi = zero;
        int k = 0;
        for (; k + 2 <= n; k += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[k] + x));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[k + 1] + x));
            const __m256i pair = _mm256_set1_epi32(static_cast<int32_t>(
                static_cast<uint16_t>(weights[k]) | (uint32_t(static_cast<uint16_t>(weights[k + 1])) << 16)));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair));
        }
        if (k < n) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[k] + x));
            const __m256i single = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(weights[k])));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, zero), single));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, zero), single));
        }
        __m256i first = _mm256_permute2x128_si256(lo, hi, 0x20);  // columns 0-7
        __m256i second = _mm256_permute2x128_si256(lo, hi, 0x31); // columns 8-15
        if (!set) {
            first = _mm256_add_epi32(first, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + x)));
            second = _mm256_add_epi32(second, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + x + 8)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + x), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + x + 8), second);
    }
}
#endif

// The sums of one component's 16-bit windows, eight taps at a time in 32 bits (sixteen with
// AVX2); four columns are finished together.
template <typename T>
void FilterDotColumns(const ScaleContext *ctx, const int16_t *samples, T *out, ScaleScratch *scratch)
{
    const ColumnConversion convert(ctx);
    const int taps = ctx->dotTaps;
    const int16_t *w = ctx->dotWeights.data();
    const ScaleContribution *contrib = ctx->colContrib.data();
    const int cols = ctx->outCols;
    int j = 0;
#if SCALE_AVX2
    if (ctx->wideVectors && HasAvx2()) {
        j = cols / 4 * 4;
        scratch->sums.resize(static_cast<size_t>(j));
        DotSumsAvx2(samples, w, contrib, taps, j, scratch->sums.data());
        for (int q = 0; q < j; ++q)
            out[q] = static_cast<T>(convert(scratch->sums[static_cast<size_t>(q)]));
    }
#endif
#if defined(__SSE2__)
    const auto window = [&](int column) {
        const int16_t *s = samples + contrib[column].first;
        const int16_t *ws = w + static_cast<int64_t>(column) * taps;
        __m128i sums = _mm_setzero_si128();
        for (int t = 0; t < taps; t += kDotChunk)
            sums = _mm_add_epi32(sums, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + t)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(ws + t))));
        return sums;
    };
    for (; j + 4 <= cols; j += 4) {
        const __m128i s0 = window(j), s1 = window(j + 1), s2 = window(j + 2), s3 = window(j + 3);
        const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
        const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(s2, s3), _mm_unpackhi_epi32(s2, s3));
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(sums),
                        _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
        for (int q = 0; q < 4; ++q)
            out[j + q] = static_cast<T>(convert(sums[q]));
    }
#endif
    for (; j < cols; ++j) {
        const int16_t *s = samples + contrib[j].first;
        const int16_t *ws = w + static_cast<int64_t>(j) * taps;
        int32_t sum = 0;
        for (int t = 0; t < taps; ++t)
            sum += int32_t(s[t]) * ws[t];
        out[j] = static_cast<T>(convert(sum));
    }
}

// Filters every component of one input row horizontally into out[k] (64-bit or 16-bit values).
template <typename T>
bool FilterRowInto(const ScaleContext *ctx, const unsigned char *row, int inStep, T *const *out, ScaleScratch *scratch,
                   int64_t *consumed)
{
    const bool dot = ctx->fastPaths && ctx->dotTaps > 0 && ByteComponents(ctx, inStep);
    const bool inPlace = dot || ReadsInPlace(ctx, inStep);
    if (inPlace)
        *consumed = RowBytes(ctx->inBitsPerRow);
    else if (!DecodeRow(ctx, row, inStep, scratch, consumed))
        return false;
    if (dot) {
        int offsets[kMaxComponents];
        for (int k = 0; k < ctx->components; ++k)
            offsets[k] = ComponentOffset(k, ctx->components, inStep) / 8;
        const int64_t stride = static_cast<int64_t>(ctx->inCols) + ctx->dotTaps;
        scratch->dotSamples.resize(static_cast<size_t>(stride * ctx->components));
        WidenComponents(row, ctx->inBitsPerPixel / 8, offsets, ctx->components, ctx->inCols, ctx->dotTaps,
                        scratch->dotSamples.data());
        for (int k = 0; k < ctx->components; ++k)
            FilterDotColumns(ctx, scratch->dotSamples.data() + k * stride, out[k], scratch);
        return true;
    }
    const int64_t width = UnpackedWidth(ctx);
    for (int k = 0; k < ctx->components; ++k) {
        const int offset = ComponentOffset(k, ctx->components, inStep);
        if (!inPlace)
            FilterRow(ctx, UnpackedSamples{scratch->unpacked.data() + k * width}, out[k]);
        else if (ByteComponents(ctx, inStep))
            FilterByteRow(ctx, row + offset / 8, out[k]);
        else
            FilterRow(ctx, PackedSamples{row, ctx->inBitsPerPixel, offset, ctx->inBitsPerComponent}, out[k]);
    }
    return true;
}

// acc[x] = (set) or += (not set) the sum over k of weights[k] * rows[k][x], in 32 bits: pairs of
// rows are multiplied and added eight columns at a time (sixteen with AVX2, when `wide`).
void SumNarrowRows(int32_t *acc, bool set, const int16_t *const *rows, const int32_t *weights, int n, int cols,
                   bool wide)
{
    int x = 0;
#if SCALE_AVX2
    if (wide && HasAvx2()) {
        x = cols / 16 * 16;
        SumNarrowRowsAvx2(acc, set, rows, weights, n, x);
    }
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 8 <= cols; x += 8) {
        __m128i lo = set ? zero : _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + x));
        __m128i hi = set ? zero : _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + x + 4));
        int k = 0;
        for (; k + 2 <= n; k += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[k] + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[k + 1] + x));
            const __m128i pair = _mm_set1_epi32(static_cast<int32_t>(
                static_cast<uint16_t>(weights[k]) | (uint32_t(static_cast<uint16_t>(weights[k + 1])) << 16)));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair));
        }
        if (k < n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[k] + x));
            const __m128i single = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(weights[k])));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero), single));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, zero), single));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + x), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + x + 4), hi);
    }
#endif
    for (; x < cols; ++x) {
        int32_t sum = set ? 0 : acc[x];
        for (int k = 0; k < n; ++k)
            sum += weights[k] * rows[k][x];
        acc[x] = sum;
    }
}

// The ring slot of every component that the next filtered row goes into.
int NextRingSlot(ScaleContext *ctx, int rowNumber)
{
    int slot = 0;
    for (ScaleComponent &c : ctx->comp) {
        slot = c.head;
        c.ring[c.head].row = rowNumber;
        c.head = (c.head + 1) % ctx->ringSize;
        c.count = std::min(c.count + 1, ctx->ringSize);
    }
    return slot;
}

// Adds ring slot `slot`, times the vertical weight `rowWeight`, to the pending output row.
void AddToPending(ScaleContext *ctx, int slot, int64_t rowWeight)
{
    const int cols = ctx->outCols;
    for (ScaleComponent &c : ctx->comp) {
        if (ctx->narrow) {
            const int16_t *row = c.ring[slot].narrow;
            const int32_t weight = static_cast<int32_t>(rowWeight);
            SumNarrowRows(c.accumulator32.data(), false, &row, &weight, 1, cols, ctx->wideVectors);
        } else {
            const int64_t *values = c.ring[slot].values;
            int64_t *acc = c.accumulator.data();
            for (int x = 0; x < cols; ++x)
                acc[x] += rowWeight * values[x];
        }
    }
}

// Filters one input row into the next ring slot (every component), then adds it to the pending
// output row with the vertical weight `rowWeight`.
bool FilterInputRow(ScaleContext *ctx, const unsigned char *row, int inStep, int rowNumber, int64_t rowWeight,
                    int64_t *consumed)
{
    const int slot = NextRingSlot(ctx, rowNumber);
    bool ok;
    if (ctx->narrow) {
        int16_t *out[kMaxComponents];
        for (int k = 0; k < ctx->components; ++k)
            out[k] = ctx->comp[k].ring[slot].narrow;
        ok = FilterRowInto(ctx, row, inStep, out, &ctx->scratch, consumed);
    } else {
        int64_t *out[kMaxComponents];
        for (int k = 0; k < ctx->components; ++k)
            out[k] = ctx->comp[k].ring[slot].values;
        ok = FilterRowInto(ctx, row, inStep, out, &ctx->scratch, consumed);
    }
    if (ok)
        AddToPending(ctx, slot, rowWeight);
    return ok;
}

// Puts the filtered values of one input row (scale_filter_row's form) into the next ring slot, then
// adds it to the pending output row with the vertical weight `rowWeight`.
void TakeFilteredRow(ScaleContext *ctx, const void *values, int rowNumber, int64_t rowWeight)
{
    const int slot = NextRingSlot(ctx, rowNumber);
    const size_t cols = static_cast<size_t>(ctx->outCols);
    for (int k = 0; k < ctx->components; ++k) {
        if (ctx->narrow)
            std::memcpy(ctx->comp[k].ring[slot].narrow, static_cast<const int16_t *>(values) + k * cols,
                        cols * sizeof(int16_t));
        else
            std::memcpy(ctx->comp[k].ring[slot].values, static_cast<const int64_t *>(values) + k * cols,
                        cols * sizeof(int64_t));
    }
    AddToPending(ctx, slot, rowWeight);
}

// Converts an accumulated row of one component into output samples and stores them.
template <typename Acc>
void FilterRows(const ScaleContext *ctx, const Acc *acc, unsigned char *outRow, int bitOffset, bool maskByte)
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
        int x = 0;
#if defined(__SSE2__)
        if constexpr (std::is_same_v<Acc, int32_t>) {
            // 32-bit sums converted eight at a time: the same shifts, and saturating packs that
            // clamp to 0..255 as the conversion does (the shifted values fit 16 bits).
            if (in >= out) {
                const __m128i shift = _mm_cvtsi32_si128(std::max(14, in) - out);
                const __m128i round = _mm_set1_epi32(8191);
                alignas(16) unsigned char bytes[16];
                for (; x + 8 <= cols; x += 8) {
                    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + x));
                    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + x + 4));
                    a = _mm_srai_epi32(_mm_add_epi32(_mm_sra_epi32(a, shift), round), 14);
                    b = _mm_srai_epi32(_mm_add_epi32(_mm_sra_epi32(b, shift), round), 14);
                    const __m128i words = _mm_packs_epi32(a, b);
                    _mm_store_si128(reinterpret_cast<__m128i *>(bytes), _mm_packus_epi16(words, words));
                    for (int q = 0; q < 8; ++q)
                        p[(x + q) * stride] = bytes[q];
                }
            }
        }
#endif
        for (; x < cols; ++x)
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
        if (ctx->narrow) {
            int n = 0;
            for (const ScaleRingRow &r : c.ring) {
                if (r.row < rc.first || r.row >= rc.end)
                    continue;
                ctx->narrowWeights[n] = static_cast<int32_t>(rc.weights[r.row - rc.first]);
                ctx->narrowRows[n] = r.narrow;
                ++n;
            }
            SumNarrowRows(c.accumulator32.data(), true, ctx->narrowRows.data(), ctx->narrowWeights.data(), n, cols,
                          ctx->wideVectors);
            continue;
        }
        int64_t *acc = c.accumulator.data();
        bool set = false;
        for (const ScaleRingRow &r : c.ring) {
            if (r.row < rc.first || r.row >= rc.end)
                continue;
            const int64_t w = rc.weights[r.row - rc.first];
            const int64_t *values = r.values;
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
    double right = WindowRight(*filter, c, s);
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
    for (int k = 0; k < ctx->components; ++k) {
        const int offset = ComponentOffset(k, ctx->components, outStep);
        const bool maskByte = ctx->inFormat == 3 && wholeBytes && k == ctx->components - 1;
        if (ctx->narrow)
            FilterRows(ctx, ctx->comp[k].accumulator32.data(), row, offset, maskByte);
        else
            FilterRows(ctx, ctx->comp[k].accumulator.data(), row, offset, maskByte);
    }
}

} // namespace

namespace {

// The feeding loop that scale_do and scale_do_filtered share. For input row t of the call (from
// firstRow), `skip(t)` steps over a row that is not needed and `filter(t, rr, weight)` puts it into
// the next ring slot and adds it to the pending output row with its vertical weight.
template <class Skip, class Filter>
int FeedRows(ScaleContext *ctx, int firstRow, int rowCount, unsigned char **output, int outStep, int *firstOutRow,
             int *outRowCount, Skip skip, Filter filter)
{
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
    int64_t produced = 0;
    int firstProduced = -1;
    for (int t = 0; t < rowCount && ctx->pendingOutput < ctx->outRows; ++t) {
        const int rr = firstRow + t + ctx->yOffset;
        const ScaleContribution &pc = ctx->rowContrib[ctx->pendingOutput];
        const int64_t w = (rr >= pc.first && rr < pc.end) ? pc.weights[rr - pc.first] : 0;
        if (rr < pc.first || rr >= pc.end || (w == 0 && ctx->ringSize == 1)) {
            if (!skip(t))
                return fail();
        } else if (!filter(t, rr, w)) {
            return fail();
        }
        if (rr != pc.end - 1)
            continue;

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
    // Rows follow each other: packed rows at a fixed distance, run-length rows directly.
    int64_t offset = 0;
    int next = 0; // the row of the call that `offset` points at
    const auto skip = [&](int t) {
        int64_t consumed = 0;
        if (t != next || !SkipRow(ctx, input + offset, &consumed))
            return false;
        offset += consumed;
        ++next;
        return true;
    };
    const auto filter = [&](int t, int rr, int64_t w) {
        int64_t consumed = 0;
        if (t != next || !FilterInputRow(ctx, input + offset, inStep, rr, w, &consumed))
            return false;
        offset += consumed;
        ++next;
        return true;
    };
    return FeedRows(ctx, firstRow, rowCount, output, outStep, firstOutRow, outRowCount, skip, filter);
}

size_t scale_filtered_row_bytes(const ScaleContext *ctx)
{
    if (ctx == nullptr)
        return 0;
    const size_t values = static_cast<size_t>(ctx->outCols) * static_cast<size_t>(ctx->components);
    return values * ((ctx->narrowFits && ctx->fastPaths) ? sizeof(int16_t) : sizeof(int64_t));
}

bool scale_row_wanted(const ScaleContext *ctx, int row)
{
    return ctx != nullptr && row >= 0 && row < static_cast<int>(ctx->wanted.size()) &&
           ctx->wanted[static_cast<size_t>(row)];
}

int scale_filter_row(const ScaleContext *ctx, const unsigned char *input, int inStep, void *values,
                     ScaleScratch *scratch)
{
    if (ctx == nullptr || input == nullptr || values == nullptr || scratch == nullptr || ctx->inFormat != 0 ||
        !OffsetsFit(ctx->components, inStep, ctx->inBitsPerComponent, ctx->inBitsPerPixel))
        return 0;
    const size_t cols = static_cast<size_t>(ctx->outCols);
    int64_t consumed = 0;
    if (ctx->narrowFits && ctx->fastPaths) {
        int16_t *out[kMaxComponents];
        for (int k = 0; k < ctx->components; ++k)
            out[k] = static_cast<int16_t *>(values) + k * cols;
        return FilterRowInto(ctx, input, inStep, out, scratch, &consumed) ? 1 : 0;
    }
    int64_t *out[kMaxComponents];
    for (int k = 0; k < ctx->components; ++k)
        out[k] = static_cast<int64_t *>(values) + k * cols;
    return FilterRowInto(ctx, input, inStep, out, scratch, &consumed) ? 1 : 0;
}

int scale_do_filtered(ScaleContext *ctx, const void *values, int row, unsigned char **output, int outStep,
                      int *firstOutRow, int *outRowCount)
{
    if (firstOutRow)
        *firstOutRow = -1;
    if (outRowCount)
        *outRowCount = 0;
    if (ctx == nullptr || output == nullptr)
        return 0;
    if (ctx->pendingOutput >= ctx->outRows)
        return 1;
    if (row < 0 || ctx->inFormat != 0 ||
        !OffsetsFit(ctx->components, outStep, ctx->outBitsPerComponent, ctx->outBitsPerPixel))
        return 0;
    const auto skip = [](int) { return true; };
    const auto filter = [&](int, int rr, int64_t w) {
        if (values == nullptr)
            return false;
        TakeFilteredRow(ctx, values, rr, w);
        return true;
    };
    return FeedRows(ctx, row, 1, output, outStep, firstOutRow, outRowCount, skip, filter);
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
