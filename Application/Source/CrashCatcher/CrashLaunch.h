#pragma once

// What the crash signal handler needs, prepared before it is installed. Plain C data only: the
// handler reads it with async-signal-safe calls.

#include <csignal>

struct CrashLaunch {
    const char* reporterPath = nullptr; // nullptr: the bundle holds no reporter
    char* const* argv = nullptr;        // {reporterPath, bundle path, nullptr}
    char* const* envp = nullptr;        // the environment at install
    const char* logPath = nullptr;      // nullptr: no crash log is written
    int descriptorLimit = 0;            // closing descriptors one by one stops here
};

// The fatal signals the handler is installed for.
inline constexpr int kCrashSignals[] = {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ};

// Publishes the launch data for the handler (nullptr: the handler only lets the signal end the process).
void setCrashLaunch(const CrashLaunch* launch);

// The handler installed for kCrashSignals (SA_SIGINFO | SA_ONSTACK).
void CrashSignalHandler(int sig, siginfo_t* info, void* context);

// Loads what backtrace() loads lazily, so that the handler never has to.
void prepareCrashBacktrace();
