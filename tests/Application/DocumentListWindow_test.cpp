// The document list window: rows, the default, the toolbar commands and drops.
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/SettingsDocument.h"
#include "tests/Application/ModalRun.h"
#include "tests/Application/WindowTestSupport.h"

#include <QAction>
#include <QFont>
#include <QMainWindow>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

// Each test starts with a fresh settings folder holding copies of the Email, Print and Web
// defaults, no recorded default document, scripted answers and recorded errors, and the list
// window shown and active.
class DocumentListWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = cleanSettingsFolder();
        // With no recorded default the list picks its own when it is rebuilt; the first test
        // expects that to be Email.
        CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
        CInteraction::setAsker(asker);
        CInteraction::setErrorPresenter(errors);
        // The document controller is made before any window, so documents opened from the table
        // show up in controller->documents().
        controller = std::make_unique<CVantrimDocumentController>();
        for (const char* name : {"Email", "Print", "Web"})
            ASSERT_TRUE(copyDefaultSettings(QLatin1String(name),
                                            folder + QLatin1Char('/') + QLatin1String(name) + ".vantrim4"));
        // Rescanning only after the three copies are written makes them the window's three rows.
        list().setDocuments(std::nullopt);
        window = std::make_unique<CDocumentListWindowController>();
        window->showWindow();
        // Key clicks in the tests reach the table only if its window is active, so setup waits
        // until it is.
        window->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
    }
    void TearDown() override
    {
        // The window goes before the controller, and pending events are handled before the
        // scripted asker and error presenter are reset.
        window.reset();
        controller.reset();
        QApplication::processEvents();
        CInteraction::reset();
    }
    static CDocumentListController& list() { return CDocumentListController::instance(); }
    CZederoOptionsDocumentsArrayController* rows() const { return window->documentsController(); }
    // Returns the first row whose display name matches, or -1; select asserts that it is found.
    int rowNamed(const QString& name) const
    {
        for (int row = 0; row < rows()->rowCount(); ++row)
            if (rows()->documentAt(row)->displayName() == name)
                return row;
        return -1;
    }
    // Replaces the selection with the named rows; a failed ASSERT here only returns from this
    // helper, so the test itself carries on.
    void select(const QStringList& names)
    {
        window->table()->clearSelection();
        for (const QString& name : names) {
            const int row = rowNamed(name);
            ASSERT_GE(row, 0) << name.toStdString();
            window->table()->selectionModel()->select(rows()->index(row),
                                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // Toolbar actions are looked up by object name, so these identifiers must match the names the
    // window gives its actions; null if none matches.
    QAction* toolItem(const char* identifier) const
    {
        return window->mainWindow()->findChild<QAction*>(QLatin1String(identifier));
    }

    QString folder;
    std::shared_ptr<CScriptedAsker> asker = std::make_shared<CScriptedAsker>();
    std::shared_ptr<CRecordingErrorPresenter> errors = std::make_shared<CRecordingErrorPresenter>();
    std::unique_ptr<CVantrimDocumentController> controller;
    std::unique_ptr<CDocumentListWindowController> window;
};

// Email is the default here: bold, labelled "Email (Default)" and given an icon.
TEST_F(DocumentListWindow, RowsShowEveryDocumentWithTheDefaultMarked)
{
    ASSERT_EQ(rows()->rowCount(), 3);
    const int email = rowNamed(QStringLiteral("Email"));
    ASSERT_GE(email, 0);
    EXPECT_TRUE(rows()->data(rows()->index(email), Qt::FontRole).value<QFont>().bold());
    EXPECT_TRUE(
        rows()->data(rows()->index(email), Qt::DisplayRole).toString().startsWith(QStringLiteral("Email (Default)")));
    EXPECT_FALSE(rows()->data(rows()->index(rowNamed("Web")), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(rows()->data(rows()->index(email), Qt::DecorationRole).isNull());

    // Make Default moves the mark.
    select({QStringLiteral("Web")});
    toolItem("Make Default")->trigger();
    EXPECT_TRUE(rows()->data(rows()->index(rowNamed("Web")), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(rows()->data(rows()->index(rowNamed("Email")), Qt::FontRole).value<QFont>().bold());
}

// Every command except New acts on selected documents, so with no selection all of them are
// disabled.
TEST_F(DocumentListWindow, ToolbarItemsNeedASelectionExceptNew)
{
    window->table()->clearSelection();
    for (const char* item :
         {"Edit", "Rename", "Delete", "Duplicate", "Run", "Make Default", "Save Droplet", "Save PDF Service"})
        EXPECT_FALSE(toolItem(item)->isEnabled()) << item;
    EXPECT_TRUE(toolItem("New")->isEnabled());
    select({QStringLiteral("Print")});
    EXPECT_TRUE(toolItem("Delete")->isEnabled());
}

TEST_F(DocumentListWindow, ReturnOpensTheSelectionAndDeleteAsks)
{
    select({QStringLiteral("Web"), QStringLiteral("Print")});
    // Return opens a window for each selected row, so two selected rows give two documents.
    QTest::keyClick(window->table(), Qt::Key_Return);
    ASSERT_EQ(controller->documents().size(), 2);
    EXPECT_TRUE(controller->documents().first()->window()->isVisible());
    // The opened document windows took the focus, and the Delete key must reach the table again.
    window->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
    select({QStringLiteral("Web")});
    QTest::keyClick(window->table(), Qt::Key_Delete);
    ASSERT_TRUE(answerAlert(QStringLiteral("OK")));
    // The open window of the deleted document closes with it.
    EXPECT_EQ(controller->documents().size(), 1);
    EXPECT_EQ(rows()->rowCount(), 2);
}

// After the folder is emptied and rescanned there is nothing to make default, and no default is
// written to the user defaults.
TEST_F(DocumentListWindow, AnEmptyFolderHasNoRowsAndNoDefault)
{
    cleanSettingsFolder();
    CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
    list().setDocuments(std::nullopt);
    EXPECT_EQ(rows()->rowCount(), 0);
    EXPECT_EQ(list().defaultDocument(), nullptr);
    EXPECT_TRUE(CUserDefaults::standard().stringValue(QStringLiteral("defaultDocument")).isEmpty());
    EXPECT_FALSE(toolItem("Run")->isEnabled());
}

TEST_F(DocumentListWindow, RenamingTheDefaultKeepsItTheDefault)
{
    select({QStringLiteral("Email")});
    // Rename shows a save panel; setting "Mail" and pressing OK moves the file, and the default
    // mark follows it to the new name.
    window->actionRename();
    CSimpleSavePanel* panel = visibleWidget<CSimpleSavePanel>();
    ASSERT_TRUE(panel);
    panel->setDisplayName(QStringLiteral("Mail"));
    panel->ok();
    QApplication::processEvents();
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/Mail.vantrim4")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/Email.vantrim4")));
    ASSERT_TRUE(list().defaultDocument());
    EXPECT_EQ(list().defaultDocument()->displayName(), QStringLiteral("Mail"));
    EXPECT_EQ(rows()->rowCount(), 3);
}

TEST_F(DocumentListWindow, DeleteAsksForTheSelectionAndCancelKeepsIt)
{
    select({QStringLiteral("Print"), QStringLiteral("Web")});
    window->actionDelete();
    CAlert* alert = visibleWidget<CAlert>();
    ASSERT_TRUE(alert);
    // The alert wording depends on the count: two items give a number, while one item is named in
    // quotes.
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Are you sure you wish to delete 2 items?"));
    ASSERT_TRUE(answerAlert(QStringLiteral("Cancel")));
    EXPECT_EQ(rows()->rowCount(), 3);

    select({QStringLiteral("Print")});
    window->actionDelete();
    EXPECT_EQ(visibleWidget<CAlert>()->informativeText(),
              QStringLiteral("Are you sure you wish to delete the item \"Print\"?"));
    ASSERT_TRUE(answerAlert(QStringLiteral("OK")));
    EXPECT_EQ(rows()->rowCount(), 2);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/Print.vantrim4")));
    // A confirmed delete moves the file into the Trash under the data home rather than removing
    // it.
    EXPECT_TRUE(QFileInfo::exists(CFolders::dataHome() + QStringLiteral("/Trash/files/Print.vantrim4")));
}

TEST_F(DocumentListWindow, AFailedMoveToTheTrashKeepsTheRowAndTheFile)
{
    // A file where the Trash folder must be: the Trash cannot be made.
    const QString trash = CFolders::dataHome() + QStringLiteral("/Trash");
    // Any existing Trash folder is removed first, so the blocking file can be created at its path.
    QDir(trash).removeRecursively();
    QFile blocker(trash);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTemporaryDir elsewhere; // a relative fallback of the Trash lands here, not in the project
    const QString previous = QDir::currentPath();
    // The working folder is switched to a temporary one whose "files" subfolder would receive a
    // relative fallback move, so the check at the end can detect one.
    QDir::setCurrent(elsewhere.path());
    QDir().mkpath(QStringLiteral("files"));

    // deleteURLs returns one error for each document it could not move.
    const QList<CError> failures = window->deleteURLs({rows()->documentAt(rowNamed(QStringLiteral("Web")))});
    // The working folder and the blocker are restored before the checks run, so later tests do not
    // inherit them.
    QDir::setCurrent(previous);
    QFile::remove(trash);

    EXPECT_EQ(failures.size(), 1);
    EXPECT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(rows()->rowCount(), 3);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/Web.vantrim4")));
    EXPECT_FALSE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("files/Web.vantrim4"))));
}

