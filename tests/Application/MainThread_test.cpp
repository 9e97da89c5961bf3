/*
 * Tests CMainThread, which runs closures ("hops") on the main thread for worker threads, either
 * waiting for them or queuing them. It also tests CConditionLock. Workers are QThreads joined
 * through CMainThread::waitForThread, which serves queued hops while it waits. The tests cover
 * hops from the main thread itself, order, a destroyed target, quitting the event loop, and
 * stop(). Tests that stop the main thread call CMainThread::start() again before ending, so later
 * tests find hops accepted.
 */
#include "Application/Source/Foundation/ConditionLock.h"
#include "Application/Source/Foundation/MainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// At 20 s, the limit for every wait here.
constexpr int kWait = 20000; // ms; only reached when something hangs

// Waits, without serving hops, until the workers have queued this many.
bool queuedHops(int count)
{
    // Spins with yields rather than serving, so the queued hops stay queued for the test to act
    // on; gives up after kWait ms.
    QDeadlineTimer deadline(kWait);
    while (CMainThread::queuedCount() < count) {
        if (deadline.hasExpired())
            return false;
        QThread::yieldCurrentThread();
    }
    return true;
}

struct Workers {
    std::vector<std::unique_ptr<QThread>> threads;

    void start(int count, const std::function<void(int)>& body)
    {
        for (int i = 0; i < count; ++i) {
            // Each thread gets its own copy of body and its index, 0 to count-1.
            threads.emplace_back(QThread::create([body, i] { body(i); }));
            threads.back()->start();
        }
    }

    bool join()
    {
        bool all = true;
        for (auto& thread : threads)
            all = CMainThread::waitForThread(thread.get(), kWait) && all;
        return all;
    }
};

TEST(MainThread, WorkersHopWhileTheMainThreadHopsToItself)
{
    const QThread* main = QThread::currentThread();
    std::atomic<int> onMain{0};
    std::atomic<int> elsewhere{0};
    Workers workers;
    workers.start(8, [&](int) {
        for (int hop = 0; hop < 50; ++hop) {
            // Waits for the hop; a refused hop adds 1000 to elsewhere, so any refusal breaks the
            // expected 0.
            const bool ran = CMainThread::run([&] { (QThread::currentThread() == main ? onMain : elsewhere)++; }, true);
            if (!ran)
                elsewhere += 1000;
        }
    });
    // A hop asked for on the main thread runs at once, even while workers wait in theirs.
    bool ranAtOnce = false;
    EXPECT_TRUE(CMainThread::run([&] { ranAtOnce = true; }, true));
    EXPECT_TRUE(ranAtOnce);
    // Waiting for the workers serves their hops; QThread::wait() here would never end.
    EXPECT_TRUE(workers.join());
    // 8 workers times 50 hops each gives 400, all run on the main thread.
    EXPECT_EQ(onMain.load(), 8 * 50);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(MainThread, HopsWithoutWaitingRunInOrderFromTheEventLoop)
{
    std::vector<int> order;
    Workers workers;
    workers.start(1, [&](int) {
        for (int i = 0; i < 5; ++i)
            CMainThread::run([&order, i] { order.push_back(i); }, false);
    });
    EXPECT_TRUE(workers.join());
    // The hops are served only here, after the worker has ended, and come out in the order they
    // were queued.
    EXPECT_TRUE(CMainThread::serveUntil([&] { return order.size() == 5; }, kWait));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThread, CallsForADestroyedTargetAreDropped)
{
    auto target = std::make_unique<QObject>();
    QObject* raw = target.get();
    std::atomic<int> answer{-1};
    bool ran = false;
    Workers workers;
    workers.start(1, [&](int) {
        // With a target, the hop is tied to that object; a dropped hop makes run return false,
        // stored as 0.
        answer = CMainThread::run(
                     raw, [&] { ran = true; }, true)
                     ? 1
                     : 0;
    });
    // The worker's hop is queued before the target goes; it is served only after.
    ASSERT_TRUE(queuedHops(1));
    target.reset();
    EXPECT_TRUE(workers.join());
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(ran);
}

TEST(MainThread, QuittingReleasesWorkersWaitingInAHop)
{
    std::atomic<int> hops{0};
    Workers workers;
    workers.start(3, [&](int) {
        // Hops until the main thread refuses them; one hop quits the event loop.
        while (CMainThread::run(
            [&] {
                // Only the hop that brings the count to 10 quits; hops from other workers may
                // already be queued, hence at least 10 afterwards.
                if (++hops == 10)
                    QCoreApplication::quit();
            },
            true)) {}
    });
    QTimer hang; // a hang fails the test instead of blocking it
    hang.setSingleShot(true);
    // If the hops hang, the loop ends with code 1 instead of blocking the test.
    QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hang.start(kWait);
    const int code = QCoreApplication::exec();
    EXPECT_EQ(code, 0);
    // Quitting the event loop leaves CMainThread stopped, so the workers' next hops are refused
    // and their loops end.
    EXPECT_TRUE(CMainThread::isStopped());
    EXPECT_TRUE(workers.join());
    EXPECT_FALSE(CMainThread::run([] {}, true) && !CMainThread::isMainThread());
    // Restores hop serving for the tests after this one.
    CMainThread::start();
    EXPECT_GE(hops.load(), 10);
}

TEST(MainThread, StopReleasesAWaitingWorker)
{
    std::atomic<int> answer{-1};
    Workers workers;
    workers.start(1, [&](int) { answer = CMainThread::run([] {}, true) ? 1 : 0; });
    ASSERT_TRUE(queuedHops(1));
    // Stopping empties the queue and releases the worker, whose run returns false.
    CMainThread::stop();
    EXPECT_EQ(CMainThread::queuedCount(), 0);
    EXPECT_TRUE(workers.join());
    CMainThread::start();
    EXPECT_EQ(answer.load(), 0);
}

TEST(ConditionLock, PausedWorkerWakesOnResume)
{
    enum { NotRunning = 0, Running = 1, Paused = 2 };
    CConditionLock lock(Running);
    std::atomic<int> checks{0};
    std::atomic<bool> stop{false};
    // Paused is set before the worker starts, so its first lockWhenConditionNot blocks.
    lock.setCondition(Paused);
    Workers workers;
    workers.start(1, [&](int) {
        while (!stop) {
            lock.lockWhenConditionNot(Paused); // the cancel check: blocks while paused
            lock.unlock();
            ++checks;
        }
    });
    // For 100 ms the paused worker must make no check.
    EXPECT_FALSE(CMainThread::serveUntil([&] { return checks.load() > 0; }, 100)) << "paused";
    lock.setCondition(Running);
    EXPECT_TRUE(CMainThread::serveUntil([&] { return checks.load() > 0; }, kWait)) << "resumed";
    stop = true;
    EXPECT_TRUE(workers.join());
}

TEST(ConditionLock, WaitsForAConditionWithATimeLimit)
{
    CConditionLock lock(0);
    // The second argument is a time limit in ms; with the condition at 0, waiting for 1 fails
    // after it.
    EXPECT_FALSE(lock.lockWhenCondition(1, 10));
    EXPECT_TRUE(lock.lockWhenCondition(0, 10));
    // The lock taken on the line before is still held, so even the same thread cannot take it
    // again.
    EXPECT_FALSE(lock.tryLock());
    // Releases the lock and sets the condition to 1 in one step.
    lock.unlockWithCondition(1);
    EXPECT_EQ(lock.condition(), 1);
    EXPECT_TRUE(lock.tryLock());
    lock.unlock();
}

} // namespace
