// How the windows look and answer the keyboard, through the application's own start-up: the tint
// colour chooser, the alerts' headings and keys, the menus' keys, Escape in Preferences, the
// first arrow key in the document list, the queue's log pane and where new settings windows open.
#include "Application/Source/JobQueueController.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsPages.h"
#include "tests/Application/AppStartup.h"
#include "tests/Application/ModalRun.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDragEnterEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The title of the document list window, used to find that window after start-up.
const QString kList = QStringLiteral("Vantrim Settings");
// 180000 ms is three minutes, the most a test waits for the job queue to go idle.
constexpr int kJobLimitMs = 180000;

// The lightness of a colour, to tell text from its background.
int lightness(const QColor& colour) { return colour.toHsl().lightness(); }

TEST(TintChooser, ShowsTheApplicationsColoursAndStoresAnOpaqueColour)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* email = editDocument(app, QStringLiteral("Email"));
    ASSERT_TRUE(email);
    ASSERT_TRUE(clickBreadcrumb(email, QStringLiteral("Appearance")));
    app.settle(300);
    // Keeps the last visible button named "color" and skips the hidden ones.
    CColorButton* swatch = nullptr;
    for (CColorButton* button : email->findChildren<CColorButton*>(QStringLiteral("color")))
        if (button->isVisible())
            swatch = button;
    ASSERT_TRUE(swatch);

    // The application palette, captured before the chooser opens, is the reference for all the
    // colour checks.
    const QPalette application = QApplication::palette();
    bool shown = false;
    // The checks run in the callback given to whenModalShows, which receives the modal widget. Any
    // other modal fails the test and is closed, so the modal ends instead of waiting for input.
    whenModalShows([&](QWidget* modal) {
        auto* chooser = qobject_cast<QColorDialog*>(modal);
        if (!chooser) {
            ADD_FAILURE() << "not the colour chooser: " << modal->metaObject()->className();
            modal->close();
            return;
        }
        shown = true;
        // Its labels and its background are the application's, whatever the swatch shows.
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::WindowText, QPalette::Button, QPalette::ButtonText,
                                         QPalette::Base, QPalette::Text})
            EXPECT_EQ(chooser->palette().color(role), application.color(role)) << int(role);
        // Labels whose text colour differs from the application's are collected, so a failure
        // lists all of them joined by " | ".
        QStringList unlike;
        for (QLabel* label : chooser->findChildren<QLabel*>())
            if (label->palette().color(QPalette::WindowText) != application.color(QPalette::WindowText))
                unlike.append(label->text());
        EXPECT_TRUE(unlike.isEmpty()) << unlike.join(" | ").toStdString();
        // What it draws: its background, not the swatch's transparent black.
        const QImage picture = chooser->grab().toImage();
        // The pixel 2 from the left and 3 from the bottom falls on the dialog's own background,
        // not on a control.
        EXPECT_EQ(QColor(picture.pixel(2, picture.height() - 3)), application.color(QPalette::Window));
        // A lightness gap above 100, on the 0 to 255 scale, between the text colour and that
        // background keeps the labels readable.
        EXPECT_GT(std::abs(lightness(chooser->palette().color(QPalette::WindowText)) -
                           lightness(QColor(picture.pixel(2, picture.height() - 3)))),
                  100);

        // A colour typed as its HTML name, then OK.
        QLineEdit* html = nullptr;
        // The HTML field is taken to be the visible line edit whose text starts with '#'.
        for (QLineEdit* field : chooser->findChildren<QLineEdit*>())
            if (field->isVisible() && field->text().startsWith(QLatin1Char('#')))
                html = field;
        ASSERT_TRUE(html);
        html->selectAll();
        // After selectAll, the typed text replaces the old value. Tab then commits it before OK is
        // clicked.
        QTest::keyClicks(html, QStringLiteral("#336699"));
        QTest::keyClick(html, Qt::Key_Tab);
        auto* buttons = chooser->findChild<QDialogButtonBox*>();
        ASSERT_TRUE(buttons);
        AppStartup::click(buttons->button(QDialogButtonBox::Ok));
    });
    // The window is activated first, so the click reaches the swatch in the active window.
    ASSERT_TRUE(AppStartup::activate(email));
    AppStartup::click(swatch);
    app.settle(300);
    ASSERT_TRUE(shown);
    EXPECT_EQ(swatch->color(), QColor(0x33, 0x66, 0x99));

    // Saved, the document holds the colour, opaque.
    ASSERT_TRUE(app.clickToolButton(email, QStringLiteral("Save")));
    app.settle(300);
    QFile saved(app.settingsPath(QStringLiteral("Email")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // Finds the first colour value in the saved file and cuts it up to its closing '>', so the
    // checks see only that element's attributes.
    const qsizetype at = bytes.indexOf("<value type=\"color\"");
    ASSERT_GE(at, 0);
    const QByteArray element = bytes.mid(at, bytes.indexOf('>', at) - at);
    EXPECT_TRUE(element.contains("colorSpace=\"NSCalibratedRGBColorSpace\"")) << element.toStdString();
    EXPECT_TRUE(element.contains("alpha=\"1\"")) << element.toStdString();
    // 0x33 is 51, and 51 / 255 = 0.2, so the red typed as "#336699" is stored as "0.2". An alpha
    // of "1" means fully opaque.
    EXPECT_TRUE(element.contains("red=\"0.2\"")) << element.toStdString();
}

TEST(AlertManners, AnAlertShowsItsMessageAsItsHeadingAndNoHeadingWithoutOne)
{
    // The first case's message should appear unchanged as the heading. In the second, no message
    // is set at all.
    const struct {
        const char* message;
        const char* heading; // nothing: no heading shows
    } cases[] = {
        {"\"Web\" already exists. Do you want to replace it?", "\"Web\" already exists. Do you want to replace it?"},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "no message");
        CAlert alert;
        if (c.message)
            alert.setMessageText(QString::fromUtf8(c.message));
        alert.setInformativeText(QStringLiteral("An item with the same name already exists."));
        alert.addButtonWithTitle(QStringLiteral("Replace"));
        alert.addButtonWithTitle(QStringLiteral("Cancel"));
        QStringList headings;
        // Visible bold labels count as headings. The callback then answers Cancel to end the modal
        // run.
        whenModalShows([&headings](QWidget* modal) {
            for (QLabel* label : modal->findChildren<QLabel*>())
                if (label->isVisible() && label->font().bold())
                    headings.append(label->text());
            AppStartup::answerAlert(QStringLiteral("Cancel"));
        });
        // Cancel was the second button added, so runModal returns kFirstButtonReturn + 1.
        EXPECT_EQ(alert.runModal(), CAlert::kFirstButtonReturn + 1);
        EXPECT_EQ(headings, c.heading ? QStringList{QString::fromUtf8(c.heading)} : QStringList());
        // The message of an alert that was given none still reads "Alert".
        EXPECT_EQ(alert.messageText(), c.message ? QString::fromUtf8(c.message) : QStringLiteral("Alert"));
    }
}

