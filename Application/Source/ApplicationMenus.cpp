/*
 * Builds the application's menus into the main menu and routes their commands to the front window,
 * its document or the focused widget. Each menu is created by addMenu, tracked in m_menus and
 * deleted with this object. File and Edit items are enabled or disabled only while their menu is
 * open: validate runs on aboutToShow, and every item is enabled again on aboutToHide. The Window
 * menu's items are retitled by CUtilityWindowManager. Edit commands reach widgets by slot name
 * through the meta-object system, except Undo and Redo for a front document, which go to its undo
 * stack.
 */
#include "Application/Source/ApplicationMenus.h"

#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/ApplicationWindows.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/VantrimController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QUndoStack>
#include <QWindow>

namespace {

// The title of a menu or an item as a person reads it: without "&" and without the key
// named after a tab.
QString plainTitle(const QAction* action)
{
    QString title = action->text();
    // Everything from the first tab on is cut, then the "&" marks are removed: "&Copy\tCtrl+C"
    // becomes "Copy".
    title.truncate(title.indexOf(QLatin1Char('\t')) < 0 ? title.size() : title.indexOf(QLatin1Char('\t')));
    return title.remove(QLatin1Char('&'));
}

// The window a command of the menus works on: the active window, or the window a sheet or
// dialog belongs to.
QWidget* frontWindow()
{
    QWidget* window = QApplication::activeWindow();
    // Climbs from a dialog or sheet to its parent's window until it reaches a plain Qt::Window or
    // a window without a parent.
    while (window && window->parentWidget() && window->windowType() != Qt::Window)
        window = window->parentWidget()->window();
    return window;
}

bool isMenu(const QWidget* widget)
{
    return qobject_cast<const QMenuBar*>(widget) || qobject_cast<const QMenu*>(widget);
}

bool hasSlot(QObject* object, const char* slot)
{
    // Only a method without arguments counts: "copy" is looked up as "copy()".
    return object && object->metaObject()->indexOfMethod(
                         QMetaObject::normalizedSignature((QByteArray(slot) + "()").constData())) >= 0;
}

} // namespace

CApplicationMenus::CApplicationMenus(CApplicationWindowsInstallation& windows) : m_windows(windows)
{
    buildApplicationMenu();
    buildFileMenu();
    buildEditMenu();
    buildWindowMenu();
    buildHelpMenu();
    // A menu opened by its key takes the focus while it is open; its Edit items are for the
    // widget that had the focus before.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && !isMenu(now))
            m_lastFocus = now;
    });
    // Seeds the remembered focus with whatever has the focus when the menus are built.
    m_lastFocus = QApplication::focusWidget();
}

QWidget* CApplicationMenus::focusTarget() const
{
    QWidget* focus = QApplication::focusWidget();
    if (focus && !isMenu(focus))
        return focus;
    // The remembered widget is used only while it belongs to the front window, so Edit commands
    // never reach a window in the back.
    return m_lastFocus && m_lastFocus->window() == frontWindow() ? m_lastFocus.data() : nullptr;
}

CApplicationMenus::~CApplicationMenus()
{
    // A deleted menu leaves every bar that shows it.
    for (const QPointer<QMenu>& menu : std::as_const(m_menus))
        delete menu.data();
}

QList<QMenu*> CApplicationMenus::menus() const
{
    QList<QMenu*> menus;
    // Menus that have already been deleted are left out.
    for (const QPointer<QMenu>& menu : m_menus)
        if (menu)
            menus.append(menu);
    return menus;
}

QAction* CApplicationMenus::item(const QString& menuTitle, const QString& itemTitle) const
{
    for (QMenu* menu : menus()) {
        // Matching is by plain title, and the first matching item of the first matching menu wins.
        if (plainTitle(menu->menuAction()) != menuTitle)
            continue;
        for (QAction* action : menu->actions())
            if (!action->isSeparator() && plainTitle(action) == itemTitle)
                return action;
    }
    return nullptr;
}

