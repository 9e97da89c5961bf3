#include "Application/Source/Foundation/MainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace {

// One queued call.  The worker that waits for it sleeps on the queue's condition until
// its state is no longer Queued.
struct Hop {
    enum State { Queued, Ran, Dropped };
    std::function<void()> function;
    QPointer<QObject> context;
    bool hasContext = false;
    State state = Queued;
};

struct HopQueue {
    std::mutex mutex;
    std::condition_variable changed; // a hop ended, or one was queued for a serving main thread
    std::deque<std::shared_ptr<Hop>> queued;
    bool stopped = false;
    int wakeups = 0; // counts wake() calls, so a serving main thread does not miss one
};

HopQueue& hops()
{
    static HopQueue queue;
    return queue;
}

void finish(Hop& hop, Hop::State state)
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    hop.state = state;
    queue.changed.notify_all();
}

// Runs every hop queued so far, in order.  Main thread only.
void drain()
{
    HopQueue& queue = hops();
    for (;;) {
        std::shared_ptr<Hop> hop;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.queued.empty())
                return;
            hop = std::move(queue.queued.front());
            queue.queued.pop_front();
        }
        if (hop->hasContext && !hop->context) {
            finish(*hop, Hop::Dropped);
            continue;
        }
        hop->function();
        finish(*hop, Hop::Ran);
    }
}

// When the application's event loop ends, the queued and later hops are dropped, so that
// the workers waiting for them can end.
void stopWhenQuitting(QCoreApplication* app)
{
    static QPointer<QCoreApplication> connected;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (connected == app)
        return;
    connected = app;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, &CMainThread::stop, Qt::DirectConnection);
}

bool enqueue(const std::shared_ptr<Hop>& hop, bool wait)
{
    HopQueue& queue = hops();
    if (QCoreApplication* app = QCoreApplication::instance())
        stopWhenQuitting(app);
    std::unique_lock lock(queue.mutex);
    if (queue.stopped || !QCoreApplication::instance())
        return false;
    queue.queued.push_back(hop);
    queue.changed.notify_all(); // a main thread inside serveUntil() runs it
    lock.unlock();
    QMetaObject::invokeMethod(QCoreApplication::instance(), &drain, Qt::QueuedConnection);
    if (!wait)
        return true;
    lock.lock();
    queue.changed.wait(lock, [&] { return hop->state != Hop::Queued; });
    return hop->state == Hop::Ran;
}

} // namespace

bool CMainThread::isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool CMainThread::run(std::function<void()> function, bool wait)
{
    if (isMainThread()) {
        function();
        return true;
    }
    auto hop = std::make_shared<Hop>();
    hop->function = std::move(function);
    return enqueue(hop, wait);
}

bool CMainThread::run(QObject* context, std::function<void()> function, bool wait)
{
    if (!context)
        return false;
    if (isMainThread()) {
        function();
        return true;
    }
    auto hop = std::make_shared<Hop>();
    hop->function = std::move(function);
    hop->context = context;
    hop->hasContext = true;
    return enqueue(hop, wait);
}

bool CMainThread::serveUntil(const std::function<bool()>& done, int timeoutMs)
{
    Q_ASSERT(isMainThread());
    HopQueue& queue = hops();
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    for (;;) {
        int wakeups = 0; // taken before the predicate, so a wake() after it is not missed
        {
            std::lock_guard lock(queue.mutex);
            wakeups = queue.wakeups;
        }
        drain();
        if (done())
            return true;
        std::unique_lock lock(queue.mutex);
        if (!queue.queued.empty())
            continue;
        if (deadline.hasExpired())
            return false;
        // Woken by a new hop or by wake(); a predicate may also turn true without either,
        // so look again at least every few milliseconds.
        const qint64 slice = std::min<qint64>(deadline.remainingTime() < 0 ? 10 : deadline.remainingTime(), 10);
        queue.changed.wait_for(lock, std::chrono::milliseconds(slice),
                               [&] { return !queue.queued.empty() || queue.wakeups != wakeups; });
    }
}

bool CMainThread::waitForThread(QThread* thread, int timeoutMs)
{
    QPointer<QThread> guard(thread);
    const QMetaObject::Connection ended = QObject::connect(thread, &QThread::finished, &CMainThread::wake);
    const bool finished = serveUntil([&] { return !guard || !thread->isRunning(); }, timeoutMs);
    QObject::disconnect(ended);
    return finished;
}

void CMainThread::wake()
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    ++queue.wakeups;
    queue.changed.notify_all();
}

void CMainThread::stop()
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    queue.stopped = true;
    for (const std::shared_ptr<Hop>& hop : queue.queued)
        hop->state = Hop::Dropped;
    queue.queued.clear();
    queue.changed.notify_all();
}

void CMainThread::start()
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    queue.stopped = false;
}

bool CMainThread::isStopped()
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    return queue.stopped;
}

int CMainThread::queuedCount()
{
    HopQueue& queue = hops();
    std::lock_guard lock(queue.mutex);
    return int(queue.queued.size());
}
