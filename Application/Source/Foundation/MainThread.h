// Hops from worker threads to the main thread.
#pragma once

#include <QObject>

#include <functional>

class QThread;

// Runs functions on the main thread (the thread of the QCoreApplication).
//
//   // on a worker: show progress and wait until the main thread has done so
//   CMainThread::run(job, [job, value] { job->progress()->setDoubleValue(value); }, true);
//
// - Called on the main thread, run() calls the function at once.
// - From a worker, the function is queued to the main thread's event loop; with wait the
//   worker blocks until it has run.  run() answers whether it ran (or, without wait,
//   was queued).
// - With a context object the call is dropped when the object is destroyed before the
//   call runs (and run() answers false to a waiting worker).
// - A main thread that waits for a worker must use waitForThread() (or serveUntil()),
//   which keeps running the workers' hops meanwhile; waiting with QThread::wait() while
//   the worker hops with wait would deadlock.
// - stop() (called when the application is about to quit) drops every queued call,
//   releases the waiting workers with false and refuses new hops, so that workers can
//   end; start() serves again.
class CMainThread {
public:
    static bool run(std::function<void()> function, bool wait);
    static bool run(QObject* context, std::function<void()> function, bool wait);

    static bool isMainThread();

    // Main thread only: runs queued hops until the predicate holds or the time (-1 for
    // ever) is over; answers whether the predicate held.
    static bool serveUntil(const std::function<bool()>& done, int timeoutMs = -1);
    // Main thread only: waits until the thread has finished, serving hops meanwhile.
    static bool waitForThread(QThread* thread, int timeoutMs = -1);

    static void stop();
    static void start();
    static bool isStopped();

    // The number of hops queued and not yet run.
    static int queuedCount();

    // Wakes a main thread that is in serveUntil(), so that it checks its predicate now.
    static void wake();
};
