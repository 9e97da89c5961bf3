// crashcatcher_testprog BUNDLE HOW [--not-installed | --uninstalled | --headless]
//
// Installs the crash catcher for BUNDLE ("-": the bundle that holds this program, which then sits
// in <bundle>/Contents/bin), then crashes as HOW says: null-write (SIGSEGV),
// stack-overflow (SIGSEGV on a worker thread), divide-by-zero (SIGFPE), trap (SIGILL), or
// raise-abort (sends itself SIGABRT, which the catcher ignores, and exits 0). --not-installed skips
// the installation, as the application does when the crash reporter is deactivated; --uninstalled
// installs and uninstalls again. A crash shows the reporter's window when there is a display, as
// in the application's windowed run; --headless never does, as in its headless run. Exit status 2:
// wrong arguments.

#include "Application/Source/CrashCatcher/CCrashCatcher.h"

#include <QString>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The faults are made on purpose: the sanitizers must not report them first.
#define DELIBERATE_FAULT __attribute__((noinline, no_sanitize("undefined")))

DELIBERATE_FAULT void writeThroughNull()
{
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
DELIBERATE_FAULT int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0]; // not a tail call: the frames pile up
}

DELIBERATE_FAULT void overflowWorkerStack()
{
    QThread* worker = QThread::create([] { recurse(0); });
    worker->setStackSize(1024 * 1024);
    CCrashCatcher::watchThread(worker);
    worker->start();
    worker->wait();
}

DELIBERATE_FAULT void divideByZero()
{
    volatile int dividend = 7; // not 1: the compiler turns 1 / x into comparisons
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

DELIBERATE_FAULT void trap() { __builtin_trap(); }

struct Fault {
    const char* name;
    void (*run)();
};

constexpr Fault kFaults[] = {
    {"null-write", writeThroughNull},        {"stack-overflow", overflowWorkerStack},
    {"divide-by-zero", divideByZero},        {"trap", trap},
    {"raise-abort", [] { raise(SIGABRT); }},
};

const Fault* findFault(const char* name)
{
    for (const Fault& fault : kFaults) {
        if (std::strcmp(fault.name, name) == 0)
            return &fault;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    const Fault* fault = argc == 3 || argc == 4 ? findFault(argv[2]) : nullptr;
    const char* setup = argc == 4 ? argv[3] : "";
    const bool notInstalled = std::strcmp(setup, "--not-installed") == 0;
    const bool uninstalled = std::strcmp(setup, "--uninstalled") == 0;
    const bool headless = std::strcmp(setup, "--headless") == 0;
    if (!fault || (argc == 4 && !notInstalled && !uninstalled && !headless)) {
        std::fprintf(stderr,
                     "usage: %s BUNDLE null-write|stack-overflow|divide-by-zero|trap|raise-abort"
                     " [--not-installed | --uninstalled | --headless]\n",
                     argv[0]);
        return 2;
    }
    const bool ownBundle = std::strcmp(argv[1], "-") == 0;
    const CCrashCatcher::Reporting reporting = !headless && CCrashCatcher::hasDisplay()
                                                   ? CCrashCatcher::Reporting::Window
                                                   : CCrashCatcher::Reporting::Terminal;
    if (!notInstalled && !(ownBundle ? CCrashCatcher::install(reporting)
                                     : CCrashCatcher::install(QString::fromLocal8Bit(argv[1]), reporting))) {
        std::fprintf(stderr, "could not install the crash catcher\n");
        return 1;
    }
    if (uninstalled)
        CCrashCatcher::uninstall();
    fault->run();
    return 0;
}
