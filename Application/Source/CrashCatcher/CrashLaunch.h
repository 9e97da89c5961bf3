#pragma once

// What the crash signal handler needs, prepared before it is installed. Plain C data only: the
// handler reads it with async-signal-safe calls.

#include <csignal>

struct CrashLaunch {
    const char* reporterPath = nullptr; // nullptr: no reporter is started (none in the bundle, or no display)
    char* const* argv = nullptr;        // {reporterPath, bundle path, nullptr}
    char* const* envp = nullptr;        // the environment at install
    const char* logPath = nullptr;      // nullptr: no crash log is written
    int descriptorLimit = 0;            // closing descriptors one by one stops here
    const char* program = "";           // the name the line on stderr begins with
    // When no reporter is started although the bundle has one: the commands, ready to copy, that
    // send the report later from a desktop session or print it.
    const char* sendLater = nullptr;
};

// The fatal signals the handler is installed for.
inline constexpr int kCrashSignals[] = {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};

// Publishes the launch data for the handler (nullptr: the handler only lets the signal end the process).
void setCrashLaunch(const CrashLaunch* launch);

// The handler installed for kCrashSignals (SA_SIGINFO | SA_ONSTACK).
void CrashSignalHandler(int sig, siginfo_t* info, void* context);

// Loads what backtrace() loads lazily, so that the handler never has to.
void prepareCrashBacktrace();
