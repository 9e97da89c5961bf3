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

void CMainMenu::addMenu(QMenu* menu)
{
    m_menus.append(menu);
    m_bars.removeAll(nullptr);
    for (const QPointer<QMenuBar>& bar : m_bars)
        bar->addMenu(menu);
}

QMenuBar* CMainMenu::installIn(QWidget* window)
{
    auto* bar = new QMenuBar(window);
    bar->setNativeMenuBar(false);
    for (const QPointer<QMenu>& menu : m_menus) {
        if (menu)
            bar->addMenu(menu);
    }
    if (auto* main = qobject_cast<QMainWindow*>(window))
        main->setMenuBar(bar);
    else if (window->layout())
        window->layout()->setMenuBar(bar);
    m_bars.removeAll(nullptr);
    m_bars.append(bar);
    return bar;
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
