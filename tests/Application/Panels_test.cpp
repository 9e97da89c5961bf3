/*
 * Exercises the application's panels and bindings under Google Test. It covers window resource
 * lookup, sheets and modal panels ending with their codes, the save panel's name checks and
 * replace question, and the alert asker. It also covers bindings between widgets and key-value
 * stores with undo, the preferences window, the debug menu, and the crash item run in a forked
 * child. Each modal run is preceded by a whenModalShows call whose callback receives the modal
 * widget and ends it. Tests that write the standard user defaults remove those keys again, so
 * later tests start from the unset state.
 */
#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/AlertAsker.h"
#include "Application/Source/AppKit/AutoUndoObjectController.h"
#include "Application/Source/AppKit/Binding.h"
#include "Application/Source/AppKit/EasyPanel.h"
#include "Application/Source/AppKit/EasySheet.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/AppKit/ValueTransformers.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/CrashCatcher/CCrashCatcher.h"
#include "Application/Source/DebugController.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/ZederoPreferencesController.h"
#include "tests/Application/ModalRun.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUndoStack>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(WindowResources, UnknownNamesBuildNothing)
{
    QObject owner;
    // An unknown name must give an empty result from load and false from contains.
    EXPECT_TRUE(CWindowResources::load(QStringLiteral("NoSuchResource"), &owner).isEmpty());
    EXPECT_FALSE(CWindowResources::contains(QStringLiteral("NoSuchResource")));
    // Each of these five names must be known; the streamed name says which one failed.
    for (const char* name : {"Alert", "HyperAlert", "SimplePanels", "Debug", "Preferences"})
        EXPECT_TRUE(CWindowResources::contains(QString::fromUtf8(name))) << name;
}

TEST(EasySheet, EndsWithItsCodesAndTellsTheDelegate)
{
    QWidget window;
    window.show();
    // Each case pairs an ending action with the code the delegate must get: ok gives 1, cancel
    // gives 0, and close gives kStopped.
    const struct {
        void (CEasySheet::*action)();
        int code;
    } cases[] = {{&CEasySheet::ok, 1}, {&CEasySheet::cancel, 0}, {&CEasySheet::close, CEasySheet::kStopped}};
    for (const auto& c : cases) {
        // A fresh sheet per case keeps one ending from affecting the next; ended starts at 99 so a
        // delegate that never runs is caught.
        CEasySheet sheet;
        int ended = 99;
        sheet.beginForWindow(&window, [&](CEasySheet* s, int code) {
            EXPECT_EQ(s, &sheet);
            ended = code;
        });
        EXPECT_TRUE(sheet.isVisible());
        (sheet.*c.action)();
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(ended, c.code);
    }
}

TEST(EasyPanel, RunsModallyWithOkAndCancel)
{
    CEasyPanel panel;
    panel.parameters()->setValue(QStringLiteral("count"), 3);
    // The callback is registered before runModal so it can end the run; ok gives 1 here, and
    // Escape gives 0 in the second run.
    whenModalShows([&](QWidget*) { panel.ok(); });
    EXPECT_EQ(panel.runModal(), 1);
    whenModalShows([&](QWidget* modal) { pressKey(modal, Qt::Key_Escape); });
    EXPECT_EQ(panel.runModal(), 0);
    // Neither ending may change the parameters set before the runs.
    EXPECT_EQ(panel.parameters()->value(QStringLiteral("count")), QVariant(3));
}

class SavePanel : public ::testing::Test {
protected:
    // The asker is installed per test and reset in TearDown, so later tests do not get the
    // scripted asker.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        panel.reset(CSimpleSavePanel::savePanel());
        CInteraction::setAsker(asker);
    }
    void TearDown() override { CInteraction::reset(); }

    std::unique_ptr<CSimpleSavePanel> panel;
    QTemporaryDir folder;
    // The asker is kept shared so tests can read the questions it recorded and queue its answers.
    std::shared_ptr<CScriptedAsker> asker = std::make_shared<CScriptedAsker>();
};

