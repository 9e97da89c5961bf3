/*
 * Parses the command line into one of three modes and runs it. Help prints the usage;
 * --print-report builds the report with a QCoreApplication and a recording UI and writes it to
 * standard output; a bare bundle starts the windows under CReporterApplication. The message log is
 * installed before parsing. Wrong use exits with 2 and prints the usage on standard error, and a
 * bundle without a configuration exits with 1.
 */
#include "crashreporter/Source/ReporterProgram.h"

#include "crashreporter/Source/CrashReporter.h"
#include "crashreporter/Source/ReporterUI.h"
#include "Application/Source/PropertyList/MessageLog.h"
#include "crashreporter/Source/Toolkit/TargetBundle.h"
#include "crashreporter/Source/User Interface/ReporterWindows.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <variant>

namespace {

constexpr char kUsage[] =
    "Usage: QuorvelCrashReporter BUNDLE\n"
    "       QuorvelCrashReporter --print-report BUNDLE\n"
    "       QuorvelCrashReporter --help\n"
    "Reports a crash of the application in BUNDLE, the absolute path of its bundle folder (the folder\n"
    "holding Contents/Info.plist): describe the problem, preview the report and send it.\n"
    "  --print-report  write the report to standard output; nothing is sent\n"
    "  --help          show this text\n";

enum class Mode { Help, Window, PrintReport };

struct Command {
    Mode mode = Mode::Help;
    QString bundle;
};

// 2 is the exit status of every usage error.
int usageError(const QString &message)
{
    std::fprintf(stderr, "QuorvelCrashReporter: %s\n%s", qPrintable(message), kUsage);
    return 2;
}

// The command the arguments give, or the exit status of wrong use.
std::variant<Command, int> parseArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Command command;
    // Only "--help" standing alone asks for help; the default mode of Command is Help.
    if (arguments == QStringList{QStringLiteral("--help")})
        return command;
    if (arguments.size() == 2 && arguments[0] == QLatin1String("--print-report")) {
        command.mode = Mode::PrintReport;
        command.bundle = arguments[1];
    } else if (arguments.size() == 1 && !arguments[0].startsWith(QLatin1Char('-'))) {
        command.mode = Mode::Window;
        command.bundle = arguments[0];
    } else {
        return usageError(arguments.isEmpty()
                              ? QStringLiteral("no bundle is given")
                              : QStringLiteral("wrong arguments: %1").arg(arguments.join(QLatin1Char(' '))));
    }
    // The checks run on the path as given and cleanPath only comes after them, so
    // "/opt/App/../App" passes and becomes "/opt/App".
    if (!QDir::isAbsolutePath(command.bundle))
        return usageError(QStringLiteral("the bundle path is not absolute: %1").arg(command.bundle));
    if (!QFileInfo(command.bundle + QStringLiteral("/Contents/Info.plist")).isFile())
        return usageError(QStringLiteral("no bundle with Contents/Info.plist at %1").arg(command.bundle));
    command.bundle = QDir::cleanPath(command.bundle);
    return command;
}

int noConfiguration(const QString &bundle)
{
    std::fprintf(stderr, "QuorvelCrashReporter: no crash reporter configuration in %s\n", qPrintable(bundle));
    return 1;
}

int printReport(int argc, char **argv, const QString &bundle)
{
    // A QCoreApplication needs no display; CScriptedReporterUI only records what the reporter asks
    // of it.
    QCoreApplication app(argc, argv);
    CScriptedReporterUI ui;
    CCrashReporter reporter(&ui);
    if (!reporter.openFile(bundle))
        return noConfiguration(bundle);
    const QByteArray report = reporter.transformedReport().toUtf8();
    // The exit status is 0 only when every byte is written and the flush succeeds; a short write,
    // for example to a closed pipe, gives 1.
    return std::fwrite(report.constData(), 1, size_t(report.size()), stdout) == size_t(report.size()) &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}

// Auto-send is asked for by QUORVEL_CRASHREPORTER_AUTOSEND=1; any other value is logged and ignored.
bool autoSendRequested()
{
    // An unset variable gives false without any log line.
    if (!qEnvironmentVariableIsSet("QUORVEL_CRASHREPORTER_AUTOSEND"))
        return false;
    if (qEnvironmentVariable("QUORVEL_CRASHREPORTER_AUTOSEND") == QLatin1String("1"))
        return true;
    qWarning("QUORVEL_CRASHREPORTER_AUTOSEND is ignored: only 1 asks for unattended sending.");
    return false;
}

int showReporter(int argc, char **argv, const QString &bundle)
{
    CReporterApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuorvelCrashReporter"));
    // The windows, and the progress window's picture, show the crashed application's icon.
    QApplication::setWindowIcon(CTargetBundle(bundle).icon());
    CReporterWindows windows;
    windows.setAutoSendRequested(autoSendRequested());
    return runReporterWindows(bundle, windows);
}

} // namespace

CReporterApplication::CReporterApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool CReporterApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        // An exception thrown out of an event handler is caught here and presented; the event then
        // counts as unhandled and the event loop keeps running.
        return QApplication::notify(receiver, event);
    } catch (const std::exception &exception) {
        MyNSUncaughtExceptionHandler(exception);
    }
    return false;
}

int runReporterWindows(const QString &bundle, CReporterWindows &windows)
{
    CCrashReporter reporter(&windows);
    try {
        // A throw from openFile is presented before the exit status 1 is returned.
        if (!reporter.openFile(bundle))
            return noConfiguration(bundle);
    } catch (const std::exception &exception) {
        MyNSUncaughtExceptionHandler(exception);
        return 1;
    }
    return QApplication::exec();
}

int quorvelCrashReporterMain(int argc, char **argv)
{
    installMessageLog();
    const std::variant<Command, int> parsed = parseArguments(argc, argv);
    // A parse result that is an int is already the exit status.
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    const Command &command = std::get<Command>(parsed);
    switch (command.mode) {
    case Mode::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Mode::PrintReport:
        return printReport(argc, argv, command.bundle);
    case Mode::Window:
        return showReporter(argc, argv, command.bundle);
    }
    // Reached only for a mode value outside the enum.
    return 2;
}
