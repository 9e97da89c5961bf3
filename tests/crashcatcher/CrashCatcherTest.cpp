// The crash catcher seen from outside: crashcatcher_testprog installs it for a fixture bundle whose
// reporter is crashcatcher_fakereporter, then crashes. The reporter must start once, with exactly
// the bundle path, the unchanged environment, clean signal state, no inherited descriptors and a
// session of its own; the program must still die by its signal; the crash log gains one entry.
// Without a display no reporter starts, and stderr tells how to send the report later.
//
// The test process is a child subreaper, so the reporter, orphaned when the crashed program dies,
// comes back to it and can be counted. Waits are limited: SIGCHLD is blocked and taken with
// sigtimedwait.

#include "tests/common/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr char kMarker[] = "**********\n\n";
constexpr char kReporterInBundle[] =
    "Contents/SharedSupport/QuorvelCrashReporter.app/Contents/bin/QuorvelCrashReporter";

// Waits, until the deadline, for SIGCHLD (blocked while a test runs). False on timeout.
bool waitForChildSignal(Clock::time_point deadline)
{
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    return sigtimedwait(&child, nullptr, &timeout) == SIGCHLD || (errno == EINTR && Clock::now() < deadline);
}

// The wait status of pid, or nothing when it did not end in time.
std::optional<int> waitForProcess(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (ended < 0 || !waitForChildSignal(deadline))
            return std::nullopt;
    }
}

// Reaps every remaining child (the reporters that came back to us); answers how many there were,
// or nothing when some did not end in time.
std::optional<int> reapRemainingChildren(Clock::time_point deadline)
{
    int count = 0;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) {
            ++count;
            continue;
        }
        if (ended < 0)
            return count; // no children left
        if (!waitForChildSignal(deadline))
            return std::nullopt;
    }
}

// Reads fd until end of file, or until text turned up when text is given; false on timeout.
bool readUntil(int fd, std::string& out, const std::string& text, Clock::time_point deadline)
{
    for (;;) {
        if (!text.empty() && out.find(text) != std::string::npos)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return text.empty();
        if (got > 0)
            out.append(buffer, static_cast<std::size_t>(got));
    }
}

// How the stand-in reporter was started (see fakereporter/FakeReporter.cpp).
struct ReporterStart {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string blocked;
    std::string ignored;
    std::vector<std::string> descriptors;
    bool sessionLeader = false;
};

ReporterStart parseReporterStart(const std::string& record)
{
    ReporterStart start;
    std::size_t begin = 0;
    for (std::size_t end; (end = record.find('\0', begin)) != std::string::npos; begin = end + 1) {
        const std::string field = record.substr(begin, end - begin);
        const std::string key = field.substr(0, field.find('='));
        const std::string value = field.substr(key.size() + 1);
        if (key == "arg")
            start.arguments.push_back(value);
        else if (key == "env")
            start.environment.push_back(value);
        else if (key == "SigBlk")
            start.blocked = value;
        else if (key == "SigIgn")
            start.ignored = value;
        else if (key == "fd")
            start.descriptors.push_back(value);
        else if (key == "sessionLeader")
            start.sessionLeader = value == "1";
    }
    return start;
}

// The pieces of a crash log between markers.
std::vector<std::string> splitEntries(const std::string& log)
{
    std::vector<std::string> entries;
    std::size_t begin = 0;
    for (std::size_t at; (at = log.find(kMarker, begin)) != std::string::npos; begin = at + sizeof kMarker - 1)
        entries.push_back(log.substr(begin, at - begin));
    entries.push_back(log.substr(begin));
    return entries;
}

bool isPlainAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; });
}

