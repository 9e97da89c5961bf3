#include "Application/Source/ApplicationLaunch.h"

#include "Application/Source/ApplicationWindows.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/QuitSignals.h"
#include "Application/Source/Scripting/JobQueueProcessor.h"
#include "Application/Source/Scripting/ScriptServer.h"
#include "Application/Source/VantrimController.h"

#include <QApplication>
#include <QIcon>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

bool requestHasPDFs(const CScriptRequest& request)
{
    if (request.command == CScriptRequest::Command::Process)
        return !request.files.isEmpty();
    return std::any_of(request.files.begin(), request.files.end(), [](const QString& file) {
        return CVantrimController::kindOfFile(file) == CVantrimController::FileKind::PDF;
    });
}

} // namespace

CApplicationLaunch::CApplicationLaunch(const CCommandLine& commandLine, const QString& socketPath, QObject* parent)
    : QObject(parent)
{
    const QScopedValueRollback starting(m_starting, true);
    // The controller decides what closing the last window does.
    QApplication::setQuitOnLastWindowClosed(false);
    const CBundle& bundle = CBundle::mainBundle();
    const QString icon = bundle.pathForResource(bundle.infoValue(QStringLiteral("CFBundleIconFile")).toString());
    if (!icon.isEmpty())
        QApplication::setWindowIcon(QIcon(icon));

    m_windows = installApplicationWindows();
    m_processor = std::make_unique<CJobQueueProcessor>(CJobQueueController::instance());
    m_controller = std::make_unique<CVantrimController>(*m_processor, CUserDefaults::standard());
    m_windows->setController(m_controller.get());

    // Queued: the quit comes after the code that asked for it has returned.
    connect(m_controller.get(), &CVantrimController::quitRequested, this, &CApplicationLaunch::quit,
            Qt::QueuedConnection);
    m_quitSignals = CQuitSignals::install(this);
    if (m_quitSignals)
        connect(m_quitSignals, &CQuitSignals::received, m_controller.get(),
                &CVantrimController::terminateWithoutAsking);

    CVantrimController* controller = m_controller.get();
    m_server = std::make_unique<CScriptServer>(
        [controller](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
            controller->handleScriptRequest(request, std::move(channel));
        });
    const CScriptRequest request = commandLine.request();
    QString error;
    if (!socketPath.isEmpty() && !m_server->listen(socketPath, &error)) {
        // Another instance began to listen after this start looked for one: it takes the
        // request (with no files it brings its windows forward), and this start ends with its
        // answer.
        if (const std::optional<int> status = sendScriptRequest(socketPath, request)) {
            m_handedOverStatus = status;
            quit();
            return;
        }
        std::fprintf(stderr, "vantrim: scripting commands cannot reach this instance: %s\n",
                     CFileNaming::printable(error).constData());
    }

    m_controller->setQuitAfterProcessing(requestHasPDFs(request));
    const bool altHeld = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
    m_controller->applicationDidFinishLaunching(commandLine.reinstallDefaults || altHeld);
    if (m_quit) // a quit signal came while a start-up alert was up
        return;
    if (!request.files.isEmpty()) {
        m_channel = std::make_shared<CPrintingReplyChannel>();
        m_controller->handleOwnRequest(request, m_channel);
    }
}

CApplicationLaunch::~CApplicationLaunch()
{
    // The windows first: closing documents and panels may still reach the controller.
    m_windows.reset();
    m_server.reset();
    delete m_quitSignals.data();
    m_controller.reset();
    m_processor.reset();
}

void CApplicationLaunch::quit()
{
    if (std::exchange(m_quit, true))
        return;
    emit quitting();
    // exit(), not quit(): QApplication::quit() asks every window to close first, and a window
    // that answers later (a settings window asking about its changes) would cancel the quit.
    // The questions were asked before the controller decided to quit.  exit() ends every event
    // loop that runs: during start-up a quit can only come from the loop of a modal alert (a
    // quit signal while it is up), which ends with it; exec() then runs the application's loop
    // once, to its end.
    if (m_inExec || m_starting)
        QCoreApplication::exit(0);
}

int CApplicationLaunch::exec()
{
    m_inExec = true;
    if (m_quit) // the quit came before the event loop ran: it still runs once, to its end
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(0); });
    const int status = QApplication::exec();
    m_inExec = false;
    if (m_handedOverStatus)
        return *m_handedOverStatus;
    if (!m_channel)
        return status;
    return m_channel->isFinished() ? m_channel->exitCode() : kExitNotFinished;
}