TEST_F(DocumentListWindow, DuplicateAppendsACopy)
{
    select({QStringLiteral("Web")});
    // Ctrl+D duplicates the selection; the copy's name gets " copy" added and it is appended as
    // the last row, index 3.
    QTest::keyClick(window->table(), Qt::Key_D, Qt::ControlModifier);
    ASSERT_EQ(rows()->rowCount(), 4);
    EXPECT_EQ(rows()->documentAt(3)->displayName(), QStringLiteral("Web copy"));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/Web copy.vantrim4")));
}

TEST_F(DocumentListWindow, NewFilesInTheSettingsFolderShowUp)
{
    QDir().mkpath(folder + QStringLiteral("/Sub"));
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), folder + QStringLiteral("/Sub/Deep.vantrim4")));
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), folder + QStringLiteral("/.Hidden.vantrim4")));
    // The list follows the folder on its own: a settings file in a subfolder is picked up and a
    // dot-named one is not; qWaitFor polls for up to 5 seconds.
    EXPECT_TRUE(QTest::qWaitFor([this] { return rows()->rowCount() == 4; }, 5000));
    EXPECT_GE(rowNamed(QStringLiteral("Deep")), 0);
    EXPECT_EQ(rowNamed(QStringLiteral(".Hidden")), -1);
}

