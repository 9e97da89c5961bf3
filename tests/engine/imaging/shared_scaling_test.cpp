// A large image's resampling shared between threads: the rows fed, their order and the output rows
// are those of one thread feeding scale_do, however many helpers take parts, wherever the input
// ends or feeding stops.

#include "engine/imaging/SharedScaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/imaging/Scale.h"

namespace {

// A board whose helper threads take parts of the offered work until the board is destroyed.
class ThreadBoard : public WorkBoard {
public:
    // Starts every helper at once, each looping in Help until the destructor runs; with zero
    // helpers no thread exists and the image's own thread has to do all the work itself.
    explicit ThreadBoard(int helpers)
    {
        for (int i = 0; i < helpers; ++i)
            threads_.emplace_back([this] { Help(); });
    }
    // stop_ is only checked at the top of Help's loop, so a helper that is inside RunPart finishes
    // that part before join returns.
    ~ThreadBoard() override
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
    }
    // Only one work item is held, and a second Offer would replace it; the test expects exactly
    // one Offer per Run.
    void Offer(SharedWork *work) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = work;
        ++offers_;
    }
    // Helpers poll HasPart in a yield loop rather than waiting for a signal, so there is nothing
    // to wake here.
    void PartsAdded() override {}
    // Clears work_ so no helper can take another part, then waits until running_ drops to zero
    // before returning, so the caller may free the work afterwards.
    void Withdraw(SharedWork *work) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_EQ(work_, work);
        work_ = nullptr;
        while (running_ > 0) {
            // Helpers decrement running_ under this same mutex, so holding it while waiting would
            // deadlock.
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        ++withdrawals_;
    }
    // Written under mutex_ and read by the test only after Run has returned.
    int offers_ = 0;
    int withdrawals_ = 0;

private:
    // Checking HasPart and incrementing running_ under one lock means Withdraw, which clears work_
    // under that lock, either counts this helper or makes it see nullptr.
    void Help()
    {
        while (!stop_) {
            SharedWork *work = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (work_ && work_->HasPart()) {
                    work = work_;
                    ++running_;
                }
            }
            if (!work) {
                std::this_thread::yield();
                continue;
            }
            // Runs outside the lock so that several helpers can work on parts at the same time.
            work->RunPart();
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
    }
    std::mutex mutex_;
    SharedWork *work_ = nullptr;
    // Number of helpers currently inside RunPart; Withdraw waits for it to reach zero.
    int running_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Rows of cols*comps bytes each, stored back to back without padding.
struct Image {
    int rows, cols, comps;
    std::vector<unsigned char> data;
    size_t rowBytes() const { return size_t(cols) * comps; }
};

// Contents depend only on seed, so the shared run and PlainRows see identical bytes; 700x1000x3
// gives 2,100,000 bytes.
Image RandomImage(int rows, int cols, int comps, unsigned seed)
{
    Image image{rows, cols, comps, {}};
    image.data.resize(image.rowBytes() * rows);
    std::mt19937 gen(seed);
    for (auto &b : image.data)
        b = static_cast<unsigned char>(gen());
    return image;
}

// Owns a scaling context and frees it on every exit, including a failed ASSERT; the input stride
// is passed as rowBytes*8 (3000*8 = 24000) and the output as 8*comps*outCols (8*3*130 = 3120).
struct Context {
    ScaleContext *ctx;
    explicit Context(const Image &in, int outRows, int outCols, const char *filter)
        : ctx(scale_init(0, 0, 8, 8 * in.comps, int(in.rowBytes() * 8), 0, 0, in.rows, in.cols, outRows, outCols, 0, 0,
                         filter, 0, 0, 8, 8 * in.comps, 8 * in.comps * outCols, in.comps))
    {}
    ~Context() { scale_free(ctx); }
};

// The output rows of scale_do for the first `rows` input rows (then flushed when all were given).
std::vector<unsigned char> PlainRows(const Image &in, int outRows, int outCols, const char *filter, int rows)
{
    Context c(in, outRows, outCols, filter);
    // The same step as the shared run, so both paths call the scaler with the same arguments.
    const int step = in.comps == 1 ? 0 : 8;
    std::vector<unsigned char> out;
    // Passed by address for the scaler to fill in, and released with std::free once the loop ends.
    unsigned char *buffer = nullptr;
    const size_t outRowBytes = size_t(outCols) * in.comps;
    // Runs rows+1 times; the extra pass flushes only when every input row was given, matching the
    // shared test, which flushes only when all rows were read and fed.
    for (int r = 0; r <= rows; ++r) {
        int first = -1, count = 0;
        if (r < rows) {
            EXPECT_EQ(1,
                      scale_do(c.ctx, in.data.data() + r * in.rowBytes(), step, r, 1, &buffer, step, &first, &count));
        } else if (rows == in.rows) {
            EXPECT_EQ(1, scale_flush(c.ctx, &buffer, step, &first, &count));
        }
        // count rows of outRowBytes each, so 130 columns of 3 components append 390 bytes per row.
        out.insert(out.end(), buffer, buffer + count * outRowBytes);
    }
    std::free(buffer);
    return out;
}

