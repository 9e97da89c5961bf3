// The queue window with real jobs: drops, the toolbar, Delete, the history and the password sheet.
#include "Application/Source/AppKit/EasySheet.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Droplet.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/Scripting/JobQueueProcessor.h"
#include "tests/Application/ModalRun.h"
#include "tests/Application/WindowTestSupport.h"

#include <QAction>
#include <QDropEvent>
#include <QEventLoop>
#include <QTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

// Two minutes, the limit every wait for jobs in this suite gives QTest::qWaitFor; a wait that runs
// out makes its ASSERT fail instead of hanging the run.
constexpr int kJobTimeoutMs = 120000;

// Each test starts with an Email settings document in a fresh settings folder, a temporary folder
// holding a sample PDF and a text file, an empty history, a running queue and the window shown;
// TearDown empties the queue and sets it running again, so the shared controllers are usable by
// the next test.
class QueueWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString folder = cleanSettingsFolder();
        // The stored default document name is dropped first, so no choice made by an earlier test
        // decides which document defaultDocument() answers.
        CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
        ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Email"), folder + QStringLiteral("/Email.vantrim4")));
        CDocumentListController::instance().setDocuments(std::nullopt);
        // Errors the jobs present go to `errors`, where tests count them instead of seeing
        // dialogs.
        CInteraction::setErrorPresenter(errors);
        ASSERT_TRUE(files.isValid());
        // The source path is relative, so the tests must run from a working folder that holds
        // samples/photo.pdf.
        ASSERT_TRUE(QFile::copy(QStringLiteral("samples/photo.pdf"), pdf()));
        QFile text(files.filePath(QStringLiteral("notes.txt")));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        // Plain text serves as input no job can shrink: dropped alone it is refused, and its job
        // fails.
        text.write("not a PDF\n");
        // With the history empty, historyStatuses lists only this test's jobs, in the order they
        // ended.
        CJobHistoryController::instance().clear();
        // Some tests stop the queue; each starts with it running.
        queue().setRunning(true);
        window().showWindow();
    }
    void TearDown() override
    {
        // The jobs go before the queue is set running, so a waiting job left by a test cannot
        // start in the next one.
        queue().deleteAllJobs();
        queue().setRunning(true);
        window().hideWindow();
        CInteraction::reset();
    }
    static CJobQueueController& queue() { return CJobQueueController::instance(); }
    static CJobQueueWindowController& window() { return CJobQueueWindowController::instance(); }
    QString pdf() const { return files.filePath(QStringLiteral("photo.pdf")); }
    QAction* toolItem(const char* name) const
    {
        // Actions are found by object name; a name with no action gives null, which the tests then
        // dereference.
        return window().mainWindow()->findChild<QAction*>(QLatin1String(name));
    }
    static bool waitUntilIdle()
    {
        // Both the active count and the current job are checked, as they are separate states and
        // either alone could report idle while the other still shows work.
        return QTest::qWaitFor([] { return queue().countOfActiveJobs() == 0 && !queue().currentJob(); }, kJobTimeoutMs);
    }
    // The text a history row's tool tip shows (in the model's order, oldest first).
    static QString toolTip(int row, int column = CJobHistoryModel::FileColumn)
    {
        QTextDocument text;
        // The tool tip is HTML; QTextDocument turns it into plain text, so escaped characters
        // compare as the characters they stand for and tags disappear.
        text.setHtml(window().historyModel()->index(row, column).data(Qt::ToolTipRole).toString());
        return text.toPlainText();
    }
    static QStringList historyStatuses()
    {
        QStringList statuses;
        // In the controller's order, oldest first, which tests match against the order they
        // submitted jobs.
        for (const CLogEntry& entry : CJobHistoryController::instance().entries())
            statuses.append(entry.status);
        return statuses;
    }
    // Drops the files on the active-jobs table the way a drag from a file manager does.
    bool drop(const QStringList& paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        data.setUrls(urls);
        QWidget* viewport = window().activeTable()->viewport();
        // The drag-enter goes first, as in a real drag; a view that refuses it gets no drop, and
        // drop answers false, as the first test expects for a text file alone.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        if (!enter.isAccepted())
            return false;
        // The answer is whether the view accepted the drop itself.
        QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &dropEvent);
        return dropEvent.isAccepted();
    }

    QTemporaryDir files;
    std::shared_ptr<CRecordingErrorPresenter> errors = std::make_shared<CRecordingErrorPresenter>();
};

