#include "Application/Source/PDFProcessor/JobHold.h"

#ifdef VANTRIM_TEST_HOOKS

#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

constexpr int kCancelCheckMs = 50;

// The job of this thread is held again once its engine has returned.
thread_local bool t_holdAfterEngine = false;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline, no_sanitize("undefined"))) int overflowStack(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return overflowStack(depth + 1) + frame[0]; // not a tail call: the frames pile up
}
#pragma GCC diagnostic pop

// Waits at the FIFO that the environment variable names, if any, until a byte comes (answered)
// or the writer closes it or cancelled() answers true (0 answered).
char waitAtHold(const char* variable, const std::function<bool()>& cancelled)
{
    const QByteArray path = QFile::encodeName(qEnvironmentVariable(variable));
    if (path.isEmpty())
        return 0;
    const int fifo = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
        return 0;
    struct stat status {};
    if (::fstat(fifo, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        ::close(fifo);
        return 0;
    }
    char byte = 0;
    for (;;) {
        pollfd ready{fifo, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kCancelCheckMs);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled > 0) {
            if (::read(fifo, &byte, 1) != 1)
                byte = 0;
            break;
        }
        if (cancelled())
            break;
    }
    ::close(fifo);
    return byte;
}

} // namespace

void holdJobAfterOpeningInput()
{
    waitAtHold("VANTRIM_TEST_INPUT_HOLD", [] { return false; });
}

void holdJobBeforeEngine(const std::function<bool()>& cancelled)
{
    const char byte = waitAtHold("VANTRIM_TEST_JOB_HOLD", cancelled);
    if (byte == 'o')
        overflowStack(0);
    t_holdAfterEngine = byte == 'a';
}

void holdJobAfterEngine(const std::function<bool()>& cancelled)
{
    if (std::exchange(t_holdAfterEngine, false))
        waitAtHold("VANTRIM_TEST_JOB_HOLD", cancelled);
}

void holdLeftoverRemoval()
{
    waitAtHold("VANTRIM_TEST_LEFTOVERS_HOLD", [] { return false; });
}

#else

void holdJobAfterOpeningInput() {}

void holdJobBeforeEngine(const std::function<bool()>&) {}

void holdJobAfterEngine(const std::function<bool()>&) {}

void holdLeftoverRemoval() {}

#endif
