// The application as a person uses it: started through the program's own start-up
// (AppStartup), driven through its windows, menus and keys, with its timers and folder
// watcher running between the steps.
#include "tests/Application/AppStartup.h"
#include "tests/Application/ModalRun.h"

#include "Application/Source/AppKit/EasyPanel.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/AppKit/SpecialTableView.h"
#include "Application/Source/AppKit/TitleSubtitleTextFieldCell.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/LegacyImport.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/Scripting/JobQueueProcessor.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace {

const QString kList = QStringLiteral("Vantrim Settings");
const QString kQueue = QStringLiteral("Vantrim Queue");
const QString kSaveQuestion = QStringLiteral("Do you want to save the changes made to the document \"%1\"?");
constexpr int kJobLimitMs = 120000;

QTableView* tableOf(QWidget* window) { return window ? window->findChild<QTableView*>() : nullptr; }

// The first lines (document names, "(Default)" left out) of the selected rows.
QStringList selectedNames(QWidget* list)
{
    QStringList names;
    QTableView* table = tableOf(list);
    if (!table)
        return names;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        names.append(index.data().toString().section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(" ("), 0, 0));
    names.sort();
    return names;
}

QStringList rowNames(QWidget* list)
{
    QStringList names;
    QTableView* table = tableOf(list);
    for (int row = 0; table && row < table->model()->rowCount(); ++row)
        names.append(
            table->model()->index(row, 0).data().toString().section(QLatin1Char('\n'), 0, 0).section(" (", 0, 0));
    names.sort();
    return names;
}

// Changes a setting of the settings window as a person would: a click on the first box of the
// pages (going on with Continue until a page has one).
bool editSettings(QWidget* window)
{
    if (!AppStartup::activate(window))
        return false;
    for (int page = 0; page < 8; ++page) {
        for (QCheckBox* box : window->findChildren<QCheckBox*>())
            if (box->isVisible() && box->isEnabled()) {
                AppStartup::click(box);
                return true;
            }
        auto* next = window->findChild<QPushButton*>(QStringLiteral("outletContinueButton"));
        if (!next || !next->isEnabled())
            return false;
        AppStartup::click(next);
    }
    return false;
}