TEST_F(QueueWindow, ADroppedPDFAndTextFileMakeTwoJobsAndTheTextOneFails)
{
    // Dropped alone, the text file is refused at drag-enter and makes no job.
    EXPECT_FALSE(drop({files.filePath(QStringLiteral("notes.txt"))}));
    EXPECT_EQ(queue().countOfActiveJobs(), 0);

    // Together with a PDF the drop is accepted and both files become jobs, the text one included.
    ASSERT_TRUE(drop({pdf(), files.filePath(QStringLiteral("notes.txt"))}));
    EXPECT_EQ(queue().countOfActiveJobs(), 2);
    EXPECT_EQ(window().activeTable()->model()->rowCount(), 2);
    // Dropped jobs get the default settings document.
    EXPECT_EQ(queue().activeJobs().first()->settingsUrl(),
              CDocumentListController::instance().defaultDocument()->url());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(historyStatuses(), (QStringList{QStringLiteral("Completed"), QStringLiteral("Failed")}));
    // Only the text job failed, so exactly one error reaches the presenter.
    EXPECT_EQ(errors->errors.size(), 1); // the last job's failure
    EXPECT_EQ(window().historyTable()->model()->rowCount(), 2);
    EXPECT_EQ(window().activeTable()->model()->rowCount(), 0);
}

TEST_F(QueueWindow, HoldPausesTheRunningJobAndResumeFinishesIt)
{
    // Before anything runs, Hold is offered and Resume is not.
    EXPECT_TRUE(toolItem("Hold")->isEnabled());
    EXPECT_FALSE(toolItem("Resume")->isEnabled());
    const auto job =
        CZederoJob::create(QUrl::fromLocalFile(pdf()), CDocumentListController::instance().defaultDocument()->url());
    // Hold at the engine's first progress report, while the job is surely running.
    QObject::connect(job->progress(), &CProgress::doubleValueChanged, toolItem("Hold"), &QAction::trigger,
                     Qt::SingleShotConnection);
    // The connection above disconnects after its first signal (SingleShotConnection), so later
    // progress reports do not press Hold again.
    queue().runJob(job);
    ASSERT_TRUE(QTest::qWaitFor([] { return !queue().isRunning(); }, kJobTimeoutMs));
    EXPECT_FALSE(queue().isRunning());
    EXPECT_FALSE(toolItem("Hold")->isEnabled());
    EXPECT_TRUE(toolItem("Resume")->isEnabled());
    EXPECT_EQ(job->condition(), CZederoJob::Paused);
    // A pause that did not hold would let the job finish in this time, which the next two checks
    // would catch.
    QTest::qWait(300);
    EXPECT_EQ(queue().countOfActiveJobs(), 1);
    EXPECT_NE(job->mode(), CZederoJob::Complete);

    toolItem("Resume")->trigger();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(historyStatuses(), QStringList{QStringLiteral("Completed")});
}

TEST_F(QueueWindow, TheDeleteKeyCancelsTheRunningJobAndRemovesAWaitingOneWithoutHistory)
{
    const QUrl settings = CDocumentListController::instance().defaultDocument()->url();
    // Stopped, so both jobs wait and the first Delete can only meet a waiting job.
    queue().setRunning(false);
    for (int i = 0; i < 2; ++i)
        queue().runJob(CZederoJob::create(QUrl::fromLocalFile(pdf()), settings));
    // The log of the second waiting job is shown once its row is selected; the wait proves the
    // selection drives the log view.
    queue().activeJobs().at(1)->appendLog(QStringLiteral("Scanning page 1"));
    window().activeTable()->selectRow(1);
    EXPECT_TRUE(
        QTest::qWaitFor([] { return window().logView()->toPlainText() == QStringLiteral("Scanning page 1"); }, 5000));
    window().activeTable()->setFocus();
    // A waiting job removed by Delete leaves no history entry.
    QTest::keyClick(window().activeTable(), Qt::Key_Delete);
    EXPECT_EQ(queue().countOfActiveJobs(), 1);
    EXPECT_TRUE(historyStatuses().isEmpty());

    queue().setRunning(true);
    // Started again, the remaining job becomes current; Delete on it must cancel it rather than
    // just remove it.
    ASSERT_TRUE(QTest::qWaitFor([] { return bool(queue().currentJob()); }, kJobTimeoutMs));
    queue().actionPauseJobs(); // keeps it running until it is deleted
    window().activeTable()->selectRow(0);
    toolItem("Delete")->trigger();
    // The queue is set running again after the pause so that waitUntilIdle can be met.
    queue().setRunning(true);
    ASSERT_TRUE(waitUntilIdle());
    // The history entry may be written after the queue reports idle, so it is waited for on its
    // own.
    ASSERT_TRUE(QTest::qWaitFor([] { return !historyStatuses().isEmpty(); }, kJobTimeoutMs));
    EXPECT_EQ(historyStatuses(), QStringList{QStringLiteral("Canceled")});
}

