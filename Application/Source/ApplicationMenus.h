// The application's menus, shown in the menu bar of every main window.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class CApplicationWindowsInstallation;
class CVantrimController;
class CZederoOptionsDocument;
class QAction;
class QMenu;
class QWidget;

// Vantrim (About Vantrim, Preferences… Ctrl+,, Import Previous Settings…, Quit Vantrim Ctrl+Q),
// File (New, Open…, Close, Save, Save As…, Revert to Saved), Edit (Undo, Redo, Cut, Copy, Paste,
// Select All), Window (Show or Hide Document List, Show or Hide Job Queue) and Help (Vantrim
// User Guide), added to CMainMenu; the Debug menu (CDebugController) comes after them. A
// window's own menu (the document list's Settings, a settings window's View, the queue's Jobs)
// stands after Edit in that window's bar.
//
// The File and Edit items work on the front window: Save, Save As… and Revert to Saved on its
// settings document (Revert only when that has a file and changes), Close on the window, Undo
// and Redo on the document's undo stack (elsewhere on the widget with the focus), Cut, Copy,
// Paste and Select All on the widget with the focus. An open menu shows them enabled as the
// front window allows (validated as it opens); a key is checked the same way when it comes.
//
// Menus and items have mnemonics (Alt+F opens File, then N chooses New). The Edit items name
// their keys but leave the keys to the widgets, which handle them
// themselves (text fields, the list's Ctrl+A, a settings window's undo); the other items
// own their keys.
class CApplicationMenus : public QObject {
    Q_OBJECT
public:
    explicit CApplicationMenus(CApplicationWindowsInstallation& windows);
    // Takes the menus out of every window's bar.
    ~CApplicationMenus() override;

    void setController(CVantrimController* controller) { m_controller = controller; }

    QList<QMenu*> menus() const;
    // The item of the menu by their titles (without "&" and the key after a tab); null when
    // there is none.
    QAction* item(const QString& menuTitle, const QString& itemTitle) const;

    // Enables the File and Edit items for the front window.
    void validate();
    // Validates the menu's items while it is open.
    void validateWhileOpen(QMenu* menu);

    // The settings document of the front window, or null.
    static CZederoOptionsDocument* frontDocument();

private:
    QMenu* addMenu(const QString& title);
    void buildApplicationMenu();
    void buildFileMenu();
    void buildEditMenu();
    void buildWindowMenu();
    void buildHelpMenu();
    void openFiles();
    void editAction(const char* slot);
    // The widget that the Edit items work on.
    QWidget* focusTarget() const;

    CApplicationWindowsInstallation& m_windows;
    QPointer<CVantrimController> m_controller;
    QList<QPointer<QMenu>> m_menus;
    QPointer<QWidget> m_lastFocus;
};
