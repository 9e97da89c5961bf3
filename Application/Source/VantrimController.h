// The application's controller: start-up, files to open, scripted commands and quitting.
#pragma once

#include "Application/Source/Scripting/FileProcessor.h"
#include "Application/Source/Scripting/ScriptServer.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

class CUserDefaults;

// Windows that start-up and the menus show.  Each is empty until the window's own code
// fills it; an empty hook does nothing.
struct CApplicationWindows {
    std::function<void()> installDebugMenu;
    // The document list in front with the focus, also when it was hidden or minimized.
    std::function<void()> showDocumentList;
    std::function<void()> showJobQueue;
    // The queue window, in front, saying that the application quits once its jobs are done.
    std::function<void()> showJobQueueUntilQuit;
    std::function<void(const QString& path)> openSettingsDocument;
    std::function<void(const QVariantMap& parameters)> showAboutPanel;
    std::function<void(const QString& path)> addDocument; // the document list gains a file
};

// One controller per process (the first one made is instance()).
//
//   CVantrimController controller(processor, CUserDefaults::standard());  // defaults, crash catcher
//   controller.setQuitAfterProcessing(launchedWithPDFs);
//   controller.applicationDidFinishLaunching(reinstallDefaults);
//   connect(&controller, &CVantrimController::quitRequested, &app, &QCoreApplication::quit);
class CVantrimController : public QObject {
    Q_OBJECT
public:
    enum class FileKind { SettingsDocument, PDF, Other };
    enum class TerminateReply { Now, Cancel };

    // Registers the defaults of the bundle's "RegistrationDefaults.plist", installs the crash
    // catcher unless the default DeactivateCrashReporter is set, and registers the value
    // transformers.
    CVantrimController(CFileProcessor& processor, CUserDefaults& defaults, QObject* parent = nullptr);
    ~CVantrimController() override;

    static CVantrimController* instance();
    static CApplicationWindows& windows();

    QDateTime launchDate() const { return m_launchDate; }
    bool quitAfterProcessing() const { return m_quitAfterProcessing; }
    void setQuitAfterProcessing(bool quit);
    bool finishedLaunching() const { return m_finishedLaunching; }
    bool crashCatcherInstalled() const { return m_crashCatcherInstalled; }
    // How long after the queue has run empty a launch to process files quits (2.0 s).
    void setQuitDelay(int milliseconds) { m_quitTimer.setInterval(milliseconds); }

    // The rest of start-up: the Debug menu, the default settings documents, the first-launch
    // steps (on a later start, the icons that were not all put in place yet), the document list
    // (unless launched to process files) and the desktop entries.
    // reinstallDefaults (the Alt key held, or --reinstall-defaults) copies missing default
    // documents even when settings documents exist and runs the first-launch steps again.
    void applicationDidFinishLaunching(bool reinstallDefaults);
    void applicationDidLaunchForTheFirstTime();

    // Copies into place; each answers the problems met (also presented to the user), and a
    // problem never stops the rest.
    QStringList installSettings(bool force);
    // The icons are copied until a start has put them all in place (avatarsInstalled).
    QStringList installIcons();
    QStringList installFinderService();

    static FileKind kindOfFile(const QString& path);
    // A settings document opens its window, a PDF becomes a job with the default settings
    // document, anything else is ignored.  A PDF opened before launching has finished marks
    // the launch as one to process files.  Always true.
    bool openFile(const QString& path);

    // The quit check: asks when user-added jobs wait, postpones the quit while scripted jobs
    // wait (the queue window comes forward and says so), and empties the queue when the answer
    // is Now.
    TerminateReply applicationShouldTerminate();
    // The user's Quit: each edited settings document asks Save, Don't Save or Cancel (Cancel
    // keeps the application running), then the quit check; quitRequested() when both agree.
    void terminate();
    // The quit of SIGTERM, SIGINT and SIGHUP: no question; every job is removed and
    // quitRequested() comes once the running engine call has stopped.
    void terminateWithoutAsking();
    // The last of the application's windows was closed or hidden. A desktop application here
    // has no menu bar of its own to come back to, so without jobs this is the user's Quit.
    // With jobs the queue window comes back, unless it was the queue window that went last:
    // then the Quit question decides, and the queue window comes back when the application
    // stays.
    void lastWindowClosed(bool queueWindowWentLast);

    // Handles a scripting request (from the socket or from this process's own arguments).
    void handleScriptRequest(const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel);
    // A request of this process's own arguments; a launch to process files quits once it
    // has been answered and the queue is empty.
    void handleOwnRequest(const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel);

    // The about panel's name, icon, version and copyright, from the bundle's Info.plist.
    static QVariantMap aboutPanelParameters();
    void orderFrontStandardAboutPanel();
    // Opens the bundle's user guide ("Vantrim 4 User Guide.pdf", CBundle::helpBookPath());
    // false when it is missing.
    bool actionShowUserGuide();

    // The menu command: offers, once, the import of the previous version's settings from
    // CLegacyImporter::defaultFolder().
    void upgradeOldSettings();

signals:
    // The application should quit now.
    void quitRequested();

private:
    void reportProblems(const QStringList& problems);
    void queueEmptied();
    void scheduleQuitWhenIdle();
    void requestQuit(); // emits quitRequested() once
    // terminate(); stayed() is called when the application does not quit.
    void terminate(std::function<void()> stayed);

    CFileProcessor& m_processor;
    CUserDefaults& m_defaults;
    QDateTime m_launchDate;
    bool m_quitAfterProcessing = false;
    bool m_finishedLaunching = false;
    bool m_crashCatcherInstalled = false;
    bool m_terminating = false;
    bool m_ownRequestPending = false;
    bool m_quitRequested = false;
    bool m_reviewingForQuit = false; // terminate() waits for the documents' answers
    QTimer m_quitTimer;
};
