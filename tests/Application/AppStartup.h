// Starts the desktop application in the test's process exactly as `vantrim` starts it
// (CApplicationLaunch: real controller, windows, menus, folder watcher, timers, scripting
// socket), in a home of its own, and drives it the way a person does: windows found by their
// titles, menus opened and items chosen with the mouse, keys and clicks sent with QTest.
//
//   AppStartup app;                                   // a fresh home; nothing runs yet
//   app.installSettings({"Email", "Print"});          // optional: files before the start
//   app.start();                                      // the launch, then settle()
//   QWidget* list = app.window("Vantrim Settings");   // the document list
//   app.selectRow(list, "Print");
//   app.clickToolButton(list, "Edit");
//   app.settle();
//   QWidget* print = app.window("Print");
//   app.pressKey(print, Qt::Key_Q, Qt::ControlModifier);   // Quit
//   EXPECT_TRUE(app.waitForQuit());                   // the event loop ended
//
// Rules of the road:
// - Let timers and watchers run before each check: settle() processes events for a while
//   (1.2 s by default: the list's folder watcher waits 0.3 s, the queue's quit delay 2 s).
// - waitForQuit() runs the application's event loop (CApplicationLaunch::exec) until the
//   application quits, with a limit; it answers whether the loop ended because the
//   application quit. Call it right after the step that quits (no settle() between), so that
//   the quit itself has to end the running loop, as it must in the program. A story that
//   expects the application to stay checks hasQuit() after settle() instead, since a loop
//   ended by the limit takes the windows down.
// - The destructor ends an application that still runs as SIGTERM would, restores HOME and
//   XDG_*, forgets the caches that belong to the home (the job history store, the list of
//   settings documents) and sets going again what the end of the event loop stopped (the job
//   queue, the workers' hops to the main thread), so that several stories, and the suites
//   after them, run one after the other in one process.
//
// Offscreen (the test main's default), windows are never drawn on a screen, yet they have
// geometry, activation, focus and input as on a desktop.
#pragma once

#include "Application/Source/ApplicationLaunch.h"
#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/CommandLine.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/MainThread.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/Scripting/ScriptServer.h"
#include "Application/Source/VantrimController.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

class AppStartup {
public:
    static constexpr int kSettleMs = 1200;
    static constexpr int kQuitLimitMs = 10000;

    struct Options {
        // The program's arguments after its name, as `vantrim` would get them.
        QStringList arguments;
        // User defaults in place before the start. The crash catcher is off unless given here.
        QVariantMap defaults;
    };