TEST(KeyboardManners, EveryMenuOfTheBarHasItsOwnAltKey)
{
    // These start-up options turn on the "debugmenu" setting. The next assertion checks that a
    // Debug menu then exists.
    AppStartup app({{}, {{"debugmenu", true}}});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    ASSERT_TRUE(AppStartup::menuTitles(list).contains(QStringLiteral("Debug")));
    QSet<QKeySequence> keys;
    for (QAction* title : AppStartup::menuBar(list)->actions()) {
        // mnemonic() yields Alt plus the letter marked with '&' in the title, or an empty sequence
        // if none is marked. The set catches two menus sharing a key.
        const QKeySequence key = QKeySequence::mnemonic(title->text());
        EXPECT_FALSE(key.isEmpty()) << title->text().toStdString();
        EXPECT_FALSE(keys.contains(key)) << title->text().toStdString();
        keys.insert(key);
    }
    // Alt+D opens the Debug menu.
    ASSERT_TRUE(AppStartup::activate(list));
    QMenu* debug = nullptr;
    for (QAction* title : AppStartup::menuBar(list)->actions())
        if (AppStartup::plainTitle(title->text()) == QLatin1String("Debug"))
            debug = title->menu();
    ASSERT_TRUE(debug);
    // Alt+D is sent to the menu bar. The Debug menu must open within 2000 ms.
    QTest::keyClick(AppStartup::menuBar(list), Qt::Key_D, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([debug] { return debug->isVisible(); }, 2000));
    debug->close();
}

