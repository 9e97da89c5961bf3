// The commands of the windows as a person reaches them: through the real start-up (AppStartup),
// with the keyboard as well as the mouse, with the timers and the folder watcher running between
// the steps. Undo of typing, the save panel, the order of the document list, and the menus and
// context menus that hold the tool bars' commands.
#include "tests/Application/AppStartup.h"
#include "tests/Application/SettingsFiles.h"
#include "tests/Application/ModalRun.h"

#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/WatchedChild.h"

namespace {

const QString kList = QStringLiteral("Vantrim Settings");
const QString kQueue = QStringLiteral("Vantrim Queue");
constexpr int kJobLimitMs = 120000;

QTableView* tableOf(QWidget* window, const char* name = nullptr)
{
    if (!window)
        return nullptr;
    return name ? window->findChild<QTableView*>(QLatin1String(name)) : window->findChild<QTableView*>();
}

QString firstLine(const QModelIndex& index)
{
    return index.data().toString().section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(" ("), 0, 0);
}

// The names of the list's rows, top to bottom.
QStringList rowsInOrder(QWidget* list)
{
    QStringList names;
    QTableView* table = tableOf(list);
    for (int row = 0; table && row < table->model()->rowCount(); ++row)
        names.append(firstLine(table->model()->index(row, 0)));
    return names;
}

QStringList selectedNames(QWidget* list)
{
    QStringList names;
    if (QTableView* table = tableOf(list))
        for (const QModelIndex& index : table->selectionModel()->selectedRows())
            names.append(firstLine(index));
    return names;
}

template <class T>
T* visible()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// The menu that shows now (opened by a key or a click), or null.
QMenu* openPopup()
{
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return menu && menu->isVisible() ? menu : nullptr;
}

// Alt and the menu's key open the window's menu, the item's key chooses the item: the way a
// person reaches a command without the mouse. Answers the title of the menu that opened.
QString chooseByKeys(QWidget* window, Qt::Key menuKey, Qt::Key itemKey)
{
    // A menu that just closed gives the focus back to the window a moment later; the keys go
    // to the widget that has it then, as they do on a desktop.
    if (!AppStartup::activate(window) || !QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 2000))
        return QString();
    AppStartup::pressKey(window, menuKey, Qt::AltModifier);
    if (!QTest::qWaitFor([] { return openPopup() != nullptr; }, 2000))
        return QString();
    QMenu* menu = openPopup();
    const QString title = AppStartup::plainTitle(menu->title());
    QTest::keyClick(menu, itemKey);
    return title;
}

// Right-clicks the row and answers the titles of the context menu that shows; the item with
// the title given is chosen from it, else the menu is closed.
QStringList contextMenuOfRow(QTableView* view, int row, const QString& choose = QString())
{
    const QPoint at = view->visualRect(view->model()->index(row, 0)).center();
    QTest::mouseClick(view->viewport(), Qt::RightButton, Qt::NoModifier, at);
    auto titles = std::make_shared<QStringList>();
    auto* poll = new QTimer;
    const QDeadlineTimer deadline(3000);
    QObject::connect(poll, &QTimer::timeout, [poll, titles, choose, deadline] {
        QMenu* menu = openPopup();
        if (!menu && !deadline.hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        if (!menu)
            return;
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            titles->append(AppStartup::plainTitle(action->text()));
            if (titles->last() == choose && action->isEnabled())
                chosen = action;
        }
        if (chosen) {
            const QPoint item = menu->actionGeometry(chosen).center();
            QTest::mouseMove(menu, item);
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, item);
        } else {
            menu->close();
        }
    });
    poll->start(20);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    EXPECT_TRUE(QTest::qWaitFor([poll = QPointer<QTimer>(poll)] { return !poll; }, 4000));
    return *titles;
}

QStringList menuTitlesOf(QMenu* menu)
{
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            titles.append(AppStartup::plainTitle(action->text()));
    return titles;
}

QMenu* windowMenu(QWidget* window, const QString& title)
{
    QMenuBar* bar = AppStartup::menuBar(window);
    for (QAction* action : bar ? bar->actions() : QList<QAction*>())
        if (action->menu() && AppStartup::plainTitle(action->text()) == title)
            return action->menu();
    return nullptr;
}