template <class T>
T* visible()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Types a path into the file dialog that shows (from the modal loop that shows it) and
// accepts it; the folder it opened in is kept.
void whenFileDialogShows(const QString& path, QString* openedIn = nullptr)
{
    whenModalShows([path, openedIn](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return;
        if (openedIn)
            *openedIn = dialog->directory().absolutePath();
        if (path.isEmpty())
            return dialog->reject();
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
}

QByteArray digest(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                          : QByteArray();
}

// ---- start-up and quitting ----

TEST(AppStory, FirstStartShowsTheListWithTheShippedDocumentsAndQuitsByCtrlQ)
{
    AppStartup app;
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list) << AppStartup::visibleWindowTitles().join(", ").toStdString();
    for (const char* name : {"Email", "Print", "Web"})
        EXPECT_TRUE(QFileInfo::exists(app.settingsPath(QLatin1String(name)))) << name;
    EXPECT_EQ(rowNames(list), (QStringList{"Email", "Print", "Web"}));
    app.pressKey(list, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(app.exitStatus(), 0);
}

// How a settings window is left at Quit, and how Quit is given.
struct QuitCase {
    const char* name;
    bool newDocument;   // New instead of Edit of "Print"
    bool edit;          // a setting changed first
    const char* answer; // the button pressed in the question, or nothing
    int signal;         // a signal instead of Ctrl+Q (0: Ctrl+Q)
    bool quits;
    bool saved; // Print.vantrim4 holds the change
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitStory : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitStory, TheEventLoopEndsUnlessTheUserCancels)
{
    const QuitCase& c = GetParam();
    AppStartup app;
    app.installSettings({"Email", "Print"});
    app.start();
    const QByteArray before = digest(app.settingsPath("Print"));
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    if (c.newDocument) {
        ASSERT_TRUE(app.chooseMenuItem(list, "File", "New"));
    } else {
        ASSERT_TRUE(app.selectRow(list, "Print"));
        ASSERT_TRUE(app.clickToolButton(list, "Edit"));
    }
    app.settle();
    QWidget* settings = app.window(c.newDocument ? "Untitled" : "Print");
    ASSERT_TRUE(settings) << AppStartup::visibleWindowTitles().join(", ").toStdString();
    if (c.edit) {
        ASSERT_TRUE(editSettings(settings));
        EXPECT_TRUE(settings->isWindowModified());
    }

    if (c.signal) {
        ASSERT_TRUE(app.launch().handlesQuitSignals()) << "the signal would end the test program";
        ASSERT_EQ(::kill(::getpid(), c.signal), 0);
        // No question: the signal quits at once.
        EXPECT_TRUE(app.waitForQuit());
        EXPECT_EQ(digest(app.settingsPath("Print")), before);
        return;
    }
    app.pressKey(settings, Qt::Key_Q, Qt::ControlModifier);
    if (c.answer) {
        CAlert* question = AppStartup::alert();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->messageText(), kSaveQuestion.arg("Print"));
        ASSERT_TRUE(app.answerAlert(QString::fromUtf8(c.answer)));
    }
    if (!c.quits) {
        app.settle();
        EXPECT_FALSE(app.hasQuit());
        EXPECT_TRUE(settings->isVisible());
        EXPECT_EQ(AppStartup::alert(), nullptr);
        // Nothing is stuck: Quit asks again, and Don't Save quits.
        app.pressKey(settings, Qt::Key_Q, Qt::ControlModifier);
        ASSERT_TRUE(app.answerAlert("Don't Save"));
    }
    // Right after the answer, without settling: the quit itself ends the running loop.
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(AppStartup::alert(), nullptr) << "asked a second time";
    EXPECT_EQ(digest(app.settingsPath("Print")) != before, c.saved);
}

INSTANTIATE_TEST_SUITE_P(EveryWay, QuitStory,
                         ::testing::Values(QuitCase{"UnchangedSettingsWindow", false, false, nullptr, 0, true, false},
                                           QuitCase{"AfterNew", true, false, nullptr, 0, true, false},
                                           QuitCase{"EditedThenSave", false, true, "Save", 0, true, true},
                                           QuitCase{"EditedThenDontSave", false, true, "Don't Save", 0, true, false},
                                           QuitCase{"EditedThenCancel", false, true, "Cancel", 0, false, false},
                                           QuitCase{"EditedThenSIGTERM", false, true, nullptr, SIGTERM, true, false},
                                           QuitCase{"EditedThenSIGINT", false, true, nullptr, SIGINT, true, false}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// ---- the document list ----

// Nobody touches anything: the list is not built again, and a selection stays.
TEST(AppStory, TheListKeepsItsSelectionWhileIdleAndAcrossChangesOfTheFolder)
{
    AppStartup app;
    app.installSettings({"Email", "Print", "Web"});
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(
            QFile::copy(app.settingsPath("Web"), app.settingsPath(QStringLiteral("Web %1").arg(i, 2, 10, QChar('0')))));
    app.start();
    QWidget* list = app.window(kList);
    QTableView* table = tableOf(list);
    ASSERT_TRUE(table);
    QSignalSpy rebuilt(&CDocumentListController::instance(), &CDocumentListController::documentsChanged);
    // The last row: the list scrolls to show it.
    const QString last = table->model()->index(table->model()->rowCount() - 1, 0).data().toString().section('\n', 0, 0);
    const QString before =
        table->model()->index(table->model()->rowCount() - 2, 0).data().toString().section('\n', 0, 0);
    ASSERT_TRUE(app.selectRow(list, last));
    const int scroll = table->verticalScrollBar()->value();
    EXPECT_GT(scroll, 0) << "the list should need scrolling";
    app.settle(2 * AppStartup::kSettleMs);
    EXPECT_EQ(rebuilt.count(), 0) << "the list was built again while nothing changed";
    EXPECT_EQ(selectedNames(list), QStringList{last});
    EXPECT_TRUE(app.toolButton(list, "Edit")->isEnabled());

    // Other files of the folder are no settings documents: the list stays as it is.
    QFile notes(app.settingsFolder() + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a settings document\n");
    notes.close();
    app.settle();
    EXPECT_EQ(rebuilt.count(), 0) << "the list was built again for a file it does not show";

    // Arrow keys reach the rows.
    app.pressKey(list, Qt::Key_Up);
    EXPECT_EQ(selectedNames(list), QStringList{before});

    // A file added elsewhere shows up; the selection and the scroll position stay.
    ASSERT_TRUE(QFile::copy(app.settingsPath("Email"), app.settingsPath("Archive")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowNames(list).contains("Archive"); }, 5000));
    app.settle();
    EXPECT_EQ(selectedNames(list), QStringList{before});
    EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
    app.pressKey(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selectedNames(list).size(), 34);
}

TEST(AppStory, ASelectedDocumentTakesEveryToolbarButton)
{
    AppStartup app;
    app.installSettings({"Email", "Print", "Web"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    // Rows are drawn as a title over a subtitle, and a drop onto a row shows it selected.
    EXPECT_TRUE(qobject_cast<CSpecialTableView*>(tableOf(list)));
    EXPECT_TRUE(qobject_cast<CTitleSubtitleTextFieldCell*>(tableOf(list)->itemDelegate()));

    const auto selectAndSettle = [&](const QString& name) {
        ASSERT_TRUE(app.selectRow(list, name)) << name.toStdString();
        app.settle();
        ASSERT_EQ(selectedNames(list), QStringList{name});
        for (const char* button : {"New", "Edit", "Rename", "Delete", "Duplicate", "Run", "Make Default",
                                   "Save Droplet", "Save PDF Service"})
            EXPECT_TRUE(app.toolButton(list, button)->isEnabled()) << button;
    };

    // New and Edit open settings windows; Ctrl+W closes them unchanged.
    selectAndSettle("Print");
    ASSERT_TRUE(app.clickToolButton(list, "New"));
    app.settle();
    ASSERT_TRUE(app.window("Untitled"));
    app.pressKey(app.window("Untitled"), Qt::Key_W, Qt::ControlModifier);
    ASSERT_TRUE(app.clickToolButton(list, "Edit"));
    app.settle();
    ASSERT_TRUE(app.window("Print"));
    app.pressKey(app.window("Print"), Qt::Key_W, Qt::ControlModifier);
    app.settle();
    EXPECT_EQ(AppStartup::visibleWindowTitles(), QStringList{kList});

    // Duplicate and Make Default.
    selectAndSettle("Print");
    ASSERT_TRUE(app.clickToolButton(list, "Duplicate"));
    app.settle();
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath("Print copy")));
    EXPECT_EQ(selectedNames(list), QStringList{"Print copy"});
    selectAndSettle("Print");
    ASSERT_TRUE(app.clickToolButton(list, "Make Default"));
    EXPECT_EQ(QUrl(CUserDefaults::standard().stringValue("defaultDocument")),
              QUrl::fromLocalFile(app.settingsPath("Print")));

    // Rename through the sheet: the file moves, the row keeps its selection and the default.
    selectAndSettle("Print");
    ASSERT_TRUE(app.clickToolButton(list, "Rename"));
    renameInPanel(visible<CSimpleSavePanel>(), "Printing");
    app.settle();
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath("Printing")));
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath("Print")));
    EXPECT_EQ(selectedNames(list), QStringList{"Printing"});
    EXPECT_EQ(QUrl(CUserDefaults::standard().stringValue("defaultDocument")),
              QUrl::fromLocalFile(app.settingsPath("Printing")));

    // Delete asks in a sheet: Cancel keeps the file, OK moves it to the Trash.
    selectAndSettle("Print copy");
    ASSERT_TRUE(app.clickToolButton(list, "Delete"));
    ASSERT_TRUE(AppStartup::alert());
    EXPECT_EQ(AppStartup::alert()->informativeText(), "Are you sure you wish to delete the item \"Print copy\"?");
    ASSERT_TRUE(app.answerAlert("Cancel"));
    app.settle();
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath("Print copy")));
    ASSERT_TRUE(app.clickToolButton(list, "Delete"));
    ASSERT_TRUE(app.answerAlert("OK"));
    app.settle();
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath("Print copy")));
    EXPECT_EQ(rowNames(list), (QStringList{"Email", "Printing", "Web"}));

    // Run: the file chooser opens in the home folder and the chosen PDF becomes a job.
    const QString pdf = app.home() + "/Scans/photo.pdf";
    ASSERT_TRUE(QDir().mkpath(app.home() + "/Scans"));
    ASSERT_TRUE(QFile::copy("samples/photo.pdf", pdf));
    selectAndSettle("Email");
    QString openedIn;
    whenFileDialogShows(pdf, &openedIn);
    ASSERT_TRUE(app.clickToolButton(list, "Run"));
    EXPECT_EQ(openedIn, QDir(app.home()).absolutePath());
    app.settle();
    EXPECT_TRUE(app.window(kQueue)) << "a job shows the queue window";
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.launch().processor().activeJobCount() == 0; }, kJobLimitMs));
    ASSERT_EQ(CJobHistoryController::instance().entries().size(), 1);
    EXPECT_EQ(CJobHistoryController::instance().entries().first().status, "Completed");

    // Save Droplet through the file chooser, Save PDF Service through the save panel.
    selectAndSettle("Web");
    whenFileDialogShows(app.home() + "/Web Droplet");
    ASSERT_TRUE(app.clickToolButton(list, "Save Droplet"));
    app.settle();
    EXPECT_TRUE(QFileInfo(app.home() + "/Web Droplet").isDir());
    whenModalShows([](QWidget* modal) {
        if (auto* panel = qobject_cast<CSimpleSavePanel*>(modal))
            AppStartup::click(panel->okButton());
    });
    ASSERT_TRUE(app.clickToolButton(list, "Save PDF Service"));
    app.settle();
    EXPECT_TRUE(QFileInfo(app.home() + "/PDF Services/Web").isExecutable());
}