TEST_F(QueueWindow, FailuresWhileJobsWaitAreOnlyRecordedTheLastIsShown)
{
    // Stopped, so all three jobs fail only after all have been queued; only the last failure,
    // gone2.pdf, reaches the presenter.
    queue().setRunning(false);
    for (int i = 0; i < 3; ++i) {
        // Files that are gone by the time their job starts; the failure names the file.
        const QString path = files.filePath(QStringLiteral("gone%1.pdf").arg(i));
        queue().runJob(CZederoJob::create(QUrl::fromLocalFile(path),
                                          CDocumentListController::instance().defaultDocument()->url()));
    }
    queue().setRunning(true);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(historyStatuses(), QStringList(3, QStringLiteral("Failed")));
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_TRUE(errors->errors.first().localizedDescription().contains(QStringLiteral("gone2.pdf")))
        << errors->errors.first().localizedDescription().toStdString();
    // The history table can lag behind the controller's entries, hence the wait for its third row.
    EXPECT_TRUE(QTest::qWaitFor([] { return window().historyTable()->model()->rowCount() == 3; }, 5000));
    // The latest first: its log says why it failed.
    window().historyTable()->sortByColumn(CJobHistoryModel::FinishedColumn, Qt::DescendingOrder);
    window().historyTable()->selectRow(0);
    EXPECT_TRUE(window().logView()->toPlainText().contains(QStringLiteral("gone2.pdf")))
        << window().logView()->toPlainText().toStdString();
}

TEST_F(QueueWindow, AHistoryRowsToolTipNamesWhereTheOutputWentAndTheSettings)
{
    // One file run with two settings documents, whose rows show the same name, status and sizes,
    // and a file whose job fails after its output's name was taken.
    const QString web = CFolders::settingsFolder() + QStringLiteral("/Web.vantrim4");
    // A second settings document, so the same input can be run twice with different settings.
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), web));
    const QUrl email = CDocumentListController::instance().defaultDocument()->url();
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    const std::shared_ptr<CZederoJob> jobs[] = {
        CZederoJob::create(QUrl::fromLocalFile(pdf()), email),
        CZederoJob::create(QUrl::fromLocalFile(pdf()), QUrl::fromLocalFile(web)),
        CZederoJob::create(QUrl::fromLocalFile(notes), email)};
    for (const std::shared_ptr<CZederoJob>& job : jobs)
        queue().runJob(job);
    ASSERT_TRUE(waitUntilIdle());
    // The text job is last and the only one that fails; its row must say it has no output.
    ASSERT_EQ(historyStatuses(), (QStringList{"Completed", "Completed", "Failed"}));
    struct Row {
        QString output; // empty: none
        QString settings;
    } expected[] = {
        {jobs[0]->outputPath(), QStringLiteral("Email")},
        {jobs[1]->outputPath(), QStringLiteral("Web")},
        {QString(), QStringLiteral("Email")},
    };
    // Two runs of one file must not share an output name, or the tool tips could not tell them
    // apart.
    EXPECT_NE(expected[0].output, expected[1].output);
    for (int row = 0; row < 3; ++row) {
        const QString tip = toolTip(row);
        EXPECT_TRUE(tip.contains(QStringLiteral("Input: ") + (row == 2 ? notes : pdf()))) << tip.toStdString();
        if (expected[row].output.isEmpty()) {
            EXPECT_TRUE(tip.contains(QStringLiteral("Output: none"))) << tip.toStdString();
        } else {
            EXPECT_TRUE(QFileInfo::exists(expected[row].output)) << expected[row].output.toStdString();
            EXPECT_TRUE(tip.contains(QStringLiteral("Output: ") + expected[row].output)) << tip.toStdString();
        }
        EXPECT_TRUE(tip.contains(QStringLiteral("Settings: ") + expected[row].settings)) << tip.toStdString();
        // The whole row says it.
        for (int column = 0; column < CJobHistoryModel::ColumnCount; ++column)
            EXPECT_EQ(toolTip(row, column), tip) << row << " " << column;
    }
}

