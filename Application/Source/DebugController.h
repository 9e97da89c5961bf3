// The Debug menu: shown only with the user default "debugmenu"; its Crash command ends
// the application the way a fault would, to exercise the crash catcher and reporter.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <QMenu>

class CDebugController : public QObject {
    Q_OBJECT
public:
    // Makes the application's controller (once); it lives until releaseInstance() (the end
    // of the launch that installed it).
    static void install();
    static CDebugController* instance();
    // Deletes the application's controller, and with it its menu.
    static void releaseInstance();

    // Builds the window resource "Debug" and appends its menu to the main menu when
    // "debugmenu" is set.
    CDebugController();
    ~CDebugController() override;

    QMenu* debugMenu() const { return m_debugMenu; }

    static void registerResources();

public slots:
    // Executes an undefined instruction: the process receives SIGILL at once.
    [[noreturn]] void actionCrash();

private:
    void awakeFromNib();

    QList<QObject*> m_topLevelObjects;
    QPointer<QMenu> m_debugMenu;
};
