/*
 * Keeps one process-wide list of shared menus and of the bars it installed; every bar shows the
 * shared menus, and a bar whose window added menus of its own is rebuilt by arrange so those
 * follow m_windowMenusAfter. Bars whose windows are gone are dropped before each use.
 */
#include "Application/Source/AppKit/MainMenu.h"

#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

CMainMenu& CMainMenu::instance()
{
    static CMainMenu* menu = new CMainMenu; // lives as long as the process
    return *menu;
}

void CMainMenu::forgetGoneBars()
{
    // A QPointer turns null when its bar is deleted with its window.
    m_bars.removeIf([](const Bar& bar) { return !bar.bar; });
}

void CMainMenu::arrange(Bar& bar) const
{
    // Own menus deleted meanwhile are dropped.
    bar.own.removeAll(nullptr);
    bar.bar->clear(); // the menus' own title actions stay with their menus
    bool placed = false;
    for (const QPointer<QMenu>& menu : m_menus) {
        if (!menu)
            continue;
        bar.bar->addMenu(menu);
        if (menu == m_windowMenusAfter) {
            for (const QPointer<QMenu>& own : std::as_const(bar.own))
                bar.bar->addMenu(own);
            placed = true;
        }
    }
    // With no anchor, or one no longer listed, own menus go last.
    if (!placed)
        for (const QPointer<QMenu>& own : std::as_const(bar.own))
            bar.bar->addMenu(own);
}

void CMainMenu::addMenu(QMenu* menu)
{
    m_menus.append(menu);
    forgetGoneBars();
    for (Bar& bar : m_bars) {
        // A bar without own menus only needs the new menu at its end.
        if (bar.own.isEmpty())
            bar.bar->addMenu(menu);
        else
            arrange(bar);
    }
}

QMenuBar* CMainMenu::installIn(QWidget* window)
{
    auto* bar = new QMenuBar(window);
    // Keeps the bar inside the window rather than handing it to a platform menu bar.
    bar->setNativeMenuBar(false);
    for (const QPointer<QMenu>& menu : m_menus) {
        if (menu)
            bar->addMenu(menu);
    }
    if (auto* main = qobject_cast<QMainWindow*>(window))
        main->setMenuBar(bar);
    else if (window->layout())
        window->layout()->setMenuBar(bar);
    forgetGoneBars();
    m_bars.append(Bar{bar, {}});
    return bar;
}

bool CMainMenu::addWindowMenu(QWidget* window, QMenu* menu)
{
    forgetGoneBars();
    for (Bar& bar : m_bars) {
        // The bar's parent is the window installIn was given.
        if (bar.bar->parentWidget() != window)
            continue;
        bar.own.append(menu);
        arrange(bar);
        return true;
    }
    return false;
}

void CMainMenu::placeWindowMenusAfter(QMenu* menu)
{
    m_windowMenusAfter = menu;
    forgetGoneBars();
    for (Bar& bar : m_bars)
        if (!bar.own.isEmpty())
            arrange(bar);
}

QStringList CMainMenu::titles() const
{
    QStringList titles;
    for (const QPointer<QMenu>& menu : m_menus) {
        if (menu)
            titles.append(menu->title());
    }
    return titles;
}
