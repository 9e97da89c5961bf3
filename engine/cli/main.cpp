// vantrim-engine: shrinks one PDF file with the engine's options given as option words.
//
//   vantrim-engine [options] input.pdf            (output: -o, default "out.pdf")
//   vantrim-engine -help usage | -h | --help      (lists the options)
//   vantrim-engine -help <option>                 (explains one option)
//   vantrim-engine --version                      (the engine's version)
//
// The exit status is the engine's result code: 0 done, 1 bad argument or option value,
// 2 cancelled, 3 scan failed, 4 write failed, 5 password needed, 6 cannot open.
//
// SIGINT, SIGTERM and SIGHUP ask the engine to stop (result 2, the output path as it was); the
// engine stops within moments wherever it is. Should it not have stopped 0.75 s after the signal
// (an output written into a FIFO whose reader takes nothing waits for as long as it does), the
// program ends all the same, and a second such signal ends it at once, whatever it is doing
// (StopWatchdog.h); either way with result 2 and nothing left behind. A signal after the engine's
// run ends the program at once.
//
// An output written into a pipe or FIFO whose reader has gone fails as any other write does:
// "could not be written: Broken pipe", result 4, nothing left behind.
//
// Without -WriteXRefStream the output keeps the input's cross-reference form: a stream (and so the
// object streams) when the input has one, a classic table otherwise.
//
// File names and the engine's messages are printed on one line each, escaped (Printable.h).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/Engine.h"
#include "support/Printable.h"
#include "engine/cli/StopWatchdog.h"
#include "engine/options/EngineOptionTable.h"
#include "engine/options/etsopt.h"
#include "logging/ALF.h"

namespace {

const char *kProgram = "vantrim-engine";

// The first stop signal received, 0 while none came.
volatile sig_atomic_t stopSignal = 0;

// Log destinations: each record rendered by the template formatter onto its stream, escaped. Once
// a stop signal came, records are held back, so that the line saying which signal stopped the run
// comes first; PrintHeldRecords prints them after it.
bool errorPrinted = false;
std::vector<std::pair<FILE *, std::string>> heldRecords;

void PrintLine(FILE *out, const std::string &text)
{
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

int PrintRecord(CALFClient *client, CALFMessage *message, ALF_FormatterCallback format, void *userData)
{
    FILE *out = static_cast<FILE *>(userData);
    if (out == stderr)
        errorPrinted = true;
    char buffer[1024];
    size_t size = sizeof buffer;
    const char *text = nullptr;
    if (format && format(client, message, buffer, &size, nullptr))
        text = buffer;
    if (!text)
        text = ALF_GetMessageField(message, "Message");
    if (text && *text) {
        if (stopSignal != 0)
            heldRecords.emplace_back(out, Printable(text));
        else
            PrintLine(out, Printable(text));
    }
    return 0;
}

void PrintHeldRecords()
{
    for (const auto &[out, text] : heldRecords)
        PrintLine(out, text);
    heldRecords.clear();
}

// Set while the engine runs, the only time that a stop can be asked of it.
volatile sig_atomic_t engineRunning = 0;
// How long the engine is given to stop by itself before the watchdog ends the program, so that the
// program has ended within a second of the signal.
constexpr std::chrono::milliseconds kStopGrace{750};

extern "C" void OnStopSignal(int signalNumber)
{
    if (engineRunning == 0) {
        // No run to stop (the password probe after a failed run writes nothing): the signal's own
        // action, which ends the program, once this handler returns.
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
        return;
    }
    if (stopSignal == 0)
        stopSignal = signalNumber;
    StopWatchdog::Signalled(signalNumber);
}

std::string StopLine(int signalNumber, const char *output)
{
    const char *name = sigabbrev_np(signalNumber);
    return std::string(kProgram) + ": stopped by SIG" + (name ? name : "?") + "; " + Printable(output) +
           " was not written\n";
}

const std::vector<int> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

void InstallStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kStopSignals)
        sigaction(signalNumber, &action, nullptr);
}

// Every callback answers "stop" once a stop signal came.
int StopAnswer() { return stopSignal != 0 ? 1 : 0; }

// Progress on a terminal: the current phase and its percentage on one line of standard error,
// followed, while the percentage stands still, by what the engine is busy with.
struct TerminalProgress {
    bool enabled = false;
    bool lineOpen = false;
    std::string phase;
    int percent = -1;
    std::string activity;
    size_t shown = 0; // the length of the line shown

    void Show()
    {
        if (!enabled || stopSignal != 0)
            return;
        char head[32];
        std::snprintf(head, sizeof head, " %3d%%", percent < 0 ? 0 : percent);
        std::string line = phase + head + (activity.empty() ? "" : " " + activity);
        const size_t length = line.size();
        // Blanks over what a longer line before left.
        line.append(shown > length ? shown - length : 0, ' ');
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
        shown = length;
        lineOpen = true;
    }
    void EndLine()
    {
        if (lineOpen) {
            std::fputc('\n', stderr);
            lineOpen = false;
        }
        shown = 0;
    }
};