// A click on the first check box of the window's page: an edit.
bool clickFirstCheckBox(QWidget* window)
{
    for (QCheckBox* box : window->findChildren<QCheckBox*>())
        if (box->isVisible() && box->isEnabled()) {
            AppStartup::click(box);
            return true;
        }
    return false;
}

// ---- undo of typing ----

struct UndoWay {
    const char* name;
    std::function<void(AppStartup&, QWidget*)> undo;
    std::function<void(AppStartup&, QWidget*)> redo;
};

void PrintTo(const UndoWay& way, std::ostream* out) { *out << way.name; }

class TypingUndoStory : public ::testing::TestWithParam<UndoWay> {};

TEST_P(TypingUndoStory, ARunOfTypingInAFieldIsOneStepOfTheDocumentsHistory)
{
    AppStartup app;
    app.installSettings({"Web"});
    app.start();
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    ASSERT_TRUE(clickBreadcrumb(web, QStringLiteral("Output")));
    app.settle(300);
    QLineEdit* suffix = nullptr;
    for (QLineEdit* field : web->findChildren<QLineEdit*>(QStringLiteral("common.output.suffix")))
        if (field->isVisible())
            suffix = field;
    ASSERT_TRUE(suffix);
    const QString original = suffix->text();
    const auto typeAtEnd = [&](const QString& text) {
        ASSERT_TRUE(AppStartup::activate(web));
        AppStartup::click(suffix);
        QTest::keyClick(suffix, Qt::Key_End);
        QTest::keyClicks(suffix, text);
    };

    typeAtEnd(QStringLiteral("abc"));
    ASSERT_EQ(suffix->text(), original + "abc");
    EXPECT_TRUE(web->isWindowModified());

    // One undo takes the whole typing back, from the document's history: nothing is left to
    // undo, whichever way is asked.
    GetParam().undo(app, web);
    app.settle(300);
    EXPECT_EQ(suffix->text(), original);
    EXPECT_FALSE(web->isWindowModified());
    EXPECT_FALSE(app.menuItemEnabled(web, "Edit", "Undo"));
    GetParam().redo(app, web);
    app.settle(300);
    EXPECT_EQ(suffix->text(), original + "abc");
    EXPECT_TRUE(web->isWindowModified());

    // The focus leaving the field ends the run: typing after it is a step of its own.
    ASSERT_TRUE(AppStartup::activate(web));
    QTest::keyClick(suffix, Qt::Key_Tab);
    typeAtEnd(QStringLiteral("de"));
    GetParam().undo(app, web);
    app.settle(300);
    EXPECT_EQ(suffix->text(), original + "abc");
    GetParam().undo(app, web);
    app.settle(300);
    EXPECT_EQ(suffix->text(), original);
    EXPECT_FALSE(web->isWindowModified());
}

