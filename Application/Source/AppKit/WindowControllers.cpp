#include "Application/Source/AppKit/WindowControllers.h"

#include "Application/Source/Foundation/Formatting.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

QString menuTitleForVisibility(const QString& titleTemplate, bool visible)
{
    return stringByReplacingDelimitedValueByIndex(titleTemplate, visible ? 1 : 0);
}

void CVisibilityMenuItems::add(QAction* item, bool visible)
{
    if (!item)
        return;
    if (m_template.isEmpty())
        m_template = item->text();
    if (!m_items.contains(item))
        m_items.append(item);
    item->setEnabled(true);
    update(visible);
}

void CVisibilityMenuItems::update(bool visible)
{
    const QString title = menuTitleForVisibility(m_template, visible);
    for (const QPointer<QAction>& item : m_items) {
        if (item)
            item->setText(title);
    }
}

CBetterWindowController::CBetterWindowController(QWidget* window, QObject* parent) : QObject(parent), m_window(window)
{
    if (window)
        window->installEventFilter(this);
}

bool CBetterWindowController::isWindowVisible() const
{
    return m_window && m_window->isVisible();
}

void CBetterWindowController::showWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
}

void CBetterWindowController::hideWindow()
{
    if (m_window)
        m_window->hide();
}

void CBetterWindowController::toggleWindow()
{
    isWindowVisible() ? hideWindow() : showWindow();
}

void CBetterWindowController::validateMenuItem(QAction* item)
{
    m_menuItems.add(item, isWindowVisible());
}

bool CBetterWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        m_menuItems.update(isWindowVisible());
        emit visibilityChanged(event->type() == QEvent::Show);
    }
    return QObject::eventFilter(watched, event);
}

CUtilityWindowManager& CUtilityWindowManager::instance()
{
    static CUtilityWindowManager* manager = new CUtilityWindowManager;
    if (!manager->parent() && QCoreApplication::instance())
        manager->setParent(QCoreApplication::instance());
    return *manager;
}

void CUtilityWindowManager::addController(CBetterWindowController* controller)
{
    if (!controller || m_controllers.contains(controller))
        return;
    m_controllers.append(controller);
    connect(controller, &CBetterWindowController::visibilityChanged, this,
            [this] { m_menuItems.update(windowsVisible()); });
}

bool CUtilityWindowManager::windowsVisible() const
{
    for (const QPointer<CBetterWindowController>& controller : m_controllers) {
        if (controller && controller->isWindowVisible())
            return true;
    }
    return false;
}

void CUtilityWindowManager::showAllWindows()
{
    for (const QPointer<CBetterWindowController>& controller : m_controllers) {
        if (controller)
            controller->showWindow();
    }
}

void CUtilityWindowManager::hideAllWindows()
{
    for (const QPointer<CBetterWindowController>& controller : m_controllers) {
        if (controller)
            controller->hideWindow();
    }
}

void CUtilityWindowManager::toggleAllWindows()
{
    windowsVisible() ? hideAllWindows() : showAllWindows();
}

void CUtilityWindowManager::validateMenuItem(QAction* item)
{
    m_menuItems.add(item, windowsVisible());
}
