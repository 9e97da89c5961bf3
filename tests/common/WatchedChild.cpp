/*
 * Starts a program with posix_spawn and watches it until it ends, recording how it ended, its peak
 * memory and its output, and offers /proc-based probes of a running process. runWatched sends
 * stdin from /dev/null and stdout and stderr into files of a TempDir, then polls waitpid every 2
 * ms. While the child lives it reads memory from /proc/PID/status and sends SIGKILL when the
 * process is over its RSS limit or past its deadline. Otherwise it calls the caller's hooks, sends
 * SIGTERM once when terminateWhen asks for it, and then starts a fresh stopGuard deadline.
 * describe turns the result into one line for test messages.
 */
#include "tests/common/WatchedChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/TestFiles.h"

extern char **environ;

namespace testpdf {

namespace {

// A "kB" field of /proc/PID/status; -1 when the process (or its memory) is gone.
long StatusKb(pid_t pid, const char *field)
{
    // Lines look like "VmHWM:     1234 kB"; atol skips the spaces and stops at " kB".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The ':' check keeps a field name from matching a longer name that starts with it.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

// The pointers point into texts, which must outlive them unchanged; the final nullptr ends the
// list, as argv and envp require.
std::vector<char *> Pointers(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::string WatchedEnd::describe() const
{
    std::string text = exited ? "exit " + std::to_string(exitCode) : "signal " + std::to_string(signal);
    if (overLimit)
        text += ", killed over its memory limit";
    if (hung)
        text += signalled ? ", killed by the hang guard after its signal" : ", killed by the hang guard";
    // A peakKb of -1, never read, prints as 0 MB, and stderr is cut to its first 2000 bytes.
    text += ", peak " + std::to_string(peakKb / 1024) + " MB; stderr: " + err.substr(0, 2000);
    return text;
}

WatchedEnd runWatched(const WatchedRun &run)
{
    WatchedEnd end;
    // The log folder is removed when runWatched returns, after both files have been read.
    TempDir logs;
    const std::string outPath = logs.file("out.txt");
    const std::string errPath = logs.file("err.txt");

    std::vector<std::string> arguments = run.arguments;
    std::vector<std::string> environment = run.environment;
    // An empty environment means the child inherits this process's variables.
    if (environment.empty())
        for (char **variable = environ; *variable; ++variable)
            environment.push_back(*variable);
    std::vector<char *> argv = Pointers(arguments);
    std::vector<char *> envp = Pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so the first argument must be a path to the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns the error number itself instead of setting errno.
        end.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return end;
    }

    auto deadline = std::chrono::steady_clock::now() + run.hangGuard;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // EINTR retries; any other waitpid error ends the loop with status still 0, which then
        // reads as a normal exit with code 0.
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        // The high-water mark only grows while the process lives; its last reading is the peak.
        end.peakKb = std::max(end.peakKb, StatusKb(pid, "VmHWM"));
        // The memory check comes first, so a process over both limits is marked overLimit; each
        // flag makes sure its SIGKILL is sent only once while the process is being reaped.
        if (run.killAboveKb > 0 && StatusKb(pid, "VmRSS") > run.killAboveKb && !end.overLimit) {
            end.overLimit = true;
            kill(pid, SIGKILL);
        } else if (std::chrono::steady_clock::now() > deadline && !end.hung) {
            end.hung = true;
            kill(pid, SIGKILL);
        } else {
            if (run.whileRunning)
                run.whileRunning(pid);
            // terminateWhen is asked until a SIGTERM is delivered; a failed kill leaves signalled
            // false, so it is asked again on the next round.
            if (run.terminateWhen && !end.signalled && run.terminateWhen(pid) && kill(pid, SIGTERM) == 0) {
                end.signalled = true;
                deadline = std::chrono::steady_clock::now() + run.stopGuard;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end.exited = WIFEXITED(status);
    end.exitCode = end.exited ? WEXITSTATUS(status) : -1;
    // A signal of 0 means the child was not ended by a signal.
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.out = readFile(outPath);
    end.err = readFile(errPath);
    return end;
}

bool holdsOpen(pid_t pid, const std::string &path)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        // read_symlink gives the target as the kernel shows it, so path must match that text
        // exactly.
        if (std::filesystem::read_symlink(entry.path(), linkError) == path && !linkError)
            return true;
    }
    return false;
}

std::vector<pid_t> decodingProcessesOf(pid_t pid)
{
    std::vector<pid_t> found;
    std::error_code error;
    const std::string proc = "/proc/" + std::to_string(pid);
    // Children are listed per thread, so the children file of every task is read to find children
    // forked by any thread.
    for (const auto &task : std::filesystem::directory_iterator(proc + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            // comm holds at most 15 characters of the name, and "vantrim-decoder" is exactly 15,
            // so it compares whole.
            if (std::getline(comm, name) && name == "vantrim-decoder")
                found.push_back(child);
        }
    }
    return found;
}

// Signal 0 only tests whether the process exists: EPERM means it exists under another user, so
// only ESRCH counts as gone, and an unreaped zombie still counts as present.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool processRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the program's name, which ends with the last ')'.
    const size_t name = text.rfind(')');
    // For "42 (my prog) R 1 ...", rfind finds the last ')' even when the name holds one, and the
    // state sits two characters later; a sleeping or missing process gives false.
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'R';
}

} // namespace testpdf