INSTANTIATE_TEST_SUITE_P(
    CommandStory, TypingUndoStory,
    ::testing::Values(
        UndoWay{"CtrlZInTheField",
                [](AppStartup& app, QWidget* window) { app.pressKey(window, Qt::Key_Z, Qt::ControlModifier); },
                [](AppStartup& app, QWidget* window) {
                    app.pressKey(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
                }},
        UndoWay{"EditMenuByKeys",
                [](AppStartup&, QWidget* window) { EXPECT_EQ(chooseByKeys(window, Qt::Key_E, Qt::Key_U), "Edit"); },
                [](AppStartup&, QWidget* window) { EXPECT_EQ(chooseByKeys(window, Qt::Key_E, Qt::Key_R), "Edit"); }},
        UndoWay{"EditMenuByMouse",
                [](AppStartup& app, QWidget* window) { EXPECT_TRUE(app.chooseMenuItem(window, "Edit", "Undo")); },
                [](AppStartup& app, QWidget* window) { EXPECT_TRUE(app.chooseMenuItem(window, "Edit", "Redo")); }}),
    [](const ::testing::TestParamInfo<UndoWay>& info) { return std::string(info.param.name); });

// ---- saving through the save panel ----

struct PanelSave {
    const char* name;
    const char* document;       // null: a new document
    Qt::KeyboardModifiers keys; // with S
    const char* savedAs;
};

void PrintTo(const PanelSave& save, std::ostream* out) { *out << save.name; }

class PanelSaveStory : public ::testing::TestWithParam<PanelSave> {};

TEST_P(PanelSaveStory, ASaveThatSucceededClosesTheWindow)
{
    const PanelSave& save = GetParam();
    AppStartup app;
    app.installSettings({"Email", "Web"});
    app.start();
    QWidget* list = app.window(kList);
    QWidget* window = nullptr;
    if (save.document) {
        window = editDocument(app, QLatin1String(save.document));
    } else {
        ASSERT_TRUE(app.chooseMenuItem(list, "File", "New"));
        app.settle();
        window = app.window(QStringLiteral("Untitled"));
    }
    ASSERT_TRUE(window);
    ASSERT_TRUE(clickFirstCheckBox(window));
    app.pressKey(window, Qt::Key_S, save.keys);
    app.settle(300);
    renameInPanel(visible<CSimpleSavePanel>(), QLatin1String(save.savedAs));
    app.settle();

    EXPECT_TRUE(QFileInfo::exists(app.settingsPath(QLatin1String(save.savedAs))));
    EXPECT_FALSE(AppStartup::alert());
    EXPECT_EQ(AppStartup::visibleWindowTitles(), QStringList{kList});
    EXPECT_TRUE(rowsInOrder(list).contains(QLatin1String(save.savedAs)));
    EXPECT_TRUE(CBetterDocumentController::sharedDocumentController()->documents().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(CommandStory, PanelSaveStory,
                         ::testing::Values(PanelSave{"SaveAsOfASavedDocument", "Web",
                                                     Qt::ControlModifier | Qt::ShiftModifier, "Web Small"},
                                           PanelSave{"FirstSaveOfANewDocument", nullptr, Qt::ControlModifier, "Mine"}),
                         [](const ::testing::TestParamInfo<PanelSave>& info) { return std::string(info.param.name); });

TEST(CommandStory, ASaveThroughThePanelThatFailedKeepsTheWindowAndItsEdits)
{
    AppStartup app;
    app.installSettings({"Web"});
    // A document holding a quality the engine refuses, as an older version could save it.
    writeWithRefusedQuality(app.settingsPath(QStringLiteral("Web")), app.settingsPath(QStringLiteral("Web Low")));
    app.start();
    QWidget* low = editDocument(app, QStringLiteral("Web Low"));
    ASSERT_TRUE(low);
    ASSERT_TRUE(clickFirstCheckBox(low));
    app.pressKey(low, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    app.settle(300);
    renameInPanel(visible<CSimpleSavePanel>(), QStringLiteral("Web Lower"));
    app.settle(300);
    ASSERT_TRUE(AppStartup::alert());
    EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle(300);
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath(QStringLiteral("Web Lower"))));
    ASSERT_EQ(app.window(QStringLiteral("Web Low")), low);
    EXPECT_TRUE(low->isWindowModified());
}

TEST(CommandStory, TheSavePanelSelectsTheNameItProposesAndTheRenamePanelSaysRename)
{
    AppStartup app;
    app.installSettings({"Web"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(app.chooseMenuItem(list, "File", "New"));
    app.settle();
    QWidget* untitled = app.window(QStringLiteral("Untitled"));
    ASSERT_TRUE(untitled);
    ASSERT_TRUE(clickFirstCheckBox(untitled));
    app.pressKey(untitled, Qt::Key_S, Qt::ControlModifier);
    app.settle(300);
    CSimpleSavePanel* save = visible<CSimpleSavePanel>();
    ASSERT_TRUE(save);
    EXPECT_EQ(save->displayNameField()->text(), QStringLiteral("Untitled"));
    // Typing goes where the focus is, as a person's does: it replaces the proposed name.
    ASSERT_TRUE(QApplication::focusWidget());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Archive"));
    EXPECT_EQ(save->displayNameField()->text(), QStringLiteral("Archive"));
    AppStartup::click(save->okButton());
    app.settle();
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath(QStringLiteral("Archive"))));

    // Rename is titled for what it does, and its name is selected too.
    ASSERT_TRUE(app.selectRow(list, QStringLiteral("Web")));
    ASSERT_TRUE(app.clickToolButton(list, QStringLiteral("Rename")));
    app.settle(300);
    CSimpleSavePanel* rename = visible<CSimpleSavePanel>();
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->windowTitle(), QStringLiteral("Rename"));
    auto* form = rename->findChild<QFormLayout*>();
    ASSERT_TRUE(form);
    auto* label = qobject_cast<QLabel*>(form->labelForField(rename->displayNameField()));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), QStringLiteral("New Name:"));
    ASSERT_TRUE(QApplication::focusWidget());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Web Two"));
    EXPECT_EQ(rename->displayNameField()->text(), QStringLiteral("Web Two"));
    AppStartup::click(rename->okButton());
    app.settle();
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath(QStringLiteral("Web Two"))));
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath(QStringLiteral("Web"))));
}

