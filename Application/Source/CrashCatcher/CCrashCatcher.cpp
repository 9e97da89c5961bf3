/*
 * Prepares, before any crash, everything CrashSignalHandler reads: the bundle and reporter paths,
 * the crash log path, a copy of the environment, a descriptor limit and the stderr command text,
 * all kept in one PreparedLaunch and published through setCrashLaunch. install() then points every
 * kCrashSignals entry at the handler and sets SIGABRT to ignored, saving each earlier action in
 * g_actions so that uninstall() or a failed install can restore them. A second install() changes
 * nothing while the first is in place. Threads other than the installing one only get their stack
 * overflows caught after installForThread() or watchThread().
 */
#include "Application/Source/CrashCatcher/CCrashCatcher.h"

#include "Application/Source/CrashCatcher/AlternateSignalStack.h"
#include "Application/Source/CrashCatcher/CrashLaunch.h"
#include "Application/Source/PropertyList/PropertyList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Read once in prepareLaunch to copy the environment the reporter is started with.
extern char** environ;

namespace {

constexpr char kReporterInBundle[] =
    "Contents/SharedSupport/QuorvelCrashReporter.app/Contents/bin/QuorvelCrashReporter";
constexpr qint64 kMaxInfoPlistSize = 1024 * 1024;
// 1 << 20 is 1048576: the most descriptors the handler's fallback loop closes one by one when
// close_range fails.
constexpr rlim_t kMaxDescriptorLimit = 1 << 20;

// The launch data and the storage its pointers point into. Made once and never freed: a handler
// may read it at any time, also while the program exits.
struct PreparedLaunch {
    std::string bundle;
    std::string reporter;
    std::string log;
    std::string program;
    std::string sendLater;
    std::vector<std::string> environment;
    // argv and envp point into reporter, bundle and environment; those strings must not change
    // after the pointers are taken, or the pointers dangle.
    std::vector<char*> argv;
    std::vector<char*> envp;
    CrashLaunch launch;
};

struct InstalledActions {
    bool installed = false;
    // previous[i] holds the action kCrashSignals[i] had before installHandlers().
    struct sigaction previous[std::size(kCrashSignals)]{};
    struct sigaction previousAbort {};
};

InstalledActions g_actions;

// The value of CFBundleName in the bundle's Info.plist; empty when it is missing or unreadable.
QString readBundleName(const QString& bundlePath)
{
    CPropertyList::Limits limits;
    limits.maxBytes = kMaxInfoPlistSize;
    QString error;
    const std::optional<QVariant> info =
        CPropertyList::readFile(bundlePath + QStringLiteral("/Contents/Info.plist"), &error, limits);
    if (!info) {
        qWarning() << "Cannot read the bundle's Info.plist:" << error;
        return {};
    }
    // A top level that is no dictionary gives an empty map, hence an empty name.
    return info->toMap().value(QStringLiteral("CFBundleName")).toString();
}

// <state>/CrashReporter, <state> being $XDG_STATE_HOME when it is absolute, else ~/.local/state.
QString crashLogFolder()
{
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative or empty XDG_STATE_HOME is ignored: "state" falls back to
    // ~/.local/state/CrashReporter.
    if (QDir::isAbsolutePath(state))
        return QDir::cleanPath(state) + QStringLiteral("/CrashReporter");
    return QDir::homePath() + QStringLiteral("/.local/state/CrashReporter");
}

// Makes the log folder, or takes the existing one when it is a real folder of ours, with mode 0700.
bool prepareLogFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // Only the parent chain is made here, with default modes; the last folder is made below so
    // that it gets 0700.
    if (!QDir().mkpath(QFileInfo(folder).path()))
        return false;
    // EEXIST is accepted, then lstat rejects a symbolic link, a non-folder or a folder owned by
    // another user.
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat status {};
    if (lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid())
        return false;
    return chmod(path.constData(), 0700) == 0;
}

// The crash log's path, or empty when the bundle has no usable name or the folder cannot be made.
QString prepareLogPath(const QString& bundlePath)
{
    const QString name = readBundleName(bundlePath);
    // The name becomes a file name in the log folder: a "/" would leave it, a leading "." would
    // hide the log or make it "..".
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) {
        qWarning() << "No crash log: the bundle" << bundlePath << "has no usable CFBundleName";
        return {};
    }
    const QString folder = crashLogFolder();
    if (!prepareLogFolder(folder)) {
        qWarning() << "No crash log: cannot make the folder" << folder;
        return {};
    }
    return folder + QLatin1Char('/') + name + QStringLiteral(".crash.log");
}

int descriptorLimit()
{
    rlimit limit{};
    // Example: a soft limit of 4096 gives 4096; unlimited or 2000000 gives 1048576.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > kMaxDescriptorLimit)
        return static_cast<int>(kMaxDescriptorLimit);
    return static_cast<int>(limit.rlim_cur);
}

// A path as a shell word: as it is when it holds only harmless characters, else in single quotes.
std::string shellWord(const std::string& text)
{
    // Example: "/opt/My App" holds a space and becomes '/opt/My App'; a quote in O'Neil becomes
    // 'O'\''Neil'.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+,:@%", c);
    });
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

