#pragma once

// Crash catcher: when the program receives a fatal signal (SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV,
// SIGSYS, SIGXCPU, SIGXFSZ), the handler appends an entry to the bundle's crash log, starts the
// bundle's crash reporter with the bundle path and then lets the signal end the process.
//
// Everything the handler needs is prepared by install(); the handler itself makes only
// async-signal-safe calls. A thread needs an alternate signal stack for its stack overflows to be
// caught: install() gives one to the calling thread, other threads call installForThread() when
// they start (watchThread() does that for a QThread).

// Without a display the reporter's window cannot open: the handler then starts no reporter and
// writes a line on stderr naming the log entry and the commands that send the report later.

class QString;
class QThread;

class CCrashCatcher {
public:
    CCrashCatcher() = delete;

    enum class Reporting {
        Window,   // a crash starts the reporter, which shows its window
        Terminal, // a crash starts nothing; stderr tells how to send the report later
    };
    // Whether DISPLAY or WAYLAND_DISPLAY names a display.
    static bool hasDisplay();
    // Window for a program with a QGuiApplication (or one of its kind) and a display, else Terminal.
    static Reporting automaticReporting();

    // Installs the catcher for the bundle that holds the running program (<bundle>/Contents/bin/<program>).
    static bool install(Reporting reporting = automaticReporting());
    // Installs the catcher for the bundle at bundlePath. Answers false when the handler could not be
    // installed; a bundle without a reporter or a usable crash log still gets the handler.
    static bool install(const QString& bundlePath, Reporting reporting = automaticReporting());
    // Gives the fatal signals back the actions they had before install().
    static void uninstall();

    // Gives the calling thread an alternate signal stack (kept until the thread ends).
    static bool installForThread();
    // Makes thread call installForThread() when it starts.
    static void watchThread(QThread* thread);
};
