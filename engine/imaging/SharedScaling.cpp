#include "engine/imaging/SharedScaling.h"

#include <algorithm>

#include "engine/imaging/Scale.h"

namespace {

// Batches in flight: enough for the reading thread, the feeding thread and a few helpers each to
// hold one, so that reading rarely waits; each holds about kBatchBytes of input rows.
constexpr int kBatches = 8;
constexpr long long kBatchBytes = 128 * 1024;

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

bool SharedRowFilter::HasPart()
{
    if (ready_.load(std::memory_order_acquire) > 0)
        return true;
    return !feeding_.load(std::memory_order_acquire) && !stopped_.load(std::memory_order_acquire) &&
           batches_[feedIndex_.load(std::memory_order_acquire)].state.load(std::memory_order_acquire) == kDone;
}

bool SharedRowFilter::RunPart()
{
    if (FeedDone())
        return true;
    if (!FilterOne())
        return false;
    FeedDone(); // the batch just filtered is often the next to feed
    return true;
}

// Takes the oldest Ready batch, filters it and marks it Done; false when none is Ready.
bool SharedRowFilter::FilterOne()
{
    const int from = feedIndex_.load(std::memory_order_acquire);
    for (int k = 0; k < kBatches; ++k) {
        Batch &batch = batches_[(from + k) % kBatches];
        int expected = kReady;
        if (!batch.state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel))
            continue;
        ready_.fetch_sub(1, std::memory_order_relaxed);
        try {
            Filter(&batch);
        } catch (...) {
            batch.failed = true; // (no memory for the scratch rows) feeding stops at this batch
        }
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
        if (!scale_filter_row(ctx_, batch->input.get() + static_cast<size_t>(k) * rowBytes_, inStep_,
                              batch->values.get() + static_cast<size_t>(k) * valueWords_, &scratch)) {
            batch->failed = true;
            return;
        }
    }
}

// Feeds the filtered batches from the feed position on, in order, when no other thread feeds;
// true when it fed any. A batch that becomes Done while another thread holds the token is fed by
// that thread, which looks again after giving the token back.
bool SharedRowFilter::FeedDone()
{
    bool fed = false;
    for (;;) {
        if (stopped_.load(std::memory_order_acquire) ||
            batches_[feedIndex_.load(std::memory_order_acquire)].state.load(std::memory_order_acquire) != kDone)
            return fed;
        bool expected = false;
        if (!feeding_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return fed;
        int index = feedIndex_.load(std::memory_order_relaxed);
        while (!stopped_.load(std::memory_order_relaxed) &&
               batches_[index].state.load(std::memory_order_acquire) == kDone) {
            Batch &feed = batches_[index];
            bool stop = feed.failed;
            failed_ = failed_ || feed.failed;
            int fedRows = fedRows_.load(std::memory_order_relaxed);
            for (int k = 0; k < feed.count && !stop; ++k) {
                const int row = feed.first + k;
                const void *values =
                    scale_row_wanted(ctx_, row)
                        ? static_cast<const void *>(feed.values.get() + static_cast<size_t>(k) * valueWords_)
                        : nullptr;
                try {
                    stop = !(*feedRow_)(row, values);
                } catch (...) {
                    thrown_ = std::current_exception();
                    stop = true;
                }
                if (!stop)
                    ++fedRows;
            }
            fedRows_.store(fedRows, std::memory_order_release);
            if (stop)
                stopped_.store(true, std::memory_order_release);
            feed.state.store(kFree, std::memory_order_release);
            index = (index + 1) % kBatches;
            feedIndex_.store(index, std::memory_order_release);
            fed = true;
        }
        feeding_.store(false, std::memory_order_release);
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_one();
    }
}

SharedRowFilter::Outcome SharedRowFilter::Run(const ReadRow &readRow, const FeedRow &feedRow)
{
    Outcome outcome;
    feedRow_ = &feedRow;
    board_->Offer(this);
    // Once withdrawn, no other thread runs a part; a part still running finishes first. Also when
    // reading throws.
    struct Withdrawal {
        SharedRowFilter *self;
        ~Withdrawal()
        {
            if (self)
                self->board_->Withdraw(self);
        }
    } withdrawal{this};
    int fillIndex = 0;
    bool inputEnded = false;
    for (;;) {
        if (stopped_.load(std::memory_order_acquire) ||
            (inputEnded && fedRows_.load(std::memory_order_acquire) == outcome.readRows))
            break;
        // Read the next batch when one is free: reading is the part only this thread can do.
        Batch &fill = batches_[fillIndex];
        if (!inputEnded && fill.state.load(std::memory_order_acquire) == kFree) {
            if (!fill.input) { // every byte is written before it is read
                fill.input.reset(new unsigned char[static_cast<size_t>(rowsPerBatch_ * rowBytes_)]);
                fill.values.reset(new int64_t[static_cast<size_t>(rowsPerBatch_) * valueWords_]);
            }
            fill.first = outcome.readRows;
            fill.count = 0;
            while (fill.count < rowsPerBatch_ && outcome.readRows < rows_) {
                if (!readRow(outcome.readRows, fill.input.get() + static_cast<size_t>(fill.count) * rowBytes_)) {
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
            }
            continue;
        }
        // Nothing to read: feed or filter here, or wait for a helper to finish a part.
        const int seen = finished_.load(std::memory_order_acquire);
        if (!RunPart() && !HasPart())
            finished_.wait(seen, std::memory_order_acquire);
    }
    board_->Withdraw(this);
    withdrawal.self = nullptr;
    feedRow_ = nullptr;
    for (int k = 0; k < kBatches; ++k)
        batches_[k].state.store(kFree, std::memory_order_relaxed);
    ready_.store(0, std::memory_order_relaxed);
    if (thrown_)
        std::rethrow_exception(thrown_);
    outcome.fedRows = fedRows_.load(std::memory_order_acquire);
    outcome.failed = failed_;
    outcome.fedAll = !stopped_.load(std::memory_order_acquire) && outcome.fedRows == outcome.readRows;
    return outcome;
}