TEST_F(SavePanel, TypedSlashesBecomeHyphensAndTheExtensionStays)
{
    int ended = -1;
    panel->beginSheetForDirectory(folder.path(), QStringLiteral("Report.pdf"), nullptr,
                                  [&](CSimpleSavePanel*, int code) { ended = code; });
    QLineEdit* field = panel->displayNameField();
    // The field shows the name without its extension, but the extension comes back in filename.
    EXPECT_EQ(field->text(), QStringLiteral("Report"));
    field->selectAll();
    // Typing "a/b: c" over the whole name gives "a-b: c": the slash turns into a hyphen, while the
    // colon and space stay.
    QTest::keyClicks(field, QStringLiteral("a/b: c"));
    EXPECT_EQ(field->text(), QStringLiteral("a-b: c"));
    EXPECT_EQ(panel->filename(), QDir(folder.path()).filePath(QStringLiteral("a-b: c.pdf")));
    EXPECT_EQ(panel->url(), QUrl::fromLocalFile(panel->filename()));
    panel->ok();
    EXPECT_EQ(ended, 1);
    // The new name does not exist in the folder, so no replace question is asked.
    EXPECT_TRUE(asker->questions.isEmpty());
}

TEST_F(SavePanel, NamesThatCannotBeSavedKeepThePanelOpen)
{
    int ended = -1;
    panel->beginSheetForDirectory(folder.path(), QStringLiteral("Report.pdf"), nullptr,
                                  [&](CSimpleSavePanel*, int code) { ended = code; });
    // Rejected names are the empty name, ".", "..", a leading dot, and a 256-character name; each
    // must disable OK and give a problem text.
    for (const QString& name : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral(".hidden"),
                                QString(256, QLatin1Char('n'))}) {
        SCOPED_TRACE(qPrintable(name));
        QLineEdit* field = panel->displayNameField();
        field->selectAll();
        // Delete after selecting all empties the field first, so for the empty name only the
        // deletion happens.
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, name);
        EXPECT_FALSE(panel->okButton()->isEnabled());
        EXPECT_FALSE(panel->problem().isEmpty());
        // Calling ok on a rejected name must neither end the sheet (ended stays -1) nor hide it.
        panel->ok();
        EXPECT_EQ(ended, -1);
        EXPECT_TRUE(panel->isVisible());
    }
    // A plain name afterwards must enable OK again, so a rejected name leaves no lasting state.
    panel->displayNameField()->selectAll();
    QTest::keyClicks(panel->displayNameField(), QStringLiteral("fine"));
    EXPECT_TRUE(panel->okButton()->isEnabled());
}

