/*
 * Keeps menu-item titles and window placement in step with the windows they control. A
 * CBetterWindowController watches its window through an event filter. On each Show or Hide it
 * retitles its CVisibilityMenuItems, saves the frame on Hide and emits visibilityChanged. On the
 * first Show of a cascading window it places the window first. CUtilityWindowManager gathers
 * controllers as its target items are validated or chosen, and listens to their visibilityChanged
 * to retitle its own items by whether any window is visible. Frames are kept in the user defaults
 * as Base64 text: restored when an autosave name is set, and saved on every Hide and on
 * destruction.
 */
#include "Application/Source/AppKit/WindowControllers.h"

#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/Foundation/Formatting.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

QString menuTitleForVisibility(const QString& titleTemplate, bool visible)
{
    // Index 1 while visible and 0 while hidden, so "{Show|Hide} Job Queue" reads "Hide Job Queue"
    // for a shown window.
    return stringByReplacingDelimitedValueByIndex(titleTemplate, visible ? 1 : 0);
}

void CVisibilityMenuItems::add(QAction* item, bool visible)
{
    if (!item)
        return;
    // Entries whose action has been deleted are dropped on every add, so the list does not fill
    // with dead pointers.
    m_items.removeIf([](const Item& known) { return !known.action; });
    // Only an item seen for the first time records a template. Its text at that moment is kept, so
    // a later add of the same item, whose text by then reads "Show ..." or "Hide ...", cannot
    // replace the braced template.
    const bool known = std::any_of(m_items.begin(), m_items.end(), [item](const Item& k) { return k.action == item; });
    if (!known)
        m_items.append({item, item->text()});
    item->setEnabled(true);
    update(visible);
}

void CVisibilityMenuItems::update(bool visible)
{
    for (const Item& item : m_items) {
        if (item.action)
            item.action->setText(menuTitleForVisibility(item.titleTemplate, visible));
    }
}

CBetterWindowController::CBetterWindowController(QWidget* window, QObject* parent) : QObject(parent), m_window(window)
{
    // The filter lets the controller see every Show and Hide, whichever way the window is shown or
    // hidden (see eventFilter).
    if (window)
        window->installEventFilter(this);
    // Linux has no global menu bar: a main window shows the application's menus itself.
    if (auto* main = qobject_cast<QMainWindow*>(window))
        CMainMenu::instance().installIn(main);
}

// Saving once more here keeps a frame changed since the last Hide; saveFrame does nothing when the
// window is already gone or there is no name.
CBetterWindowController::~CBetterWindowController() { saveFrame(); }

void CBetterWindowController::setAutosaveName(const QString& name)
{
    m_autosaveName = name;
    // Setting the name restores at once, and setting it again restores again.
    restoreFrame();
}

void CBetterWindowController::restoreFrame()
{
    if (!m_window || m_autosaveName.isEmpty())
        return;
    const CUserDefaults& defaults = CUserDefaults::standard();
    // An empty stored value decodes to an empty array, which leaves the window's geometry as it
    // is.
    const QByteArray frame = QByteArray::fromBase64(defaults.stringValue(m_autosaveName + " Frame").toLatin1());
    if (!frame.isEmpty())
        m_window->restoreGeometry(frame);
    const QByteArray bars = QByteArray::fromBase64(defaults.stringValue(m_autosaveName + " Toolbars").toLatin1());
    if (auto* main = qobject_cast<QMainWindow*>(m_window.data()); main && !bars.isEmpty())
        main->restoreState(bars);
}

void CBetterWindowController::saveFrame() const
{
    if (!m_window || m_autosaveName.isEmpty())
        return;
    CUserDefaults& defaults = CUserDefaults::standard();
    // Base64 turns the binary geometry into Latin-1 text that can be stored as a string.
    defaults.setValue(m_autosaveName + " Frame", QString::fromLatin1(m_window->saveGeometry().toBase64()));
    if (auto* main = qobject_cast<QMainWindow*>(m_window.data()))
        defaults.setValue(m_autosaveName + " Toolbars", QString::fromLatin1(main->saveState().toBase64()));
}

