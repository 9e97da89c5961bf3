#pragma once

// Ends the program soon after a stop signal when the engine's run does not end by itself.
//
// A stop signal asks the engine to stop, which it does at its next question, and those come often
// wherever the engine is. A call into the PDF library can still run on for a long time without
// asking, and an output written into a FIFO waits for as long as its reader takes nothing; then
// the watchdog ends the program: once the run has not ended `grace` after the first stop signal,
// it gives up every output of the process (OutputFile, which removes each temporary file that has
// a name and never puts a file in place afterwards), prints the stop line and ends the process
// with the cancelled status. A second stop signal does the same at once, from the signal handler
// itself, whatever the program's threads are doing or waiting for. An output that was already put
// in place stays, whole, and the program then ends with success, which is what the run would have
// answered.
//
// One watchdog per process, made before the stop signals are handled and destroyed after their
// handler stops reporting to it; its thread only waits until a stop signal comes.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class StopWatchdog {
public:
    // signals are the stop signals; line(signal) is the text (a whole line) printed when the
    // program is ended after that signal came first, made here for each of them.
    StopWatchdog(const std::vector<int> &signals, const std::function<std::string(int signalNumber)> &line,
                 std::chrono::milliseconds grace);
    // The run has ended: the watchdog stands down (or, should it be ending the program just then,
    // this waits for the end).
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog &) = delete;
    StopWatchdog &operator=(const StopWatchdog &) = delete;

    // From the handler of a stop signal; async-signal-safe. The second call ends the program.
    static void Signalled(int signalNumber);

private:
    void Watch();

    std::chrono::milliseconds grace_;
    std::thread thread_;
};
