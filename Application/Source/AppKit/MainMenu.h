// The application's main menu, shown in the menu bar of every top-level window.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <QMenu>
#include <QMenuBar>

// Linux has no global menu bar: every window gets a bar of its own showing the same
// menus, and a menu added later appears in every bar.
class CMainMenu : public QObject {
    Q_OBJECT
public:
    static CMainMenu& instance();

    const QList<QPointer<QMenu>>& menus() const { return m_menus; }
    // Appends the menu (not owned) to every bar.
    void addMenu(QMenu* menu);
    // Gives the window (a QMainWindow, or a widget with a layout) a bar with the menus.
    QMenuBar* installIn(QWidget* window);
    // The titles of the menus, in order.
    QStringList titles() const;

private:
    QList<QPointer<QMenu>> m_menus;
    QList<QPointer<QMenuBar>> m_bars;
};