TEST_F(SavePanel, AnExistingNameAsksBeforeReplacing)
{
    QFile existing(QDir(folder.path()).filePath(QStringLiteral("Taken.pdf")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();

    asker->addAnswer(1001); // Cancel: the panel stays open
    // Answers are consumed in order: the first click gets 1001 and the panel stays open, the
    // second gets 1000 and the sheet ends with 1.
    asker->addAnswer(1000);
    int ended = -1;
    panel->beginSheetForDirectory(folder.path(), QStringLiteral("Taken.pdf"), nullptr,
                                  [&](CSimpleSavePanel*, int code) { ended = code; });
    panel->okButton()->click();
    ASSERT_EQ(asker->questions.size(), 1);
    // The question quotes the name without its extension.
    EXPECT_EQ(asker->questions.first().messageText,
              QStringLiteral("\"Taken\" already exists. Do you want to replace it?"));
    EXPECT_EQ(asker->questions.first().buttons, (QStringList{"Replace", "Cancel"}));
    EXPECT_EQ(ended, -1);
    EXPECT_TRUE(panel->isVisible());
    panel->okButton()->click();
    EXPECT_EQ(ended, 1);

    std::unique_ptr<CSimpleSavePanel> quiet(CSimpleSavePanel::savePanel());
    // With the replace prompt turned off, the existing name is accepted without a question, so the
    // count stays at two.
    quiet->setDontPromptForReplace(true);
    whenModalShows([&](QWidget*) { quiet->ok(); });
    EXPECT_EQ(quiet->runModalForDirectory(folder.path(), QStringLiteral("Taken.pdf")), 1);
    EXPECT_EQ(asker->questions.size(), 2); // only the two of the first panel
}

TEST(AlertAsker, AsksWithAnAlertAndAnswersTheButtonCode)
{
    CAlertAsker asker;
    QString title, message;
    whenModalShows([&](QWidget* alert) {
        title = alert->windowTitle();
        message = qobject_cast<CAlert*>(alert)->messageText();
        pressKey(alert, Qt::Key_Escape);
    });
    const QString question = QStringLiteral("Do you want to save the changes made to the document \"Print\"?");
    // Escape in the alert picks the second button, Cancel, and its code 1001 is what ask returns.
    EXPECT_EQ(asker.ask({question, QStringLiteral("Really."), {"Replace", "Cancel"}}), 1001);
    // The question is in the alert; the title bar names the application, not the question cut off.
    EXPECT_EQ(message, question);
    EXPECT_EQ(title, QStringLiteral("Vantrim"));
}

TEST_F(SavePanel, CancelEndsWithZero)
{
    whenModalShows([&](QWidget* modal) { pressKey(modal, Qt::Key_Escape); });
    // Escape in a modal save panel ends the run with 0.
    EXPECT_EQ(panel->runModalForDirectory(folder.path(), QStringLiteral("x.pdf")), 0);
}

TEST(Binding, TreeValuesAndWidgetsFollowEachOther)
{
    CKeyValueTree tree(QVariantMap{{"settings", QVariantMap{{"title", "Email"}, {"count", 4}}}});
    QLineEdit field;
    QSpinBox spin;
    // Dotted paths reach nested keys, and each widget takes its value from the tree as soon as it
    // is bound.
    new CBinding(&field, "text", &tree, QStringLiteral("settings.title"));
    new CBinding(&spin, "value", &tree, QStringLiteral("settings.count"));
    EXPECT_EQ(field.text(), QStringLiteral("Email"));
    EXPECT_EQ(spin.value(), 4);

    QTest::keyClicks(&field, QStringLiteral("!"));
    EXPECT_EQ(tree.value(QStringLiteral("settings.title")), QVariant("Email!"));
    // Replacing the parent map updates both bound widgets at once.
    tree.setValue(QStringLiteral("settings"), QVariantMap{{"title", "Print"}, {"count", 9}});
    EXPECT_EQ(field.text(), QStringLiteral("Print"));
    EXPECT_EQ(spin.value(), 9);
    spin.setValue(2);
    EXPECT_EQ(tree.value(QStringLiteral("settings.count")), QVariant(2));
    tree.removeValue(QStringLiteral("settings.title"));
    // Removing a bound key clears the field to an empty string.
    EXPECT_EQ(field.text(), QString());
}

TEST(Binding, EveryChangeThroughTheControllerIsOneUndoStep)
{
    CKeyValueTree tree(QVariantMap{{"title", "Email"}, {"mode", 1}});
    QUndoStack stack;
    // Edits made through the controller go onto the stack as undo steps; the tree itself is what
    // the asserts read.
    CAutoUndoObjectController controller(&tree);
    controller.setUndoStack(&stack);
    // The transformers are installed before the checkbox binding that names one; with mode 1 the
    // box starts checked.
    CValueTransformer::installStandardTransformers();
    QLineEdit field;
    QCheckBox flag;
    new CBinding(&field, "text", &controller, QStringLiteral("title"));
    new CBinding(&flag, "checked", &controller, QStringLiteral("mode"), QStringLiteral("R1"));
    EXPECT_TRUE(flag.isChecked());

    // A run of typing in the field is one step, the click another.
    QTest::keyClicks(&field, QStringLiteral("!?"));
    // Clicking sets mode to 0, so the stack holds the typing step and the click step; undo
    // reverses the click first, then the typing.
    flag.click();
    EXPECT_EQ(tree.value("title"), QVariant("Email!?"));
    EXPECT_EQ(tree.value("mode").toInt(), 0);
    EXPECT_EQ(stack.count(), 2);
    stack.undo();
    EXPECT_TRUE(flag.isChecked());
    stack.undo();
    EXPECT_EQ(field.text(), QStringLiteral("Email"));
    stack.redo();
    EXPECT_EQ(field.text(), QStringLiteral("Email!?"));

    // The run ends when the field loses the focus; the field's undo key works on the stack.
    QTest::keyClicks(&field, QStringLiteral("ab"));
    // The focus-out ends the typing run, so Ctrl+Z in the field undoes only the "c" typed after
    // it, and Ctrl+Shift+Z redoes it.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&field, &out);
    QTest::keyClicks(&field, QStringLiteral("c"));
    EXPECT_EQ(stack.count(), 3);
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field.text(), QStringLiteral("Email!?ab"));
    EXPECT_EQ(stack.index(), 2);
    QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(field.text(), QStringLiteral("Email!?abc"));

    // So do the Undo and Redo of its context menu.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(2, 2), field.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&field, &menuEvent);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    QAction *undo = nullptr, *redo = nullptr;
    // Matching by prefix allows for labels that carry a tab and shortcut text after the name.
    for (QAction* action : menu->actions()) {
        if (action->text().startsWith(QStringLiteral("&Undo")))
            undo = action;
        else if (action->text().startsWith(QStringLiteral("&Redo")))
            redo = action;
    }
    ASSERT_TRUE(undo && redo);
    EXPECT_TRUE(undo->isEnabled());
    // Redo is off because the redo just before left the stack at its top.
    EXPECT_FALSE(redo->isEnabled());
    undo->trigger();
    // Closing the menu keeps the popup from staying active after the test.
    menu->close();
    EXPECT_EQ(field.text(), QStringLiteral("Email!?ab"));
    EXPECT_EQ(stack.index(), 2);
}

TEST(Binding, DefaultsThroughANegatingTransformer)
{
    QTemporaryDir folder;
    // The defaults live in a file inside a temporary folder, so the standard defaults are
    // untouched.
    CUserDefaults defaults(folder.filePath(QStringLiteral("test.conf")));
    defaults.registerDefaults({{"DeactivateCrashReporter", false}});
    QCheckBox send;
    new CBinding(&send, "checked", &defaults, QStringLiteral("DeactivateCrashReporter"),
                 QStringLiteral("NSNegateBoolean"));
    // The registered default false, negated, shows as checked.
    EXPECT_TRUE(send.isChecked());
    send.click();
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("DeactivateCrashReporter")));
    // A second object reading the same file sees the clicked value, so the click was written to
    // the file.
    CUserDefaults reread(folder.filePath(QStringLiteral("test.conf")));
    EXPECT_TRUE(reread.boolValue(QStringLiteral("DeactivateCrashReporter")));
    defaults.setValue(QStringLiteral("DeactivateCrashReporter"), false);
    // Setting false through the defaults negates back to checked in the box.
    EXPECT_TRUE(send.isChecked());
}