namespace {

// The cascading windows shown so far, by autosave name, in the order they were placed.
QList<QPointer<QWidget>>& cascadedWindows(const QString& autosaveName)
{
    // One list per autosave name, created empty on first lookup; controllers without a name all
    // share the list under the empty key.
    static QHash<QString, QList<QPointer<QWidget>>> windows;
    return windows[autosaveName];
}

} // namespace

void CBetterWindowController::cascadeWindow()
{
    // Set before anything else, so each controller cascades only on its window's first Show, even
    // when there was no other window to step from.
    m_placed = true;
    QList<QPointer<QWidget>>& placed = cascadedWindows(m_autosaveName);
    // Only windows that still exist, are visible and are not this one count as taken places;
    // hidden windows give their places back.
    placed.removeIf([this](const QPointer<QWidget>& w) { return !w || w == m_window || !w->isVisible(); });
    if (!placed.isEmpty()) {
        // Places are reckoned for the windows' contents: the new window has no frame yet (and
        // where its frame goes before it has one differs between window managers), but it will
        // get one like the shown window's.
        const QWidget* last = placed.last();
        const QScreen* screen = last->screen() ? last->screen() : QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        const QRect lastFrame = last->frameGeometry();
        const QRect lastContent = last->geometry();
        // The frame's thickness on each side, measured on the last window and assumed for the new
        // one.
        const QMargins frame(lastContent.left() - lastFrame.left(), lastContent.top() - lastFrame.top(),
                             lastFrame.right() - lastContent.right(), lastFrame.bottom() - lastContent.bottom());
        const QSize size = m_window->size();
        const auto taken = [&placed](const QPoint& at) {
            return std::any_of(placed.begin(), placed.end(),
                               [at](const QPointer<QWidget>& w) { return w->geometry().topLeft() == at; });
        };
        // Stepping starts from the last window's content corner and repeats while another shown
        // window already has its content there. For example, a last window at (100, 100) gives
        // (122, 122); if a window sits there, the next step gives (144, 144). The limit of 64 ends
        // the loop even when wrapping keeps landing on taken spots.
        QPoint at = lastContent.topLeft();
        // A few steps at most: the screen holds only so many places.
        for (int step = 0; step < 64 && (step == 0 || taken(at)); ++step) {
            at += QPoint(kCascadeOffset, kCascadeOffset);
            if (area.isValid()) {
                // right() is inclusive, hence + 1. For an area from x 0 to 1919, a 600-wide window
                // at x 1400 with a 5-pixel right frame reaches 2005 > 1920, so it goes back to x 0
                // plus the left frame.
                if (at.x() + size.width() + frame.right() > area.right() + 1)
                    at.setX(area.left() + frame.left());
                if (at.y() + size.height() + frame.bottom() > area.bottom() + 1)
                    at.setY(area.top() + frame.top());
            }
        }
        // setGeometry places the content rectangle, matching the content-based reckoning above.
        m_window->setGeometry(QRect(at, size));
    }
    // The first window is added too: it keeps its restored frame and becomes the place the next
    // window steps from.
    placed.append(m_window);
}

// A minimized window counts as hidden: its menu item offers to show it.
bool CBetterWindowController::isWindowVisible() const
{
    return m_window && m_window->isVisible() && !m_window->isMinimized();
}

void CBetterWindowController::showWindow()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
}

void CBetterWindowController::makeKeyAndOrderFront()
{
    if (!m_window)
        return;
    // Clearing only the minimized flag keeps other states, such as maximized, as they were.
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    showWindow();
    m_window->activateWindow();
}

void CBetterWindowController::hideWindow()
{
    if (m_window)
        m_window->hide();
}

// Because isWindowVisible() treats a minimized window as hidden, toggling brings it back instead
// of hiding it.
void CBetterWindowController::toggleWindow() { isWindowVisible() ? hideWindow() : makeKeyAndOrderFront(); }

void CBetterWindowController::validateMenuItem(QAction* item) { m_menuItems.add(item, isWindowVisible()); }