// ---- the order of the list ----

TEST(CommandStory, TheListIsInNameOrderAndADuplicateIsSelectedWhereItsNameFalls)
{
    AppStartup app;
    app.installSettings({"Web"});
    for (const char* name : {"Web 10", "Web 2", "beta", "Alpha", "gamma 3"})
        ASSERT_TRUE(QFile::copy(app.settingsPath("Web"), app.settingsPath(QLatin1String(name))));
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    EXPECT_EQ(rowsInOrder(list), (QStringList{"Alpha", "beta", "gamma 3", "Web", "Web 2", "Web 10"}));

    ASSERT_TRUE(app.selectRow(list, "Web 2"));
    ASSERT_TRUE(app.clickToolButton(list, "Duplicate"));
    const QStringList withCopy{"Alpha", "beta", "gamma 3", "Web", "Web 2", "Web 2 copy", "Web 10"};
    EXPECT_EQ(rowsInOrder(list), withCopy);
    EXPECT_EQ(selectedNames(list), QStringList{"Web 2 copy"});
    app.settle(); // the folder watcher reads the folder again
    EXPECT_EQ(rowsInOrder(list), withCopy);
    EXPECT_EQ(selectedNames(list), QStringList{"Web 2 copy"});

    // A document that arrives from elsewhere takes its place by name too.
    ASSERT_TRUE(QFile::copy(app.settingsPath("Web"), app.settingsPath("web 1")));
    app.settle();
    EXPECT_EQ(rowsInOrder(list),
              (QStringList{"Alpha", "beta", "gamma 3", "Web", "web 1", "Web 2", "Web 2 copy", "Web 10"}));
    EXPECT_EQ(selectedNames(list), QStringList{"Web 2 copy"});
}

// ---- the tool bars' commands in the menus ----

// What shows that a command ran.
struct Ran {
    bool fileDialog = false; // it showed a file dialog (closed by the story)
    bool savePanel = false;  // it showed the save panel (closed by the story)
};

struct ListCommand {
    const char* item;
    Qt::Key key;
    bool runsModally; // shows a dialog in a modal loop of its own
    // Answers whether the command ran, after it was chosen with "Web" selected.
    std::function<bool(AppStartup&, const Ran&)> ran;
};

bool windowShows(AppStartup& app, const char* title)
{
    QWidget* window = app.window(QLatin1String(title));
    if (!window)
        return false;
    window->close();
    app.settle(300);
    return true;
}

