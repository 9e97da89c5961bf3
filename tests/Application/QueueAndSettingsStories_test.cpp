// The queue window and the settings windows as a person uses them: the application started
// through its own start-up, reached through its windows and menus, driven with the mouse and
// the keyboard, its timers and watchers left to run before each check.
#include "Application/Source/AppKit/EasySheet.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsPages.h"
#include "Application/Source/SettingsWindow.h"
#include "tests/Application/AppStartup.h"
#include "tests/Application/SettingsFiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Title of the document list window, looked up with app.window in the quit story.
const QString kList = QStringLiteral("Vantrim Settings");
// Three minutes: the wait allowed for the queue to run dry, for a history row to appear and, by
// default, for whenShown to see its widget.
constexpr int kJobLimitMs = 180000;

// ---- what a person sees and does ----

QTableView* table(QWidget* window, const char* name)
{
    // A null window gives null instead of being dereferenced; column and clickRow in turn treat a
    // null table as empty.
    return window ? window->findChild<QTableView*>(QLatin1String(name)) : nullptr;
}
// The queue window's two tables are found by object name: the jobs still waiting or running, and
// the finished jobs with their status.
QTableView* activeJobs(QWidget* queue) { return table(queue, "outletActiveJobsTable"); }
QTableView* history(QWidget* queue) { return table(queue, "outletCompletedJobsTable"); }

// The texts of a table's column, top to bottom, as the table shows them.
QStringList column(QTableView* view, int column)
{
    // Reads the model's display data, so the texts are those the view draws, one per row, in model
    // order.
    QStringList texts;
    for (int row = 0; view && row < view->model()->rowCount(); ++row)
        texts.append(view->model()->index(row, column).data().toString());
    return texts;
}

// Clicks the row of the table whose first column shows the text; false when there is none.
bool clickRow(QTableView* view, const QString& firstColumn)
{
    for (int row = 0; view && row < view->model()->rowCount(); ++row) {
        const QModelIndex index = view->model()->index(row, 0);
        if (index.data().toString() != firstColumn)
            continue;
        // Scrolled into view first, since the visual rectangle of a row outside the viewport is
        // not where a click reaches it; the click lands at the row's centre.
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
        return true;
    }
    return false;
}

// Drops files on the widget the way a file manager's drag does.
bool dropFiles(QWidget* target, const QStringList& paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    // Both events carry the same point and data; the drop is sent only once the enter event is
    // accepted, as in a real drag, and the result says whether the widget took the files.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Runs action on the widget as soon as find() shows one (within the limit), from whatever event
// loop runs then: a sheet that waits for its answer in a loop of its own is answered from there.
void whenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> action, int limitMs = kJobLimitMs)
{
    // A heap timer polls every 20 ms, so the check runs from whichever event loop is spinning, a
    // modal sheet's own loop included; the deadline starts when whenShown is called, not when the
    // widget appears.
    auto* poll = new QTimer;
    const QDeadlineTimer deadline(limitMs);
    QObject::connect(poll, &QTimer::timeout, [poll, find = std::move(find), action = std::move(action), deadline] {
        if (QWidget* shown = find()) {
            // The timer is stopped before action runs, so a nested loop inside action cannot fire
            // this check again; deleteLater frees it once control returns to an event loop.
            poll->deleteLater();
            poll->stop();
            action(shown);
        } else if (deadline.hasExpired()) {
            // After the deadline the timer goes away without calling action; the caller learns
            // that only through its own flag, as the password story does with asked.
            poll->deleteLater();
            poll->stop();
        }
    });
    poll->start(20);
}

// The password sheet while it shows.
QWidget* passwordSheet()
{
    // Only visible top-level widgets count, so a sheet hidden again after its answer is not found.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->objectName() == QLatin1String("passwordPanel"))
            return widget;
    return nullptr;
}

// The visible control of the settings window bound to the key.
template <class T>
T* control(QWidget* settingsWindow, const QString& keyPath)
{
    // Controls are named by their settings key path; findChildren may return several with one
    // name, and the first visible one is taken, null when none shows.
    for (T* widget : settingsWindow->findChildren<T*>(keyPath))
        if (widget->isVisible())
            return widget;
    return nullptr;
}