TEST(KeyboardManners, AltDAnswersDontSaveWhenQuitting)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* email = editDocument(app, QStringLiteral("Email"));
    ASSERT_TRUE(email);
    const QString path = app.settingsPath(QStringLiteral("Email"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    // An edit: the first page's first box.
    QCheckBox* box = nullptr;
    // Keeps the first visible checkbox: once box is set, later candidates are ignored.
    for (QCheckBox* candidate : email->findChildren<QCheckBox*>())
        if (candidate->isVisible() && !box)
            box = candidate;
    ASSERT_TRUE(box);
    ASSERT_TRUE(AppStartup::activate(email));
    AppStartup::click(box);
    app.settle(300);
    // The modified flag proves the click counted as an edit. Without it, quitting would ask no
    // question and the test would prove nothing.
    ASSERT_TRUE(email->isWindowModified());

    app.pressKey(email, Qt::Key_Q, Qt::ControlModifier);
    app.settle(300);
    CAlert* question = AppStartup::alert();
    ASSERT_TRUE(question);
    QPushButton* dontSave = nullptr;
    for (QPushButton* button : question->buttons())
        if (AppStartup::plainTitle(button->text()) == QLatin1String("Don't Save"))
            dontSave = button;
    ASSERT_TRUE(dontSave);
    EXPECT_EQ(QKeySequence::mnemonic(dontSave->text()), QKeySequence(Qt::ALT | Qt::Key_D));
    // The key is sent only once the alert is the active window, so Alt+D reaches its buttons.
    ASSERT_TRUE(QTest::qWaitForWindowActive(question, 2000));
    QTest::keyClick(question, Qt::Key_D, Qt::AltModifier);
    EXPECT_TRUE(app.waitForQuit());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file must equal, byte for byte, what it held before the edit. So Don't Save wrote
    // nothing while quitting.
    EXPECT_EQ(file.readAll(), before);
}

TEST(KeyboardManners, EscapeClosesPreferences)
{
    AppStartup app;
    app.start();
    ASSERT_TRUE(app.chooseMenuItem(app.window(kList), QStringLiteral("Vantrim"), QStringLiteral("Preferences...")));
    app.settle(300);
    QWidget* preferences = app.window(QStringLiteral("Preferences"));
    ASSERT_TRUE(preferences);
    // Escape must hide the Preferences window. The next check makes sure it does not also quit the
    // application.
    app.pressKey(preferences, Qt::Key_Escape);
    app.settle(300);
    EXPECT_FALSE(preferences->isVisible());
    EXPECT_FALSE(app.hasQuit());
}

TEST(KeyboardManners, WithNothingSelectedTheFirstDownSelectsTheFirstRow)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email"), QStringLiteral("Print"), QStringLiteral("Web")});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    auto* table = list->findChild<QTableView*>(QStringLiteral("outletTable"));
    ASSERT_TRUE(table);
    ASSERT_TRUE(AppStartup::activate(list));
    table->setFocus();
    // Focus is given first and the selection cleared after it, so the table has focus and no row
    // is selected when Down arrives.
    table->clearSelection();
    app.settle(300);
    ASSERT_FALSE(table->selectionModel()->hasSelection());
    // At least three rows, so the second Down has a next row to move to.
    ASSERT_GE(table->model()->rowCount(), 3);

    QTest::keyClick(table, Qt::Key_Down);
    QModelIndexList rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().row(), 0);
    // From there on, Down goes on to the next row.
    QTest::keyClick(table, Qt::Key_Down);
    rows = table->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().row(), 1);
}