TEST(CommandStory, EveryCommandOfTheListsToolBarIsReachedFromItsMenuByKeys)
{
    AppStartup app;
    app.installSettings({"Email", "Web"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    const ListCommand commands[] = {
        {"New", Qt::Key_N, false, [](AppStartup& app, const Ran&) { return windowShows(app, "Untitled"); }},
        {"Edit", Qt::Key_E, false, [](AppStartup& app, const Ran&) { return windowShows(app, "Web"); }},
        {"Rename", Qt::Key_M, false,
         [](AppStartup&, const Ran&) {
             CSimpleSavePanel* panel = visible<CSimpleSavePanel>();
             if (panel)
                 panel->cancel();
             return panel != nullptr;
         }},
        {"Delete", Qt::Key_D, false,
         [](AppStartup&, const Ran&) {
             const bool asked = AppStartup::alert() && AppStartup::alert()->informativeText().contains("\"Web\"");
             return AppStartup::answerAlert(QStringLiteral("Cancel")) && asked;
         }},
        {"Duplicate", Qt::Key_U, false,
         [](AppStartup& app, const Ran&) { return QFileInfo::exists(app.settingsPath("Web copy")); }},
        {"Run", Qt::Key_R, true, [](AppStartup&, const Ran& ran) { return ran.fileDialog; }},
        {"Make Default", Qt::Key_F, false,
         [](AppStartup& app, const Ran&) {
             return QUrl(CUserDefaults::standard().stringValue("defaultDocument")) ==
                    QUrl::fromLocalFile(app.settingsPath("Web"));
         }},
        {"Save Droplet", Qt::Key_P, true, [](AppStartup&, const Ran& ran) { return ran.fileDialog; }},
        {"Save PDF Service", Qt::Key_S, true, [](AppStartup&, const Ran& ran) { return ran.savePanel; }},
    };
    // The menu holds the tool bar's commands, labelled as on the tool bar.
    QMenu* settings = windowMenu(list, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    QStringList labels;
    for (const ListCommand& command : commands)
        labels.append(QLatin1String(command.item));
    EXPECT_EQ(menuTitlesOf(settings), labels);

    for (const ListCommand& command : commands) {
        SCOPED_TRACE(command.item);
        ASSERT_TRUE(app.selectRow(list, "Web"));
        app.settle(300);
        Ran ran;
        // A dialog that runs modally is closed at once; the story sees that it showed.
        if (command.runsModally)
            whenModalShows([&ran](QWidget* modal) {
                ran.fileDialog = qobject_cast<QFileDialog*>(modal) != nullptr;
                ran.savePanel = qobject_cast<CSimpleSavePanel*>(modal) != nullptr;
                if (auto* panel = qobject_cast<CSimpleSavePanel*>(modal))
                    panel->cancel();
                else if (auto* dialog = qobject_cast<QDialog*>(modal))
                    dialog->reject();
            });
        EXPECT_EQ(chooseByKeys(list, Qt::Key_S, command.key), "Settings");
        app.settle(300);
        EXPECT_TRUE(command.ran(app, ran));
        app.settle(300);
    }
}

TEST(CommandStory, TheMenuItemsAreEnabledExactlyWhenTheirToolBarButtonsAre)
{
    AppStartup app;
    app.installSettings({"Email", "Web"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    const auto sameAsToolBar = [&app](QWidget* window, const QString& menu) {
        QMenu* open = windowMenu(window, menu);
        ASSERT_TRUE(open);
        for (const QString& item : menuTitlesOf(open))
            EXPECT_EQ(app.menuItemEnabled(window, menu, item), app.toolButton(window, item)->isEnabled())
                << item.toStdString();
    };

    // Without a selection and with one.
    tableOf(list)->clearSelection();
    app.settle(300);
    EXPECT_FALSE(app.menuItemEnabled(list, "Settings", "Run"));
    sameAsToolBar(list, QStringLiteral("Settings"));
    ASSERT_TRUE(app.selectRow(list, "Web"));
    app.settle(300);
    EXPECT_TRUE(app.menuItemEnabled(list, "Settings", "Run"));
    sameAsToolBar(list, QStringLiteral("Settings"));

    // The queue, running and held.
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    sameAsToolBar(queue, QStringLiteral("Jobs"));
    EXPECT_TRUE(app.menuItemEnabled(queue, "Jobs", "Hold"));
    EXPECT_EQ(chooseByKeys(queue, Qt::Key_J, Qt::Key_H), "Jobs");
    app.settle(300);
    EXPECT_FALSE(app.menuItemEnabled(queue, "Jobs", "Hold"));
    sameAsToolBar(queue, QStringLiteral("Jobs"));

    // A settings window's switch of views.
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    sameAsToolBar(web, QStringLiteral("View"));
}

TEST(CommandStory, TheQueuesCommandsAreReachedFromTheJobsMenuByKeys)
{
    AppStartup app;
    app.installSettings({"Web"});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    CJobQueueController& jobs = CJobQueueController::instance();
    ASSERT_TRUE(CJobHistoryController::instance().log(
        {{"inputUrl", QUrl::fromLocalFile(app.home() + "/old.pdf")}, {"status", "Completed"}}));
    app.settle(300);
    QMenu* jobsMenu = windowMenu(queue, "Jobs");
    ASSERT_TRUE(jobsMenu);
    EXPECT_EQ(menuTitlesOf(jobsMenu), (QStringList{"Delete", "Hold", "Resume", "Clear History"}));

    const struct {
        const char* item;
        Qt::Key key;
        std::function<void()> before;
        std::function<bool()> ran;
    } commands[] = {
        {"Hold", Qt::Key_H, [] {}, [&jobs] { return !jobs.isRunning(); }},
        // A job that waits in the held queue, selected.
        {"Delete", Qt::Key_D,
         [&] {
             QFile::copy("samples/photo.pdf", app.home() + "/photo.pdf");
             jobs.runJob(CZederoJob::create(QUrl::fromLocalFile(app.home() + "/photo.pdf"),
                                            QUrl::fromLocalFile(app.settingsPath("Web"))));
             app.settle(300);
             QTableView* active = tableOf(queue, "outletActiveJobsTable");
             ASSERT_EQ(active->model()->rowCount(), 1);
             QTest::mouseClick(active->viewport(), Qt::LeftButton, Qt::NoModifier,
                               active->visualRect(active->model()->index(0, 0)).center());
         },
         [&jobs] { return jobs.countOfActiveJobs() == 0; }},
        {"Resume", Qt::Key_R, [] {}, [&jobs] { return jobs.isRunning(); }},
        {"Clear History", Qt::Key_C, [] {}, [] { return CJobHistoryController::instance().entries().isEmpty(); }},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.item);
        command.before();
        EXPECT_FALSE(command.ran());
        EXPECT_EQ(chooseByKeys(queue, Qt::Key_J, command.key), "Jobs");
        app.settle(300);
        EXPECT_TRUE(command.ran());
    }
}

// Delete of a job whose JBIG2 page the library is decoding, a minute's work: the job ends at once,
// and its row stays, cancelled, until it has really ended (by then nothing decodes any more).
TEST(CommandStory, DeletingAJobInTheMiddleOfALongDecodingEndsItAndTheRowStaysUntilThen)
{
    AppStartup app;
    app.installSettings({"Web"});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    testpdf::PdfBuilder slow;
    const int image = slow.addStream("/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ImageMask true "
                                     "/Filter /JBIG2Decode",
                                     testpdf::jbig2SlowPage(20000, 20000));
    slow.addPage("q 612 0 0 792 0 0 cm /Im Do Q", "<< /XObject << /Im " + testpdf::ref(image) + " >> >>");
    const QString input = app.home() + "/slow.pdf";
    ASSERT_TRUE(slow.writeTo(input.toStdString()));

    CJobQueueController& jobs = CJobQueueController::instance();
    const auto job = CZederoJob::create(QUrl::fromLocalFile(input), QUrl::fromLocalFile(app.settingsPath("Web")));
    // What the queue shows each time its list changes, and whether anything still decodes then.
    struct Change {
        qsizetype rows;
        bool decoding;
    };
    QList<Change> changes;
    QObject listening; // the connection ends with the story, before the application does
    QObject::connect(&jobs, &CJobQueueController::activeJobsChanged, &listening, [&] {
        changes.append({jobs.countOfActiveJobs(), !testpdf::decodingProcessesOf(getpid()).empty()});
    });
    jobs.runJob(job);
    std::vector<pid_t> decoding;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (pid_t pid : testpdf::decodingProcessesOf(getpid()))
                if (testpdf::processRunning(pid))
                    decoding.push_back(pid);
            return !decoding.empty();
        },
        kJobLimitMs));

    QTableView* active = tableOf(queue, "outletActiveJobsTable");
    ASSERT_EQ(active->model()->rowCount(), 1);
    // The bar stands still while the page is decoded: the row says what the job is busy with.
    const QString making = QStringLiteral("Making image %1").arg(image);
    EXPECT_TRUE(QTest::qWaitFor([&] { return active->model()->index(0, 1).data().toString() == making; }, kJobLimitMs))
        << active->model()->index(0, 1).data().toString().toStdString();
    QTest::mouseClick(active->viewport(), Qt::LeftButton, Qt::NoModifier,
                      active->visualRect(active->model()->index(0, 0)).center());
    changes.clear();
    EXPECT_EQ(chooseByKeys(queue, Qt::Key_J, Qt::Key_D), "Jobs");
    // Its end reaches the window through the event loop: until then the row says what happens.
    ASSERT_EQ(active->model()->rowCount(), 1);
    EXPECT_EQ(active->model()->index(0, 1).data().toString(), "Canceled");
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.countOfActiveJobs() == 0; }, kJobLimitMs));
    app.settle(300);

    // The row went only once the job had ended, and with it the decoding.
    ASSERT_FALSE(changes.isEmpty());
    EXPECT_EQ(changes.last().rows, 0);
    EXPECT_FALSE(changes.last().decoding);
    for (const Change& change : changes)
        EXPECT_TRUE(change.rows == 0 || change.rows == 1);
    EXPECT_EQ(job->mode(), CZederoJob::Cancelled);
    for (pid_t pid : decoding)
        EXPECT_TRUE(testpdf::processGone(pid)) << pid;
    const QList<CLogEntry> entries = CJobHistoryController::instance().entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().status, "Canceled");
    EXPECT_EQ(QDir(app.home()).entryList({"*.pdf"}, QDir::Files), QStringList{"slow.pdf"});
}