bool CBetterWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees the Show before the window handles it, so the cascaded position is set
    // before the window appears.
    if (watched == m_window && event->type() == QEvent::Show && m_cascades && !m_placed)
        cascadeWindow();
    if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        m_menuItems.update(isWindowVisible());
        // Closing a window also hides it, so closing saves the frame as well.
        if (event->type() == QEvent::Hide)
            saveFrame();
        // The signal carries the event's kind, not isWindowVisible(): a Show reports true even
        // while the window is minimized.
        emit visibilityChanged(event->type() == QEvent::Show);
    }
    // The event is never consumed; the window still receives it.
    return QObject::eventFilter(watched, event);
}

CUtilityWindowManager& CUtilityWindowManager::instance()
{
    // Made on first use and never deleted here. Every call checks for a parent, so a manager made
    // before the application exists is parented to it once it does, and then goes with it.
    static CUtilityWindowManager* manager = new CUtilityWindowManager;
    if (!manager->parent() && QCoreApplication::instance())
        manager->setParent(QCoreApplication::instance());
    return *manager;
}

void CUtilityWindowManager::setMenuItemTarget(QAction* item, std::function<CBetterWindowController*()> target)
{
    if (!item || !target)
        return;
    // Entries whose action has been deleted are dropped before adding; the same item set twice
    // gets two entries and two connections.
    m_targetItems.removeIf([](const TargetItem& known) { return !known.item; });
    m_targetItems.append({item, target});
    const QString titleTemplate = item->text();
    // Until a controller exists, the item shows the hidden alternative, such as "Show Document
    // List".
    item->setText(menuTitleForVisibility(titleTemplate, false));
    connect(item, &QAction::triggered, this, [this, item, target] {
        // Choosing the item is what first calls target(), which may create the controller; it then
        // toggles that controller's window.
        if (CBetterWindowController* controller = validateTargetItem({item, target}))
            controller->toggleWindow();
    });
    // Until a controller has taken the template, the item keeps it to hand on.
    item->setProperty("visibilityTemplate", titleTemplate);
}

CBetterWindowController* CUtilityWindowManager::validateTargetItem(const TargetItem& targetItem)
{
    // target() is called on every validation and may create the controller; a deleted item or a
    // null answer does nothing.
    CBetterWindowController* controller = targetItem.item ? targetItem.target() : nullptr;
    if (!controller)
        return nullptr;
    addController(controller);
    // A controller takes the item's title as its template when it first sees the item.
    const QString titleTemplate = targetItem.item->property("visibilityTemplate").toString();
    // The template is restored before validateMenuItem, so the controller's first add records the
    // braced text rather than a "Show"/"Hide" title. Later calls also reset the text, and the
    // controller's update immediately retitles it.
    if (!titleTemplate.isEmpty())
        targetItem.item->setText(titleTemplate);
    controller->validateMenuItem(targetItem.item);
    return controller;
}

void CUtilityWindowManager::validateMenuItems()
{
    m_targetItems.removeIf([](const TargetItem& known) { return !known.item; });
    for (const TargetItem& targetItem : std::as_const(m_targetItems))
        validateTargetItem(targetItem);
}

void CUtilityWindowManager::addController(CBetterWindowController* controller)
{
    // A controller is connected only once, however often its item is validated.
    if (!controller || m_controllers.contains(controller))
        return;
    m_controllers.append(controller);
    // Any controller's Show or Hide retitles the manager's own items by whether any managed window
    // is visible.
    connect(controller, &CBetterWindowController::visibilityChanged, this,
            [this] { m_menuItems.update(windowsVisible()); });
}

bool CUtilityWindowManager::windowsVisible() const
{
    for (const QPointer<CBetterWindowController>& controller : m_controllers) {
        // Deleted controllers are skipped rather than removed.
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

void CUtilityWindowManager::toggleAllWindows() { windowsVisible() ? hideAllWindows() : showAllWindows(); }

void CUtilityWindowManager::validateMenuItem(QAction* item) { m_menuItems.add(item, windowsVisible()); }