// ---- renaming a document whose window is open ----

TEST(AppStory, RenamingADocumentWithAnOpenWindowMakesItsNextSaveWriteTheNewName)
{
    AppStartup app;
    app.installSettings({"Email", "Print"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(app.selectRow(list, "Print"));
    ASSERT_TRUE(app.clickToolButton(list, "Edit"));
    app.settle();
    QWidget* settings = app.window("Print");
    ASSERT_TRUE(settings);

    ASSERT_TRUE(app.selectRow(list, "Print"));
    ASSERT_TRUE(app.clickToolButton(list, "Rename"));
    renameInPanel(visible<CSimpleSavePanel>(), "Printing");
    app.settle();
    EXPECT_EQ(AppStartup::plainTitle(settings->windowTitle()), "Printing");

    ASSERT_TRUE(editSettings(settings));
    app.pressKey(settings, Qt::Key_S, Qt::ControlModifier);
    app.settle();
    EXPECT_FALSE(settings->isWindowModified());
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath("Print"))) << "the old name was written again";
    EXPECT_EQ(QDir(app.settingsFolder()).entryList({"*.vantrim4"}),
              (QStringList{"Email.vantrim4", "Printing.vantrim4"}));
    EXPECT_EQ(rowNames(list), (QStringList{"Email", "Printing"}));
}