// The queue window, reached through the Window menu of the document list.
QString copyOf(const AppStartup& app, const QString& source, const QString& name)
{
    // The copy lands in the application's home; any old file is removed first because QFile::copy
    // does not overwrite an existing one, and a failed copy fails the test yet still returns the
    // path.
    const QString path = QDir(app.home()).filePath(name);
    QFile::remove(path);
    EXPECT_TRUE(QFile::copy(source, path)) << source.toStdString();
    return path;
}

// The queue has nothing left to do.
bool queueIdle()
{
    CJobQueueController& queue = CJobQueueController::instance();
    // Both must hold: no active jobs and no current job.
    return queue.countOfActiveJobs() == 0 && !queue.currentJob();
}

// ---- stories ----

TEST(QueueStory, AWrongPasswordShowsItsReasonInAnAlertAndInTheJobsLog)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    const QString locked = QDir(app.home()).filePath(QStringLiteral("locked.pdf"));
    // qpdf encrypts the sample with the user password open-sesame, the owner password owner and
    // 256-bit keys, so opening the copy needs a password.
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("qpdf"),
                          {QStringLiteral("--encrypt"), QStringLiteral("open-sesame"), QStringLiteral("owner"),
                           QStringLiteral("256"), QStringLiteral("--"), QStringLiteral("samples/photo.pdf"), locked}),
        0);
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue) << AppStartup::visibleWindowTitles().join(", ").toStdString();

    bool asked = false;
    // Registered before the drop, so the poll already runs when the job opens the sheet and waits
    // in its own loop; it types a wrong password and presses OK, an ASSERT inside the lambda only
    // leaves the lambda, and asked records that the sheet was reached.
    whenShown(passwordSheet, [&asked](QWidget* sheet) {
        asked = true;
        auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("outletPasswordField"));
        ASSERT_TRUE(field);
        QTest::keyClicks(field, QStringLiteral("wrong"));
        auto* buttons = sheet->findChild<QDialogButtonBox*>();
        ASSERT_TRUE(buttons);
        AppStartup::click(buttons->button(QDialogButtonBox::Ok));
    });
    ASSERT_TRUE(dropFiles(activeJobs(queue)->viewport(), {locked}));
    // The job runs on its own; the wait ends once the queue is idle, and settle then lets pending
    // events and timers run.
    ASSERT_TRUE(QTest::qWaitFor(queueIdle, kJobLimitMs));
    app.settle();
    EXPECT_TRUE(asked);

    // No other job waits: the failure is shown.
    CAlert* alert = AppStartup::alert();
    // The alert's message is the password failure; answering OK must close it, which the next
    // check confirms.
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), QStringLiteral("The provided password was incorrect."));
    EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle();
    EXPECT_FALSE(AppStartup::alert());

    // The history row is written after the alert; wait for it rather than for a fixed time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !column(history(queue), CJobHistoryModel::StatusColumn).isEmpty(); },
                                kJobLimitMs));
    // Exactly one history row, and it says Failed.
    EXPECT_EQ(column(history(queue), CJobHistoryModel::StatusColumn), QStringList{QStringLiteral("Failed")});
    // Selecting the row by its file name fills the queue window's text view with that job's log,
    // which must hold the same reason as the alert.
    ASSERT_TRUE(clickRow(history(queue), QStringLiteral("locked.pdf")));
    app.settle();
    EXPECT_TRUE(queue->findChild<QPlainTextEdit*>()->toPlainText().contains(
        QStringLiteral("The provided password was incorrect.")))
        << queue->findChild<QPlainTextEdit*>()->toPlainText().toStdString();
}

