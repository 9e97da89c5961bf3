/*
 * Implements the reporter's window interface with windows made on first use and owned here, so the
 * hide calls before any show do nothing. Each show of the main window may start unattended
 * sending, at most once, and only when the current sender is a loopback upload; otherwise the
 * request is dropped with a warning. Errors go to the log with exit status 1 under auto-send, or
 * else to a plain-text warning box.
 */
#include "crashreporter/Source/User Interface/ReporterWindows.h"

#include "crashreporter/Source/CrashReporter.h"
#include "crashreporter/Source/Senders/HTTPPostReportSender.h"
#include "crashreporter/Source/Senders/RootReportSender.h"
#include "crashreporter/Source/User Interface/MainWindowController.h"
#include "crashreporter/Source/User Interface/ProgressController.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QTimer>

CReporterWindows::CReporterWindows(Exit exit) : m_exit(std::move(exit))
{
    // An empty Exit falls back to QCoreApplication::exit, so m_exit is always callable.
    if (!m_exit)
        m_exit = [](int status) { QCoreApplication::exit(status); };
}

CReporterWindows::~CReporterWindows() = default;

bool CReporterWindows::isLoopbackUpload(const CReportSender *sender)
{
    const auto *upload = qobject_cast<const CHTTPPostReportSender *>(sender);
    // A null sender or one that is not an HTTP upload fails the cast; an unavailable upload never
    // counts, whatever its host.
    return upload && upload->isAvailable() && CHTTPPostReportSender::isLoopbackHost(upload->url().host());
}

CMainWindowController *CReporterWindows::mainWindow()
{
    if (!m_mainWindow)
        m_mainWindow = std::make_unique<CMainWindowController>(CCrashReporter::instance());
    return m_mainWindow.get();
}

CProgressController *CReporterWindows::progressWindow()
{
    if (!m_progressWindow)
        m_progressWindow = std::make_unique<CProgressController>();
    return m_progressWindow.get();
}

void CReporterWindows::showMainWindow()
{
    mainWindow()->showWindow();
    if (m_autoSend && !m_autoSendStarted)
        startAutoSend();
}

void CReporterWindows::startAutoSend()
{
    // Set before the check, so a refused request is not looked at again on later shows.
    m_autoSendStarted = true;
    if (!isLoopbackUpload(CCrashReporter::instance()->rootSender()->currentSender())) {
        qWarning("Unattended sending is ignored: the report would not go to an upload on the loopback host.");
        m_autoSend = false;
        return;
    }
    qInfo("Sending the report unattended.");
    // Queued with a zero timer so the send runs from the event loop after the window has shown;
    // with the main window as context, it is dropped if that window is destroyed first.
    QTimer::singleShot(0, mainWindow(), &CMainWindowController::send);
}

void CReporterWindows::hideMainWindow()
{
    if (m_mainWindow)
        m_mainWindow->hideWindow();
}

void CReporterWindows::showProgress(CProgress *progress)
{
    // The progress is set before showWindow, so that its size adjustment fits the new status text.
    progressWindow()->setProgress(progress);
    progressWindow()->showWindow();
}

void CReporterWindows::hideProgress()
{
    if (m_progressWindow)
        m_progressWindow->hideWindow();
}

void CReporterWindows::presentError(const CReporterError &error)
{
    if (m_autoSend) {
        qCritical().noquote() << "The report could not be sent:" << error.localizedDescription;
        // The default exit only asks the event loop to end, so the method must still return here.
        m_exit(1);
        return;
    }
    // A send shows the progress window until its outcome: an error then is the send's.
    const bool sending = m_progressWindow && m_progressWindow->isVisible();
    // With neither window made, the box has no parent.
    QWidget *parent = sending ? static_cast<QWidget *>(m_progressWindow.get()) : m_mainWindow.get();
    // The error's text comes from outside (a server, the mail program): plain text only.
    QMessageBox box(QMessageBox::Warning,
                    sending ? QStringLiteral("The Report Was Not Sent") : QStringLiteral("Problem Report"), QString(),
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setText(sending ? QStringLiteral("The report could not be sent:\n%1").arg(error.localizedDescription)
                        : error.localizedDescription);
    box.exec();
}

void CReporterWindows::terminate() { m_exit(0); }