QMenu* CApplicationMenus::addMenu(const QString& title)
{
    // Created without a parent; this object deletes it through m_menus.
    auto* menu = new QMenu(title);
    m_menus.append(menu);
    CMainMenu::instance().addMenu(menu);
    return menu;
}

void CApplicationMenus::buildApplicationMenu()
{
    QMenu* menu = addMenu(QStringLiteral("&Vantrim"));
    menu->addAction(tr("&About Vantrim"), this, [this] {
        if (m_controller)
            m_controller->orderFrontStandardAboutPanel();
    });
    QAction* preferences = menu->addAction(tr("&Preferences…"), this, [this] { m_windows.showPreferences(); });
    // An application-wide shortcut works whatever window is in front.
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences->setShortcutContext(Qt::ApplicationShortcut);
    menu->addAction(tr("&Import Previous Settings…"), this, [this] {
        if (m_controller)
            m_controller->upgradeOldSettings();
    });
    menu->addSeparator();
    QAction* quit = menu->addAction(tr("&Quit Vantrim"), this, [this] {
        if (m_controller)
            m_controller->terminate();
    });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
}

void CApplicationMenus::buildFileMenu()
{
    QMenu* menu = addMenu(tr("&File"));
    menu->addAction(tr("&New"), QKeySequence(Qt::CTRL | Qt::Key_N), this, [] {
        if (auto* documents = CBetterDocumentController::sharedDocumentController())
            documents->newDocument();
    });
    menu->addAction(tr("&Open…"), QKeySequence(Qt::CTRL | Qt::Key_O), this, &CApplicationMenus::openFiles);
    menu->addSeparator();
    menu->addAction(tr("&Close"), QKeySequence(Qt::CTRL | Qt::Key_W), this, [] {
        if (QWidget* window = frontWindow())
            window->close();
    });
    menu->addAction(tr("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S), this, [] {
        if (CZederoOptionsDocument* document = frontDocument())
            document->saveDocument();
    });
    menu->addAction(tr("Save &As…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this, [] {
        if (CZederoOptionsDocument* document = frontDocument())
            document->saveDocumentAs();
    });
    menu->addAction(tr("&Revert to Saved"), this, [] {
        if (CZederoOptionsDocument* document = frontDocument())
            document->revertDocumentToSaved();
    });
    // The File items are enabled or disabled only while the menu is open.
    validateWhileOpen(menu);
}

void CApplicationMenus::validateWhileOpen(QMenu* menu)
{
    connect(menu, &QMenu::aboutToShow, this, &CApplicationMenus::validate);
    // Closed, every item is enabled again: its keys then reach it whatever window is in front,
    // and the command itself looks at the front window when it runs (as the open menu did).
    connect(menu, &QMenu::aboutToHide, menu, [menu] {
        for (QAction* action : menu->actions())
            action->setEnabled(true);
    });
}