TEST(QueueStory, HoldAndResumeShowOneWordForTheHeldJobsAndTheRunningOneGoesOn)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    // Three copies of one sample under distinct names, dropped together in this order.
    QStringList files;
    for (const char* name : {"first.pdf", "second.pdf", "third.pdf"})
        files.append(copyOf(app, QStringLiteral("samples/photo.pdf"), QLatin1String(name)));

    // Hold is pressed while the first job surely runs: when it reports its first progress.
    QToolButton* hold = AppStartup::toolButton(queue, QStringLiteral("Hold"));
    ASSERT_TRUE(hold);
    // Both connections are single-shot: the first change of current job hooks that job's first
    // progress report, and that report clicks Hold once; hold is the context object, so both
    // connections go if the button is destroyed.
    QObject::connect(
        &CJobQueueController::instance(), &CJobQueueController::currentJobChanged, hold,
        [hold] {
            if (const auto& job = CJobQueueController::instance().currentJob())
                QObject::connect(
                    job->progress(), &CProgress::doubleValueChanged, hold, [hold] { AppStartup::click(hold); },
                    Qt::SingleShotConnection);
        },
        Qt::SingleShotConnection);
    ASSERT_TRUE(dropFiles(activeJobs(queue)->viewport(), files));
    // Hold has taken effect once its button turns disabled.
    ASSERT_TRUE(QTest::qWaitFor([hold] { return !hold->isEnabled(); }, kJobLimitMs));
    app.settle();

    QTableView* rows = activeJobs(queue);
    EXPECT_EQ(column(rows, CActiveJobsModel::FileColumn),
              (QStringList{QStringLiteral("first.pdf"), QStringLiteral("second.pdf"), QStringLiteral("third.pdf")}));
    // Every row, the running one included, shows the single word Held.
    EXPECT_EQ(column(rows, CActiveJobsModel::StatusColumn), QStringList(3, QStringLiteral("Held")));
    EXPECT_TRUE(AppStartup::toolButton(queue, QStringLiteral("Resume"))->isEnabled());
    // The first row's progress text is read, events are let run, and the text must be unchanged: a
    // held job does not advance.
    const QString heldAt = rows->model()->index(0, CActiveJobsModel::ProgressColumn).data().toString();
    app.settle();
    EXPECT_EQ(rows->model()->index(0, CActiveJobsModel::ProgressColumn).data().toString(), heldAt);
    ASSERT_TRUE(CJobQueueController::instance().currentJob());
    // The held job stays current, in the Paused condition.
    EXPECT_EQ(CJobQueueController::instance().currentJob()->condition(), CZederoJob::Paused);

    // After Resume the first row shows a working phase again, the other two show Waiting, and Hold
    // is enabled again.
    ASSERT_TRUE(app.clickToolButton(queue, QStringLiteral("Resume")));
    const QStringList resumed = column(rows, CActiveJobsModel::StatusColumn);
    ASSERT_EQ(resumed.size(), 3);
    EXPECT_TRUE(resumed.at(0) == QLatin1String("Scanning") || resumed.at(0) == QLatin1String("Shrinking"))
        << resumed.at(0).toStdString();
    EXPECT_EQ(resumed.mid(1), QStringList(2, QStringLiteral("Waiting")));
    EXPECT_TRUE(hold->isEnabled());

    // All three jobs then finish as Completed with no alert.
    ASSERT_TRUE(QTest::qWaitFor(queueIdle, kJobLimitMs));
    app.settle();
    EXPECT_EQ(column(history(queue), CJobHistoryModel::StatusColumn), QStringList(3, QStringLiteral("Completed")));
    EXPECT_FALSE(AppStartup::alert());
}

// The answer to a command, kept for the test.
class RecordingReply : public CScriptReplyChannel {
public:
    // jobEnded is ignored; finish keeps whether the command finished, so result stays empty until
    // the reply is answered.
    void jobEnded(const CJobEnd&) override {}
    void finish(bool finished, const QString&) override { result = finished; }
    std::optional<bool> result;
};