TEST(CommandStory, BasicAdvancedIsReachedFromTheViewMenuByKeys)
{
    AppStartup app;
    app.installSettings({"Web"});
    app.start();
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    auto* document = CBetterDocumentController::sharedDocumentController()->documents().value(0);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->settings().value("mode").toString(), "basic");
    EXPECT_EQ(chooseByKeys(web, Qt::Key_I, Qt::Key_B), "View");
    app.settle(300);
    ASSERT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle(300);
    EXPECT_EQ(document->settings().value("mode").toString(), "advanced");
}

TEST(CommandStory, TheRowsOfTheListAndOfTheQueueHaveTheirMenusItemsInAContextMenu)
{
    AppStartup app;
    app.installSettings({"Email", "Web"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    QTableView* rows = tableOf(list);
    const int web = rowsInOrder(list).indexOf("Web");
    ASSERT_GE(web, 0);
    QMenu* settings = windowMenu(list, QStringLiteral("Settings"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(contextMenuOfRow(rows, web, QStringLiteral("Make Default")), menuTitlesOf(settings));
    app.settle(300);
    EXPECT_EQ(selectedNames(list), QStringList{"Web"}) << "the row clicked is the one the commands work on";
    EXPECT_EQ(QUrl(CUserDefaults::standard().stringValue("defaultDocument")),
              QUrl::fromLocalFile(app.settingsPath("Web")));

    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    CJobQueueController::instance().actionPauseJobs();
    ASSERT_TRUE(QFile::copy("samples/photo.pdf", app.home() + "/photo.pdf"));
    CJobQueueController::instance().runJob(CZederoJob::create(QUrl::fromLocalFile(app.home() + "/photo.pdf"),
                                                              QUrl::fromLocalFile(app.settingsPath("Web"))));
    app.settle(300);
    QTableView* active = tableOf(queue, "outletActiveJobsTable");
    ASSERT_EQ(active->model()->rowCount(), 1);
    QMenu* jobs = windowMenu(queue, QStringLiteral("Jobs"));
    ASSERT_TRUE(jobs);
    EXPECT_EQ(contextMenuOfRow(active, 0, QStringLiteral("Delete")), menuTitlesOf(jobs));
    app.settle(300);
    EXPECT_EQ(CJobQueueController::instance().countOfActiveJobs(), 0);
}

} // namespace
