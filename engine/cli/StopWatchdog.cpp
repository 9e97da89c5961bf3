#include "engine/cli/StopWatchdog.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "engine/Engine.h"
#include "engine/writer/OutputFile.h"

namespace {

// Posted by every stop signal and by the end of the run. Made by the first watchdog and never
// destroyed: a signal handler on another thread may still post it while the watchdog goes.
sem_t wake;
bool wakeMade = false;

std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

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

void WriteAll(const std::string &text)
{
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

StopWatchdog::StopWatchdog(std::function<std::string(int)> line, std::chrono::milliseconds grace)
    : line_(std::move(line)), grace_(grace), committedBefore_(OutputFile::Committed())
{
    if (!wakeMade) {
        sem_init(&wake, 0, 0);
        wakeMade = true;
    }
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
    firstSignal.compare_exchange_strong(none, signalNumber);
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
    // A stop signal came: the line is made now, while the run may still end by itself.
    const std::string line = line_(firstSignal.load());
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(grace_).count();
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    WaitForWakeUntil(deadline); // the grace, cut short by a second signal or by the run's end
    endMutex.lock();
    if (runEnded) {
        endMutex.unlock();
        return;
    }
    // The run goes on: it ends here, with what it made gone (or, when its output was put in place
    // meanwhile, as the run would have ended).
    if (OutputFile::AbandonAll() > committedBefore_)
        _exit(kResultDone);
    WriteAll(line);
    _exit(kResultCancelled);
}