TEST(SharedRowFilter, FeedsInOrderWhatOneThreadWouldFeed)
{
    // Rows of 3000 bytes, 43 to a batch of 128 KB: the images span many batches, more than the
    // eight in flight, and the input ends or feeding stops inside and at the edge of one.
    const struct {
        int rows, cols, comps, outRows, outCols;
        const char *filter;
        int endAt;  // the input ends before this row (-1: never)
        int stopAt; // feeding answers false for this row (-1: never)
        int helpers;
    } cases[] = {
        {700, 1000, 3, 90, 130, "blackmansinc", -1, -1, 0},  {700, 1000, 3, 90, 130, "blackmansinc", -1, -1, 3},
        {700, 1000, 3, 90, 130, "blackmansinc", 300, -1, 3}, {700, 1000, 3, 90, 130, "blackmansinc", 258, -1, 2},
        {700, 1000, 3, 90, 130, "blackmansinc", -1, 400, 3}, {700, 1000, 3, 90, 130, "blackmansinc", 0, -1, 1},
        {700, 3000, 1, 90, 700, "box", -1, -1, 4},           {700, 3000, 1, 400, 500, "point", 600, -1, 4},
        {200, 1000, 3, 500, 1200, "box", -1, -1, 2}, // enlargement
    };
    unsigned seed = 1;
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.filter << " " << tc.rows << "x" << tc.cols << "x" << tc.comps << " end "
                                        << tc.endAt << " stop " << tc.stopAt << " helpers " << tc.helpers);
        const Image in = RandomImage(tc.rows, tc.cols, tc.comps, seed++);
        const int step = tc.comps == 1 ? 0 : 8;
        Context c(in, tc.outRows, tc.outCols, tc.filter);
        ASSERT_TRUE(c.ctx);
        std::vector<unsigned char> out;
        std::vector<int> fed;
        unsigned char *buffer = nullptr;
        const size_t outRowBytes = size_t(tc.outCols) * tc.comps;
        ThreadBoard board(tc.helpers);
        // The board is built before the filter, so its helpers are joined only after the filter is
        // gone.
        SharedRowFilter shared(c.ctx, step, tc.rows, (long long)in.rowBytes(), &board);
        // Returning false at endAt makes the input end there. endAt 258 is exactly six batches of
        // 43 rows, 300 falls inside the seventh, and 0 reads nothing.
        const auto read = [&](int row, unsigned char *bytes) {
            if (row == tc.endAt)
                return false;
            std::memcpy(bytes, in.data.data() + row * in.rowBytes(), in.rowBytes());
            return true;
        };
        // Records every row it is called with, including the row that stops feeding, so fed holds
        // fedRows+1 entries when stopAt is set.
        const auto feed = [&](int row, const void *values) {
            fed.push_back(row);
            if (row == tc.stopAt)
                return false;
            int first = -1, count = 0;
            // Gets the values the shared work prepared for this row rather than the raw bytes. A
            // false result stops feeding like stopAt does.
            if (!scale_do_filtered(c.ctx, values, row, &buffer, step, &first, &count))
                return false;
            out.insert(out.end(), buffer, buffer + count * outRowBytes);
            return true;
        };
        const SharedRowFilter::Outcome outcome = shared.Run(read, feed);
        // endAt 300 gives readRows 300; stopAt 400 on 700 rows gives fedRows 400, and fed then has
        // 401 entries.
        const int readRows = tc.endAt < 0 ? tc.rows : tc.endAt;
        const int fedRows = tc.stopAt < 0 ? readRows : std::min(readRows, tc.stopAt);
        if (tc.stopAt < 0) {
            EXPECT_EQ(outcome.readRows, readRows);
        } else { // reading stops soon after feeding stopped
            // Reading runs ahead of feeding, so rows past stopAt may already have been read, but
            // never more than the input holds.
            EXPECT_GT(outcome.readRows, tc.stopAt);
            EXPECT_LE(outcome.readRows, readRows);
        }
        EXPECT_EQ(outcome.fedRows, fedRows);
        EXPECT_EQ(outcome.fedAll, tc.stopAt < 0);
        EXPECT_FALSE(outcome.failed);
        ASSERT_EQ(fed.size(), size_t(tc.stopAt < 0 ? fedRows : fedRows + 1));
        for (size_t i = 0; i < fed.size(); ++i)
            ASSERT_EQ(fed[i], int(i)) << "rows are fed once each, in order";
        // Flushing is done only when all rows were fed, the same condition PlainRows uses.
        if (outcome.fedAll && readRows == tc.rows) {
            int first = -1, count = 0;
            EXPECT_EQ(1, scale_flush(c.ctx, &buffer, step, &first, &count));
            out.insert(out.end(), buffer, buffer + count * outRowBytes);
        }
        std::free(buffer);
        // One thread feeding fedRows rows through scale_do must give exactly these bytes.
        EXPECT_TRUE(out == PlainRows(in, tc.outRows, tc.outCols, tc.filter, fedRows)) << "the output rows differ";
        // Holds even when endAt is 0 and nothing is read.
        EXPECT_EQ(board.offers_, 1);
        EXPECT_EQ(board.withdrawals_, 1);
    }
}

TEST(SharedRowFilter, AnExceptionWhileFeedingReachesTheImagesThread)
{
    const Image in = RandomImage(700, 1000, 3, 7);
    Context c(in, 100, 100, "blackmansinc");
    ThreadBoard board(3);
    SharedRowFilter shared(c.ctx, 8, in.rows, (long long)in.rowBytes(), &board);
    const auto read = [&](int row, unsigned char *bytes) {
        std::memcpy(bytes, in.data.data() + row * in.rowBytes(), in.rowBytes());
        return true;
    };
    // Throws midway while helpers may still hold parts of the work.
    const auto feed = [&](int row, const void *) -> bool {
        if (row == 400)
            throw std::runtime_error("feeding failed");
        return true;
    };
    EXPECT_THROW(shared.Run(read, feed), std::runtime_error);
    // Run still withdrew the work from the board even though it left by an exception.
    EXPECT_EQ(board.withdrawals_, 1);
}

} // namespace