TEST_F(QueueWindow, ThePasswordSheetTakesAWrongThenTheRightPassword)
{
    const QString encrypted = files.filePath(QStringLiteral("locked.pdf"));
    // Needs the qpdf tool on the path; it encrypts the sample with the user password
    // "open-sesame", owner password "owner" and a 256-bit key.
    ASSERT_EQ(QProcess::execute(QStringLiteral("qpdf"),
                                {QStringLiteral("--encrypt"), QStringLiteral("open-sesame"), QStringLiteral("owner"),
                                 QStringLiteral("256"), QStringLiteral("--"), pdf(), encrypted}),
              0);
    CInteraction::setPasswordPrompt(std::make_shared<CAskPasswordSheet>());
    const QUrl settings = CDocumentListController::instance().defaultDocument()->url();
    // The wrong password comes first, so the first job fails and the second completes, as the
    // final statuses show.
    for (const QString& password : {QStringLiteral("wrong"), QStringLiteral("open-sesame")}) {
        bool asked = false;
        // The callback checks the field hides its text, types the password and confirms; `asked`
        // proves the sheet came up for each job.
        whenModalShows([&asked, password](QWidget* sheet) {
            auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("outletPasswordField"));
            ASSERT_TRUE(field);
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            asked = true;
            field->setText(password);
            qobject_cast<CEasySheet*>(sheet)->ok();
        });
        queue().runJob(CZederoJob::create(QUrl::fromLocalFile(encrypted), settings));
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_TRUE(asked);
    }
    EXPECT_EQ(historyStatuses(), (QStringList{QStringLiteral("Failed"), QStringLiteral("Completed")}));
}

TEST_F(QueueWindow, TheHistorySortsAndRowsKeepTheirEntries)
{
    CJobHistoryController& history = CJobHistoryController::instance();
    // Logged in the order 300, 100, 200, so a sorted view differs from the logging order.
    for (qint64 size : {300, 100, 200}) {
        QVariantMap statistics;
        statistics[QStringLiteral("inputUrl")] = QUrl::fromLocalFile(QStringLiteral("/tmp/in%1.pdf").arg(size));
        statistics[QStringLiteral("inputSize")] = size;
        statistics[QStringLiteral("status")] = QStringLiteral("Completed");
        ASSERT_TRUE(history.log(statistics));
    }
    QTableView* table = window().historyTable();
    ASSERT_EQ(table->model()->rowCount(), 3);
    // Ascending by input size, view rows 0..2 hold 100, 200, 300, i.e. 100 * (row + 1);
    // historyEntryAtRow must map through the sort.
    table->sortByColumn(CJobHistoryModel::BeforeColumn, Qt::AscendingOrder);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(window().historyEntryAtRow(row)->inputSize, std::optional<qint64>(100 * (row + 1)));
    toolItem("ClearHistory")->trigger();
    EXPECT_EQ(table->model()->rowCount(), 0);
}

TEST_F(QueueWindow, HistoryToolTipsNameDropletsShowNamesAsTheyAreAndSayWhatIsMissing)
{
    // A settings URL inside this folder, named CDroplet::kSettings, is shown as the droplet, e.g.
    // "Settings: the droplet Email Droplet".
    const QString droplet = QStringLiteral("/home/u/Desktop/Email Droplet");
    struct Case {
        const char* what;
        QVariantMap statistics;
        QStringList lines;
    } cases[] = {
        {"a droplet's job",
         {{"inputUrl", QUrl::fromLocalFile("/home/u/a.pdf")},
          {"outputUrl", QUrl::fromLocalFile("/home/u/a (shrunk).pdf")},
          {"settingsUrl", QUrl::fromLocalFile(droplet + "/" + CDroplet::kSettings)},
          {"status", "Completed"}},
         {"Input: /home/u/a.pdf", "Output: /home/u/a (shrunk).pdf", "Settings: the droplet Email Droplet"}},
        {"a name that looks like markup",
         {{"inputUrl", QUrl::fromLocalFile("/home/u/<b>bold</b>.pdf")},
          {"outputUrl", QUrl::fromLocalFile("/home/u/<b>bold</b> (shrunk).pdf")},
          {"settingsUrl", QUrl::fromLocalFile("/home/u/<i>Web &amp; more.vantrim4")},
          {"status", "Completed"}},
         {"Input: /home/u/<b>bold</b>.pdf", "Output: /home/u/<b>bold</b> (shrunk).pdf", "Settings: <i>Web &amp; more"}},
        {"a job skipped before it had settings or an output",
         {{"inputUrl", QUrl::fromLocalFile("/home/u/c.pdf")}, {"status", "Canceled"}},
         {"Input: /home/u/c.pdf", "Output: none", "Settings: none"}},
    };
    // Logged in case order, so history row N is case N.
    for (const Case& c : cases)
        ASSERT_TRUE(CJobHistoryController::instance().log(c.statistics)) << c.what;
    // The markup case shows names literally: "&amp;" in a file name stays "&amp;" and the
    // ".vantrim4" ending is dropped from the settings name.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(toolTip(row).toStdString(), cases[row].lines.join(QLatin1Char('\n')).toStdString())
            << cases[row].what;
}

