#pragma once

// The scale library: separable row-by-row resampling of packed raster images.
//
// Each input row is filtered horizontally once; the filtered rows are combined vertically into
// output rows. Weights are 64-bit fixed-point integers; the weights of one output position sum to
// exactly 16383. Output rows are produced as soon as their last input row has arrived, and only the
// filtered rows that neighbouring output rows share are kept.
//
// Usage: scale_init() describes the input and the wanted output, scale_do() is fed the input rows in
// order (starting with row 0) and hands back the output rows they complete, scale_flush() emits a row
// still pending after the last input row, scale_free() releases the context.
//
// Output buffer: scale_do()/scale_flush() take the address of the caller's buffer pointer. When it
// is NULL, or a call completes more rows than the buffer the library allocated last can hold, the
// library allocates a zeroed buffer (malloc family) and stores it through the pointer; a buffer it
// allocated earlier and that the pointer still holds is freed then. The buffer left in the pointer
// after the last call belongs to the caller, who releases it with free(). Output rows are written one
// after another from the start of the buffer, ceil(output bits per row / 8) bytes apart.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using ScaleKernel = double (*)(double x, void *param);

struct ScaleFilter {
    ScaleKernel kernel = nullptr;
    std::string name;
    void *param = nullptr;     // opaque kernel parameter (NULL for every filter)
    float support = 0.0f;      // in output pixels
    float windowScaled = 0.0f; // 1 when the kernel argument is stretched to the window
    float multiplier = 1.0f;   // argument multiplier (changed by set-up for window-scaled filters)
};

struct ScaleContribution {
    int first = 0;                    // first input index
    int end = 0;                      // end input index (exclusive)
    const int64_t *weights = nullptr; // end - first weights, shared through the weight pool
};

// A slot of a component's ring; its values lie in the component's ring memory.
struct ScaleRingRow {
    int row = -1;              // input row held (with y offset), -1 when empty
    int64_t *values = nullptr; // horizontally filtered samples, one per output column
    int16_t *narrow = nullptr; // the same in 16 bits, where they provably fit (see `narrow`)
};

// The weight lists of one direction (columns or rows) of a context: a contribution per output
// position, whose weights point into the table's pool, where each distinct list is stored once.
// Immutable once made, and shared by every context with the same mapping.
struct ScaleWeightTable {
    std::vector<ScaleContribution> contribs;
    std::vector<int64_t> pool;
    float multiplier = 1.0f; // the filter's argument multiplier after the last position
};

struct ScaleComponent {
    std::vector<int64_t> accumulator;   // the pending output row
    std::vector<int32_t> accumulator32; // the same in 32 bits, with 16-bit rings
    std::vector<ScaleRingRow> ring;
    std::unique_ptr<int64_t[]> ringValues; // the rows of the ring, one block
    std::unique_ptr<int16_t[]> ringNarrow;
    int head = 0;  // slot written next
    int count = 0; // rows held
};

// Rows a thread needs while it filters input rows: each thread that filters rows of a context
// brings its own (the context keeps one for its own feeding).
struct ScaleScratch {
    std::vector<int64_t> unpacked;   // samples of one input row, component after component
    std::vector<int16_t> dotSamples; // the same in 16 bits for the 16-bit windows, zeros after each
    std::vector<int32_t> sums;       // the 16-bit windows' sums
};

struct ScaleContext {
    // Parameters, in the order scale_init() takes them.
    int xOffset = 0;
    int yOffset = 0;
    int inBitsPerComponent = 0;
    int inBitsPerPixel = 0;
    int inBitsPerRow = 0;
    int runBits = 0;
    int inFormat = 0;
    int inRows = 0;
    int inCols = 0;
    int outRows = 0;
    int outCols = 0;
    float colFactor = 0.0f;
    float rowFactor = 0.0f;
    int outXOffset = 0;
    int outYOffset = 0;
    int outBitsPerComponent = 0;
    int outBitsPerPixel = 0;
    int outBitsPerRow = 0;
    int components = 0;

    // Run-length rasters indexing a sample table (format 3).
    int valueBits = 0;
    const unsigned char *sampleTable = nullptr;
    size_t sampleTableBytes = 0;
    int tableDescription[11] = {};

