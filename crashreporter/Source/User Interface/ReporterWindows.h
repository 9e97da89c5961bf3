#pragma once
// The reporter's windows behind its window interface: the main window and the progress window,
// each made on first use, errors in a message box.
//
// Unattended sending (the end-to-end test): with auto-send requested and the current sender an
// upload to the loopback host, the reporter presses Send itself once the main window shows; an
// error then goes to the log and ends the program with 1 instead of waiting for the user.

#include "crashreporter/Source/ReporterUI.h"

#include <functional>
#include <memory>

class CMainWindowController;
class CProgressController;
class CReportSender;

class CReporterWindows : public CReporterUI {
public:
    // Ends the program with an exit status.
    using Exit = std::function<void(int status)>;

    // The windows of CCrashReporter::instance(); exit defaults to QCoreApplication::exit.
    explicit CReporterWindows(Exit exit = {});
    ~CReporterWindows() override;

    void setAutoSendRequested(bool requested) { m_autoSend = requested; }
    // Whether unattended sending may use this sender: an upload to the loopback host.
    static bool isLoopbackUpload(const CReportSender *sender);

    CMainWindowController *mainWindow();
    CProgressController *progressWindow();

    void showMainWindow() override;
    void hideMainWindow() override;
    void showProgress(CProgress *progress) override;
    void hideProgress() override;
    void presentError(const CReporterError &error) override;
    void terminate() override;

private:
    void startAutoSend();

    Exit m_exit;
    bool m_autoSend = false;
    bool m_autoSendStarted = false;
    std::unique_ptr<CMainWindowController> m_mainWindow;
    std::unique_ptr<CProgressController> m_progressWindow;
};