TEST(QueueStory, QuitWhileCommandsWaitInAHeldQueueSaysSoAndQuitsOnceTheyAreDone)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    // Hold is pressed before any job arrives, so the commanded jobs stay queued.
    ASSERT_TRUE(app.clickToolButton(queue, QStringLiteral("Hold")));
    // A script request to process three copies with the Email settings, answered through reply.
    CScriptRequest request;
    request.command = CScriptRequest::Command::Process;
    request.usingName = QStringLiteral("Email");
    for (const char* name : {"first.pdf", "second.pdf", "third.pdf"})
        request.files.append(copyOf(app, QStringLiteral("samples/photo.pdf"), QLatin1String(name)));
    auto reply = std::make_shared<RecordingReply>();
    app.controller().handleScriptRequest(request, reply);
    app.settle(300);
    // All three commanded jobs are in the queue.
    ASSERT_EQ(CJobQueueController::instance().countOfActiveJobs(), 3);

    // Ctrl+Q in the list: Vantrim stays, and the queue comes to the front saying why.
    QWidget* list = app.window(kList);
    // Ctrl+Q goes to the document list window; with jobs waiting the application keeps running and
    // brings the queue window to the front, where the note gives the count and the hold.
    app.pressKey(list, Qt::Key_Q, Qt::ControlModifier);
    app.settle(300);
    EXPECT_FALSE(app.hasQuit());
    EXPECT_EQ(QApplication::activeWindow(), queue);
    QLabel* note = queue->findChild<QLabel*>(QStringLiteral("outletQuitNote"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Vantrim quits when the 3 jobs in the queue have finished. "
                                           "The queue is on hold: Resume runs the jobs."));

    // Resume: the jobs run, the command is answered, and then Vantrim quits; the last word the
    // note had says so, never "the 0 jobs".
    ASSERT_TRUE(app.clickToolButton(queue, QStringLiteral("Resume")));
    app.settle(300);
    // Once resumed, the note no longer mentions the hold.
    EXPECT_FALSE(note->text().contains(QStringLiteral("on hold"))) << note->text().toStdString();
    QStringList seen;
    // The note is sampled every millisecond while waiting for the quit, and each change of text is
    // recorded; QPointer turns null if the label is destroyed while quitting, so the sampler then
    // stops reading it.
    QPointer<QLabel> watched(note);
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (watched && (seen.isEmpty() || seen.last() != watched->text()))
            seen.append(watched->text());
    });
    look.start(1);
    EXPECT_TRUE(app.waitForQuit(kJobLimitMs));
    look.stop();
    ASSERT_FALSE(seen.isEmpty());
    // The command must be answered as finished before the sampled texts are checked.
    EXPECT_EQ(reply->result, std::optional<bool>(true));
    EXPECT_FALSE(seen.join(QLatin1Char('\n')).contains(QStringLiteral(" 0 jobs"))) << seen.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(seen.last().toStdString(), "Every job in the queue has finished: Vantrim quits.");
}

TEST(QueueStory, AFailedJobsLogShowsWhenItsHistoryRowIsSelected)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    // A file named as a PDF that is none fails in the engine while the photo still waits.
    const QString broken = QDir(app.home()).filePath(QStringLiteral("broken.pdf"));
    QFile text(broken);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are notes, not a PDF\n");
    text.close();
    const QString photo = copyOf(app, QStringLiteral("samples/photo.pdf"), QStringLiteral("photo.pdf"));
    // Dropped in one drop, the broken file ahead of the photo copy.
    ASSERT_TRUE(dropFiles(activeJobs(queue)->viewport(), {broken, photo}));
    ASSERT_TRUE(QTest::qWaitFor(queueIdle, kJobLimitMs));
    app.settle();
    EXPECT_FALSE(AppStartup::alert()); // the photo still waited when the broken file failed

    // The log view is the queue window's plain text edit, found by type; selecting a history row
    // fills it with that job's log.
    QPlainTextEdit* log = queue->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(clickRow(history(queue), QStringLiteral("broken.pdf")));
    app.settle();
    const QString brokenLog = log->toPlainText();
    EXPECT_TRUE(brokenLog.contains(QStringLiteral("Error"))) << brokenLog.toStdString();
    ASSERT_TRUE(clickRow(history(queue), QStringLiteral("photo.pdf")));
    app.settle();
    // The photo's log replaces the broken file's log and holds no Error.
    EXPECT_NE(log->toPlainText(), brokenLog);
    EXPECT_FALSE(log->toPlainText().contains(QStringLiteral("Error"))) << log->toPlainText().toStdString();
}

