// Window controllers whose menu items name what they will do: "Show ..." or "Hide ...".
#pragma once

#include <QList>
#include <QAction>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

// The title of a menu item for a window: in a template such as "{Show|Hide} Document List"
// the first alternative while the window is hidden, the second while it is shown.  A title
// without braces stays as it is.
QString menuTitleForVisibility(const QString& titleTemplate, bool visible);

// Menu items whose titles follow a visibility: each item's title at the time it was
// added is its own template.
class CVisibilityMenuItems {
public:
    void add(QAction* item, bool visible);
    void update(bool visible);

private:
    struct Item {
        QPointer<QAction> action;
        QString titleTemplate;
    };
    QList<Item> m_items;
};

// Controls one window; a QMainWindow gets the application's main menu (CMainMenu).  A
// menu item given to validateMenuItem() keeps the title it had at that first call as its
// template, and its title follows the window's visibility from then on (also when the
// window is shown or hidden in other ways).
class CBetterWindowController : public QObject {
    Q_OBJECT
public:
    explicit CBetterWindowController(QWidget* window, QObject* parent = nullptr);
    ~CBetterWindowController() override;

    QWidget* window() const { return m_window; }
    // Shown and not minimized.
    bool isWindowVisible() const;
    void showWindow();
    // Shows the window (also when it is minimized), raises it and makes it the active window,
    // so that it has the keyboard focus.
    void makeKeyAndOrderFront();
    void hideWindow();
    // Hides a visible window; brings back one that is hidden or minimized (makeKeyAndOrderFront).
    void toggleWindow();

    void validateMenuItem(QAction* item);

    // With a name, the window's frame (and, for a QMainWindow, its tool bars and docks) is
    // kept in the user defaults under "<name> Frame" and "<name> Toolbars": restored now
    // and saved whenever the window is hidden or closed and when the controller goes.
    QString autosaveName() const { return m_autosaveName; }
    void setAutosaveName(const QString& name);
    void saveFrame() const;

    // Windows that cascade (the settings windows) do not open on top of each other: the first
    // one shown takes the saved frame, and each one shown while others of its autosave name are
    // shown opens down and to the right of the one placed last, kept on the screen (back to
    // the screen's top or left edge when it would reach past the bottom or the right).
    bool shouldCascadeWindows() const { return m_cascades; }
    void setShouldCascadeWindows(bool cascades) { m_cascades = cascades; }
    // How far each cascaded window is moved down and to the right.
    static constexpr int kCascadeOffset = 22;

signals:
    void visibilityChanged(bool visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restoreFrame();
    void cascadeWindow();

    QPointer<QWidget> m_window;
    CVisibilityMenuItems m_menuItems;
    QString m_autosaveName;
    bool m_cascades = false;
    bool m_placed = false;
};

// Shows and hides a set of window controllers together (the document list and the job
// queue); one per process.  Its menu items (the Window menu's "{Show|Hide} Document List" and
// "{Show|Hide} Job Queue") each show or hide one of the windows.
class CUtilityWindowManager : public QObject {
    Q_OBJECT
public:
    static CUtilityWindowManager& instance();

    // The item shows or hides the window of the controller that target() answers (made when
    // the item is first validated or chosen; the controller joins the managed ones).  The item's
    // title is a template such as "{Show|Hide} Document List": it reads Show while the window
    // is hidden and Hide while it is shown.
    void setMenuItemTarget(QAction* item, std::function<CBetterWindowController*()> target);
    // Brings the items' titles up to date (before their menu shows).
    void validateMenuItems();

    void addController(CBetterWindowController* controller);
    bool windowsVisible() const;
    void showAllWindows();
    void hideAllWindows();
    // Hides all when any is visible, else shows all.
    void toggleAllWindows();
    // Like CBetterWindowController's, with windowsVisible() choosing the alternative.
    void validateMenuItem(QAction* item);

private:
    struct TargetItem {
        QPointer<QAction> item;
        std::function<CBetterWindowController*()> target;
    };
    CBetterWindowController* validateTargetItem(const TargetItem& targetItem);

    QList<QPointer<CBetterWindowController>> m_controllers;
    CVisibilityMenuItems m_menuItems;
    QList<TargetItem> m_targetItems;
};