mode_t permissions(const fs::path& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// How a run differs from a plain crash.
struct RunSetup {
    std::vector<std::string> options;     // after HOW
    std::vector<std::string> environment; // added to environmentFor's
    bool display = true;
    // Sent while the program is inside the handler of its crash, which is held there: its line on
    // stderr cannot be written until the test reads the pipe.
    int signalInHandler = 0;
};

// One run of the test program.
struct CrashRun {
    int status = 0;       // wait status of the program
    int childrenLeft = 0; // processes that came back to the test: the started reporters
    std::vector<ReporterStart> reporterStarts;
    std::string errors; // the program's standard error
};

class CrashCatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = dir_.path() / "Crash Fixture.app";
        reporter_ = bundle_ / kReporterInBundle;
        records_ = dir_.path() / "records";
        state_ = dir_.path() / "state";
        fs::create_directories(reporter_.parent_path());
        fs::create_directories(records_);
        fs::create_directories(dir_.path() / "home");
        fs::copy_file(CRASHCATCHER_FAKEREPORTER, reporter_);
        ASSERT_TRUE(writeInfoPlist("Crashy"));

        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &child, &savedMask_), 0);
    }

    void TearDown() override { sigprocmask(SIG_SETMASK, &savedMask_, nullptr); }

    bool writeInfoPlist(const std::string& bundleName)
    {
        return testpdf::writeFile((bundle_ / "Contents/Info.plist").string(),
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                  "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.crashy</string>\n"
                                  "\t<key>CFBundleName</key>\n\t<string>" +
                                      bundleName + "</string>\n</dict>\n</plist>\n");
    }

    fs::path logFolder() const { return state_ / "CrashReporter"; }
    fs::path logPath() const { return logFolder() / "Crashy.crash.log"; }

    // The program's environment: the test's own, with a temporary home and state folder, where the
    // stand-in reporter records, a display, a variable whose value must arrive unchanged, and extra.
    // The address sanitizer gives no thread an alternate signal stack: only the catcher's count.
    std::vector<std::string> environmentFor(const std::vector<std::string>& extra, bool display = true) const
    {
        // A variable given here replaces an inherited one of that name (the first of two wins).
        const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> replaced = {"HOME",    "XDG_STATE_HOME",  "CATCHER_TEST_RECORDS",
                                             "DISPLAY", "WAYLAND_DISPLAY", "ASAN_OPTIONS"};
        for (const std::string& entry : extra)
            replaced.push_back(nameOf(entry));
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry = *variable;
            if (std::find(replaced.begin(), replaced.end(), nameOf(entry)) == replaced.end())
                environment.push_back(entry);
        }
        environment.push_back("HOME=" + (dir_.path() / "home").string());
        environment.push_back("XDG_STATE_HOME=" + state_.string());
        environment.push_back("CATCHER_TEST_RECORDS=" + records_.string());
        environment.push_back("CATCHER_TEST_PROBE=two words = \"quoted\" %s");
        if (display)
            environment.push_back("DISPLAY=:99"); // nothing draws: the stand-in reporter opens no window
        const bool sanitizerGiven = std::any_of(extra.begin(), extra.end(),
                                                [&](const std::string& entry) { return nameOf(entry) == "ASAN_OPTIONS"; });
        if (!sanitizerGiven)
            environment.push_back(asanOptions("use_sigaltstack=0"));
        environment.insert(environment.end(), extra.begin(), extra.end());
        return environment;
    }

    // ASAN_OPTIONS as inherited, with more options.
    static std::string asanOptions(const std::string& more)
    {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") + ":" + more;
    }

    // Starts the program with its standard error in a pipe and an inherited descriptor 9. With
    // fullPipe the pipe is filled first, so the program's first write to it waits until the test
    // reads; *filled tells how many bytes the test put there.
    pid_t start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int& errors,
                bool fullPipe = false, std::size_t* filled = nullptr)
    {
        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0)
            return -1;
        if (fullPipe) {
            const int flags = fcntl(pipeEnds[1], F_GETFL);
            fcntl(pipeEnds[1], F_SETFL, flags | O_NONBLOCK);
            const std::string block(4096, '#');
            for (ssize_t put; (put = write(pipeEnds[1], block.data(), block.size())) > 0;)
                *filled += static_cast<std::size_t>(put);
            fcntl(pipeEnds[1], F_SETFL, flags);
        }
        const int inherited = open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, inherited, 9);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

        std::vector<char*> argv, envp;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const std::string& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(inherited);
        close(pipeEnds[1]);
        errors = pipeEnds[0];
        return pid;
    }

    // Runs the program until it and every reporter it started have ended.
    CrashRun crash(const std::string& how, const RunSetup& setup = {})
    {
        return crashProgram({CRASHCATCHER_TESTPROG, bundle_.string(), how}, setup);
    }

    CrashRun crashProgram(std::vector<std::string> arguments, const RunSetup& setup = {})
    {
        arguments.insert(arguments.end(), setup.options.begin(), setup.options.end());
        const auto deadline = Clock::now() + kTimeout;
        CrashRun run;
        int errors = -1;
        std::size_t filled = 0;
        const pid_t pid = start(arguments, environmentFor(setup.environment, setup.display), errors,
                                setup.signalInHandler != 0, &filled);
        EXPECT_GT(pid, 0);
        if (pid <= 0)
            return run;
        if (setup.signalInHandler != 0) {
            EXPECT_TRUE(waitUntilInHandler(pid, deadline)) << "the handler did not run";
            ::kill(pid, setup.signalInHandler);
        }
        const std::optional<int> status = waitForProcess(pid, deadline);
        EXPECT_TRUE(status) << "the program did not end";
        if (!status) {
            ::kill(pid, SIGKILL); // it must not outlive the test, holding the test's output open
            waitpid(pid, nullptr, 0);
        }
        run.status = status.value_or(0);
        const std::optional<int> left = reapRemainingChildren(deadline);
        EXPECT_TRUE(left) << "a reporter did not end";
        run.childrenLeft = left.value_or(-1);
        EXPECT_TRUE(readUntil(errors, run.errors, {}, deadline));
        close(errors);
        run.errors.erase(0, std::min(filled, run.errors.size()));
        run.reporterStarts = takeReporterStarts();
        return run;
    }

    // Waits until a handler runs in the program's main thread (a signal is blocked there while it
    // runs; the program blocks none otherwise); false when it ended first or the time is up.
    static bool waitUntilInHandler(pid_t pid, Clock::time_point deadline)
    {
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        while (Clock::now() < deadline) {
            const std::string text = testpdf::readFile(status);
            const std::size_t at = text.find("\nSigBlk:\t");
            if (at == std::string::npos)
                return false;
            if (text.compare(at + 9, 16, "0000000000000000") != 0)
                return true;
            usleep(10 * 1000);
        }
        return false;
    }

    std::vector<ReporterStart> takeReporterStarts()
    {
        std::vector<ReporterStart> starts;
        for (const auto& entry : fs::directory_iterator(records_)) {
            if (entry.path().extension() != ".tmp")
                starts.push_back(parseReporterStart(testpdf::readFile(entry.path().string())));
            fs::remove(entry.path());
        }
        return starts;
    }

    void expectDiedBy(const CrashRun& run, int sig)
    {
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "wait status " << run.status << "\n" << run.errors;
        EXPECT_EQ(WTERMSIG(run.status), sig) << run.errors;
    }

    void expectOneCleanReporterStart(const CrashRun& run, const std::vector<std::string>& environment)
    {
        EXPECT_EQ(run.childrenLeft, 1);
        ASSERT_EQ(run.reporterStarts.size(), 1u) << run.errors;
        const ReporterStart& reporter = run.reporterStarts.front();
        EXPECT_EQ(reporter.arguments, (std::vector<std::string>{reporter_.string(), bundle_.string()}));
        EXPECT_EQ(reporter.environment, environment);
        EXPECT_EQ(reporter.blocked, "0000000000000000");
        EXPECT_EQ(reporter.ignored, "0000000000000000");
        EXPECT_TRUE(reporter.descriptors.empty()) << reporter.descriptors.front();
        EXPECT_TRUE(reporter.sessionLeader);
    }

    void expectNothingStarted(const CrashRun& run)
    {
        EXPECT_EQ(run.childrenLeft, 0);
        EXPECT_TRUE(run.reporterStarts.empty());
    }

    testpdf::TempDir dir_;
    fs::path bundle_, reporter_, records_, state_;
    sigset_t savedMask_{};
};