TEST_F(DocumentListWindow, DroppedFoldersAndPDFsBecomeJobsWithTheRowsSettings)
{
    QTemporaryDir drops;
    QDir().mkpath(drops.filePath("folder/inner"));
    // The folder holds two PDFs at different depths, one with an upper-case extension, plus a text
    // file; the loose files sit at the top.
    for (const char* name : {"folder/a.pdf", "folder/inner/B.PDF", "folder/notes.txt", "single.txt", "single.pdf"}) {
        QFile file(drops.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const auto mime = [&drops](const QStringList& names) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& name : names)
            urls.append(QUrl::fromLocalFile(drops.filePath(name)));
        data->setUrls(urls);
        return std::unique_ptr<QMimeData>(data);
    };
    const QModelIndex web = rows()->index(rowNamed(QStringLiteral("Web")));
    // A single text file cannot be dropped onto a row.
    EXPECT_FALSE(rows()->canDropMimeData(mime({"single.txt"}).get(), Qt::MoveAction, -1, 0, web));
    EXPECT_FALSE(
        rows()->canDropMimeData(mime({"single.pdf"}).get(), Qt::MoveAction, 1, 0, QModelIndex())); // between rows
    // A folder can be dropped onto a row.
    EXPECT_TRUE(rows()->canDropMimeData(mime({"folder"}).get(), Qt::MoveAction, -1, 0, web));

    CJobQueueController& queue = CJobQueueController::instance();
    // While the queue is stopped, dropped jobs stay active and can be counted.
    queue.setRunning(false);
    ASSERT_TRUE(rows()->dropMimeData(mime({"folder", "missing.pdf"}).get(), Qt::MoveAction, -1, 0, web));
    EXPECT_EQ(queue.countOfActiveJobs(), 2);
    // The second drop takes the count from 2 to 4.
    ASSERT_TRUE(rows()->dropMimeData(mime({"single.txt", "single.pdf"}).get(), Qt::MoveAction, -1, 0, web));
    ASSERT_EQ(queue.countOfActiveJobs(), 4);
    // Every job uses the settings file of the row it was dropped on.
    for (const auto& job : queue.activeJobs())
        EXPECT_EQ(job->settingsUrl(), QUrl::fromLocalFile(folder + QStringLiteral("/Web.vantrim4")));
    // The queue is emptied and restarted so that later tests start with a running, empty queue.
    queue.setActiveJobs({});
    queue.setRunning(true);
}