int OnStartPhase(void *context, const char *text)
{
    auto *progress = static_cast<TerminalProgress *>(context);
    if (text) {
        progress->EndLine();
        progress->phase = std::string("Writing ") + text;
    }
    progress->percent = 0;
    progress->activity.clear();
    progress->Show();
    return StopAnswer();
}

int OnCheckCancel(void *) { return StopAnswer(); }

int OnProgress(void *context, double fraction)
{
    auto *progress = static_cast<TerminalProgress *>(context);
    if (std::isfinite(fraction)) {
        const int percent = static_cast<int>(fraction * 100 + 0.5);
        if (percent != progress->percent)
            progress->activity.clear();
        progress->percent = percent;
    }
    progress->Show();
    return StopAnswer();
}

// The engine's phases are named by their status texts; any other text names what it is busy with
// while the progress stands still.
int OnStatus(void *context, const char *text)
{
    auto *progress = static_cast<TerminalProgress *>(context);
    const std::string said = text ? text : "";
    if (said == "Scanning PDF..." || said == "Zederoing PDF..." || progress->phase.empty()) {
        progress->EndLine();
        progress->phase = said;
        progress->percent = -1;
        progress->activity.clear();
    } else {
        progress->activity = said;
        progress->Show();
    }
    return StopAnswer();
}

int OnAfterMessage(void *) { return StopAnswer(); }

void PrintText(char *text, FILE *out)
{
    if (text) {
        std::fputs(text, out);
        if (*text && text[std::strlen(text) - 1] != '\n')
            std::fputc('\n', out);
        etsopt_freestr(text);
    }
}

// The front end's own words, which the option table does not list, then every option of the table.
void PrintUsage(ETSopt_handle set)
{
    std::printf("Usage: %s [options] input.pdf\n"
                "Shrinks input.pdf into the file named by -o (default out.pdf), never over the input.\n"
                "  -password TEXT     the password of an encrypted input (its owner or user password)\n"
                "  -help OPTION       explains one option; -help usage, -h and --help print this text\n"
                "  --version          prints the engine's version\n"
                "  -WriteXRefStream   when not given, the output keeps the input's cross-reference form\n"
                "                     (a stream, and so the object streams, when the input has one)\n"
                "Environment:\n"
                "  VANTRIM_THREADS=N  the number of image workers, 1 to 256 (default: one per processor core)\n"
                "Options:\n",
                kProgram);
    PrintText(etsopt_usage(set, 0), stdout);
}

// A word after a boolean option that was not taken as its value and names no file, as "yes" in
// "-encrypt yes": the value is bad, rather than a second input file. Null when there is none.
const char *BadBooleanWord(ETSopt_handle set, const std::vector<char *> &given, const char *const *positional,
                           int count, const char **option)
{
    for (size_t i = 1; i + 1 < given.size(); ++i) {
        if (given[i][0] != '-' || etsopt_gettype(set, given[i] + 1) != etsopt_boolean)
            continue;
        const char *word = given[i + 1];
        const bool isPositional = std::find(positional + 1, positional + count, word) != positional + count;
        if (isPositional && access(word, F_OK) != 0) {
            *option = given[i];
            return word;
        }
    }
    return nullptr;
}

struct OptionSet {
    ETSopt_handle set = nullptr;
    ~OptionSet()
    {
        if (set)
            etsopt_free(set);
    }
};

// Whether the arguments choose the option's value themselves, in any spelling the option library
// takes or through a preset that names it: applied to a fresh set that holds the other value, they
// end at the same value.
bool ArgumentsChoose(ETSopt_handle applied, const char *tag, std::vector<char *> arguments)
{
    OptionSet probe;
    probe.set = etsopt_initialize(EngineOptionTable(), 0);
    const bool value = etsopt_getbool(applied, tag) != 0;
    if (!probe.set || etsopt_put(probe.set, tag, value ? "false" : "true") != 0)
        return true;
    etsopt_rdargv(probe.set, static_cast<int>(arguments.size()), arguments.data(), 0);
    return (etsopt_getbool(probe.set, tag) != 0) == value;
}

} // namespace

