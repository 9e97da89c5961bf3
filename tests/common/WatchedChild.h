#pragma once

// A program run as a child process whose memory is watched while it runs.
//
// The peak is the child's own high-water mark of resident memory (VmHWM of /proc/PID/status),
// read every few milliseconds until it ends. The count that wait4 and getrusage give (ru_maxrss)
// would not do: the kernel adds to it the pages the child shared with the test process before it
// started its program (a 500 MB process that starts /bin/true reads 520 MB there). A child whose
// resident memory passes the limit is killed at once, so that a fault costs the machine little.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testpdf {

struct WatchedRun {
    std::vector<std::string> arguments; // the program first
    // The whole environment ("NAME=value"); empty means this process's.
    std::vector<std::string> environment;
    long killAboveKb = 0; // 0: no limit
    // Only against hangs: a child still running after this long is killed and counted as hung.
    std::chrono::seconds hangGuard{300};
    // Called every round while the child runs (for instance to signal it).
    std::function<void(pid_t)> whileRunning;
    // When set, SIGTERM is sent once, in the first round where terminateWhen answers true (for
    // instance once the child holds its input open). From then on the hang guard is stopGuard,
    // counted from the signal: a loaded machine may take long to get that far, but a child that
    // does not stop once signalled is killed and counted as hung.
    std::function<bool(pid_t)> terminateWhen;
    std::chrono::seconds stopGuard{60};
};

struct WatchedEnd {
    bool exited = false; // else killed by a signal
    int exitCode = -1;
    int signal = 0;
    bool overLimit = false; // killed for its memory
    bool hung = false;      // killed by the hang guard
    bool signalled = false; // sent SIGTERM (terminateWhen)
    long peakKb = 0;
    std::string out; // standard output
    std::string err; // standard error
    // One line for test messages.
    std::string describe() const;
};

WatchedEnd runWatched(const WatchedRun &run);

// True when the process holds the file open.
bool holdsOpen(pid_t pid, const std::string &path);

// The decoding processes (named "vantrim-decoder") that the process started and that are still
// there, as zombies too.
std::vector<pid_t> decodingProcessesOf(pid_t pid);
// True when no process has the number any more.
bool processGone(pid_t pid);
// True when the process is running (or ready to), not waiting for anything.
bool processRunning(pid_t pid);

} // namespace testpdf
