// The crash signal handler. Everything here but setCrashLaunch and prepareCrashBacktrace
// runs inside a signal handler after a fatal fault: only async-signal-safe calls, no allocation,
// no Qt, nothing that takes a lock. backtrace() is loaded beforehand (prepareCrashBacktrace), as its
// first call would load the unwinder.

#include "Application/Source/CrashCatcher/CrashLaunch.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Separates the entries of a crash log; the crash reporter splits the log at it.
constexpr char kEntryMarker[] = "**********\n\n";
constexpr std::size_t kMarkerSize = sizeof kEntryMarker - 1;
constexpr std::size_t kMaxEntrySize = 64 * 1024;
constexpr int kMaxFrames = 128;

std::atomic<const CrashLaunch*> g_launch{nullptr};
// Set by the first fatal signal: any later one takes the default action at once.
std::atomic<bool> g_handling{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<const CrashLaunch*>::is_always_lock_free);

// The entry and the line on stderr are built here, not on the (alternate) stack.
char g_entry[kMarkerSize + kMaxEntrySize];
char g_note[16 * 1024];

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const char* text)
{
    std::size_t size = 0;
    while (text[size] != '\0')
        ++size;
    writeAll(fd, text, size);
}

// A bounded text buffer that keeps only plain ASCII, unless told to take the text as it is.
class EntryBuffer {
public:
    EntryBuffer(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

    void append(const char* text, std::size_t size)
    {
        for (std::size_t i = 0; i < size && size_ < capacity_; ++i)
            data_[size_++] = plainAscii(text[i]);
    }
    void append(const char* text)
    {
        while (*text != '\0' && size_ < capacity_)
            data_[size_++] = plainAscii(*text++);
    }
    // File names in the line on stderr keep their bytes, so that they can be copied, but for
    // control characters, which could break the line.
    void appendAsIs(const char* text)
    {
        for (; *text != '\0' && size_ < capacity_; ++text)
            data_[size_++] = static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f ? '?' : *text;
    }
    void appendNumber(std::uintmax_t value, unsigned base)
    {
        char digits[32];
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0 && size_ < capacity_)
            data_[size_++] = digits[--count];
    }
    // Ends the text with a line end, replacing the last character when the buffer is full.
    void endLine()
    {
        if (size_ > 0 && data_[size_ - 1] == '\n')
            return;
        if (size_ == capacity_)
            --size_;
        data_[size_++] = '\n';
    }
    // Appends what can be read from fd, as far as there is room.
    void appendFrom(int fd)
    {
        while (size_ < capacity_) {
            ssize_t got = read(fd, data_ + size_, capacity_ - size_);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            for (ssize_t i = 0; i < got; ++i, ++size_)
                data_[size_] = plainAscii(data_[size_]);
        }
    }
    std::size_t size() const { return size_; }

    static char plainAscii(char c)
    {
        unsigned char u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7f) || c == '\n' || c == '\t' ? c : '?';
    }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// backtrace_symbols_fd writes to a descriptor: it goes to a memory file first, so that the entry
// stays bounded and plain ASCII.
void appendBacktrace(EntryBuffer& entry)
{
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    int memory = memfd_create("crash-backtrace", MFD_CLOEXEC);
    if (memory < 0) {
        entry.append("(no backtrace)\n");
        return;
    }
    backtrace_symbols_fd(frames, count, memory);
    if (lseek(memory, 0, SEEK_SET) == 0)
        entry.appendFrom(memory);
    close(memory);
}

std::size_t composeEntry(EntryBuffer& entry, int sig, const siginfo_t* info)
{
    entry.append("Signal: ");
    entry.appendNumber(static_cast<std::uintmax_t>(sig), 10);
    entry.append("\nAddress: 0x");
    entry.appendNumber(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16);
    entry.append("\nBacktrace:\n");
    appendBacktrace(entry);
    entry.endLine();
    return entry.size();
}