    // Derived state.
    int sampleBits = 0; // bits of one input sample as filtered
    ScaleFilter filter;
    bool filterIsBox = false;
    bool filterIsPoint = false;
    std::vector<ScaleContribution> colContrib; // one per output column
    std::vector<ScaleContribution> rowContrib; // one per output row, plus an empty sentinel
    bool columnsOverlap = false;
    int paddedTaps = 0;                 // taps of every padded column window (0: not padded)
    std::vector<int> paddedFirst;       // per output column: first input column of its window
    std::vector<int64_t> paddedWeights; // per output column: paddedTaps weights
    int dotTaps = 0;                    // taps of every 16-bit column window, a multiple of 8 (0: none)
    std::vector<int16_t> dotWeights;    // per output column: dotTaps weights
    bool fastPaths = true;              // tests clear it to compare with the general path
    bool wideVectors = true;            // 256-bit sums where the processor has them; tests clear it
    // Every filtered value fits 16 bits and every vertical sum 32 bits, so that the rings may hold
    // 16-bit values summed in 32 bits with the same results (decided at set-up; used when the
    // fast paths are on at the first row).
    bool narrowFits = false;
    bool narrow = false;                // the rings in use hold 16-bit values
    std::vector<int32_t> narrowWeights; // FillFromRing's weights of the ring rows it sums
    std::vector<const int16_t *> narrowRows;
    std::vector<bool> wanted; // per input row given: some output row's window holds it
    // Every distinct weight list, stored once per direction; tables are shared between contexts
    // that map the same input size to the same output size with the same filter.
    std::shared_ptr<const ScaleWeightTable> colWeights;
    std::shared_ptr<const ScaleWeightTable> rowWeights;
    int ringSize = 1;
    std::vector<ScaleComponent> comp;
    ScaleScratch scratch;     // the context's own, for the rows scale_do filters
    int lastOutputRow = -1;   // number of the last output row produced
    int pendingInputRow = -1; // last input row the pending output row needs
    int pendingOutput = 0;    // index of the pending output row
    int maxRowsPerCall = 0;
    unsigned char *ownBuffer = nullptr; // the output buffer allocated last
    int64_t ownBufferRows = 0;
};

// Fills a filter descriptor for a name; false for an unknown name.
bool scale_find_filter(const char *name, ScaleFilter *filter);

// Weights of one output position: centre in input coordinates, input length n, factor s. Answers
// false when the centre lies beyond the input. `ptbox` selects the three-point average.
bool scale_make_weights(ScaleFilter *filter, bool ptbox, double centre, int n, float factor, int *first,
                        std::vector<int64_t> *weights);

ScaleContext *scale_init(int xOffset, int yOffset, int inBitsPerComponent, int inBitsPerPixel, int inBitsPerRow,
                         int runBits, int inFormat, int inRows, int inCols, int outRows, int outCols, float colFactor,
                         float rowFactor, const char *filterName, int outXOffset, int outYOffset,
                         int outBitsPerComponent, int outBitsPerPixel, int outBitsPerRow, int components);

// For run-length rows whose values index a table of byte samples (format 3). Each run is one
// big-endian field of valueBits + runBits bits: the run length in its low runBits, the table index
// above. `sampleTableBytes` bounds the table: an index outside it fails the row. The description's
// eleven ints are: two unused, component stride (bits), two unused, last offset, last bits,
// last-component flag, base, entry stride, bias. A paletted raster (notPaletted 0) is refused.
ScaleContext *scale_init_raster(int xOffset, int yOffset, int valueBits, int runBits, int notPaletted,
                                const unsigned char *sampleTable, size_t sampleTableBytes,
                                const int tableDescription[11], int inRows, int inCols, int outRows, int outCols,
                                float colFactor, float rowFactor, const char *filterName, int outXOffset,
                                int outYOffset, int outBitsPerComponent, int outBitsPerPixel, int outBitsPerRow,
                                int components);

// Feeds `rowCount` input rows starting with row `firstRow`. Packed rows (format 0) are
// ceil(inBitsPerRow / 8) bytes apart; run-length rows (formats 1 and 3) follow each other directly,
// each ending with the run that reaches its last column.
// Component k of a pixel starts k * inStep bits into the pixel (with one component: inStep bits, so
// single-component callers pass 0). Answers 1, or 0 on failure; *firstOutRow is the number of the
// first output row produced (-1 for none) and *outRowCount the number produced.
int scale_do(ScaleContext *ctx, const unsigned char *input, int inStep, int firstRow, int rowCount,
             unsigned char **output, int outStep, int *firstOutRow, int *outRowCount);

// Filtering input rows apart from feeding them, so that several threads can filter the rows of a
// large image while one thread feeds them in order: a row's filtered values depend on nothing but
// the row, so feeding them gives exactly what scale_do gives. Packed rows (format 0) only.
//
// The bytes the filtered values of one input row take.
size_t scale_filtered_row_bytes(const ScaleContext *ctx);
// Whether input row `row` (numbered as scale_do numbers them) lies in some output row's window:
// only such rows are ever filtered.
bool scale_row_wanted(const ScaleContext *ctx, int row);
// Filters one packed input row into `values` (scale_filtered_row_bytes bytes, aligned for 64-bit
// values). Reads the context without changing it: threads may call it at the same time for rows
// of one context, each with its own scratch, while another thread feeds the context. Answers 0 for
// a context that does not take packed rows or for a component step outside the pixel.
int scale_filter_row(const ScaleContext *ctx, const unsigned char *input, int inStep, void *values,
                     ScaleScratch *scratch);
// scale_do for the single input row `row` whose filtered values are given (null is allowed for a row
// that is not wanted). The rows must come in order, starting with row 0, as for scale_do.
int scale_do_filtered(ScaleContext *ctx, const void *values, int row, unsigned char **output, int outStep,
                      int *firstOutRow, int *outRowCount);

// Emits the output row still pending after the last input row, if any.
int scale_flush(ScaleContext *ctx, unsigned char **output, int outStep, int *firstOutRow, int *outRowCount);

void scale_free(ScaleContext *ctx);
