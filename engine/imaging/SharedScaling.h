#pragma once

// Resampling of one large image with the help of other threads. The thread that makes the image
// reads its rows in order into batches and offers them on a work board; other threads (or the
// image's own thread, when none comes) filter the batches' rows horizontally, which depends on
// nothing but the row, and feed the filtered rows to the scale context and on to the encoder in
// order, one thread at a time, so that the output is exactly that of one thread. Reading, which
// only the image's thread does, is the part that decides how long the image takes. Reading ahead
// is bounded by the batches, so the image is never held whole.
//
// No thread waits for a lock: a batch changes hands through its atomic state, and feeding through
// a token that one thread at a time holds.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "engine/imaging/SharedWork.h"

struct ScaleContext;

class SharedRowFilter : public SharedWork {
public:
    // readRow(row, bytes) reads input row `row` into bytes (rowBytes of them, packed as the context
    // takes them); false ends the input before that row. feedRow(row, values) hands the row's
    // filtered values (null for a row no window holds) to the context; false stops. feedRow runs
    // on any of the threads, one at a time, in row order.
    using ReadRow = std::function<bool(int row, unsigned char *bytes)>;
    using FeedRow = std::function<bool(int row, const void *values)>;

    SharedRowFilter(ScaleContext *ctx, int inStep, int rows, long long rowBytes, WorkBoard *board);
    ~SharedRowFilter() override;
    SharedRowFilter(const SharedRowFilter &) = delete;
    SharedRowFilter &operator=(const SharedRowFilter &) = delete;

    struct Outcome {
        int readRows = 0;    // rows read before the input ended (all rows when it did not)
        int fedRows = 0;     // rows fed
        bool fedAll = false; // every row read was fed (no feedRow answered false)
        bool failed = false; // filtering a row failed
    };
    // Reads, filters and feeds the rows in order until the input ends or feeding stops; every part
    // is finished and the work withdrawn from the board when it returns. An exception feedRow
    // throws is thrown again here.
    Outcome Run(const ReadRow &readRow, const FeedRow &feedRow);

    bool HasPart() override;
    bool RunPart() override;

private:
    enum State : int { kFree, kReady, kRunning, kDone };
    struct Batch {
        std::atomic<int> state{kFree};
        int first = 0;
        int count = 0;
        bool failed = false;
        std::unique_ptr<unsigned char[]> input;
        std::unique_ptr<int64_t[]> values; // int64_t for the alignment of either width of values
    };

    void Filter(Batch *batch);
    bool FilterOne();
    bool FeedDone();

    ScaleContext *ctx_;
    int inStep_;
    int rows_;
    long long rowBytes_;
    size_t valueWords_; // int64_t words of one row's filtered values
    int rowsPerBatch_;
    WorkBoard *board_;

    const FeedRow *feedRow_ = nullptr;
    std::unique_ptr<Batch[]> batches_; // a ring
    std::atomic<int> ready_{0};        // batches Ready
    std::atomic<int> finished_{0};     // counts batches filtered and fed, for the image's thread to wait on
    // Feeding: the token, and what only its holder changes.
    std::atomic<bool> feeding_{false};
    std::atomic<int> feedIndex_{0}; // the batch fed next
    std::atomic<int> fedRows_{0};
    std::atomic<bool> stopped_{false}; // a row could not be fed (or filtered)
    bool failed_ = false;
    std::exception_ptr thrown_;
};