TEST(SettingsStory, EachShippedDocumentOpensAtTheUsageLevelItsNameSuggests)
{
    AppStartup app;
    app.start(); // the first start installs Email, Web and Print
    // The level title and the description of what each shipped document produces, matched against
    // the current item of the Usage combo box.
    const struct {
        const char* document;
        const char* level; // the start of the level's title
        const char* produces;
    } shipped[] = {
        {"Email", "E-mail:", "72 ppi, quality 60"},
        {"Web", "Web:", "96 ppi, quality 75"},
        {"Print", "Print:", "150 ppi, quality 100, keeps standard fonts"},
    };
    for (const auto& expected : shipped) {
        // Each document opens in its own window; the Usage breadcrumb shows the page holding the
        // basic.usage combo box.
        QWidget* window = editDocument(app, QLatin1String(expected.document));
        ASSERT_TRUE(window) << expected.document;
        ASSERT_TRUE(clickBreadcrumb(window, QStringLiteral("Usage")));
        app.settle(300);
        auto* usage = control<QComboBox>(window, QStringLiteral("basic.usage"));
        ASSERT_TRUE(usage) << expected.document;
        EXPECT_TRUE(usage->currentText().startsWith(QLatin1String(expected.level)))
            << usage->currentText().toStdString();
        EXPECT_TRUE(usage->currentText().contains(QLatin1String(expected.produces)))
            << usage->currentText().toStdString();
        // No level promises what the viewers rule takes back.
        for (int item = 0; item < usage->count(); ++item)
            EXPECT_FALSE(usage->itemText(item).contains(QStringLiteral("lossless"), Qt::CaseInsensitive))
                << usage->itemText(item).toStdString();
        // After closing, app.window must find no window for the document once events have run.
        window->close();
        app.settle(300);
        EXPECT_FALSE(app.window(QLatin1String(expected.document)));
    }
}

TEST(SettingsStory, AnOutOfRangeQualityIsNotTakenAndADocumentHoldingOneIsRefusedAtSave)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Web")});
    // A document holding a quality the engine refuses, as an older version could save it.
    writeWithRefusedQuality(app.settingsPath(QStringLiteral("Web")), app.settingsPath(QStringLiteral("Web Low")));
    app.start();

    // Web, switched to the advanced pages: typing 3 as the quality is not taken.
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    ASSERT_TRUE(app.clickToolButton(web, QStringLiteral("Basic/Advanced")));
    app.settle(300);
    // Switching to the advanced pages asks first; OK accepts.
    ASSERT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle(300);
    ASSERT_TRUE(clickBreadcrumb(web, QStringLiteral("Color Images")));
    app.settle(300);
    auto* quality = control<QSpinBox>(web, QStringLiteral("advanced.color.imageJPEGQuality"));
    ASSERT_TRUE(quality);
    const int before = quality->value();
    ASSERT_TRUE(AppStartup::activate(web));
    AppStartup::click(quality);
    // Ctrl+A selects the field's text so the typed 3 replaces it, and Tab leaves the field; value
    // and shown text must stay as before, since 3 is below the range 5 to 100 given in the alert
    // further down.
    QTest::keyClick(quality, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(quality, QStringLiteral("3"));
    QTest::keyClick(quality, Qt::Key_Tab);
    app.settle(300);
    EXPECT_EQ(quality->value(), before);
    EXPECT_EQ(quality->text(), QString::number(before));

    // "Web Low" opens with its 3 shown; Save is refused with the reason, and the file stays.
    QWidget* low = editDocument(app, QStringLiteral("Web Low"));
    ASSERT_TRUE(low);
    ASSERT_TRUE(clickBreadcrumb(low, QStringLiteral("Color Images")));
    app.settle(300);
    auto* lowQuality = control<QSpinBox>(low, QStringLiteral("advanced.color.imageJPEGQuality"));
    ASSERT_TRUE(lowQuality);
    // The out-of-range 3 from the file is shown as it is.
    EXPECT_EQ(lowQuality->text(), QStringLiteral("3"));
    // The file's bytes are kept to prove that a refused save leaves it unchanged.
    QFile saved(app.settingsPath(QStringLiteral("Web Low")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    saved.close();
    ASSERT_TRUE(clickBreadcrumb(low, QStringLiteral("Clean Up")));
    app.settle(300);
    AppStartup::click(control<QCheckBox>(low, QStringLiteral("advanced.misc.removeMetadata")));
    // Save is refused with an alert naming the value and the range; after OK the file still holds
    // the same bytes.
    ASSERT_TRUE(app.clickToolButton(low, QStringLiteral("Save")));
    app.settle(300);
    CAlert* alert = AppStartup::alert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("is 3; it must be from 5 to 100")))
        << alert->informativeText().toStdString();
    EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    saved.close();

    // An arrow key brings the quality into the range; now Save writes the file.
    ASSERT_TRUE(clickBreadcrumb(low, QStringLiteral("Color Images")));
    app.settle(300);
    ASSERT_TRUE(AppStartup::activate(low));
    AppStartup::click(lowQuality);
    // One step up from 3 gives 4, still below the minimum, so the value settles at 5.
    QTest::keyClick(lowQuality, Qt::Key_Up);
    EXPECT_EQ(lowQuality->value(), 5);
    ASSERT_TRUE(app.clickToolButton(low, QStringLiteral("Save")));
    app.settle(300);
    EXPECT_FALSE(AppStartup::alert());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // With the value in range the save succeeds without an alert and the file's bytes change.
    EXPECT_NE(saved.readAll(), bytes);
}

