#include "engine/cli/StopWatchdog.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include "engine/Engine.h"
#include "engine/pdflib/WholeIo.h"
#include "engine/writer/OutputFile.h"

namespace {

// Posted by every stop signal and by the end of the run. Made by the first watchdog and never
// destroyed: a signal handler on another thread may still post it while the watchdog goes.
sem_t wake;
bool wakeMade = false;

std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

// What ending the program needs, made before the stop signals are handled so that a handler can
// end it: the stop line of each stop signal, and how many outputs the process had put in place
// before the run. Never freed: a handler on another thread may still read them as the watchdog goes.
std::vector<std::pair<int, std::string>> *stopLines = nullptr;
std::atomic<long long> committedBefore{0};
std::atomic<bool> linePrinted{false};

// Whether the run has ended, and who decides about the end: the run by ending, or the watchdog by
// ending the program. Whichever takes the lock first; the watchdog never gives it back.
std::mutex endMutex;
bool runEnded = false;

void WaitForWake()
{
    while (sem_wait(&wake) != 0 && errno == EINTR) {}
}

// Waits until the semaphore is posted or the time has passed.
void WaitForWakeUntil(const timespec &deadline)
{
    while (sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
}

// Ends the program with what the run made gone, or, when its output was put in place meanwhile,
// as the run would have ended. Async-signal-safe: the watchdog's thread and a signal handler may
// both get here, and whichever comes first ends the process.
[[noreturn]] void EndProgram()
{
    if (OutputFile::AbandonAll() > committedBefore.load())
        _exit(kResultDone);
    const int signalNumber = firstSignal.load();
    if (!linePrinted.exchange(true)) {
        for (const auto &[number, line] : *stopLines) {
            if (number == signalNumber)
                WriteWhole(STDERR_FILENO, line.data(), line.size());
        }
    }
    _exit(kResultCancelled);
}

} // namespace

StopWatchdog::StopWatchdog(const std::vector<int> &signals, const std::function<std::string(int)> &line,
                           std::chrono::milliseconds grace)
    : grace_(grace)
{
    if (!wakeMade) {
        sem_init(&wake, 0, 0);
        wakeMade = true;
    }
    if (!stopLines)
        stopLines = new std::vector<std::pair<int, std::string>>;
    stopLines->clear();
    for (int signalNumber : signals)
        stopLines->emplace_back(signalNumber, line(signalNumber));
    committedBefore.store(OutputFile::Committed());
    thread_ = std::thread(&StopWatchdog::Watch, this);
}

StopWatchdog::~StopWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(endMutex);
        runEnded = true;
    }
    sem_post(&wake);
    thread_.join();
}

void StopWatchdog::Signalled(int signalNumber)
{
    int none = 0;
    // A second stop signal: the program ends here, without waiting for anything.
    if (!firstSignal.compare_exchange_strong(none, signalNumber))
        EndProgram();
    sem_post(&wake);
}

void StopWatchdog::Watch()
{
    WaitForWake();
    {
        std::lock_guard<std::mutex> lock(endMutex);
        if (runEnded)
            return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(grace_).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    WaitForWakeUntil(deadline); // the grace, cut short by the run's end
    endMutex.lock();
    if (runEnded) {
        endMutex.unlock();
        return;
    }
    // The run goes on: it ends here.
    EndProgram();
}
