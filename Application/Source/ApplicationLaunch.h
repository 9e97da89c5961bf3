// The desktop application's start-up and its run, as `vantrim` performs them.
#pragma once

#include "Application/Source/CommandLine.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class CApplicationWindowsInstallation;
class CJobQueueProcessor;
class CPrintingReplyChannel;
class CQuitSignals;
class CScriptServer;
class CVantrimController;

// One run of the application with windows: made after the QApplication, it sets the
// application up exactly as the program does, and exec() runs it until it quits.  When
// another instance starts listening on socketPath first (two starts at once), that instance
// takes the request and this launch quits with its answer, showing nothing.
//
//   QApplication app(argc, argv);
//   CApplicationLaunch launch(commandLine, scriptSocketPath());
//   return launch.exec();
//
// Start-up, in this order: the application's settings (no quit when the last window closes,
// as the controller decides that; the bundle's icon as every window's icon), the windows,
// menus and interaction of installApplicationWindows(), the job queue and the controller
// (user defaults, crash catcher), the quit wiring (the controller's quit ends the event loop;
// SIGTERM, SIGINT and SIGHUP quit without asking), the scripting server on socketPath (none
// when empty), the rest of the launch (applicationDidFinishLaunching: Debug menu, settings
// documents, document list, desktop entries) and last the request of the program's own
// arguments (files to open or process).
//
// Tests make one the same way (offscreen, in a home of their own) and drive it without
// exec(): hasQuit() tells that the application asked to quit, and exec() afterwards runs the
// event loop once to its end, as the program would.  Deleting the launch takes away what it
// set up (windows, menus, hooks, signal handlers, the socket), so the next launch of the
// same process starts afresh.
class CApplicationLaunch : public QObject {
    Q_OBJECT
public:
    CApplicationLaunch(const CCommandLine& commandLine, const QString& socketPath, QObject* parent = nullptr);
    ~CApplicationLaunch() override;

    CVantrimController& controller() const { return *m_controller; }
    CJobQueueProcessor& processor() const { return *m_processor; }
    CScriptServer& server() const { return *m_server; }
    // Whether the quit signals (SIGTERM, SIGINT, SIGHUP) reach this launch.
    bool handlesQuitSignals() const { return !m_quitSignals.isNull(); }

    // Whether the application asked to quit; from then on the event loop ends.
    bool hasQuit() const { return m_quit; }

    // Runs the event loop until the application quits (at once when it asked to already) and
    // answers the program's exit status: the status of the own request's jobs when the
    // arguments asked for some, else the event loop's.
    int exec();

signals:
    // The application asked to quit.
    void quitting();

private:
    void quit();

    std::unique_ptr<CApplicationWindowsInstallation> m_windows;
    std::unique_ptr<CJobQueueProcessor> m_processor;
    std::unique_ptr<CVantrimController> m_controller;
    std::unique_ptr<CScriptServer> m_server;
    QPointer<CQuitSignals> m_quitSignals;
    std::shared_ptr<CPrintingReplyChannel> m_channel;
    std::optional<int> m_handedOverStatus; // the answer of the instance that took the request
    bool m_quit = false;
    bool m_inExec = false;
    bool m_starting = false; // in the constructor
};