struct CrashCase {
    const char* how;
    int signal;
};

void PrintTo(const CrashCase& crashCase, std::ostream* out) { *out << crashCase.how; }

class CrashCatcherCrashTest : public CrashCatcherTest, public ::testing::WithParamInterface<CrashCase> {};

// Two crashes in a row: each starts the reporter once and adds one entry; the second entry follows
// the marker, the first has none before it.
TEST_P(CrashCatcherCrashTest, StartsReporterOnceLogsOneEntryAndDiesBySignal)
{
    const CrashCase& crashCase = GetParam();
    const std::string signalLine = "Signal: " + std::to_string(crashCase.signal) + "\n";
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("crash " + std::to_string(round));
        const CrashRun run = crash(crashCase.how);
        expectDiedBy(run, crashCase.signal);
        expectOneCleanReporterStart(run, environmentFor({}));

        const std::string log = testpdf::readFile(logPath().string());
        const std::vector<std::string> entries = splitEntries(log);
        ASSERT_EQ(entries.size(), round) << log;
        EXPECT_NE(log.rfind(kMarker, 0), 0u) << "a marker before the first entry";
        const std::string& entry = entries.back();
        EXPECT_EQ(entry.rfind(signalLine, 0), 0u) << entry;
        EXPECT_NE(entry.find("\nAddress: 0x"), std::string::npos) << entry;
        EXPECT_LE(entry.size(), 64u * 1024);
        EXPECT_TRUE(isPlainAscii(entry)) << entry;
    }
    EXPECT_EQ(permissions(logPath()), 0600u);
    EXPECT_EQ(permissions(logFolder()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashCatcherCrashTest,
                         ::testing::Values(CrashCase{"null-write", SIGSEGV}, CrashCase{"stack-overflow", SIGSEGV},
                                           CrashCase{"divide-by-zero", SIGFPE}, CrashCase{"trap", SIGILL}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             std::string name = info.param.how;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A deactivated catcher (never installed, or installed and taken back) starts nothing and writes
// nothing; the crash ends the program as before. The sanitizer runtime must leave SIGSEGV alone here,
// as it would otherwise report the fault itself and exit.
TEST_F(CrashCatcherTest, NotInstalledStartsNothing)
{
    for (const char* option : {"--not-installed", "--uninstalled"}) {
        SCOPED_TRACE(option);
        const CrashRun run = crash("null-write", {{option}, {asanOptions("handle_segv=0")}});
        expectDiedBy(run, SIGSEGV);
        expectNothingStarted(run);
        EXPECT_FALSE(fs::exists(fs::symlink_status(logPath())));
    }
}

// The application installs the catcher for the bundle it sits in: <bundle>/Contents/bin/<program>.
TEST_F(CrashCatcherTest, FindsBundleFromProgramLocation)
{
    const fs::path program = bundle_ / "Contents/bin/vantrim";
    fs::create_directories(program.parent_path());
    fs::copy_file(CRASHCATCHER_TESTPROG, program);

    const CrashRun run = crashProgram({program.string(), "-", "null-write"});
    expectDiedBy(run, SIGSEGV);
    expectOneCleanReporterStart(run, environmentFor({}));
    EXPECT_EQ(splitEntries(testpdf::readFile(logPath().string())).size(), 1u);
}

TEST_F(CrashCatcherTest, AbortSignalIsIgnored)
{
    const CrashRun run = crash("raise-abort");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.errors;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    expectNothingStarted(run);
    EXPECT_FALSE(fs::exists(logPath()));
}

// Only a regular file of the user is written as the log, and opening it never waits: a FIFO
// (read by somebody or not) or a symbolic link at the log's path gets nothing, the reporter still
// starts and the program dies by its signal at once; stderr says that no entry was written. An
// existing log folder is made private.
TEST_F(CrashCatcherTest, OnlyARegularFileIsWrittenAsTheLog)
{
    enum class Kind { FifoNobodyReads, FifoSomebodyReads, SymbolicLink };
    for (const Kind kind : {Kind::FifoNobodyReads, Kind::FifoSomebodyReads, Kind::SymbolicLink}) {
        SCOPED_TRACE(static_cast<int>(kind));
        fs::remove_all(logFolder());
        fs::create_directories(logFolder());
        fs::permissions(logFolder(), fs::perms(0755));
        const fs::path elsewhere = dir_.path() / "elsewhere.log";
        int reader = -1;
        if (kind == Kind::SymbolicLink) {
            fs::create_symlink(elsewhere, logPath());
        } else {
            ASSERT_EQ(mkfifo(logPath().c_str(), 0600), 0);
            if (kind == Kind::FifoSomebodyReads)
                reader = open(logPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }

        const CrashRun run = crash("null-write");
        expectDiedBy(run, SIGSEGV);
        expectOneCleanReporterStart(run, environmentFor({}));
        EXPECT_NE(run.errors.find("No crash log entry could be written to " + logPath().string()), std::string::npos)
            << run.errors;
        EXPECT_FALSE(fs::exists(elsewhere));
        EXPECT_EQ(permissions(logFolder()), 0700u);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
            close(reader);
        }
    }
}

// The bundle's name becomes part of the log's path: a name that would lead out of the log folder
// gives no log at all, while the reporter still starts.
TEST_F(CrashCatcherTest, BundleNameLeadingOutOfLogFolderWritesNoLog)
{
    ASSERT_TRUE(writeInfoPlist("../Escaped"));
    const CrashRun run = crash("null-write");
    expectDiedBy(run, SIGSEGV);
    expectOneCleanReporterStart(run, environmentFor({}));
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().string().find(".crash.log"), std::string::npos) << entry.path();
}

// Without a display the reporter's window could not open: nothing is started, the entry is
// written, and one line on stderr names it and the commands that send the report later.
TEST_F(CrashCatcherTest, WithoutADisplayStderrTellsHowToSendTheReportLater)
{
    const struct {
        const char* name;
        RunSetup setup;
    } cases[] = {
        {"headless run", {{"--headless"}, {}, true, 0}},
        {"no DISPLAY or WAYLAND_DISPLAY", {{}, {}, false, 0}},
    };
    const std::string reporter = "'" + reporter_.string() + "'"; // the bundle's name holds a blank
    const std::string bundle = "'" + bundle_.string() + "'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logFolder());
        const CrashRun run = crash("null-write", c.setup);
        expectDiedBy(run, SIGSEGV);
        expectNothingStarted(run);
        EXPECT_EQ(splitEntries(testpdf::readFile(logPath().string())).size(), 1u);
        const std::size_t begin = run.errors.find("crashed by signal");
        ASSERT_NE(begin, std::string::npos) << run.errors;
        const std::string line = run.errors.substr(begin, run.errors.find('\n', begin) - begin);
        for (const std::string& part : std::vector<std::string>{
                 "crashed by signal 11", "The crash log entry is in " + logPath().string(),
              "send the report from a desktop session with: " + reporter + " " + bundle,
              reporter + " --print-report " + bundle}) {
            EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << run.errors;
        }
    }
}

// The handler is held up writing its line on stderr when a second fatal signal comes: that signal
// ends the program at once with its default action.
TEST_F(CrashCatcherTest, SecondFatalSignalDuringHandlerTakesDefaultAction)
{
    const CrashRun run = crash("null-write", {{}, {"QT_LOGGING_RULES=*.debug=false"}, true, SIGBUS});
    expectDiedBy(run, SIGBUS);
    EXPECT_EQ(splitEntries(testpdf::readFile(logPath().string())).size(), 1u);
}

} // namespace