const CrashLaunch* prepareLaunch(const QString& bundlePath, CCrashCatcher::Reporting reporting)
{
    auto* prepared = new PreparedLaunch;
    prepared->bundle = QFile::encodeName(bundlePath).toStdString();
    const QString reporter = bundlePath + QLatin1Char('/') + QLatin1String(kReporterInBundle);
    if (QFileInfo(reporter).isExecutable())
        prepared->reporter = QFile::encodeName(reporter).toStdString();
    else
        qWarning() << "No crash reporter at" << reporter;
    // Without an executable reporter, sendLater stays empty and the handler offers no command.
    if (!prepared->reporter.empty()) {
        const std::string command = shellWord(prepared->reporter);
        const std::string bundleWord = shellWord(prepared->bundle);
        prepared->sendLater = command + " " + bundleWord + " (or see it first with: " + command +
                              " --print-report " + bundleWord + ")";
    }
    prepared->program = program_invocation_short_name;
    prepared->log = QFile::encodeName(prepareLogPath(bundlePath)).toStdString();
    for (char** variable = environ; variable && *variable; ++variable)
        prepared->environment.emplace_back(*variable);

    // The reporter gets the bundle path as its only argument.
    prepared->argv = {prepared->reporter.data(), prepared->bundle.data(), nullptr};
    for (std::string& variable : prepared->environment)
        prepared->envp.push_back(variable.data());
    prepared->envp.push_back(nullptr);

    CrashLaunch& launch = prepared->launch;
    const bool window = reporting == CCrashCatcher::Reporting::Window;
    // With a reporter, exactly one of these is set: Window starts it at the crash, Terminal prints
    // sendLater instead.
    launch.reporterPath = prepared->reporter.empty() || !window ? nullptr : prepared->reporter.c_str();
    launch.sendLater = prepared->sendLater.empty() || window ? nullptr : prepared->sendLater.c_str();
    launch.program = prepared->program.c_str();
    launch.argv = prepared->argv.data();
    launch.envp = prepared->envp.data();
    launch.logPath = prepared->log.empty() ? nullptr : prepared->log.c_str();
    // Taken now, as getrlimit is not called inside the handler.
    launch.descriptorLimit = descriptorLimit();
    return &launch;
}

void restoreActions()
{
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        sigaction(kCrashSignals[i], &g_actions.previous[i], nullptr);
    sigaction(SIGABRT, &g_actions.previousAbort, nullptr);
}

bool installHandlers()
{
    struct sigaction action {};
    action.sa_sigaction = CrashSignalHandler;
    // SA_ONSTACK runs the handler on the thread's alternate stack when it has one; the handler
    // resets the action itself before dying.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (sigaction(kCrashSignals[i], &action, &g_actions.previous[i]) != 0)
            return false;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGABRT is set to ignored, with its earlier action saved for restoreActions().
    return sigaction(SIGABRT, &ignore, &g_actions.previousAbort) == 0;
}

} // namespace

bool CCrashCatcher::hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

CCrashCatcher::Reporting CCrashCatcher::automaticReporting()
{
    const QCoreApplication* application = QCoreApplication::instance();
    // The check by class name works with only QtCore linked; a QCoreApplication-only program or a
    // missing display gives Terminal.
    return application && application->inherits("QGuiApplication") && hasDisplay() ? Reporting::Window
                                                                                   : Reporting::Terminal;
}

bool CCrashCatcher::install(Reporting reporting)
{
    // <bundle>/Contents/bin/<program>
    const QFileInfo program(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    // Example: /opt/App/Contents/bin/app has the folder /opt/App/Contents/bin, and "/../.." cleans
    // to /opt/App.
    return install(QDir::cleanPath(program.absolutePath() + QStringLiteral("/../..")), reporting);
}

bool CCrashCatcher::install(const QString& bundlePath, Reporting reporting)
{
    // A later call keeps the first bundle and reporting, even when given others.
    if (g_actions.installed)
        return true;
    const QString bundle = QDir::cleanPath(QFileInfo(bundlePath).absoluteFilePath());
    // Published and backtrace() loaded before any handler is installed, so a crash right after
    // installation finds both ready.
    setCrashLaunch(prepareLaunch(bundle, reporting));
    prepareCrashBacktrace();
    // A missing alternate stack only loses stack overflows, so installation goes on.
    if (!installForThread())
        qWarning() << "No alternate signal stack for the main thread";
    qDebug("Installing signal handlers...");
    g_actions.installed = installHandlers();
    if (!g_actions.installed) {
        // The prepared launch is unpublished but not freed, so that a handler still running may
        // keep reading it.
        restoreActions();
        setCrashLaunch(nullptr);
    }
    return g_actions.installed;
}

void CCrashCatcher::uninstall()
{
    if (!g_actions.installed)
        return;
    restoreActions();
    // Any handler run still in progress then finds no launch data and only lets the signal end the
    // process.
    setCrashLaunch(nullptr);
    g_actions.installed = false;
}

bool CCrashCatcher::installForThread() { return installAlternateSignalStack(); }

void CCrashCatcher::watchThread(QThread* thread)
{
    // Direct connection runs the lambda in the started thread itself; sigaltstack affects only the
    // calling thread, and a queued call would run in the thread that owns the QThread object.
    QObject::connect(
        thread, &QThread::started, thread, [] { installForThread(); }, Qt::DirectConnection);
}