TEST(Preferences, TheWindowShowsAndWritesTheUserDefaults)
{
    CUserDefaults& defaults = CUserDefaults::standard();
    // Both keys are set before the controller is built, so the window starts from them.
    defaults.setValue(QStringLiteral("AlwaysSkipEncryptedPDFFiles"), true);
    defaults.setValue(QStringLiteral("DeactivateCrashReporter"), true);
    CZederoPreferencesController preferences;
    ASSERT_NE(preferences.window(), nullptr);
    auto* skip = preferences.window()->findChild<QCheckBox*>(QStringLiteral("skipEncryptedFiles"));
    auto* send = preferences.window()->findChild<QCheckBox*>(QStringLiteral("sendCrashReports"));
    auto* debug = preferences.window()->findChild<QCheckBox*>(QStringLiteral("showDebugMenu"));
    ASSERT_TRUE(skip && send && debug);
    EXPECT_TRUE(skip->isChecked());
    // The box is unchecked because DeactivateCrashReporter is true and the box shows its negation.
    EXPECT_FALSE(send->isChecked());
    send->click();
    debug->click();
    EXPECT_FALSE(defaults.boolValue(QStringLiteral("DeactivateCrashReporter")));
    EXPECT_TRUE(defaults.boolValue(QStringLiteral("debugmenu")));
    // The keys are removed so later tests see them unset.
    defaults.removeValue(QStringLiteral("debugmenu"));
    defaults.removeValue(QStringLiteral("AlwaysSkipEncryptedPDFFiles"));
    defaults.removeValue(QStringLiteral("DeactivateCrashReporter"));
}

