/*
 * Turns SIGTERM, SIGINT and SIGHUP into a Qt signal. install() makes a non-blocking pipe and sets
 * a handler that writes each signal's number into it as one byte. A notifier on the read end calls
 * drain() on the main thread, which emits received() once per byte. The write end and the arrival
 * flag are process-wide, so a second install() returns null while one instance lives.
 */
#include "Application/Source/QuitSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_writeEnd = -1;
volatile sig_atomic_t g_arrived = 0;

extern "C" void writeSignalNumber(int signalNumber)
{
    // write() may change errno under the interrupted code, so the handler puts it back afterwards.
    const int savedErrno = errno;
    g_arrived = 1;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1); // a full pipe drops it: one is enough
    errno = savedErrno;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

CQuitSignals* CQuitSignals::install(QObject* parent)
{
    if (g_writeEnd >= 0)
        return nullptr;
    int ends[2];
    // Non-blocking, so the handler never waits on a full pipe.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    g_writeEnd = ends[1];
    g_arrived = 0;
    auto* quitSignals = new CQuitSignals(ends[0], parent);
    struct sigaction action = {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kQuitSignals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            delete quitSignals; // gives every signal its default action back
            return nullptr;
        }
    }
    return quitSignals;
}

CQuitSignals::CQuitSignals(int readEnd, QObject* parent)
    : QObject(parent), m_readEnd(readEnd), m_notifier(new QSocketNotifier(readEnd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &CQuitSignals::drain);
}

CQuitSignals::~CQuitSignals()
{
    // The signals end the process again, as before install().
    for (int signalNumber : kQuitSignals)
        ::signal(signalNumber, SIG_DFL);
    delete m_notifier;
    ::close(m_readEnd);
    ::close(g_writeEnd);
    g_writeEnd = -1;
    g_arrived = 0;
}

bool CQuitSignals::hasArrived() { return g_arrived != 0; }

void CQuitSignals::drain()
{
    unsigned char bytes[16];
    ssize_t count;
    // Reads until the pipe is empty and read() fails with EAGAIN, so no bytes are left pending for
    // the notifier.
    while ((count = ::read(m_readEnd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit received(bytes[i]);
    }
}
