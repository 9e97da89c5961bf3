#include "engine/imaging/SharedScaling.h"

#include <algorithm>

#include "engine/imaging/Scale.h"

namespace {

// Batches in flight: enough for the reading thread, the feeding thread and a few helpers each to
// hold one, so that reading rarely waits; each holds about kBatchBytes of input rows.
constexpr int kBatches = 8;
constexpr long long kBatchBytes = 384 * 1024;

// Scratch rows of the thread that filters, kept for its next rows and images.
ScaleScratch &ThreadScratch()
{
    thread_local ScaleScratch scratch;
    return scratch;
}

} // namespace

SharedRowFilter::SharedRowFilter(ScaleContext *ctx, int inStep, int rows, long long rowBytes, WorkBoard *board)
    : ctx_(ctx), inStep_(inStep), rows_(rows), rowBytes_(std::max(rowBytes, 1LL)),
      valueWords_((scale_filtered_row_bytes(ctx) + sizeof(int64_t) - 1) / sizeof(int64_t)),
      rowsPerBatch_(static_cast<int>(std::clamp<long long>(kBatchBytes / rowBytes_, 4, 256))), board_(board),
      batches_(new Batch[kBatches])
{}

SharedRowFilter::~SharedRowFilter() = default;

bool SharedRowFilter::HasPart() { return ready_.load(std::memory_order_acquire) > 0; }

// Takes the oldest Ready batch, filters it and marks it Done.
bool SharedRowFilter::RunPart()
{
    const int from = feedIndex_.load(std::memory_order_acquire);
    for (int k = 0; k < kBatches; ++k) {
        Batch &batch = batches_[(from + k) % kBatches];
        int expected = kReady;
        if (!batch.state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel))
            continue;
        ready_.fetch_sub(1, std::memory_order_relaxed);
        Filter(&batch);
        batch.state.store(kDone, std::memory_order_release);
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_one();
        return true;
    }
    return false;
}

// Filters the wanted rows of a batch this thread holds (Running): nobody else touches it meanwhile.
void SharedRowFilter::Filter(Batch *batch)
{
    ScaleScratch &scratch = ThreadScratch();
    batch->failed = false;
    for (int k = 0; k < batch->count; ++k) {
        const int row = batch->first + k;
        if (!scale_row_wanted(ctx_, row))
            continue;
        if (!scale_filter_row(ctx_, batch->input.data() + static_cast<size_t>(k) * rowBytes_, inStep_,
                              batch->values.data() + static_cast<size_t>(k) * valueWords_, &scratch)) {
            batch->failed = true;
            return;
        }
    }
}

SharedRowFilter::Outcome SharedRowFilter::Run(const ReadRow &readRow, const FeedRow &feedRow)
{
    Outcome outcome;
    board_->Offer(this);
    int fillIndex = 0;
    int feedIndex = 0;
    bool inputEnded = false;
    bool stopped = false;
    while (!stopped && !(inputEnded && outcome.fedRows == outcome.readRows)) {
        bool progressed = false;
        // Read the next batch when one is free: reading is the part only this thread can do.
        Batch &fill = batches_[fillIndex];
        if (!inputEnded && fill.state.load(std::memory_order_acquire) == kFree) {
            fill.input.resize(static_cast<size_t>(rowsPerBatch_ * rowBytes_));
            fill.values.resize(static_cast<size_t>(rowsPerBatch_) * valueWords_);
            fill.first = outcome.readRows;
            fill.count = 0;
            while (fill.count < rowsPerBatch_ && outcome.readRows < rows_) {
                if (!readRow(outcome.readRows, fill.input.data() + static_cast<size_t>(fill.count) * rowBytes_)) {
                    inputEnded = true;
                    break;
                }
                ++fill.count;
                ++outcome.readRows;
            }
            if (outcome.readRows == rows_)
                inputEnded = true;
            if (fill.count > 0) {
                fill.state.store(kReady, std::memory_order_release);
                ready_.fetch_add(1, std::memory_order_release);
                board_->PartsAdded();
                fillIndex = (fillIndex + 1) % kBatches;
                progressed = true;
            }
        }
        // Feed what is filtered, in order.
        for (;;) {
            Batch &feed = batches_[feedIndex];
            if (feed.state.load(std::memory_order_acquire) != kDone)
                break;
            if (feed.failed) {
                outcome.failed = true;
                stopped = true;
                break;
            }
            for (int k = 0; k < feed.count && !stopped; ++k) {
                const int row = feed.first + k;
                const void *values =
                    scale_row_wanted(ctx_, row)
                        ? static_cast<const void *>(feed.values.data() + static_cast<size_t>(k) * valueWords_)
                        : nullptr;
                if (!feedRow(row, values))
                    stopped = true;
                else
                    ++outcome.fedRows;
            }
            feed.state.store(kFree, std::memory_order_release);
            feedIndex = (feedIndex + 1) % kBatches;
            feedIndex_.store(feedIndex, std::memory_order_release);
            progressed = true;
            if (stopped)
                break;
        }
        if (progressed || stopped || (inputEnded && outcome.fedRows == outcome.readRows))
            continue;
        // Nothing to read or feed: filter a waiting batch here, or wait for a helper to finish one.
        const int seen = finished_.load(std::memory_order_acquire);
        if (!RunPart() && batches_[feedIndex].state.load(std::memory_order_acquire) != kDone)
            finished_.wait(seen, std::memory_order_acquire);
    }
    // Once withdrawn, no other thread runs a part; a part still being filtered finishes first.
    board_->Withdraw(this);
    for (int k = 0; k < kBatches; ++k)
        batches_[k].state.store(kFree, std::memory_order_relaxed);
    ready_.store(0, std::memory_order_relaxed);
    outcome.fedAll = !stopped && outcome.fedRows == outcome.readRows;
    return outcome;
}