    explicit AppStartup(Options options = {}) : m_options(std::move(options))
    {
        EXPECT_TRUE(m_home.isValid());
        const struct {
            const char* variable;
            const char* folder;
        } folders[] = {
            {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_STATE_HOME", ".local/state"},
            {"XDG_CACHE_HOME", ".cache"},      {"XDG_RUNTIME_DIR", "runtime"},
        };
        m_saved["HOME"] = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home.path()));
        for (const auto& folder : folders) {
            m_saved[folder.variable] = qgetenv(folder.variable);
            const QString path = m_home.filePath(QLatin1String(folder.folder));
            QDir().mkpath(path);
            qputenv(folder.variable, QFile::encodeName(path));
        }
        QFile::setPermissions(m_home.filePath("runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Whatever an earlier start in this process cached of its home is gone.
        forgetHomeCaches();
    }

    ~AppStartup()
    {
        end();
        for (const auto& [variable, value] : m_saved) {
            if (value.isNull())
                qunsetenv(variable.c_str());
            else
                qputenv(variable.c_str(), value);
        }
    }

    AppStartup(const AppStartup&) = delete;
    AppStartup& operator=(const AppStartup&) = delete;

    QString home() const { return m_home.path(); }
    static QString settingsFolder() { return CFolders::settingsFolder(); }
    QString settingsPath(const QString& name) const
    {
        return settingsFolder() + QLatin1Char('/') + name + QStringLiteral(".vantrim4");
    }
    // Copies shipped settings documents into the settings folder (before start(): the
    // launch then installs no others).
    void installSettings(const QStringList& names) const
    {
        for (const QString& name : names) {
            const QString source =
                CBundle::mainBundle().resourcesPath() + QStringLiteral("/Default Settings/") + name + ".vantrim4";
            QFile::remove(settingsPath(name));
            EXPECT_TRUE(QFile::copy(source, settingsPath(name))) << name.toStdString();
            QFile::setPermissions(settingsPath(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
    }

    // The launch, then settle(). The user defaults of the options are written first.
    void start()
    {
        ASSERT_FALSE(m_launch) << "started twice";
        {
            CUserDefaults& defaults = CUserDefaults::standard();
            defaults.setValue(QStringLiteral("DeactivateCrashReporter"), true);
            for (auto it = m_options.defaults.begin(); it != m_options.defaults.end(); ++it)
                defaults.setValue(it.key(), it.value());
        }
        QString error;
        const std::optional<CCommandLine> commandLine =
            CCommandLine::parse(m_options.arguments, QDir::currentPath(), &error);
        ASSERT_TRUE(commandLine) << error.toStdString();
        m_launch = std::make_unique<CApplicationLaunch>(*commandLine, scriptSocketPath());
        settle();
    }

    // Ends the application (as the destructor does, when it still runs) and starts it again in
    // the same home, as a person starting Vantrim once more does.
    void startAgain()
    {
        end();
        m_exitStatus.reset();
        m_endedByQuit = false;
        start();
    }

    CApplicationLaunch& launch() const { return *m_launch; }
    CVantrimController& controller() const { return m_launch->controller(); }
    bool hasQuit() const { return m_launch && m_launch->hasQuit(); }

    // Processes events (timers, watchers, queued calls) for the time given.
    static void settle(int milliseconds = kSettleMs) { QTest::qWait(milliseconds); }

    // The application's event loop until the application quits, at most the limit: true when
    // the loop ended by the quit. Once it has ended, exitStatus() is the program's status.
    bool waitForQuit(int limitMs = kQuitLimitMs)
    {
        if (!m_launch)
            return false;
        if (m_exitStatus)
            return m_endedByQuit;
        bool limitReached = false;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&limitReached] {
            limitReached = true;
            QCoreApplication::exit(kLimitStatus);
        });
        limit.start(limitMs);
        m_exitStatus = m_launch->exec();
        m_endedByQuit = !limitReached && m_launch->hasQuit();
        return m_endedByQuit;
    }
    std::optional<int> exitStatus() const { return m_exitStatus; }

    // ---- windows ----

    static QString plainTitle(QString title)
    {
        title.remove(QStringLiteral("[*]"));
        title.truncate(title.indexOf(QLatin1Char('\t')) < 0 ? title.size() : title.indexOf(QLatin1Char('\t')));
        title.remove(QLatin1Char('&'));
        title.replace(QStringLiteral("…"), QStringLiteral("..."));
        return title;
    }

    // The visible top-level windows (main windows, dialogs, panels; not menus or tips).
    static QList<QWidget*> visibleWindows()
    {
        QList<QWidget*> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && (widget->windowType() == Qt::Window || widget->windowType() == Qt::Dialog ||
                                        widget->windowType() == Qt::Sheet))
                windows.append(widget);
        return windows;
    }
    static QStringList visibleWindowTitles()
    {
        QStringList titles;
        for (QWidget* window : visibleWindows())
            titles.append(plainTitle(window->windowTitle()));
        return titles;
    }
    // The visible window with the title ("…" and "..." alike, the edited mark "[*]" left out).
    static QWidget* window(const QString& title)
    {
        for (QWidget* window : visibleWindows())
            if (plainTitle(window->windowTitle()) == plainTitle(title))
                return window;
        return nullptr;
    }
    // The visible alert (a sheet or a modal one), or null.
    static CAlert* alert()
    {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* alert = qobject_cast<CAlert*>(widget); alert && alert->isVisible())
                return alert;
        return nullptr;
    }

    // Brings the window to the front with the focus; false when it does not become active.
    static bool activate(QWidget* window)
    {
        if (!window)
            return false;
        window->activateWindow();
        return QTest::qWaitForWindowActive(window, 2000);
    }

