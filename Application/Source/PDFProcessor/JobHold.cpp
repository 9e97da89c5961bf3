#include "Application/Source/PDFProcessor/JobHold.h"

#ifdef VANTRIM_TEST_HOOKS

#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCancelCheckMs = 50;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline, no_sanitize("undefined"))) int overflowStack(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return overflowStack(depth + 1) + frame[0]; // not a tail call: the frames pile up
}
#pragma GCC diagnostic pop

} // namespace

void holdJobBeforeEngine(const std::function<bool()>& cancelled)
{
    const QByteArray path = QFile::encodeName(qEnvironmentVariable("VANTRIM_TEST_JOB_HOLD"));
    if (path.isEmpty())
        return;
    const int fifo = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
        return;
    struct stat status {};
    if (::fstat(fifo, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        ::close(fifo);
        return;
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
    if (byte == 'o')
        overflowStack(0);
}

#else

void holdJobBeforeEngine(const std::function<bool()>&) {}

#endif