TEST(SettingsStory, UndoOfASwitchToBasicBringsBackTheAdvancedValuesExactly)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Web")});
    app.start();
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    // The open document is fetched from the document controller by its file's URL, so the test can
    // read its settings and the page group the wizard shows.
    CZederoOptionsDocument* document = CBetterDocumentController::sharedDocumentController()->documentForURL(
        QUrl::fromLocalFile(app.settingsPath(QStringLiteral("Web"))));
    ASSERT_TRUE(document);
    const auto shownGroup = [document] {
        return document->mainWindowController()->wizard()->currentPageGroup()->identifier();
    };
    const QString key = QStringLiteral("advanced.color.imageJPEGQuality");

    // In Advanced, Quality 42.
    ASSERT_TRUE(app.clickToolButton(web, QStringLiteral("Basic/Advanced")));
    app.settle(300);
    ASSERT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle(300);
    ASSERT_TRUE(clickBreadcrumb(web, QStringLiteral("Color Images")));
    app.settle(300);
    auto* quality = control<QSpinBox>(web, key);
    ASSERT_TRUE(quality);
    ASSERT_NE(quality->value(), 42);
    ASSERT_TRUE(AppStartup::activate(web));
    AppStartup::click(quality);
    QTest::keyClick(quality, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(quality, QStringLiteral("42"));
    QTest::keyClick(quality, Qt::Key_Tab);
    app.settle(300);
    // The typed value reaches the document's settings under the key, not only the spin box.
    ASSERT_EQ(document->settings().value(key).toInt(), 42);

    // To Basic (no question), then Ctrl+Z: Advanced again, with 42.
    ASSERT_TRUE(app.clickToolButton(web, QStringLiteral("Basic/Advanced")));
    app.settle(300);
    // Switching back to Basic asks nothing, and the wizard shows the basic group.
    ASSERT_FALSE(AppStartup::alert());
    ASSERT_EQ(shownGroup(), QStringLiteral("basic"));
    // Ctrl+Z undoes the switch: the advanced group returns, mode is advanced again and the key
    // still holds 42.
    app.pressKey(web, Qt::Key_Z, Qt::ControlModifier);
    app.settle(300);
    EXPECT_EQ(shownGroup(), QStringLiteral("advanced"));
    EXPECT_EQ(document->settings().value(QStringLiteral("mode")).toString(), QStringLiteral("advanced"));
    EXPECT_EQ(document->settings().value(key).toInt(), 42);
    ASSERT_TRUE(clickBreadcrumb(web, QStringLiteral("Color Images")));
    app.settle(300);
    // The control is looked up again after the undo rather than reusing the earlier pointer.
    quality = control<QSpinBox>(web, key);
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->value(), 42);

    // Saving writes 42.
    app.pressKey(web, Qt::Key_S, Qt::ControlModifier);
    app.settle(300);
    EXPECT_FALSE(AppStartup::alert());
    QFile saved(app.settingsPath(QStringLiteral("Web")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    CZederoDocumentModel model;
    CError error;
    ASSERT_TRUE(model.readFromData(saved.readAll(), CZederoOptionsDocument::kType, &error));
    EXPECT_EQ(model.settings().value(key).toInt(), 42);
    EXPECT_EQ(model.settings().value(QStringLiteral("mode")).toString(), QStringLiteral("advanced"));
}

} // namespace