TEST(DebugMenu, ShownOnlyWithTheDefaultAtTheEndOfEveryWindowsMenu)
{
    CUserDefaults& defaults = CUserDefaults::standard();
    QMainWindow before;
    QMenuBar* bar = CMainMenu::instance().installIn(&before);
    const qsizetype menus = bar->actions().size();
    // The invalid variant skips setValue, so the first pass checks the unset key and the second
    // checks false; neither may add a Debug menu.
    for (const QVariant& value : {QVariant(), QVariant(false)}) {
        if (value.isValid())
            defaults.setValue(QStringLiteral("debugmenu"), value);
        CDebugController quiet;
        EXPECT_FALSE(CMainMenu::instance().titles().contains(QStringLiteral("&Debug")));
        EXPECT_EQ(bar->actions().size(), menus);
    }
    defaults.setValue(QStringLiteral("debugmenu"), true);
    {
        CDebugController shown;
        EXPECT_EQ(CMainMenu::instance().titles().last(), QStringLiteral("&Debug"));
        EXPECT_EQ(bar->actions().last()->text(), QStringLiteral("&Debug"));
        QMainWindow after;
        // A window installed while the controller lives also gets Debug last, and its menu bar is
        // not native.
        EXPECT_EQ(CMainMenu::instance().installIn(&after)->actions().last()->text(), QStringLiteral("&Debug"));
        EXPECT_FALSE(after.menuBar()->isNativeMenuBar());
        EXPECT_NE(shown.debugMenu()->findChild<QAction*>(QStringLiteral("crashItem")), nullptr);
    }
    // Destroying the controller removes the Debug menu again.
    EXPECT_FALSE(CMainMenu::instance().titles().contains(QStringLiteral("&Debug")));
    defaults.removeValue(QStringLiteral("debugmenu"));
}

// A bundle whose crash reporter is a script that writes its arguments beside itself.
QString makeFixtureBundle(const QString& folder)
{
    // The bundle has an Info.plist naming the application and an executable reporter inside a
    // nested reporter bundle.
    const QString bundle = folder + QStringLiteral("/Vantrim");
    const QString bin = bundle + QStringLiteral("/Contents/SharedSupport/QuorvelCrashReporter.app/Contents/bin");
    EXPECT_TRUE(QDir().mkpath(bin));
    EXPECT_TRUE(CPropertyList::writeFile(
        bundle + QStringLiteral("/Contents/Info.plist"),
        QVariantMap{{"CFBundleName", "Vantrim"}, {"CFBundleIdentifier", "com.mirrat.Vantrim"}}));
    QFile reporter(bin + QStringLiteral("/QuorvelCrashReporter"));
    EXPECT_TRUE(reporter.open(QIODevice::WriteOnly));
    // The script writes to a temporary file and then renames it, so the waiting parent never reads
    // a half-written record.
    reporter.write(
        "#!/bin/sh\necho \"$@\" > \"${0%/*}/started.tmp\" && mv \"${0%/*}/started.tmp\" \"${0%/*}/started\"\n");
    reporter.close();
    // Only owner execute is needed for the parent's child process to run the script.
    reporter.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return bundle;
}

TEST(DebugMenu, CrashEndsTheProcessBySigillAndStartsTheReporter)
{
    for (bool deactivated : {false, true}) {
        SCOPED_TRACE(deactivated ? "deactivated" : "installed");
        QTemporaryDir folder;
        const QString bundle = makeFixtureBundle(folder.path());
        const QString started =
            bundle + QStringLiteral("/Contents/SharedSupport/QuorvelCrashReporter.app/Contents/bin/started");
        CDebugController controller;
        // Forking lets the crash end only the child; the parent checks how it ended.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As the application starts: the catcher unless the crash reporter is deactivated.
            if (!deactivated && !CCrashCatcher::install(bundle, CCrashCatcher::Reporting::Window))
                _exit(3);
            controller.debugMenu()->findChild<QAction*>(QStringLiteral("crashItem"))->trigger();
            // Reached only if the trigger returns, which the parent's signal check also rejects.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGILL);
        if (deactivated) {
            // The fixed wait gives a reporter time to appear; with the catcher not installed, none
            // may start.
            QTest::qWait(300); // a reporter, had one started, would have written by now
            EXPECT_FALSE(QFile::exists(started));
            continue;
        }
        // The reporter gets up to ten seconds, and its arguments must include the bundle path.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 10000));
        QFile record(started);
        ASSERT_TRUE(record.open(QIODevice::ReadOnly));
        EXPECT_TRUE(QString::fromUtf8(record.readAll()).contains(bundle));
    }
}

} // namespace