    // A key to the window's focus widget (the window brought to the front first).
    static void pressKey(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        ASSERT_TRUE(activate(window));
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(target, key, modifiers);
    }

    // A click on the middle of the widget; on a check box or radio button, on its indicator
    // (a click beside its text does nothing).
    static void click(QWidget* widget)
    {
        ASSERT_TRUE(widget);
        QPoint at = widget->rect().center();
        if (auto* box = qobject_cast<QAbstractButton*>(widget); box && box->isCheckable()) {
            QStyleOptionButton option;
            option.initFrom(box);
            const bool radio = qobject_cast<QRadioButton*>(box) != nullptr;
            at = box->style()
                     ->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option,
                                      box)
                     .center();
        }
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
    }

    // The tool bar button of the window with the title; null when there is none.
    static QToolButton* toolButton(QWidget* window, const QString& title)
    {
        if (!window)
            return nullptr;
        for (QToolBar* bar : window->findChildren<QToolBar*>())
            for (QAction* action : bar->actions())
                if (plainTitle(action->text()) == plainTitle(title))
                    return qobject_cast<QToolButton*>(bar->widgetForAction(action));
        return nullptr;
    }
    // Clicks the tool bar button; false when it is missing or disabled.
    static bool clickToolButton(QWidget* window, const QString& title)
    {
        QToolButton* button = toolButton(window, title);
        if (!button || !button->isEnabled() || !activate(window))
            return false;
        click(button);
        return true;
    }

    // Clicks the button of the visible alert; false when there is no such alert or button.
    static bool answerAlert(const QString& buttonTitle)
    {
        CAlert* shown = alert();
        if (!shown)
            return false;
        for (QPushButton* button : shown->buttons())
            if (plainTitle(button->text()) == plainTitle(buttonTitle)) {
                click(button);
                return true;
            }
        return false;
    }

    // The row showing the text's first line in the window's table, clicked; false when none.
    static bool selectRow(QWidget* window, const QString& firstLine)
    {
        auto* table = window ? window->findChild<QAbstractItemView*>() : nullptr;
        if (!table || !activate(window))
            return false;
        QAbstractItemModel* model = table->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (index.data().toString().section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(" ("), 0, 0) !=
                firstLine)
                continue;
            table->scrollTo(index);
            QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, table->visualRect(index).center());
            return true;
        }
        return false;
    }

    // ---- menus ----

    static QMenuBar* menuBar(QWidget* window) { return window ? window->findChild<QMenuBar*>() : nullptr; }
    static QStringList menuTitles(QWidget* window)
    {
        QStringList titles;
        if (QMenuBar* bar = menuBar(window))
            for (QAction* action : bar->actions())
                titles.append(plainTitle(action->text()));
        return titles;
    }
    // The item of the window's menu, without opening it; null when there is none.
    static QAction* menuItem(QWidget* window, const QString& menu, const QString& item)
    {
        QMenuBar* bar = menuBar(window);
        if (!bar)
            return nullptr;
        for (QAction* title : bar->actions())
            if (title->menu() && plainTitle(title->text()) == plainTitle(menu))
                for (QAction* action : title->menu()->actions())
                    if (!action->isSeparator() && plainTitle(action->text()) == plainTitle(item))
                        return action;
        return nullptr;
    }
    // The titles of a menu's items as the open menu shows them (it is opened and closed).
    static QStringList menuItemTitles(QWidget* window, const QString& menu)
    {
        QStringList titles;
        QMenu* open = openMenu(window, menu);
        if (!open)
            return titles;
        for (QAction* action : open->actions())
            if (!action->isSeparator())
                titles.append(plainTitle(action->text()));
        open->close();
        return titles;
    }
    // Whether the item is enabled in the open menu (it is opened and closed): the items are
    // validated for the front window as their menu opens.
    static bool menuItemEnabled(QWidget* window, const QString& menu, const QString& item)
    {
        QMenu* open = openMenu(window, menu);
        if (!open)
            return false;
        bool enabled = false;
        for (QAction* action : open->actions())
            if (!action->isSeparator() && plainTitle(action->text()) == plainTitle(item))
                enabled = action->isEnabled();
        open->close();
        return enabled;
    }
    // Opens the window's menu with a click on its title; the open menu, or null.
    static QMenu* openMenu(QWidget* window, const QString& menu)
    {
        QMenuBar* bar = menuBar(window);
        if (!bar || !activate(window))
            return nullptr;
        for (QAction* title : bar->actions()) {
            if (!title->menu() || plainTitle(title->text()) != plainTitle(menu))
                continue;
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(title).center());
            if (QTest::qWaitFor([title] { return title->menu()->isVisible(); }, 2000))
                return title->menu();
            return nullptr;
        }
        return nullptr;
    }
    // The job queue window, opened from the document list's Window menu when it is not shown
    // yet; null when it cannot be opened.
    QWidget* showQueue()
    {
        const QString queue = QStringLiteral("Vantrim Queue");
        if (!window(queue) && !chooseMenuItem(window(QStringLiteral("Vantrim Settings")), QStringLiteral("Window"),
                                              QStringLiteral("Show Job Queue")))
            return nullptr;
        settle();
        return window(queue);
    }
    // Opens the menu and clicks the item, as a person does: false when the menu or the item
    // is missing or the item is disabled (the menu is closed again then).
    static bool chooseMenuItem(QWidget* window, const QString& menu, const QString& item)
    {
        QMenu* open = openMenu(window, menu);
        if (!open)
            return false;
        for (QAction* action : open->actions()) {
            if (action->isSeparator() || plainTitle(action->text()) != plainTitle(item))
                continue;
            if (!action->isEnabled())
                break;
            QSignalSpy triggered(action, &QAction::triggered);
            const QPoint at = open->actionGeometry(action).center();
            QTest::mouseMove(open, at);
            QTest::mouseClick(open, Qt::LeftButton, Qt::NoModifier, at);
            return triggered.count() > 0 || triggered.wait(1000);
        }
        open->close();
        return false;
    }