void CApplicationMenus::buildEditMenu()
{
    QMenu* menu = addMenu(tr("&Edit"));
    // A window's own menus (its tool bar's commands) come after Edit.
    CMainMenu::instance().placeWindowMenusAfter(menu);
    // The key after the tab is shown, not taken: the widgets handle these keys themselves.
    const auto add = [this, menu](const QString& title, const QKeySequence& keys, const char* slot) {
        // slot is captured as a pointer; the string literals passed below last for the whole
        // program.
        menu->addAction(title + QLatin1Char('\t') + keys.toString(QKeySequence::NativeText), this,
                        [this, slot] { editAction(slot); });
    };
    add(tr("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), "undo");
    add(tr("&Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "redo");
    menu->addSeparator();
    add(tr("Cu&t"), QKeySequence(Qt::CTRL | Qt::Key_X), "cut");
    add(tr("&Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), "copy");
    add(tr("&Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), "paste");
    add(tr("Select &All"), QKeySequence(Qt::CTRL | Qt::Key_A), "selectAll");
    validateWhileOpen(menu);
}

void CApplicationMenus::editAction(const char* slot)
{
    // Undo and Redo go to the front document's stack; without a document they fall through to the
    // focused widget like the other commands.
    const bool undoing = qstrcmp(slot, "undo") == 0;
    if (undoing || qstrcmp(slot, "redo") == 0) {
        if (CZederoOptionsDocument* document = frontDocument()) {
            undoing ? document->undoStack()->undo() : document->undoStack()->redo();
            return;
        }
    }
    // Without a focus target, or when it lacks the slot, the command does nothing.
    if (QWidget* target = focusTarget(); hasSlot(target, slot))
        QMetaObject::invokeMethod(target, slot);
}

void CApplicationMenus::buildWindowMenu()
{
    QMenu* menu = addMenu(tr("&Window"));
    CUtilityWindowManager& manager = CUtilityWindowManager::instance();
    // The braced titles are templates that the manager turns into "Show ..." or "Hide ...".
    manager.setMenuItemTarget(menu->addAction(tr("{Show|Hide} &Document List")),
                              [] { return &CDocumentListWindowController::instance(); });
    manager.setMenuItemTarget(menu->addAction(tr("{Show|Hide} &Job Queue")),
                              [] { return &CJobQueueWindowController::instance(); });
    // Retitles the Show/Hide items just before the menu appears.
    connect(menu, &QMenu::aboutToShow, &manager, &CUtilityWindowManager::validateMenuItems);
}

void CApplicationMenus::buildHelpMenu()
{
    QMenu* menu = addMenu(tr("&Help"));
    menu->addAction(tr("Vantrim &User Guide"), this, [this] {
        // The error is shown only when a controller exists and reports that the guide could not be
        // opened.
        if (m_controller && !m_controller->actionShowUserGuide())
            CInteraction::errorPresenter().presentError(
                CError(kApplicationErrorDomain, -1, tr("The user guide could not be opened.")));
    });
}

void CApplicationMenus::openFiles()
{
    CFileChoice choice;
    choice.title = tr("Open");
    choice.multiple = true;
    choice.nameFilters = {tr("Vantrim settings and PDF files (*.vantrim4 *.pdf *.PDF)")};
    // Each chosen file is opened in turn; an empty list opens nothing.
    for (const QString& file : CInteraction::fileChooser().choose(choice))
        if (m_controller)
            m_controller->openFile(file);
}

CZederoOptionsDocument* CApplicationMenus::frontDocument()
{
    QWidget* window = frontWindow();
    auto* documents = CBetterDocumentController::sharedDocumentController();
    if (!window || !documents)
        return nullptr;
    // The first document whose window is the front window is returned.
    for (CZederoOptionsDocument* document : documents->documents())
        if (document->window() == window)
            return document;
    return nullptr;
}

void CApplicationMenus::validate()
{
    CZederoOptionsDocument* document = frontDocument();
    QWidget* focus = focusTarget();
    // Items are looked up by their translated plain title; when no item matches, nothing changes.
    const auto enable = [this](const char* menu, const char* title, bool enabled) {
        if (QAction* action = item(QString::fromUtf8(menu), tr(title)))
            action->setEnabled(enabled);
    };
    enable("File", "Close", frontWindow() != nullptr);
    enable("File", "Save", document != nullptr);
    enable("File", "Save As…", document != nullptr);
    // Revert needs a file to go back to and changes to drop.
    enable("File", "Revert to Saved", document && !document->fileURL().isEmpty() && document->isDocumentEdited());
    // With a front document, Undo and Redo follow its stack; without one, the focused widget must
    // have the slot.
    enable("Edit", "Undo", document ? document->undoStack()->canUndo() : hasSlot(focus, "undo"));
    enable("Edit", "Redo", document ? document->undoStack()->canRedo() : hasSlot(focus, "redo"));
    for (const char* slot : {"cut", "copy", "paste"}) {
        QString title = QString::fromLatin1(slot);
        // The title is made from the slot name by capitalizing its first letter, so "cut" becomes
        // "Cut", which matches the plain title of "Cu&t".
        title[0] = title[0].toUpper();
        enable("Edit", title.toLatin1().constData(), hasSlot(focus, slot));
    }
    enable("Edit", "Select All", hasSlot(focus, "selectAll"));
}