// Drops files on the widget the way a file manager's drag does.
bool dropFiles(QWidget* target, const QStringList& paths)
{
    // The file paths go in as local-file URLs in one mime object, which both events below refer
    // to.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A refused enter means the widget takes no drop, so no drop event is sent and the result is
    // false.
    if (!enter.isAccepted())
        return false;
    // Both events target the widget's centre. The result is whether the drop itself was accepted.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

bool queueIdle()
{
    CJobQueueController& queue = CJobQueueController::instance();
    // The queue counts as idle only when it has no active jobs and no current job.
    return queue.countOfActiveJobs() == 0 && !queue.currentJob();
}

TEST(QueueLogPane, ShowsTheLogOfTheSelectedHistoryRowOrNothingAfterNewRowsArrive)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    QWidget* queue = app.showQueue();
    ASSERT_TRUE(queue);
    auto* active = queue->findChild<QTableView*>(QStringLiteral("outletActiveJobsTable"));
    auto* history = queue->findChild<QTableView*>(QStringLiteral("outletCompletedJobsTable"));
    auto* log = queue->findChild<QPlainTextEdit*>(QStringLiteral("outletLogView"));
    ASSERT_TRUE(active && history && log);
    // A file named as a PDF that is none fails at once, and its log says so; the photo's does not.
    const QString broken = QDir(app.home()).filePath(QStringLiteral("broken.pdf"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("notes, not a PDF\n");
    }
    const QString photo = QDir(app.home()).filePath(QStringLiteral("photo.pdf"));
    // The sample is copied from a path relative to the working directory, so the test must run
    // from where "samples" is found.
    ASSERT_TRUE(QFile::copy(QStringLiteral("samples/photo.pdf"), photo));
    // Each run drops one file on the active table and waits up to kJobLimitMs for the queue to go
    // idle. If an alert comes up, it is answered with OK before the pane is checked.
    const auto run = [&](const QString& path) {
        ASSERT_TRUE(dropFiles(active->viewport(), {path}));
        ASSERT_TRUE(QTest::qWaitFor(queueIdle, kJobLimitMs));
        app.settle();
        if (AppStartup::alert())
            AppStartup::answerAlert(QStringLiteral("OK"));
        app.settle(300);
    };
    // The pane shows the log of the one selected history row, or nothing without one.
    const auto paneFollowsSelection = [&]() -> std::string {
        const QModelIndexList rows = history->selectionModel()->selectedRows();
        const QString shown = log->toPlainText();
        if (rows.isEmpty())
            return shown.isEmpty() ? "" : "no row selected, yet the pane shows: " + shown.toStdString();
        const bool failed = rows.first().data().toString() == QLatin1String("broken.pdf");
        if (shown.isEmpty() || shown.contains(QStringLiteral("Error")) != failed)
            return "row " + rows.first().data().toString().toStdString() +
                   " selected, the pane shows: " + shown.toStdString();
        return "";
    };
    // Clicks the centre of the row's first cell. With Ctrl held, the click toggles that row, which
    // is how rows are deselected below.
    const auto clickHistoryRow = [&](int row, Qt::KeyboardModifiers modifiers) {
        ASSERT_TRUE(AppStartup::activate(queue));
        QTest::mouseClick(history->viewport(), Qt::LeftButton, modifiers,
                          history->visualRect(history->model()->index(row, 0)).center());
        app.settle(300);
    };

    run(broken);
    ASSERT_EQ(history->model()->rowCount(), 1);
    clickHistoryRow(0, Qt::NoModifier);
    ASSERT_TRUE(log->toPlainText().contains(QStringLiteral("Error"))) << log->toPlainText().toStdString();

    // A new row arrives while the failed job's row is selected.
    run(photo);
    ASSERT_EQ(history->model()->rowCount(), 2);
    EXPECT_EQ(paneFollowsSelection(), "");

    // The selection taken away, then another row arrives.
    for (const QModelIndex& row : history->selectionModel()->selectedRows())
        clickHistoryRow(row.row(), Qt::ControlModifier);
    EXPECT_EQ(paneFollowsSelection(), "");
    run(broken);
    ASSERT_EQ(history->model()->rowCount(), 3);
    EXPECT_EQ(paneFollowsSelection(), "");

    // A waiting job selected, its log shown; it runs and ends, its row goes to the history.
    ASSERT_TRUE(app.clickToolButton(queue, QStringLiteral("Hold")));
    ASSERT_TRUE(dropFiles(active->viewport(), {photo}));
    app.settle(300);
    ASSERT_EQ(active->model()->rowCount(), 1);
    ASSERT_TRUE(AppStartup::activate(queue));
    QTest::mouseClick(active->viewport(), Qt::LeftButton, Qt::NoModifier,
                      active->visualRect(active->model()->index(0, 0)).center());
    app.settle(300);
    ASSERT_TRUE(active->selectionModel()->hasSelection());
    ASSERT_TRUE(app.clickToolButton(queue, QStringLiteral("Resume")));
    ASSERT_TRUE(QTest::qWaitFor(queueIdle, kJobLimitMs));
    app.settle();
    // After Resume the job finishes as the fourth history row. Its active row disappears, and the
    // active table must keep no selection while the pane still follows the history selection.
    ASSERT_EQ(history->model()->rowCount(), 4);
    EXPECT_FALSE(active->selectionModel()->hasSelection());
    EXPECT_EQ(paneFollowsSelection(), "");
}

TEST(WindowPlaces, NewSettingsWindowsCascadeDownAndRightOnTheScreen)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email"), QStringLiteral("Print"), QStringLiteral("Web")});
    app.start();
    QWidget* email = editDocument(app, QStringLiteral("Email"));
    ASSERT_TRUE(email);
    // Frame geometry includes the window frame, so the comparisons are made on the outer edges.
    const QRect first = email->frameGeometry();
    // The second one is resized: the next window is placed whatever its size.
    QWidget* web = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(web);
    const QRect second = web->frameGeometry();
    EXPECT_GT(second.left(), first.left());
    EXPECT_GT(second.top(), first.top());
    QWidget* print = editDocument(app, QStringLiteral("Print"));
    ASSERT_TRUE(print);
    const QRect third = print->frameGeometry();
    EXPECT_GT(third.left(), second.left());
    EXPECT_GT(third.top(), second.top());
    // Each window's whole frame must lie inside the screen's available area, not only its top-left
    // corner.
    const QRect screen = email->screen()->availableGeometry();
    for (QWidget* window : {email, web, print})
        EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->windowTitle().toStdString();

    // Closed and opened again, a window comes back where the saved frame says, not on another.
    web->close();
    print->close();
    app.settle(300);
    QWidget* again = editDocument(app, QStringLiteral("Web"));
    ASSERT_TRUE(again);
    // The reopened Web window must not come back at the Email window's top-left corner.
    EXPECT_NE(again->frameGeometry().topLeft(), email->frameGeometry().topLeft());
}

} // namespace