private:
    static constexpr int kLimitStatus = -77;

    void end()
    {
        if (m_launch) {
            if (!m_launch->hasQuit())
                m_launch->controller().terminateWithoutAsking();
            waitForQuit();
            m_launch.reset();
        }
        QApplication::processEvents();
        forgetHomeCaches();
    }

    static void forgetHomeCaches()
    {
        if (QCoreApplication::instance()) {
            delete &CJobHistoryController::instance();
            CDocumentListController::instance().setDocuments(std::nullopt);
            // A quit stops the queue and the workers' hops to the main thread; a new start
            // finds both running, as a new process does.
            CJobQueueController::instance().setRunning(true);
            CMainThread::start();
        }
    }

    Options m_options;
    QTemporaryDir m_home;
    std::map<std::string, QByteArray> m_saved;
    std::unique_ptr<CApplicationLaunch> m_launch;
    std::optional<int> m_exitStatus;
    bool m_endedByQuit = false;
};

// Clicks the breadcrumb of the settings window's page with the title; false when none shows it.
inline bool clickBreadcrumb(QWidget* settingsWindow, const QString& title)
{
    for (QListWidget* crumbs : settingsWindow->findChildren<QListWidget*>()) {
        if (!crumbs->isVisible())
            continue;
        for (int row = 0; row < crumbs->count(); ++row) {
            if (crumbs->item(row)->text() != title)
                continue;
            QTest::mouseClick(crumbs->viewport(), Qt::LeftButton, Qt::NoModifier,
                              crumbs->visualItemRect(crumbs->item(row)).center());
            return true;
        }
    }
    return false;
}

// Opens the document of the list row in its settings window (select, then Edit); null when it
// does not open.
inline QWidget* editDocument(AppStartup& app, const QString& name)
{
    QWidget* list = app.window(QStringLiteral("Vantrim Settings"));
    if (!list || !app.selectRow(list, name) || !app.clickToolButton(list, QStringLiteral("Edit")))
        return nullptr;
    app.settle();
    return app.window(name);
}

// Replaces the name in a save panel (a sheet or a modal one) and presses OK.
inline void renameInPanel(CSimpleSavePanel* panel, const QString& name)
{
    ASSERT_TRUE(panel);
    QLineEdit* field = panel->displayNameField();
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, name);
    AppStartup::click(panel->okButton());
}