// The rows follow every kind of change of the list, row by row: no change rebuilds them all.
TEST_F(QueueWindow, RowsFollowTheListOneChangeAtATime)
{
    // Stopped, so no job starts and the list changes only by setActiveJobs.
    queue().setRunning(false);
    CActiveJobsModel* model = window().activeJobsModel();
    QList<CJobQueueController::Job> jobs;
    for (int i = 0; i < 6; ++i)
        jobs.append(CZederoJob::create(QUrl::fromLocalFile(files.filePath(QStringLiteral("%1.pdf").arg(i)))));
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    struct Step {
        const char* name;
        QList<int> order;
        // Counted in contiguous runs, one signal per run; e.g. going from 0,1,3,4,5 to 1,4 removes
        // 0, 3 and 5, which are not adjacent, so three removals.
        int insertions, removals; // runs of rows; -1: not counted
    };
    const Step steps[] = {
        {"all come", {0, 1, 2, 3, 4, 5}, 1, 0}, {"one in the middle goes", {0, 1, 3, 4, 5}, 0, 1},
        {"scattered ones go", {1, 4}, 0, 3},    {"at the start and the end", {2, 1, 4, 5}, 2, 0},
        {"reordered", {5, 4, 1, 2}, -1, -1},    {"all go", {}, 0, 1},
    };
    for (const Step& step : steps) {
        inserted.clear();
        removed.clear();
        QList<CJobQueueController::Job> list;
        for (int index : step.order)
            list.append(jobs.at(index));
        queue().setActiveJobs(list);
        ASSERT_EQ(model->rowCount(), list.size()) << step.name;
        for (int row = 0; row < list.size(); ++row)
            EXPECT_EQ(model->jobAtRow(row), list.at(row)) << step.name << " row " << row;
        if (step.insertions >= 0) {
            EXPECT_EQ(inserted.count(), step.insertions) << step.name;
        }
        if (step.removals >= 0) {
            EXPECT_EQ(removed.count(), step.removals) << step.name;
        }
    }
    // Across all steps, including the reorder, the model never resets.
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(QueueWindow, AnEndedJobAppendsOneRowTheSelectionStaysAndItsLogShows)
{
    CJobHistoryController& history = CJobHistoryController::instance();
    // A hundred seconds back, so each finish date start + N lies in the past and the dates order
    // the entries by N.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-100);
    const auto end = [&history, start](int second, const QStringList& log) {
        const QVariantMap statistics{{"inputUrl", QUrl::fromLocalFile(QStringLiteral("/tmp/in%1.pdf").arg(second))},
                                     {"status", QStringLiteral("Failed")},
                                     {"finishDate", start.addSecs(second)}};
        return history.log(statistics, log);
    };
    {
        // Recorded by another run of the application: its log is not kept here.
        CJobHistoryController earlier(history.path());
        ASSERT_TRUE(earlier.log({{"inputUrl", QUrl::fromLocalFile(QStringLiteral("/tmp/in1.pdf"))},
                                 {"status", QStringLiteral("Failed")},
                                 {"finishDate", start.addSecs(1)}},
                                {QStringLiteral("first")}));
    }
    // The model reloads to pick up the entry written by the other controller.
    window().historyModel()->reload();
    ASSERT_TRUE(end(2, {QStringLiteral("Error: PDF can't be opened")}));
    ASSERT_TRUE(end(3, {QStringLiteral("third")}));

    QTableView* table = window().historyTable();
    table->sortByColumn(CJobHistoryModel::FinishedColumn, Qt::DescendingOrder);
    QSignalSpy resets(window().historyModel(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(window().historyModel(), &QAbstractItemModel::rowsInserted);
    // Sorted latest first the rows are in3, in2, in1, so row 1 is in2.
    table->selectRow(1); // the latest first: in2.pdf
    ASSERT_EQ(window().historyEntryAtRow(1)->inputUrl().fileName(), QStringLiteral("in2.pdf"));
    EXPECT_EQ(window().logView()->toPlainText(), QStringLiteral("Error: PDF can't be opened"));

    // Appending in4 must add one row without a reset, and the selection must move with in2 to its
    // new row.
    ASSERT_TRUE(end(4, {}));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), 1);
    const QModelIndexList selected = table->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(window().historyEntryAtRow(selected.first().row())->inputUrl().fileName(), QStringLiteral("in2.pdf"));
    EXPECT_EQ(window().logView()->toPlainText(), QStringLiteral("Error: PDF can't be opened"));

    // Now in4, in3, in2, in1, so row 3 is the entry whose log this run does not have.
    table->selectRow(3); // in1.pdf, recorded by another run
    EXPECT_TRUE(window().logView()->toPlainText().isEmpty());
    EXPECT_TRUE(window().logView()->placeholderText().contains(QStringLiteral("not among them")));

    // The logs kept have a limit: the oldest go first, the latest stays whatever its size.
    const QStringList half(CJobHistoryController::kKeptLogBytes / 2 / 1024, QString(512, QLatin1Char('x')));
    ASSERT_TRUE(end(5, half));
    ASSERT_TRUE(end(6, half));
    const QList<CLogEntry> entries = history.entries();
    // Entries are oldest first: index 1 is in2 and size - 2 is in5; both logs are gone, while in6,
    // the latest, keeps its whole log.
    EXPECT_FALSE(history.logOfEntry(entries.at(1).id)); // in2.pdf
    EXPECT_FALSE(history.logOfEntry(entries.at(entries.size() - 2).id));
    EXPECT_EQ(history.logOfEntry(entries.last().id), half);
}

// A request of 10,000 files (none of which exists) is answered file by file and leaves one
// history row per file.
TEST_F(QueueWindow, TenThousandFilesInOneRequestAreAnswered)
{
    constexpr int kFiles = 10000;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i)
        paths.append(files.filePath(QStringLiteral("missing %1.pdf").arg(i)));
    CJobQueueProcessor processor(queue());
    int failed = 0;
    // The application's own event loop, which runs one job after the other without a pause.
    QEventLoop loop;
    // Every path is missing, so every job ends Failed; the callback quits the loop only after all
    // 10,000 have ended.
    processor.process(paths, QString(), true, [&failed, &loop](const CJobEnd& end) {
        failed += end.result == CJobEnd::Result::Failed;
        if (failed == kFiles)
            loop.quit();
    });
    // All rows exist before the loop runs, that is, when process returns.
    EXPECT_EQ(window().activeJobsModel()->rowCount(), kFiles);
    // A twenty-minute guard quits the loop if the jobs never all end; the ASSERT below then fails.
    QTimer::singleShot(20 * 60 * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(failed, kFiles);
    EXPECT_EQ(window().activeJobsModel()->rowCount(), 0);
    EXPECT_EQ(window().historyModel()->rowCount(), kFiles);
    // Even with 10,000 failures the presenter gets exactly one.
    EXPECT_EQ(errors->errors.size(), 1); // only the last failure is shown
}

TEST_F(QueueWindow, TheWindowComesBackWithItsFrameAndToolbar)
{
    {
        // Destroying this controller at the end of the block must store its size and toolbar state
        // for the next one.
        CJobQueueWindowController first(queue());
        first.mainWindow()->resize(650, 444);
        first.mainWindow()->findChild<QToolBar*>()->hide();
    }
    CJobQueueWindowController second(queue());
    EXPECT_EQ(second.mainWindow()->size(), QSize(650, 444));
    EXPECT_TRUE(second.mainWindow()->findChild<QToolBar*>()->isHidden());
    // Shown again before `second` is destroyed, so the state it leaves has a visible toolbar.
    second.mainWindow()->findChild<QToolBar*>()->show();
}

} // namespace

namespace {

// The shared windows go before the application does, as they do when it quits.
class SharedWindows : public ::testing::Environment {
public:
    void TearDown() override
    {
        // Released in an environment's TearDown, which runs after the last test, so the windows
        // are destroyed while the application object still exists.
        CJobQueueWindowController::releaseInstance();
        CDocumentListWindowController::releaseInstance();
    }
};
// Registered during static initialisation, before RUN_ALL_TESTS; Google Test takes ownership of
// the environment object.
const auto* const g_sharedWindows = ::testing::AddGlobalTestEnvironment(new SharedWindows);

} // namespace