// ---- menus ----

TEST(AppStory, EveryMainWindowHasTheMenusAndTheFileItemsFollowTheFrontWindow)
{
    AppStartup app;
    app.installSettings({"Email", "Print"});
    app.start();
    QWidget* list = app.window(kList);
    // Each window's own menu (its tool bar's commands) stands after Edit.
    const auto menus = [](const char* own) {
        return QStringList{"Vantrim", "File", "Edit", QString::fromLatin1(own), "Window", "Help"};
    };
    EXPECT_EQ(app.menuTitles(list), menus("Settings"));
    EXPECT_EQ(app.menuItemTitles(list, "Vantrim"),
              (QStringList{"About Vantrim", "Preferences...", "Import Previous Settings...", "Quit Vantrim"}));
    EXPECT_EQ(app.menuItemTitles(list, "File"),
              (QStringList{"New", "Open...", "Close", "Save", "Save As...", "Revert to Saved"}));
    EXPECT_EQ(app.menuItemTitles(list, "Edit"), (QStringList{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
    EXPECT_EQ(app.menuItemTitles(list, "Window"), (QStringList{"Hide Document List", "Show Job Queue"}));
    EXPECT_EQ(app.menuItemTitles(list, "Help"), QStringList{"Vantrim User Guide"});
    EXPECT_EQ(app.menuItem(list, "Vantrim", "Preferences...")->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_EQ(app.menuItem(list, "Vantrim", "Quit Vantrim")->shortcut(), QKeySequence("Ctrl+Q"));

    // The list has no document to save.
    for (const char* item : {"Save", "Save As...", "Revert to Saved"})
        EXPECT_FALSE(app.menuItemEnabled(list, "File", item)) << item;
    EXPECT_TRUE(app.menuItemEnabled(list, "File", "Close"));
    EXPECT_TRUE(app.menuItemEnabled(list, "Edit", "Select All"));
    EXPECT_FALSE(app.menuItemEnabled(list, "Edit", "Paste"));

    // A new document: Save and Save As, but nothing to revert to.
    ASSERT_TRUE(app.chooseMenuItem(list, "File", "New"));
    app.settle();
    QWidget* untitled = app.window("Untitled");
    ASSERT_TRUE(untitled);
    EXPECT_EQ(app.menuTitles(untitled), menus("View"));
    ASSERT_TRUE(editSettings(untitled));
    EXPECT_TRUE(app.menuItemEnabled(untitled, "File", "Save"));
    EXPECT_FALSE(app.menuItemEnabled(untitled, "File", "Revert to Saved"));
    EXPECT_FALSE(app.toolButton(untitled, "Revert to Saved")->isEnabled());
    // Edit's Undo takes the change back.
    EXPECT_TRUE(app.chooseMenuItem(untitled, "Edit", "Undo"));
    EXPECT_FALSE(untitled->isWindowModified());
    app.pressKey(untitled, Qt::Key_W, Qt::ControlModifier);
    app.settle();

    // A saved document with a change: Revert to Saved drops it.
    ASSERT_TRUE(app.selectRow(list, "Print"));
    ASSERT_TRUE(app.clickToolButton(list, "Edit"));
    app.settle();
    QWidget* print = app.window("Print");
    ASSERT_TRUE(print);
    EXPECT_FALSE(app.toolButton(print, "Revert to Saved")->isEnabled());
    ASSERT_TRUE(editSettings(print));
    EXPECT_TRUE(app.toolButton(print, "Revert to Saved")->isEnabled());
    EXPECT_TRUE(app.chooseMenuItem(print, "File", "Revert to Saved"));
    EXPECT_FALSE(print->isWindowModified());

    // The queue window has the menus too.
    ASSERT_TRUE(app.chooseMenuItem(list, "Window", "Show Job Queue"));
    app.settle();
    ASSERT_TRUE(app.window(kQueue));
    EXPECT_EQ(app.menuTitles(app.window(kQueue)), menus("Jobs"));
}

TEST(AppStory, AboutPreferencesUserGuideAndImportAreReachedFromTheMenus)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    auto opener = std::make_shared<CRecordingUrlOpener>();
    CInteraction::setUrlOpener(opener);
    QWidget* list = app.window(kList);

    ASSERT_TRUE(app.chooseMenuItem(list, "Vantrim", "About Vantrim"));
    app.settle();
    QWidget* about = app.window("About Vantrim");
    ASSERT_TRUE(about);
    const CBundle& bundle = CBundle::mainBundle();
    EXPECT_EQ(about->findChild<QLabel*>("applicationName")->text(), bundle.infoValue("CFBundleName").toString());
    EXPECT_EQ(about->findChild<QLabel*>("applicationVersion")->text(),
              "Version " + bundle.infoValue("CFBundleShortVersionString").toString());
    EXPECT_EQ(about->findChild<QLabel*>("copyright")->text(), bundle.infoValue("NSHumanReadableCopyright").toString());
    EXPECT_FALSE(about->findChild<QLabel*>("applicationIcon")->pixmap().isNull());
    app.pressKey(about, Qt::Key_Return);
    EXPECT_FALSE(about->isVisible());

    // Preferences by the menu; each box writes its user default.
    ASSERT_TRUE(app.chooseMenuItem(list, "Vantrim", "Preferences..."));
    app.settle();
    QWidget* preferences = app.window("Preferences");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(app.menuTitles(preferences).first(), "Vantrim");
    const struct {
        const char* box;
        const char* key;
        bool checkedMeans;
    } boxes[] = {{"skipEncryptedFiles", "AlwaysSkipEncryptedPDFFiles", true},
                 {"sendCrashReports", "DeactivateCrashReporter", false},
                 {"showDebugMenu", "debugmenu", true}};
    for (const auto& b : boxes) {
        auto* box = preferences->findChild<QCheckBox*>(QLatin1String(b.box));
        ASSERT_TRUE(box) << b.box;
        for (int click = 0; click < 2; ++click) {
            AppStartup::click(box);
            EXPECT_EQ(CUserDefaults::standard().boolValue(QLatin1String(b.key)), box->isChecked() == b.checkedMeans)
                << b.box;
        }
    }
    app.pressKey(preferences, Qt::Key_W, Qt::ControlModifier);
    app.settle();
    EXPECT_FALSE(preferences->isVisible());
    // Ctrl+, brings it back.
    app.pressKey(list, Qt::Key_Comma, Qt::ControlModifier);
    app.settle();
    EXPECT_TRUE(preferences->isVisible());

    ASSERT_TRUE(app.chooseMenuItem(list, "Help", "Vantrim User Guide"));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened.first().fileName(), "Vantrim 4 User Guide.pdf");
    EXPECT_TRUE(QFileInfo::exists(opener->opened.first().toLocalFile()));

    // The import of the previous version's settings asks first.
    const QString legacy = CLegacyImporter::defaultFolder();
    ASSERT_TRUE(QDir().mkpath(legacy));
    ASSERT_TRUE(CPropertyList::writeFile(legacy + "/Old.vnprcs", QVariantMap{{"P2EmbeddedConfigSettings.x", 1}}));
    QString asked;
    whenModalShows([&asked](QWidget* modal) {
        if (auto* alert = qobject_cast<CAlert*>(modal)) {
            asked = alert->messageText();
            AppStartup::answerAlert("Cancel");
        }
    });
    ASSERT_TRUE(app.chooseMenuItem(list, "Vantrim", "Import Previous Settings..."));
    EXPECT_EQ(asked, "Would you like to import settings files from a previous version of Vantrim?");
}

class DebugMenuStory : public ::testing::TestWithParam<std::optional<bool>> {};

TEST_P(DebugMenuStory, ShowsOnlyWithTheDefault)
{
    AppStartup::Options options;
    if (GetParam())
        options.defaults.insert("debugmenu", *GetParam());
    AppStartup app(options);
    app.installSettings({"Email"});
    app.start();
    QWidget* list = app.window(kList);
    const bool shown = GetParam().value_or(false);
    EXPECT_EQ(app.menuTitles(list).contains("Debug"), shown);
    if (shown) {
        EXPECT_EQ(app.menuTitles(list).last(), "Debug");
        EXPECT_EQ(app.menuItemTitles(list, "Debug"), QStringList{"Crash"});
        // Windows made later show it too.
        ASSERT_TRUE(app.chooseMenuItem(list, "File", "New"));
        app.settle();
        EXPECT_EQ(app.menuTitles(app.window("Untitled")).last(), "Debug");
    }
}

INSTANTIATE_TEST_SUITE_P(Default, DebugMenuStory, ::testing::Values(std::nullopt, false, true));

TEST(AppStory, TheWindowMenuHidesAndBringsBackTheListAndTheQueue)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    QWidget* list = app.window(kList);
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(app.menuItemTitles(queue, "Window"), (QStringList{"Hide Document List", "Hide Job Queue"}));

    ASSERT_TRUE(app.chooseMenuItem(queue, "Window", "Hide Document List"));
    app.settle();
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(app.hasQuit());
    EXPECT_EQ(app.menuItemTitles(queue, "Window"), (QStringList{"Show Document List", "Hide Job Queue"}));
    ASSERT_TRUE(app.chooseMenuItem(queue, "Window", "Show Document List"));
    app.settle();
    EXPECT_TRUE(list->isVisible());

    ASSERT_TRUE(app.chooseMenuItem(list, "Window", "Hide Job Queue"));
    app.settle();
    EXPECT_FALSE(queue->isVisible());
    ASSERT_TRUE(app.chooseMenuItem(list, "Window", "Show Job Queue"));
    app.settle();
    EXPECT_TRUE(queue->isVisible());
}

// A minimized list or queue: its Window menu item offers to show it, and brings it back with the
// focus.
TEST(AppStory, TheWindowMenuBringsBackAMinimizedListOrQueue)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    QWidget* list = app.window(kList);
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(list && queue);
    const struct {
        QWidget* minimized;
        QWidget* other; // whose Window menu is used
        QStringList titles;
        const char* item;
    } cases[] = {
        {list, queue, {"Show Document List", "Hide Job Queue"}, "Show Document List"},
        {queue, list, {"Hide Document List", "Show Job Queue"}, "Show Job Queue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(app.activate(c.other));
        c.minimized->showMinimized();
        app.settle(300);
        EXPECT_EQ(app.menuItemTitles(c.other, "Window"), c.titles);
        ASSERT_TRUE(app.chooseMenuItem(c.other, "Window", c.item));
        app.settle(300);
        EXPECT_TRUE(c.minimized->isVisible());
        EXPECT_FALSE(c.minimized->isMinimized());
        EXPECT_EQ(QApplication::activeWindow(), c.minimized);
    }
}

// ---- the last window ----

TEST(AppStory, ClosingTheLastWindowWithoutJobsQuits)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    QWidget* list = app.window(kList);
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    app.pressKey(list, Qt::Key_W, Qt::ControlModifier);
    app.settle();
    EXPECT_FALSE(app.hasQuit()) << "the queue window is still open";
    app.pressKey(queue, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(app.waitForQuit());
}

TEST(AppStory, ClosingTheLastWindowWithJobsKeepsTheQueueOrAsks)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    // The queue holds its jobs, so one waits for as long as the story needs.
    struct HeldQueue {
        HeldQueue() { CJobQueueController::instance().setRunning(false); }
        ~HeldQueue() { CJobQueueController::instance().setRunning(true); }
    } held;
    const QString pdf = app.home() + "/photo.pdf";
    ASSERT_TRUE(QFile::copy("samples/photo.pdf", pdf));
    app.controller().openFile(pdf);
    app.settle();
    QWidget* list = app.window(kList);
    QWidget* queue = app.window(kQueue);
    ASSERT_TRUE(queue) << "a job shows the queue window";
    ASSERT_EQ(app.launch().processor().activeJobCount(), 1);

    // The list closed last while the queue was hidden: the queue window comes back.
    ASSERT_TRUE(app.chooseMenuItem(list, "Window", "Hide Job Queue"));
    app.pressKey(list, Qt::Key_W, Qt::ControlModifier);
    app.settle();
    EXPECT_FALSE(app.hasQuit());
    EXPECT_TRUE(queue->isVisible());
    EXPECT_FALSE(list->isVisible());

    // The queue closed last: the Quit question; Cancel keeps the application and its window.
    QString asked;
    whenModalShows([&asked](QWidget* modal) {
        if (auto* alert = qobject_cast<CAlert*>(modal)) {
            asked = alert->messageText();
            AppStartup::answerAlert("Cancel");
        }
    });
    app.pressKey(queue, Qt::Key_W, Qt::ControlModifier);
    app.settle();
    EXPECT_EQ(asked, "Are you sure you wish to quit with files left in the queue?");
    EXPECT_FALSE(app.hasQuit());
    EXPECT_TRUE(queue->isVisible());
    EXPECT_EQ(app.launch().processor().activeJobCount(), 1);

    // OK quits and takes the job away.
    whenModalShows([](QWidget*) { AppStartup::answerAlert("OK"); });
    app.pressKey(queue, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(app.launch().processor().activeJobCount(), 0);
}

// ---- signals, a second start and the settings folder ----

// Puts a regular file at `name` in an otherwise empty `folder`, where start-up wants a folder.
void blockWithAFile(const QString& folder, const QString& name)
{
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile blocker(folder + "/" + name);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
}

TEST(AppStory, SIGTERMDuringAStartUpAlertEndsTheProgram)
{
    AppStartup app;
    // The settings folder cannot be made (a file stands where its parent goes): start-up says so
    // in alerts, before any window shows.
    const QString dataHome = app.home() + "/.local/share";
    ASSERT_NO_FATAL_FAILURE(blockWithAFile(dataHome, "Mirrat"));

    bool alertShown = false;
    bool stuck = false;
    // A hang guard: alerts still up long after the signal are answered, so that the story fails
    // instead of waiting for ever.
    QTimer guard;
    QDeadlineTimer deadline;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (deadline.hasExpired() && AppStartup::alert()) {
            stuck = true;
            AppStartup::answerAlert("OK");
        }
    });
    whenModalShows([&](QWidget* modal) {
        alertShown = qobject_cast<CAlert*>(modal) != nullptr;
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        deadline = QDeadlineTimer(20000);
        guard.start(100);
    });
    app.start();
    guard.stop();
    EXPECT_TRUE(alertShown);
    EXPECT_FALSE(stuck) << "the alert stayed up after SIGTERM";
    EXPECT_TRUE(app.hasQuit());
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(AppStartup::alert(), nullptr);
}

