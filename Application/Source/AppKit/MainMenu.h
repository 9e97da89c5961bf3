// The application's main menu, shown in the menu bar of every top-level window.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <QMenu>
#include <QMenuBar>

// Linux has no global menu bar: every window gets a bar of its own showing the same
// menus, and a menu added later appears in every bar. A window may add menus of its own
// (the commands of its tool bar); they stand after the menu named with
// placeWindowMenusAfter() (the Edit menu), or last while there is none.
class CMainMenu : public QObject {
    Q_OBJECT
public:
    static CMainMenu& instance();

    const QList<QPointer<QMenu>>& menus() const { return m_menus; }
    // Appends the menu (not owned) to every bar.
    void addMenu(QMenu* menu);
    // Gives the window (a QMainWindow, or a widget with a layout) a bar with the menus.
    QMenuBar* installIn(QWidget* window);
    // Adds a menu of the window's own (not owned) to the bar installed in it; false when the
    // window has no bar of ours.
    bool addWindowMenu(QWidget* window, QMenu* menu);
    // The menus of the windows follow this one of the shared menus in every bar.
    void placeWindowMenusAfter(QMenu* menu);
    // The titles of the menus, in order.
    QStringList titles() const;

private:
    struct Bar {
        QPointer<QMenuBar> bar;
        QList<QPointer<QMenu>> own;
    };
    void arrange(Bar& bar) const;
    void forgetGoneBars();

    QList<QPointer<QMenu>> m_menus;
    QList<Bar> m_bars;
    QPointer<QMenu> m_windowMenusAfter;
};