TEST_F(DocumentListWindow, ThePDFServiceScriptQuotesTheNameAndGoesIntoASubfolderOnceOneExists)
{
    // The name holds a single quote, a $( ) and backticks; the expected text shows it
    // single-quoted, with '\'' for the embedded quote, so the shell takes it literally.
    const QString name = QStringLiteral("Bob's $(touch pwned) `x`");
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), folder + QLatin1Char('/') + name + ".vantrim4"));
    list().setDocuments(std::nullopt);
    const auto ref = rows()->documentAt(rowNamed(name));
    ASSERT_TRUE(ref);
    QTemporaryDir home;
    CUserDefaults::standard().setValue(QStringLiteral("PDFServicesFolder"),
                                       home.filePath(QStringLiteral("PDF Services")));

    // While the services folder holds nothing, the configured path itself is returned.
    const QString first = CDocumentListWindowController::pdfServicesFolder();
    EXPECT_EQ(first, home.filePath(QStringLiteral("PDF Services")));
    CError error;
    const QString script = first + QLatin1Char('/') + name;
    ASSERT_TRUE(CDocumentListWindowController::writePDFService(ref, script, &error))
        << error.localizedDescription().toStdString();
    EXPECT_TRUE(QFileInfo(script).isExecutable());
    // sh -n parses the script without running it, so exit code 0 means its syntax is valid.
    EXPECT_EQ(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-n"), script}), 0);
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("--using 'Bob'\\''s $(touch pwned) `x`'"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("exec '"))) << text.toStdString();
    // The second service goes into the subfolder.
    EXPECT_EQ(CDocumentListWindowController::pdfServicesFolder(), first + QStringLiteral("/Vantrim"));
    CUserDefaults::standard().removeValue(QStringLiteral("PDFServicesFolder"));
}

TEST_F(DocumentListWindow, ThePDFServicesFolderIsMadeOnlyWhenAServiceIsSaved)
{
    QTemporaryDir home;
    const QString services = home.filePath(QStringLiteral("PDF Services"));
    CUserDefaults::standard().setValue(QStringLiteral("PDFServicesFolder"), services);
    select({QStringLiteral("Web")});
    // The modal handler is registered before trigger(), because the save panel runs modally inside
    // that call.
    const auto saveAnswering = [this](bool ok) {
        whenModalShows([ok](QWidget* modal) {
            if (auto* panel = qobject_cast<CSimpleSavePanel*>(modal))
                ok ? panel->ok() : panel->cancel();
        });
        toolItem("Save PDF Service")->trigger();
    };

    saveAnswering(false);
    // Cancel must not leave an empty services folder behind; only a saved service creates it.
    EXPECT_FALSE(QFileInfo::exists(services)) << "Cancel left the folder behind";
    saveAnswering(true);
    EXPECT_TRUE(QFileInfo(services + QStringLiteral("/Web")).isExecutable());
    CUserDefaults::standard().removeValue(QStringLiteral("PDFServicesFolder"));
}

TEST_F(DocumentListWindow, TheWindowComesBackWithItsFrameAndToolbar)
{
    // The size and the hidden toolbar are saved when the controller goes and restored by the next
    // one.
    window->mainWindow()->resize(610, 333);
    window->mainWindow()->findChild<QToolBar*>()->hide();
    window.reset();
    window = std::make_unique<CDocumentListWindowController>();
    EXPECT_EQ(window->mainWindow()->size(), QSize(610, 333));
    EXPECT_TRUE(window->mainWindow()->findChild<QToolBar*>()->isHidden());
    // The toolbar is shown again so the saved hidden state does not carry into later tests.
    window->mainWindow()->findChild<QToolBar*>()->show();
}

} // namespace