int main(int argc, char **argv)
{
    // A write into a pipe whose reader has gone fails with its reason (EPIPE) instead of ending
    // the program without a word.
    std::signal(SIGPIPE, SIG_IGN);
    OptionSet options;
    options.set = etsopt_initialize(EngineOptionTable(), 0);
    if (!options.set) {
        std::fprintf(stderr, "%s: the option table could not be set up\n", kProgram);
        return kResultBadArgument;
    }
    // The two words every command-line tool answers, before any other argument is looked at.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintUsage(options.set);
            return kResultDone;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %d\n", kProgram, EngineVersion());
            return kResultDone;
        }
    }
    const std::vector<char *> given(argv, argv + argc); // etsopt_rdargv reorders argv
    int remaining = etsopt_rdargv(options.set, argc, argv, 0);
    if (remaining <= 0) {
        int index = -remaining;
        std::fprintf(stderr, "%s: invalid option %s\n%s\n", kProgram,
                     Printable(index > 0 && index < argc ? argv[index] : "").c_str(), options.set->error);
        return kResultBadArgument;
    }

    const char *help = etsopt_getstr(options.set, "help");
    if (help && *help) {
        if (std::strcmp(help, "usage") == 0) {
            PrintUsage(options.set);
            return kResultDone;
        }
        char *text = etsopt_help(options.set, help);
        if (!text) {
            std::fprintf(stderr, "%s: no option named \"%s\"\n", kProgram, Printable(help).c_str());
            return kResultBadArgument;
        }
        PrintText(text, stdout);
        return kResultDone;
    }

    for (int i = 1; i < remaining; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "%s: unknown option %s (%s -help usage lists the options)\n", kProgram,
                         Printable(argv[i]).c_str(), kProgram);
            return kResultBadArgument;
        }
    }
    const char *option = nullptr;
    if (const char *word = remaining > 2 ? BadBooleanWord(options.set, given, argv, remaining, &option) : nullptr) {
        std::fprintf(stderr, "%s: invalid value \"%s\" for %s (a switch takes 1, 0, true or false)\n", kProgram,
                     Printable(word).c_str(), option);
        return kResultBadArgument;
    }
    if (remaining != 2) {
        std::fprintf(stderr, remaining < 2 ? "%s: no input file given\n" : "%s: more than one input file given\n",
                     kProgram);
        std::fprintf(stderr, "Usage: %s [options] input.pdf   (%s -help usage lists the options)\n", kProgram,
                     kProgram);
        return kResultBadArgument;
    }
    const char *input = argv[1];
    const char *output = etsopt_getstr(options.set, "o");
    if (!output || !*output) {
        std::fprintf(stderr, "%s: no output file given (-o)\n", kProgram);
        return kResultBadArgument;
    }

    // Without -WriteXRefStream the engine takes the cross-reference form from the input.
    if (!ArgumentsChoose(options.set, "WriteXRefStream", given) &&
        etsopt_put(options.set, kXRefFormOfInputOption, "true") != 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, options.set->error);
        return kResultBadArgument;
    }

    TerminalProgress progress;
    progress.enabled = isatty(STDERR_FILENO) != 0;
    StatusCallbacks callbacks{&progress, OnStartPhase, OnCheckCancel, OnProgress, OnStatus, OnAfterMessage};
    if (etsopt_put(options.set, "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)) != 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, options.set->error);
        return kResultBadArgument;
    }

    CALFClient *client = ALF_GetCurrentClient();
    ALF_AddFuncDestination(client, "error", "formatter:fancy", PrintRecord, stderr);
    ALF_AddFilter(client, "errors", "Level <= ALF_LEVEL_WARNING", "error");
    if (etsopt_getbool(options.set, "v")) {
        ALF_AddFuncDestination(client, "info", "formatter:fancy", PrintRecord, stdout);
        ALF_AddFilter(client, "information", "Level == ALF_LEVEL_INFORMATION", "info");
    }

    const char *password = etsopt_getstr(options.set, "password");
    if (password && !*password)
        password = nullptr;
    int result = kResultCancelled;
    {
        // The progress line stays open on a terminal while the engine runs.
        StopWatchdog watchdog(
            kStopSignals,
            [&](int signalNumber) { return (progress.enabled ? "\n" : "") + StopLine(signalNumber, output); },
            kStopGrace);
        // A typed password is tried as the owner password first and then as the user password.
        engineRunning = 1;
        InstallStopSignals();
        result = ProcessDocument(input, output, password, password, options.set);
        engineRunning = 0;
    }
    progress.EndLine();
    const std::string shownInput = Printable(input);
    const std::string shownOutput = Printable(output);
    if (stopSignal != 0 && result == kResultCancelled) {
        std::fputs(StopLine(stopSignal, output).c_str(), stderr);
        PrintHeldRecords();
        return result;
    }
    PrintHeldRecords();
    if (result == kResultDone && progress.enabled)
        std::fprintf(stderr, "Wrote %s\n", shownOutput.c_str());
    if (result == kResultPasswordNeeded) {
        std::fprintf(stderr, "%s: %s is encrypted: %s\n", kProgram, shownInput.c_str(),
                     password ? "the password given is not its owner password, which changing it needs (-password)"
                              : "changing it needs its owner password: give it with -password");
    } else if (result == kResultCannotOpen && CheckDocumentAccess(input, password, password) == kResultPasswordNeeded) {
        std::fprintf(stderr, "%s: %s is encrypted: %s\n", kProgram, shownInput.c_str(),
                     password ? "the password given does not open it" : "give its password with -password");
    } else if (result != kResultDone && !errorPrinted) {
        // Results the engine reports without a message of its own.
        switch (result) {
        case kResultCancelled:
            std::fprintf(stderr, "%s: cancelled\n", kProgram);
            break;
        case kResultScanFailed:
            std::fprintf(stderr, "%s: the pages of %s could not be scanned\n", kProgram, shownInput.c_str());
            break;
        case kResultWriteFailed:
            std::fprintf(stderr, "%s: %s could not be written\n", kProgram, shownOutput.c_str());
            break;
        default:
            std::fprintf(stderr, "%s: failed with result %d\n", kProgram, result);
            break;
        }
    }
    return result;
}
