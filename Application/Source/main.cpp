// The vantrim program: the desktop application, its scripting client and its headless run.
#include "Application/Source/ApplicationLaunch.h"
#include "Application/Source/CommandLine.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PropertyList/MessageLog.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/LegacyImport.h"
#include "Application/Source/QuitSignals.h"
#include "Application/Source/Scripting/Headless.h"
#include "Application/Source/Scripting/JobQueueProcessor.h"
#include "Application/Source/Scripting/ScriptServer.h"
#include "Application/Source/VantrimController.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// argv[0] is skipped. decodeName keeps every byte of a name that is not valid text, so such a file
// can still be opened later.
QStringList programArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(CFileNaming::decodeName(argv[i])); // every byte of a file name kept
    return arguments;
}

QString workingFolder()
{
    // getcwd with a null buffer and size 0 allocates the path itself, and the unique_ptr frees it
    // with free. When it fails, the result is null and Qt's current path is used instead.
    const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
    return folder ? CFileNaming::decodeName(folder.get()) : QDir::currentPath();
}

// Qt draws windows only where there is a display (or a platform chosen for it).
bool hasDisplay()
{
    // A non-empty value in any one of the three variables counts as a display.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// The name and version that the about panel shows ("Vantrim 4.0").
int printVersion()
{
    // The version comes from the same parameters the about panel uses. When it is empty, the error
    // names the info plist path and the exit status is kExitNotFinished.
    const QVariantMap about = CVantrimController::aboutPanelParameters();
    const QString version = about.value(QStringLiteral("Version")).toString();
    if (version.isEmpty()) {
        std::fprintf(stderr, "vantrim: the version is unknown: %s names none\n",
                     CFileNaming::printable(CBundle::mainBundle().infoPlistPath()).constData());
        return kExitNotFinished;
    }
    std::printf("%s %s\n", CFileNaming::printable(about.value(QStringLiteral("ApplicationName")).toString()).constData(),
                CFileNaming::printable(version).constData());
    return kExitFinished;
}

int importLegacy(int argc, char** argv, const QString& folder)
{
    QCoreApplication app(argc, argv);
    if (!QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "vantrim: %s is no folder\n", CFileNaming::printable(folder).constData());
        return kExitNotFinished;
    }
    // A failed item makes the status kExitNotFinished, but the loop still reports every other
    // item. An item counts as failed when it has an empty destination.
    int status = kExitFinished;
    for (const CLegacyImportItem& item : CLegacyImporter::importFolder(folder, CFolders::settingsFolder())) {
        if (item.destination.isEmpty()) {
            std::fprintf(stderr, "vantrim: %s\n", CFileNaming::printable(item.error).constData());
            status = kExitNotFinished;
        } else {
            std::printf("imported: %s -> %s\n", CFileNaming::printable(item.source).constData(),
                        CFileNaming::printable(item.destination).constData());
        }
    }
    return status;
}

// Without windows: a PDF to open is processed with the default settings; a settings
// document cannot be shown and is skipped.
CScriptRequest headlessRequest(CScriptRequest request)
{
    // An explicit Process request passes through unchanged. Any other request becomes Process with
    // only the files that kindOfFile reports as PDF; for example, an open of a.pdf and b.vantrim4
    // becomes Process of a.pdf alone, with b.vantrim4 reported as skipped.
    if (request.command == CScriptRequest::Command::Process)
        return request;
    QStringList pdfs;
    for (const QString& file : request.files) {
        if (CVantrimController::kindOfFile(file) == CVantrimController::FileKind::PDF)
            pdfs.append(file);
        else
            std::fprintf(stderr, "vantrim: %s is no PDF file; skipped\n", CFileNaming::printable(file).constData());
    }
    request.command = CScriptRequest::Command::Process;
    request.files = pdfs;
    return request;
}

int runHeadless(int argc, char** argv, const CCommandLine& commandLine)
{
    QCoreApplication app(argc, argv);
    // With no windows, passwords are asked for on the terminal and errors go to stderr.
    CInteraction::setPasswordPrompt(std::make_shared<CTerminalPasswordPrompt>());
    CInteraction::setErrorPresenter(std::make_shared<CStderrErrorPresenter>());
    // Each job's end, a failure with its reason, is printed once by the reply channel below.
    CJobQueueController::instance().setPresentsFailures(false);
    CJobQueueProcessor processor(CJobQueueController::instance());
    CVantrimController controller(processor, CUserDefaults::standard());
    // The connection is queued, so a quit requested before app.exec() runs is delivered once the
    // loop is running.
    QObject::connect(&controller, &CVantrimController::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // install can return null; the controller is then not told of quit signals.
    if (CQuitSignals* quitSignals = CQuitSignals::install(&app))
        QObject::connect(quitSignals, &CQuitSignals::received, &controller,
                         &CVantrimController::terminateWithoutAsking);
    controller.setQuitDelay(0);
    controller.setQuitAfterProcessing(true);
    controller.applicationDidFinishLaunching(commandLine.reinstallDefaults);
    const CScriptRequest given = commandLine.request();
    const CScriptRequest request = headlessRequest(given);
    if (request.files.isEmpty()) // start-up only, or every file given was skipped
        return given.files.isEmpty() ? kExitFinished : kExitNotFinished;
    auto channel = std::make_shared<CPrintingReplyChannel>();
    controller.handleOwnRequest(request, channel);
    app.exec();
    // If the loop ends before the reply channel has finished, the result is kExitNotFinished.
    return channel->isFinished() ? channel->exitCode() : kExitNotFinished;
}

int runInstance(int argc, char** argv, const CCommandLine& commandLine, const QString& socketPath)
{
    QApplication app(argc, argv);
    CApplicationLaunch launch(commandLine, socketPath);
    return launch.exec();
}

} // namespace

int main(int argc, char** argv)
{
    installMessageLog();
    QString error;
    const std::optional<CCommandLine> commandLine =
        CCommandLine::parse(programArguments(argc, argv), workingFolder(), &error);
    // A parse failure prints the error followed by the usage text and exits with kExitUsage. Help,
    // version, legacy import and headless mode are then checked in that order, so each earlier
    // choice wins over the later ones.
    if (!commandLine) {
        std::fprintf(stderr, "vantrim: %s\n%s", CFileNaming::printable(error).constData(), CCommandLine::usage());
        return kExitUsage;
    }
    if (commandLine->help) {
        std::fputs(CCommandLine::usage(), stdout);
        return kExitFinished;
    }
    if (commandLine->version)
        return printVersion();
    if (!commandLine->importLegacyFolder.isEmpty())
        return importLegacy(argc, argv, commandLine->importLegacyFolder);
    if (commandLine->headless || !hasDisplay())
        return runHeadless(argc, argv, *commandLine);

    // A running instance takes the request; else this start becomes the instance.
    QString socketError;
    const QString socketPath = scriptSocketPath(&socketError);
    // A missing socket path is reported but is not fatal: this start skips the client step and
    // runs as its own instance with an empty path.
    if (socketPath.isEmpty())
        std::fprintf(stderr, "vantrim: %s\n", CFileNaming::printable(socketError).constData());
    std::optional<int> sent;
    if (!socketPath.isEmpty()) {
        // The client's QCoreApplication is destroyed at the end of this block, before runInstance
        // creates its QApplication, so only one application object exists at a time.
        QCoreApplication client(argc, argv);
        sent = sendScriptRequest(socketPath, commandLine->request());
    }
    // A value here means a running instance took the request and answered with this exit status;
    // with no value, this start becomes the instance.
    if (sent)
        return *sent;
    return runInstance(argc, argv, *commandLine, socketPath);
}