TEST(AppStory, ASecondStartWithoutFilesHandsOverToTheFirstAndEndsWithZero)
{
    AppStartup app;
    // The first instance begins to listen just before this start does (two starts at once): a
    // server on a thread of its own, answering as an instance does.
    QThread thread;
    thread.start();
    auto* context = new QObject;
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    std::mutex lock;
    QList<CScriptRequest> received;
    CScriptServer* first = nullptr;
    bool listening = false;
    QMetaObject::invokeMethod(
        context,
        [&] {
            first = new CScriptServer([&](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
                {
                    const std::lock_guard guard(lock);
                    received.append(request);
                }
                channel->finish(true);
            });
            listening = first->listen(scriptSocketPath());
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(listening);

    app.start();
    EXPECT_TRUE(app.hasQuit());
    EXPECT_TRUE(AppStartup::visibleWindows().isEmpty()) << AppStartup::visibleWindowTitles().join(", ").toStdString();
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(app.exitStatus(), 0);
    {
        const std::lock_guard guard(lock);
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received[0].command, CScriptRequest::Command::Open);
        EXPECT_TRUE(received[0].files.isEmpty());
    }
    QMetaObject::invokeMethod(context, [&] { delete first; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

// Starts the built program again without arguments, as a person starting Vantrim once more
// does, and answers its exit status once it has ended (-1 when it did not end in time).
int startAgain()
{
    QProcess second;
    second.start(CBundle::mainBundle().executablesPath() + "/vantrim", QStringList());
    if (!second.waitForStarted(30000))
        return -1;
    // The running instance answers from this process's event loop.
    if (!QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 120000))
        return -1;
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

TEST(AppStory, ASecondStartBringsTheListToTheFrontWithTheFocus)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    // The preferences stay open, so that the list is not the last window when it is hidden.
    ASSERT_TRUE(app.chooseMenuItem(list, "Vantrim", "Preferences..."));
    app.settle();
    QWidget* preferences = app.window("Preferences");
    ASSERT_TRUE(preferences);

    const struct {
        const char* how;
        std::function<void()> putAway;
    } cases[] = {
        {"minimized", [list] { list->showMinimized(); }},
        {"hidden", [list] { list->hide(); }},
        {"covered by the preferences", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(app.activate(preferences));
        c.putAway();
        app.settle(300);
        ASSERT_NE(QApplication::activeWindow(), list);

        EXPECT_EQ(startAgain(), 0);
        app.settle(300);
        EXPECT_TRUE(list->isVisible());
        EXPECT_FALSE(list->isMinimized());
        EXPECT_EQ(QApplication::activeWindow(), list);
        EXPECT_FALSE(app.hasQuit());
    }
}

// ---- folders that cannot be made ----

// While it lives, every alert that shows is read ("message | information") and answered with OK.
struct AlertReader {
    AlertReader()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (CAlert* shown = AppStartup::alert()) {
                alerts.append(shown->messageText() + " | " + shown->informativeText());
                AppStartup::answerAlert("OK");
            }
        });
        timer.start(50);
    }
    QStringList alerts;
    QTimer timer;
};

TEST(AppStory, ASettingsFolderThatCannotBeMadeGivesOneAlertAndAListWithoutCommands)
{
    AppStartup app;
    // A file stands where a folder on the settings folder's path goes.
    const QString dataHome = app.home() + "/.local/share";
    ASSERT_NO_FATAL_FAILURE(blockWithAFile(dataHome, "Mirrat"));

    QStringList alerts;
    {
        AlertReader reader;
        app.start();
        alerts = reader.alerts;
    }
    ASSERT_EQ(alerts.size(), 1) << alerts.join("\n").toStdString();
    EXPECT_TRUE(alerts[0].contains("The settings folder " + dataHome +
                                   "/Mirrat/Vantrim/Settings cannot be made: Not a directory."))
        << alerts[0].toStdString();

    // The list is empty, and nothing that needs a selected document can be chosen.
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    EXPECT_EQ(tableOf(list)->model()->rowCount(), 0);
    for (const char* command :
         {"Edit", "Rename", "Delete", "Duplicate", "Run", "Make Default", "Save Droplet", "Save PDF Service"}) {
        EXPECT_FALSE(app.toolButton(list, command)->isEnabled()) << command;
        EXPECT_FALSE(app.menuItemEnabled(list, "Settings", command)) << command;
    }
    EXPECT_TRUE(app.menuItemEnabled(list, "Settings", "New"));
}

// The icons folder cannot be made at the first start: one alert says so, and the next start, with
// the folder usable, copies the icons.
TEST(AppStory, IconsThatCouldNotBeCopiedAreCopiedAtALaterStart)
{
    AppStartup app;
    app.installSettings({"Email"});
    const QString icons = CFolders::applicationSupportFolder() + "/Icons";
    ASSERT_TRUE(QDir(icons).removeRecursively());
    QFile blocker(icons);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AlertReader reader;
    app.start();
    ASSERT_EQ(reader.alerts.size(), 1) << reader.alerts.join("\n").toStdString();
    EXPECT_TRUE(reader.alerts[0].contains("The icons folder " + icons + " cannot be made: Not a directory."))
        << reader.alerts[0].toStdString();

    ASSERT_TRUE(QFile::remove(icons));
    app.startAgain();
    EXPECT_EQ(reader.alerts.size(), 1) << reader.alerts.join("\n").toStdString();
    const QString shipped = CBundle::mainBundle().resourcesPath() + "/AvatarIcons";
    QStringList expected, copied;
    for (QDirIterator it(shipped, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        expected.append(QDir(shipped).relativeFilePath(it.next()));
    for (QDirIterator it(icons, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        copied.append(QDir(icons).relativeFilePath(it.next()));
    expected.sort();
    copied.sort();
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(copied, expected);
}

TEST(AppStory, AJobWithoutSettingsSaysWhyTheSettingsFolderGaveNone)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    // The settings folder becomes unreadable while Vantrim runs: a file takes its place. The
    // list follows the folder and is empty then.
    const QString folder = app.settingsFolder();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(QTest::qWaitFor([] { return CDocumentListController::instance().documents().isEmpty(); }, 5000));

    const QString pdf = app.home() + "/photo.pdf";
    ASSERT_TRUE(QFile::copy("samples/photo.pdf", pdf));
    CScriptRequest request;
    request.command = CScriptRequest::Command::Process;
    request.files = {pdf};
    struct Reply : CScriptReplyChannel {
        void jobEnded(const CJobEnd& end) override { ends.append(end); }
        void finish(bool, const QString&) override {}
        QList<CJobEnd> ends;
    };
    auto reply = std::make_shared<Reply>();
    app.controller().handleScriptRequest(request, reply);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reply->ends.isEmpty(); }, kJobLimitMs));
    EXPECT_EQ(reply->ends[0].result, CJobEnd::Result::Failed);
    EXPECT_EQ(reply->ends[0].error,
              "There is no settings document to use: the settings folder " + folder + " cannot be read: Not a directory.");
    if (AppStartup::alert())
        AppStartup::answerAlert("OK");
}

// ---- alerts ----

TEST(AppStory, AlertsShowTheApplicationsIconAndTheirHelpOpensTheUserGuide)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    auto opener = std::make_shared<CRecordingUrlOpener>();
    CInteraction::setUrlOpener(opener);
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "the start-up sets the application's icon";

    QWidget* list = app.window(kList);
    ASSERT_TRUE(app.selectRow(list, "Email"));
    ASSERT_TRUE(app.clickToolButton(list, "Delete"));
    CAlert* alert = AppStartup::alert();
    ASSERT_TRUE(alert);
    auto* icon = alert->findChild<QLabel*>("outletIcon");
    ASSERT_TRUE(icon);
    const QImage shown = icon->pixmap().toImage();
    ASSERT_FALSE(shown.isNull()) << "a blank space where the icon goes";
    EXPECT_EQ(shown, QApplication::windowIcon().pixmap(icon->pixmap().size()).toImage());
    EXPECT_EQ(alert->windowTitle(), "Vantrim");
    ASSERT_TRUE(app.answerAlert("Cancel"));

    CAlert help;
    help.setMessageText("Something failed.");
    help.setShowsHelp(true);
    help.addButtonWithTitle("OK");
    help.beginSheetModalForWindow(list, [](int) {});
    app.settle(100);
    AppStartup::click(help.findChild<QPushButton*>("outletHelpButton"));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened.first(), QUrl::fromLocalFile(CBundle::mainBundle().helpBookPath()));
    EXPECT_EQ(opener->opened.first().fileName(), "Vantrim 4 User Guide.pdf");
    help.buttons().first()->click();
}

TEST(AppStory, FileOpenStartsInTheHomeFolderAndOpensASettingsDocument)
{
    AppStartup app;
    app.installSettings({"Email"});
    app.start();
    const QString outside = app.home() + "/Mail/Sent.vantrim4";
    ASSERT_TRUE(QDir().mkpath(app.home() + "/Mail"));
    ASSERT_TRUE(QFile::copy(app.settingsPath("Email"), outside));
    QString openedIn;
    whenFileDialogShows(outside, &openedIn);
    ASSERT_TRUE(app.chooseMenuItem(app.window(kList), "File", "Open..."));
    EXPECT_EQ(openedIn, QDir(app.home()).absolutePath());
    app.settle();
    // The document moves into the settings folder, opens, and the list shows it.
    EXPECT_TRUE(app.window("Sent"));
    EXPECT_TRUE(QFileInfo::exists(app.settingsPath("Sent")));
    EXPECT_TRUE(rowNames(app.window(kList)).contains("Sent"));
}

} // namespace