// Appends one entry, after the marker when the log already holds something; false when nothing
// was written. Only a regular file of this user is written: the log is never opened through a
// symbolic link, and opening never waits (a FIFO nobody reads fails at once, one somebody reads is
// refused after the open, as is a device).
bool appendLogEntry(const char* logPath, int sig, const siginfo_t* info)
{
    int log = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    struct stat status {};
    if (fstat(log, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        close(log);
        return false;
    }
    std::size_t start = kMarkerSize;
    if (status.st_size > 0) {
        for (std::size_t i = 0; i < kMarkerSize; ++i)
            g_entry[i] = kEntryMarker[i];
        start = 0;
    }
    EntryBuffer entry(g_entry + kMarkerSize, kMaxEntrySize);
    std::size_t size = composeEntry(entry, sig, info);
    writeAll(log, g_entry + start, kMarkerSize - start + size);
    close(log);
    return true;
}

void resetAction(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void closeDescriptorsFrom(int first, int limit)
{
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    for (int fd = first; fd < limit; ++fd)
        close(fd);
}

// Gives every signal its default action, also the two that the C library keeps for itself and
// refuses to change through sigaction(): a program started by posix_spawn() has them ignored, and
// an ignored signal stays ignored across execve(). An all-zero kernel sigaction is the default
// action with no flags and an empty mask, whatever the field order of the architecture.
void resetAllActions()
{
    const unsigned long defaultAction[8] = {};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, defaultAction, nullptr, NSIG / 8);
    }
}

// In the forked child: a clean start for the reporter, which must not inherit the crashed
// program's blocked or ignored signals, its session or its descriptors.
[[noreturn]] void execReporter(const CrashLaunch& launch)
{
    resetAllActions();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    closeDescriptorsFrom(3, launch.descriptorLimit);
    execve(launch.reporterPath, launch.argv, launch.envp);
    writeText(STDERR_FILENO, "Could not start the crash reporter.\n");
    _exit(127);
}

// False when no process could be made; a reporter that cannot be executed says so itself.
bool startReporter(const CrashLaunch& launch)
{
    pid_t child = _Fork();
    if (child == 0)
        execReporter(launch);
    return child > 0;
}

// Ends the process by sig with its default action.
void dieBy(int sig)
{
    resetAction(sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Still here (the signal was sent from outside and did not end us): returning from a fault
    // repeats it, now with the default action.
}

// The one line the handler writes on stderr: what happened, where the log entry is and what comes
// next: the reporter's window, or (without one) the commands that send the report later.
void writeCrashNote(const CrashLaunch* launch, int sig, bool logWritten, bool reporterStarted)
{
    EntryBuffer line(g_note, sizeof g_note);
    line.appendAsIs(launch ? launch->program : "");
    line.append(": crashed by signal ");
    line.appendNumber(static_cast<std::uintmax_t>(sig), 10);
    if (launch && launch->logPath) {
        line.append(logWritten ? ". The crash log entry is in " : ". No crash log entry could be written to ");
        line.appendAsIs(launch->logPath);
    }
    if (reporterStarted)
        line.append("; the crash reporter opens to send a report.");
    else if (launch && launch->reporterPath)
        line.append("; the crash reporter could not be started.");
    else if (launch && launch->sendLater) {
        line.append("; send the report from a desktop session with: ");
        line.appendAsIs(launch->sendLater);
    } else
        line.append(".");
    line.endLine();
    writeAll(STDERR_FILENO, g_note, line.size());
}

} // namespace

void setCrashLaunch(const CrashLaunch* launch) { g_launch.store(launch, std::memory_order_release); }

void prepareCrashBacktrace()
{
    void* frame[1];
    backtrace(frame, 1);
}

void CrashSignalHandler(int sig, siginfo_t* info, void*)
{
    if (g_handling.exchange(true)) {
        dieBy(sig);
        return;
    }
    const int savedErrno = errno;
    const CrashLaunch* launch = g_launch.load(std::memory_order_acquire);
    const bool logWritten = launch && launch->logPath && appendLogEntry(launch->logPath, sig, info);
    const bool reporterStarted = launch && launch->reporterPath && startReporter(*launch);
    writeCrashNote(launch, sig, logWritten, reporterStarted);
    dieBy(sig);
    errno = savedErrno;
}
