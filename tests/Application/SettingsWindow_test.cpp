// The settings document, its window and the wizard pages.
#include "Application/Source/AvatarController.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsPages.h"
#include "Application/Source/SettingsWindow.h"
#include "tests/Application/ControllerSupport.h"
#include "tests/Application/WindowTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cstring>

namespace {

class SettingsWindow : public ::testing::Test {
protected:
    // The interaction hooks are installed before the controller is built, so anything it asks or
    // reports goes to the scripted objects. The assertion then checks that calls made through the
    // shared document controller reach this fixture's instance.
    void SetUp() override
    {
        folder = cleanSettingsFolder();
        // The document list is a singleton that lives across tests, so its documents are set again
        // here before each test runs.
        CDocumentListController::instance().setDocuments(std::nullopt);
        CInteraction::setAsker(asker);
        CInteraction::setFileChooser(chooser);
        CInteraction::setErrorPresenter(errors);
        controller = std::make_unique<CVantrimDocumentController>();
        ASSERT_EQ(CBetterDocumentController::sharedDocumentController(), controller.get());
    }
    // The controller goes first. Processing events then lets deferred deletions and queued work
    // from its windows finish while the scripted interaction objects are still installed. Only
    // after that are the hooks reset.
    void TearDown() override
    {
        controller.reset();
        QApplication::processEvents();
        CInteraction::reset();
    }

    // Email.vantrim4 (a basic document) in the settings folder, opened in its window.
    CZederoOptionsDocument* openEmail()
    {
        const QString path = folder + QStringLiteral("/Email.vantrim4");
        // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void. Callers check the returned pointer with ASSERT_TRUE instead.
        EXPECT_TRUE(copyDefaultSettings(QStringLiteral("Email"), path));
        CError error;
        CZederoOptionsDocument* document =
            controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error);
        // The error's description goes into the failure message, so a failed open says why it
        // failed.
        EXPECT_NE(document, nullptr) << error.localizedDescription().toStdString();
        return document;
    }
    // Web.vantrim4 as an advanced document with the values given, opened in its window.
    CZederoOptionsDocument* openAdvanced(const QVariantMap& changes)
    {
        const QString path = folder + QStringLiteral("/Advanced.vantrim4");
        EXPECT_TRUE(copyDefaultSettings(QStringLiteral("Web"), path));
        {
            // A stand-alone document object, not known to the controller, reads the copy, converts
            // it and writes it back. Closing this scope closes the file and destroys the writer
            // before the controller opens the same path.
            CZederoOptionsDocument writer;
            CError error;
            EXPECT_TRUE(writer.readFromURL(QUrl::fromLocalFile(path), &error));
            // The conversion runs first and the given changes are applied after it. The changes
            // therefore override the converted values, for example a JPEG quality of 3 that is out
            // of range.
            writer.model().convertBasicToAdvanced();
            writer.settings().setValue(QStringLiteral("mode"), QStringLiteral("advanced"));
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                writer.settings().setValue(it.key(), it.value());
            // Written as the model writes it: the document itself refuses what the engine refuses.
            QFile file(path);
            // Truncate removes every byte of the copied default, so only the data written below
            // remains in the file.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(writer.model().dataOfType(CZederoOptionsDocument::kType, &error));
        }
        CError error;
        CZederoOptionsDocument* document =
            controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error);
        EXPECT_NE(document, nullptr) << error.localizedDescription().toStdString();
        return document;
    }
    // Types into the box as a person does: everything selected, the text, then Return.
    static void typeInto(QAbstractSpinBox* box, const QString& text)
    {
        // Ctrl+A selects the box's whole text, so typed text replaces it rather than being
        // inserted. Typing "5" into a box showing 75 gives "5", not "755". Return commits the
        // entry, which is when the box accepts or rejects it.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Return);
    }
    static CZederoWizardController* wizardOf(CZederoOptionsDocument* document)
    {
        return document->mainWindowController()->wizard();
    }
    // Controls are looked up by object name; the pages name each control after the settings key
    // path it shows.
    static QWidget* control(CZederoOptionsDocument* document, const QString& keyPath)
    {
        return document->window()->findChild<QWidget*>(keyPath);
    }
    // The ASSERT catches a selection the group refused. The output page can refuse to be left
    // while its folder is missing.
    static void showPage(CZederoOptionsDocument* document, int index)
    {
        auto* group = wizardOf(document)->currentPageGroup();
        group->setSelectedPages({index});
        ASSERT_EQ(group->selectedPages(), QList<int>{index});
    }

    // Path returned by cleanSettingsFolder(). Stock documents are copied here, and files opened
    // from elsewhere are moved here.
    QString folder;
    // Records each question it is asked in `questions` and answers from the queue filled by
    // addAnswer.
    std::shared_ptr<CScriptedAsker> asker = std::make_shared<CScriptedAsker>();
    std::shared_ptr<CScriptedFileChooser> chooser = std::make_shared<CScriptedFileChooser>();
    std::shared_ptr<CRecordingErrorPresenter> errors = std::make_shared<CRecordingErrorPresenter>();
    // Held in a unique_ptr so that TearDown can destroy it before the interaction hooks are reset.
    std::unique_ptr<CVantrimDocumentController> controller;
};

TEST_F(SettingsWindow, OpensCleanOnTheGroupOfItsModeWithTitleWithoutExtension)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_EQ(wizardOf(document)->currentPageGroup(), document->mainWindowController()->basicPageGroup());
    // "[*]" is Qt's placeholder for the modified marker. The title is the file name without its
    // .vantrim4 extension.
    EXPECT_EQ(document->window()->windowTitle(), QStringLiteral("Email[*]"));
    EXPECT_FALSE(document->window()->isWindowModified());
    // The breadcrumbs show the basic pages, the first one selected.
    QListWidget* crumbs = document->mainWindowController()->breadcrumbs();
    // There is one breadcrumb per page of the basic group.
    EXPECT_EQ(crumbs->count(), wizardOf(document)->currentPageGroup()->pages().size());
    EXPECT_EQ(crumbs->currentRow(), 0);
    // The same file again is the same document.
    CError error;
    // Opening a URL that is already open returns the existing document and adds no second one.
    EXPECT_EQ(controller->openDocumentWithContentsOfURL(document->fileURL(), true, &error), document);
    EXPECT_EQ(controller->documents().size(), 1);
}

TEST_F(SettingsWindow, ADocumentWithoutBasicModeOpensOnTheAdvancedPages)
{
    const QString path = folder + QStringLiteral("/Other.vantrim4");
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), path));
    {
        CZederoOptionsDocument reader;
        CError error;
        // A stand-alone reader removes the "mode" key and saves the file, so the controller later
        // opens a file that has no mode at all.
        ASSERT_TRUE(reader.readFromURL(QUrl::fromLocalFile(path), &error));
        reader.settings().removeValue(QStringLiteral("mode"));
        ASSERT_TRUE(reader.save(&error));
    }
    CError error;
    CZederoOptionsDocument* document =
        controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error);
    ASSERT_TRUE(document);
    EXPECT_EQ(wizardOf(document)->currentPageGroup()->identifier(), QStringLiteral("advanced"));
    EXPECT_EQ(document->settings().value(QStringLiteral("mode")).toString(), QStringLiteral("advanced"));
    EXPECT_FALSE(document->isDocumentEdited());
}

TEST_F(SettingsWindow, UndoShowsThePageOfTheEditWithItsOldValue)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    showPage(document, 2); // viewers
    auto* panther = qobject_cast<QCheckBox*>(control(document, QStringLiteral("basic.viewer.panther")));
    ASSERT_TRUE(panther);
    const bool before = panther->isChecked();
    // The click toggles the value and pushes one undo command. The settings value then reads the
    // opposite of `before`.
    panther->click();
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_TRUE(document->window()->isWindowModified());
    EXPECT_EQ(document->settings().value(QStringLiteral("basic.viewer.panther")).toBool(), !before);

    // The test moves on to another page first, so the undo below has to bring the Viewers page
    // back itself.
    wizardOf(document)->actionContinue(); // to the security page
    ASSERT_EQ(wizardOf(document)->currentPage()->title(), QStringLiteral("Security"));
    // A keyboard shortcut reaches the window only once it is active, so the test waits for the
    // window system to activate it.
    document->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(document->window()));
    QTest::keyClick(document->window(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(wizardOf(document)->currentPage()->title(), QStringLiteral("Viewers"));
    EXPECT_EQ(panther->isChecked(), before);
    // Undoing back to the state the document opened in makes it clean again.
    EXPECT_FALSE(document->isDocumentEdited());
    // Redo edits again.
    document->undoStack()->redo();
    EXPECT_EQ(panther->isChecked(), !before);
    EXPECT_TRUE(document->isDocumentEdited());
}

TEST_F(SettingsWindow, PasswordsAreMaskedAndEveryPageBindsItsKeys)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    auto* groups = document->mainWindowController();
    // Every page of both groups must produce a view. The failure message names the page's nib.
    for (CWizardPageGroupController* group : {static_cast<CWizardPageGroupController*>(groups->basicPageGroup()),
                                              static_cast<CWizardPageGroupController*>(groups->advancedPageGroup())})
        for (CWizardPageController* page : group->pages())
            ASSERT_TRUE(page->pageView()) << page->nibName().toStdString();
    // Each key here must be the object name of some widget on some page. This is how a control
    // finds the setting it edits.
    const QStringList keys = {"common.output.savingMethod",
                              "common.output.savingURL",
                              "common.output.addSuffix",
                              "common.output.suffix",
                              "basic.usage",
                              "basic.viewer.tiger",
                              "basic.viewer.acrobatSeven",
                              "basic.viewer.iPhone",
                              "basic.viewer.acrobatSix",
                              "basic.viewer.acrobatFive",
                              "basic.viewer.panther",
                              "basic.security.protected",
                              "advanced.security.compatibility",
                              "basic.security.documentOpenPassword",
                              "advanced.color.imageCompression",
                              "advanced.color.imageJPEGQuality",
                              "advanced.color.imageResolution",
                              "advanced.monochrome.imageCompression",
                              "advanced.monochrome.imageResolution",
                              "advanced.misc.removePrivateApplicationData",
                              "advanced.misc.removeMetadata",
                              "advanced.misc.removeTagging",
                              "advanced.misc.removeBase14Fonts",
                              "advanced.misc.writeXRefStream",
                              "advanced.security.protected",
                              "advanced.security.requireDocumentOpenPassword",
                              "advanced.security.doNotAllowChanges",
                              "advanced.security.doNotAllowExtraction",
                              "advanced.security.doNotAllowPrinting",
                              "advanced.security.password",
                              "description",
                              "color"};
    for (const QString& key : keys) {
        bool found = false;
        for (CWizardPageGroupController* group :
             {static_cast<CWizardPageGroupController*>(groups->basicPageGroup()),
              static_cast<CWizardPageGroupController*>(groups->advancedPageGroup())})
            for (CWizardPageController* page : group->pages())
                found = found || page->pageView()->findChild<QWidget*>(key);
        EXPECT_TRUE(found) << key.toStdString();
    }
    for (CWizardPageController* page : groups->advancedPageGroup()->pages()) {
        for (QLineEdit* field : page->pageView()->findChildren<QLineEdit*>()) {
            // Matching "assword" without its first letter covers both "password" and
            // "documentOpenPassword", whose P is upper case. Only fields on the advanced pages are
            // checked.
            if (field->objectName().endsWith(QLatin1String("assword"))) {
                EXPECT_EQ(field->echoMode(), QLineEdit::Password) << field->objectName().toStdString();
            }
        }
    }
    // Loading all page views must not push any undo command.
    EXPECT_FALSE(document->isDocumentEdited()); // loading every page changed nothing
}

TEST_F(SettingsWindow, SaveWritesAFileThatReadsBackEqualAndRevertDropsEdits)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    showPage(document, 3); // security
    auto* password = qobject_cast<QLineEdit*>(control(document, QStringLiteral("basic.security.documentOpenPassword")));
    ASSERT_TRUE(password);
    // Setting the text is enough to edit the document; no Return or focus change is needed.
    password->setText(QStringLiteral("secret"));
    ASSERT_TRUE(document->isDocumentEdited());
    bool saved = false;
    // For a document that already has a file, the completion runs before saveDocument returns, so
    // `saved` is checked right away.
    document->saveDocument([&saved](bool ok) { saved = ok; });
    EXPECT_TRUE(saved);
    EXPECT_FALSE(document->isDocumentEdited());

    CZederoOptionsDocument reread;
    CError error;
    // A separate reader compares the whole settings map read from disk with the window's map.
    ASSERT_TRUE(reread.readFromURL(document->fileURL(), &error));
    EXPECT_EQ(reread.settings().values(), document->settings().values());

    password->setText(QStringLiteral("other"));
    EXPECT_TRUE(document->revertDocumentToSaved());
    EXPECT_FALSE(document->isDocumentEdited());
    // After revert, the field shows the reloaded value. The unsaved "other" is gone and the undo
    // history is cleared.
    EXPECT_EQ(password->text(), QStringLiteral("secret"));
    EXPECT_FALSE(document->undoStack()->canUndo());
}

TEST_F(SettingsWindow, AFailedSaveKeepsTheWindowOpenAndEditedWithTheErrorInASheet)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    // A bare command with no undo action marks the document edited without changing any setting.
    document->undoStack()->push(new QUndoCommand(QStringLiteral("edit"))); // an edit
    ASSERT_TRUE(document->isDocumentEdited());
    // A file where the folder must be: the save cannot write.
    QTemporaryDir temporary;
    // A regular file named "blocked" stands where the save needs a folder. Writing
    // "blocked/Email.vantrim4" must therefore fail.
    QFile blocker(temporary.filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    document->setFileURL(QUrl::fromLocalFile(temporary.filePath(QStringLiteral("blocked/Email.vantrim4"))));
    bool answered = false, saved = true;
    // The comma operator sets both flags in one statement.
    document->saveDocument([&](bool ok) { answered = true, saved = ok; });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(saved);
    // A failed save leaves the document edited, its window open and the document still in the
    // controller's list.
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_TRUE(document->window()->isVisible());
    EXPECT_TRUE(controller->documents().contains(document));
    // The error stays up as an alert until the test answers it with OK.
    EXPECT_TRUE(answerAlert(QStringLiteral("OK")));
}

TEST_F(SettingsWindow, ACancelledSavePanelAnswersNotSavedAndAChosenNameSavesInTheSettingsFolder)
{
    // A new document has no file, so its title is "Untitled" and saving it shows a save panel
    // instead of writing at once.
    CZederoOptionsDocument* document = controller->newDocument();
    ASSERT_TRUE(document);
    EXPECT_EQ(document->window()->windowTitle(), QStringLiteral("Untitled[*]"));
    int answers = 0;
    bool saved = true;
    document->saveDocument([&](bool ok) { ++answers, saved = ok; });
    CSimpleSavePanel* panel = visibleWidget<CSimpleSavePanel>();
    ASSERT_TRUE(panel);
    panel->cancel();
    // The panel answers through the event loop, so events are processed before the callback is
    // checked. Cancel answers exactly once, with false.
    QApplication::processEvents();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(saved);

    document->saveDocument([&](bool ok) { ++answers, saved = ok; });
    panel = visibleWidget<CSimpleSavePanel>();
    ASSERT_TRUE(panel);
    panel->setDisplayName(QStringLiteral("Mine"));
    panel->ok();
    QApplication::processEvents();
    EXPECT_EQ(answers, 2);
    EXPECT_TRUE(saved);
    EXPECT_EQ(document->fileURL().toLocalFile(), folder + QStringLiteral("/Mine.vantrim4"));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/Mine.vantrim4")));
    // The saved document joins the document list at once.
    EXPECT_EQ(CDocumentListController::instance().documents().first()->url(), document->fileURL());
}

TEST_F(SettingsWindow, TheBasicAdvancedToggleAsksOnceAndIsOneUndoStep)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    auto* window = document->mainWindowController();
    const QVariantMap original = document->settings().values();
    // The expected advanced map is computed before the toggle, from the untouched basic settings.
    const QVariantMap converted = document->model().basicAsAdvanced();

    window->actionToggleBasicAdvanced();
    // Cancel leaves the basic group in place and makes no edit.
    ASSERT_TRUE(answerAlert(QStringLiteral("Cancel")));
    EXPECT_EQ(wizardOf(document)->currentPageGroup(), window->basicPageGroup());
    EXPECT_FALSE(document->isDocumentEdited());

    window->actionToggleBasicAdvanced();
    ASSERT_TRUE(answerAlert(QStringLiteral("OK")));
    EXPECT_EQ(wizardOf(document)->currentPageGroup(), window->advancedPageGroup());
    EXPECT_EQ(document->settings().value(QStringLiteral("mode")).toString(), QStringLiteral("advanced"));
    // OK switches the group, sets mode to "advanced" and replaces the "advanced" map with the
    // converted one. All of this is recorded as one undo command.
    EXPECT_EQ(document->settings().value(QStringLiteral("advanced")).toMap(), converted);
    EXPECT_EQ(document->undoStack()->count(), 1);
    EXPECT_TRUE(document->isDocumentEdited());

    // One undo restores the basic group and every value, and the document is clean again.
    document->undoStack()->undo();
    EXPECT_EQ(wizardOf(document)->currentPageGroup(), window->basicPageGroup());
    EXPECT_EQ(document->settings().values(), original);
    EXPECT_FALSE(document->isDocumentEdited());

    // Advanced to basic needs no question.
    document->undoStack()->redo();
    window->actionToggleBasicAdvanced();
    EXPECT_EQ(visibleWidget<CAlert>(), nullptr);
    EXPECT_EQ(wizardOf(document)->currentPageGroup(), window->basicPageGroup());
    EXPECT_EQ(document->settings().value(QStringLiteral("mode")).toString(), QStringLiteral("basic"));
}

TEST_F(SettingsWindow, TheOutputPageWantsAFolderForTheFolderMethod)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    auto* wizard = wizardOf(document);
    // A basic document opens on its Output page.
    ASSERT_EQ(wizard->currentPage()->title(), QStringLiteral("Output"));
    auto* method = qobject_cast<CValueComboBox*>(control(document, QStringLiteral("common.output.savingMethod")));
    ASSERT_TRUE(method);
    // Value 2 is the method for which the choose button and folder field are enabled; see
    // ControlsThatWouldDoNothingAreDisabled.
    method->setCurrentValue(2);
    EXPECT_EQ(document->settings().value(QStringLiteral("common.output.savingMethod")).toInt(), 2);

    // With no folder chosen, Continue stays on Output and asks exactly one question, carrying
    // kNoFolderMessage.
    wizard->actionContinue();
    EXPECT_EQ(wizard->currentPage()->title(), QStringLiteral("Output"));
    ASSERT_EQ(asker->questions.size(), 1);
    EXPECT_EQ(asker->questions.first().messageText, CFileOutputPageController::kNoFolderMessage);
    wizard->currentPageGroup()->setSelectedPages({2}); // the breadcrumbs are refused too
    EXPECT_EQ(wizard->currentPage()->title(), QStringLiteral("Output"));

    QTemporaryDir out;
    // A chooser scripted with one answer, the temporary folder, replaces the fixture's chooser for
    // the click below.
    auto chosen = std::make_shared<CScriptedFileChooser>(std::deque<QStringList>{{out.path()}});
    CInteraction::setFileChooser(chosen);
    document->window()->findChild<QPushButton*>(QStringLiteral("outletChooseButton"))->click();
    // The chosen folder is stored as a file URL. Continue then leaves Output for Usage.
    EXPECT_EQ(document->settings().value(QStringLiteral("common.output.savingURL")).toUrl(),
              QUrl::fromLocalFile(out.path()));
    wizard->actionContinue();
    EXPECT_EQ(wizard->currentPage()->title(), QStringLiteral("Usage"));
}

TEST_F(SettingsWindow, NumberBoxesTakeOnlyWhatTheEngineTakes)
{
    CZederoOptionsDocument* document =
        openAdvanced({{"advanced.color.imageJPEGQuality", 75}, {"advanced.color.imageResolution", 5}});
    ASSERT_TRUE(document);
    showPage(document, 1); // colour images
    auto* quality =
        qobject_cast<CEngineRangeSpinBox*>(control(document, QStringLiteral("advanced.color.imageJPEGQuality")));
    auto* resolution =
        qobject_cast<CEngineRangeSpinBox*>(control(document, QStringLiteral("advanced.color.imageResolution")));
    ASSERT_TRUE(quality && resolution);
    const auto stored = [document](const char* keyPath) { return document->settings().value(keyPath).toInt(); };

    // Below the engine's range: the box goes back to the value it had (above it, the box takes
    // no further digit).
    for (const char* refused : {"3", "0", "4"}) {
        typeInto(quality, QString::fromLatin1(refused));
        EXPECT_EQ(quality->value(), 75) << refused;
    }
    EXPECT_EQ(stored("advanced.color.imageJPEGQuality"), 75);
    // Refused entries store nothing, so the document stays clean.
    EXPECT_FALSE(document->isDocumentEdited());
    typeInto(quality, QStringLiteral("5"));
    EXPECT_EQ(stored("advanced.color.imageJPEGQuality"), 5);
    // Down at the lower end stays at 5.
    QTest::keyClick(quality, Qt::Key_Down);
    EXPECT_EQ(stored("advanced.color.imageJPEGQuality"), 5);

    // A resolution is Keep (0) or at least the engine's least one; the arrows skip between.
    typeInto(resolution, QStringLiteral("3"));
    // 3 lies between Keep (0) and the least resolution, 5, so it is refused and 5 stays.
    EXPECT_EQ(stored("advanced.color.imageResolution"), 5);
    // From 5, Down skips 4 to 1 and lands on 0, which shows as kKeepText. Up from 0 goes straight
    // back to 5.
    QTest::keyClick(resolution, Qt::Key_Down);
    EXPECT_EQ(resolution->text(), CEngineRangeSpinBox::kKeepText);
    EXPECT_EQ(stored("advanced.color.imageResolution"), 0);
    QTest::keyClick(resolution, Qt::Key_Up);
    EXPECT_EQ(stored("advanced.color.imageResolution"), 5);
    // Typing the Keep text stores 0. Typing 300 is within range and is stored as is.
    typeInto(resolution, QStringLiteral("Keep"));
    EXPECT_EQ(stored("advanced.color.imageResolution"), 0);
    typeInto(resolution, QStringLiteral("300"));
    EXPECT_EQ(stored("advanced.color.imageResolution"), 300);
}

TEST_F(SettingsWindow, SaveRefusesWhatTheEngineWouldRefuseAndSaysWhy)
{
    // A quality of 3 is written straight through the model, giving the document a value the engine
    // refuses.
    CZederoOptionsDocument* document = openAdvanced({{"advanced.color.imageJPEGQuality", 3}});
    ASSERT_TRUE(document);
    // The file's bytes before any save, used to show that the refused save wrote nothing.
    const QByteArray before = [&] {
        QFile file(document->fileURL().toLocalFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    showPage(document, 1);
    auto* quality =
        qobject_cast<CEngineRangeSpinBox*>(control(document, QStringLiteral("advanced.color.imageJPEGQuality")));
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->text(), QStringLiteral("3")); // the document's value, not one it does not hold
    showPage(document, 3);                           // clean-up
    auto* metadata = qobject_cast<QCheckBox*>(control(document, QStringLiteral("advanced.misc.removeMetadata")));
    ASSERT_TRUE(metadata);
    // Any edit will do here; it gives the save something to write.
    metadata->click();

    bool saved = true;
    document->saveDocument([&saved](bool ok) { saved = ok; });
    EXPECT_FALSE(saved);
    CAlert* alert = visibleWidget<CAlert>();
    ASSERT_TRUE(alert);
    // The alert names the stored value and the allowed range, 3 and 5 to 100 here.
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("is 3; it must be from 5 to 100")))
        << alert->informativeText().toStdString();
    EXPECT_TRUE(answerAlert(QStringLiteral("OK")));
    EXPECT_TRUE(document->isDocumentEdited());
    QFile file(document->fileURL().toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The refused save leaves the file identical byte for byte and the document still edited.
    EXPECT_EQ(file.readAll(), before);

    // Arrows from a refused value go to the range's nearest end; then Save goes through.
    showPage(document, 1);
    QTest::keyClick(quality, Qt::Key_Down);
    // One Down from 3 stores 5, the nearer end of 5–100. After that, the same save succeeds.
    EXPECT_EQ(document->settings().value(QStringLiteral("advanced.color.imageJPEGQuality")).toInt(), 5);
    document->saveDocument([&saved](bool ok) { saved = ok; });
    EXPECT_TRUE(saved);
}

TEST_F(SettingsWindow, ControlsThatWouldDoNothingAreDisabled)
{
    CZederoOptionsDocument* document = openAdvanced({});
    ASSERT_TRUE(document);
    // The folder matters only for the folder method.
    auto* method = qobject_cast<CValueComboBox*>(control(document, QStringLiteral("common.output.savingMethod")));
    auto* choose = document->window()->findChild<QPushButton*>(QStringLiteral("outletChooseButton"));
    auto* folderField = control(document, QStringLiteral("common.output.savingURL"));
    ASSERT_TRUE(method && choose && folderField);
    // An advanced document from the Web defaults starts with method 1, for which the folder
    // controls are disabled.
    ASSERT_EQ(method->currentValue().toInt(), 1);
    EXPECT_FALSE(choose->isEnabled());
    EXPECT_FALSE(folderField->isEnabled());
    method->setCurrentValue(2);
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_TRUE(folderField->isEnabled());
    // Method 3 disables the choose button again, so only method 2 enables it.
    method->setCurrentValue(3);
    EXPECT_FALSE(choose->isEnabled());

    // Security: everything under "Encrypt the output" follows it; the open password also
    // follows "Require a password to open the document".
    showPage(document, 4);
    // Builds the object name of a security control from its last part.
    const auto widget = [document](const char* key) {
        return control(document, QStringLiteral("advanced.security.") + QLatin1String(key));
    };
    auto* encrypt = qobject_cast<QCheckBox*>(widget("protected"));
    auto* require = qobject_cast<QCheckBox*>(widget("requireDocumentOpenPassword"));
    // The test relies on encryption starting off, so every dependent control starts disabled.
    ASSERT_TRUE(encrypt && require && !encrypt->isChecked());
    const char* const dependent[] = {"compatibility",     "requireDocumentOpenPassword", "documentOpenPassword",
                                     "doNotAllowChanges", "doNotAllowPrinting",          "password"};
    for (const char* key : dependent)
        EXPECT_FALSE(widget(key)->isEnabled()) << key;
    encrypt->click();
    // After encryption is turned on, strcmp is non-zero for every key except
    // "documentOpenPassword". Only that control stays disabled, since it also depends on
    // "require".
    for (const char* key : dependent)
        EXPECT_EQ(widget(key)->isEnabled(), std::strcmp(key, "documentOpenPassword") != 0) << key;
    require->click();
    EXPECT_TRUE(widget("documentOpenPassword")->isEnabled());
    // Undo brings the switches back and the rows follow.
    document->undoStack()->undo();
    document->undoStack()->undo();
    EXPECT_FALSE(widget("compatibility")->isEnabled());
}

TEST_F(SettingsWindow, TheIconPageShowsThePlaceholderAndStoresOnlyAChangedImage)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    // Without an icon: the placeholder shows and nothing is edited.
    document->model().setSettings([&] {
        QVariantMap settings = document->settings().values();
        settings.remove(QStringLiteral("icon"));
        return settings;
    }());
    const QList<CWizardPageController*> pages = wizardOf(document)->currentPageGroup()->pages();
    // The icon page is the last page of the group.
    showPage(document, int(pages.size()) - 1);
    auto* page = qobject_cast<CSavingPageController*>(wizardOf(document)->currentPage());
    ASSERT_TRUE(page && page->avatarController());
    // Even with no stored icon, the avatar controller holds a placeholder image.
    EXPECT_FALSE(page->avatarController()->image().isNull());
    // The chooser shows the icon it holds.
    const QPixmap shown = page->avatarController()->imageWell()->pixmap();
    ASSERT_FALSE(shown.isNull());
    // The stored image is converted to the pixmap's pixel format, so both sides are compared in
    // one format.
    EXPECT_EQ(shown.toImage(), page->avatarController()->image().convertToFormat(shown.toImage().format()));
    // The placeholder is only shown; it is not written into the settings and makes no edit.
    EXPECT_FALSE(document->settings().value(QStringLiteral("icon")).isValid());
    EXPECT_FALSE(document->isDocumentEdited());

    // The user's image is stored, one undo step.
    QImage chosen(16, 16, QImage::Format_ARGB32);
    chosen.fill(Qt::red);
    page->avatarController()->setImage(chosen);
    // Setting an image stores it under "icon" as a single undo command.
    EXPECT_EQ(document->settings().value(QStringLiteral("icon")).value<QImage>(), chosen);
    EXPECT_EQ(document->undoStack()->count(), 1);
}

TEST_F(SettingsWindow, FinishingWithoutChangesClosesWithoutSaving)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    const QDateTime written = QFileInfo(document->fileURL().toLocalFile()).lastModified();
    // The QPointer becomes null once the document object is deleted.
    QPointer<CZederoOptionsDocument> guard(document);
    auto* wizard = wizardOf(document);
    // The loop continues until the current page has no next page; there, the button reads
    // "Finish".
    while (wizard->currentPage()->nextPage())
        wizard->actionContinue();
    EXPECT_EQ(wizard->continueButtonTitle(), QStringLiteral("Finish"));
    wizard->actionContinue();
    EXPECT_TRUE(controller->documents().isEmpty());
    // The document is deleted with deleteLater, so posted deferred deletes are delivered before
    // the guard is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    // An unchanged modification time shows that finishing without edits did not save.
    EXPECT_EQ(QFileInfo(CFolders::settingsFolder() + "/Email.vantrim4").lastModified(), written);
}

TEST_F(SettingsWindow, ClosingWithEditsAsksSaveDontSaveCancel)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    document->undoStack()->push(new QUndoCommand(QStringLiteral("edit")));
    document->window()->close();
    // Cancel keeps the edited document open and visible.
    ASSERT_TRUE(answerAlert(QStringLiteral("Cancel")));
    EXPECT_TRUE(controller->documents().contains(document));
    EXPECT_TRUE(document->window()->isVisible());

    document->window()->close();
    // Don't Save closes the document and drops it from the controller without writing.
    ASSERT_TRUE(answerAlert(QStringLiteral("Don't Save")));
    EXPECT_TRUE(controller->documents().isEmpty());

    // Quitting reviews every edited document; Cancel stops the quit.
    CZederoOptionsDocument* again = openEmail();
    ASSERT_TRUE(again);
    again->undoStack()->push(new QUndoCommand(QStringLiteral("edit")));
    std::optional<bool> mayQuit;
    // The callback receives false when the user cancels and true after a save. The save also
    // clears the edit.
    controller->reviewUnsavedDocuments([&](bool ok) { mayQuit = ok; });
    ASSERT_TRUE(answerAlert(QStringLiteral("Cancel")));
    EXPECT_EQ(mayQuit, false);
    controller->reviewUnsavedDocuments([&](bool ok) { mayQuit = ok; });
    ASSERT_TRUE(answerAlert(QStringLiteral("Save")));
    EXPECT_EQ(mayQuit, true);
    EXPECT_FALSE(again->isDocumentEdited());
}

TEST_F(SettingsWindow, QuitWithEditsAsksForEachDocumentButASignalQuitsWithoutAsking)
{
    QTemporaryDir config;
    // Defaults are kept in a temporary file so this application controller leaves no settings
    // behind.
    CUserDefaults defaults(config.filePath(QStringLiteral("defaults.conf")));
    defaults.setValue(QStringLiteral("DeactivateCrashReporter"), true);
    FakeProcessor processor;
    CVantrimController application(processor, defaults);
    QSignalSpy quit(&application, &CVantrimController::quitRequested);

    CZederoOptionsDocument* email = openEmail();
    ASSERT_TRUE(email);
    const QString webPath = folder + QStringLiteral("/Web.vantrim4");
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), webPath));
    CError error;
    CZederoOptionsDocument* web = controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(webPath), true, &error);
    ASSERT_TRUE(web);
    for (CZederoOptionsDocument* document : {email, web})
        document->undoStack()->push(new QUndoCommand(QStringLiteral("edit")));

    application.terminate();
    // While the first question is showing, a second terminate adds no question of its own.
    application.terminate(); // a second Ctrl+Q while the first question is up asks nothing more
    ASSERT_TRUE(answerAlert(QStringLiteral("Cancel")));
    // After Cancel no alert remains, quitRequested has not fired and both documents are still
    // edited.
    EXPECT_FALSE(visibleWidget<CAlert>());
    EXPECT_EQ(quit.count(), 0) << "Cancel keeps the application running";
    EXPECT_TRUE(email->isDocumentEdited() && web->isDocumentEdited());

    application.terminate();
    // Each edited document is asked in turn. The quit is requested only after the last one
    // answers.
    ASSERT_TRUE(answerAlert(QStringLiteral("Don't Save")));
    EXPECT_EQ(quit.count(), 0) << "the second document has not answered yet";
    ASSERT_TRUE(answerAlert(QStringLiteral("Save")));
    EXPECT_EQ(quit.count(), 1);
    // The processor's deleteAllCalls runs once, and only after both documents have answered.
    EXPECT_EQ(processor.deleteAllCalls, 1) << "the quit check ran after the documents";

    // The quit of a signal asks nothing, edits or not.
    CVantrimController signalled(processor, defaults);
    QSignalSpy signalQuit(&signalled, &CVantrimController::quitRequested);
    // A document left open and edited, so that the quit below has something it could ask about.
    CZederoOptionsDocument* edited = controller->documents().value(0);
    ASSERT_TRUE(edited);
    edited->undoStack()->push(new QUndoCommand(QStringLiteral("another edit")));
    signalled.terminateWithoutAsking();
    // The quit request may be emitted at once or from the event loop, so the spy either has it
    // already or waits up to five seconds.
    EXPECT_TRUE(signalQuit.count() == 1 || signalQuit.wait(5000));
    EXPECT_FALSE(visibleWidget<CAlert>());
}

TEST_F(SettingsWindow, TheWindowComesBackWithItsFrameAndToolbar)
{
    CZederoOptionsDocument* document = openEmail();
    ASSERT_TRUE(document);
    auto* window = document->mainWindowController()->mainWindow();
    // The size and the hidden toolbar are set before closing so that the reopened window can be
    // compared with them.
    window->resize(700, 530);
    window->findChild<QToolBar*>()->hide();
    document->close();
    // Deferred deletes are delivered so the first window is fully gone before the same file is
    // opened again.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    CZederoOptionsDocument* reopened = openEmail();
    ASSERT_TRUE(reopened);
    auto* second = reopened->mainWindowController()->mainWindow();
    EXPECT_EQ(second->size(), QSize(700, 530));
    EXPECT_TRUE(second->findChild<QToolBar*>()->isHidden());
    second->findChild<QToolBar*>()->show();
}

// Same fixture, grouped separately for the cases where opening a file also moves it.
class OpeningFiles : public SettingsWindow {};

TEST_F(OpeningFiles, AFileFromOutsideMovesIntoTheSettingsFolder)
{
    QTemporaryDir desktop;
    const QString outside = desktop.filePath(QStringLiteral("Mine.vantrim4"));
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Print"), outside));
    CError error;
    CZederoOptionsDocument* document =
        controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(outside), true, &error);
    ASSERT_TRUE(document);
    // A file opened from outside the settings folder is moved into it under the same name, and the
    // outside copy is gone.
    EXPECT_EQ(document->fileURL().toLocalFile(), folder + QStringLiteral("/Mine.vantrim4"));
    EXPECT_FALSE(QFileInfo::exists(outside));
}

TEST_F(OpeningFiles, ReplacingAskedAndCancelledOpensNothingAndLeavesBothFiles)
{
    QTemporaryDir desktop;
    const QString outside = desktop.filePath(QStringLiteral("Email.vantrim4"));
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Print"), outside));
    // Both files are named Email.vantrim4, so the move would replace the one already in the
    // settings folder.
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Email"), folder + QStringLiteral("/Email.vantrim4")));
    const QByteArray inside = [&] {
        QFile f(folder + "/Email.vantrim4");
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // Answering with the button after the first one declines the replacement.
    asker->addAnswer(CAsker::kFirstButton + 1);
    CError error;
    EXPECT_EQ(controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(outside), true, &error), nullptr);
    ASSERT_EQ(asker->questions.size(), 1);
    EXPECT_EQ(asker->questions.first().informativeText,
              QStringLiteral("Are you sure you wish to replace the item \"Email.vantrim4\"?"));
    EXPECT_TRUE(QFileInfo::exists(outside));
    QFile file(folder + "/Email.vantrim4");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // After the declined replacement, the inside file is unchanged, the outside file remains and
    // no document opens.
    EXPECT_EQ(file.readAll(), inside);
    EXPECT_TRUE(controller->documents().isEmpty());

    // "OK" replaces it: the old file goes only once the new one is in place.
    asker->addAnswer(CAsker::kFirstButton);
    CZederoOptionsDocument* document =
        controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(outside), false, &error);
    ASSERT_TRUE(document);
    EXPECT_FALSE(QFileInfo::exists(outside));
    // No ".moving" file is left next to the replaced one once the new file is in place.
    EXPECT_FALSE(QFileInfo::exists(folder + "/Email.vantrim4.moving"));
}

TEST_F(OpeningFiles, AMoveThatFailsLeavesTheFileWhereItWasAndOpensNothing)
{
    QTemporaryDir desktop;
    const QString outside = desktop.filePath(QStringLiteral("Blocked.vantrim4"));
    ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Print"), outside));
    // A folder of that name in the settings folder: nothing can be renamed over it.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/Blocked.vantrim4/inside")));
    asker->addAnswer(CAsker::kFirstButton);
    CError error;
    EXPECT_EQ(controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(outside), true, &error), nullptr);
    // The open fails with this message. The source stays where it was, the folder is untouched and
    // no ".moving" file is left behind.
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Could not remove file."));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/Blocked.vantrim4/inside")).isDir());
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/Blocked.vantrim4.moving")));
    EXPECT_TRUE(controller->documents().isEmpty());
}

TEST_F(OpeningFiles, WhereTheFileIsDecidesWhetherItMoves)
{
    const struct {
        const char* place;
        bool moves;
    } cases[] = {{"", false}, {"/Sub", false}, {"2", true}};
    for (const auto& c : cases) {
        const QString where = folder + QLatin1String(c.place);
        QDir().mkpath(where);
        const QString path = where + QStringLiteral("/Case.vantrim4");
        ASSERT_TRUE(copyDefaultSettings(QStringLiteral("Web"), path));
        // The class's own folder test must agree with the expected outcome before the open.
        EXPECT_EQ(CVantrimDocumentController::isInSettingsFolder(path), !c.moves) << c.place;
        CError error;
        CZederoOptionsDocument* document =
            controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), false, &error);
        ASSERT_TRUE(document) << c.place;
        // The original path survives only when no move happened.
        EXPECT_EQ(QFileInfo::exists(path), !c.moves) << c.place;
        document->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A moved file lands at the top of the settings folder under the same name. It is removed
        // so the next case starts with no file there.
        QFile::remove(folder + QStringLiteral("/Case.vantrim4"));
    }
    // Removes the sibling folder the third case made beside the settings folder.
    QDir(folder + QStringLiteral("2")).removeRecursively();
}

TEST_F(OpeningFiles, AFileThatDoesNotReadOpensNothingAndStaysAsItWas)
{
    const QString path = folder + QStringLiteral("/Broken.vantrim4");
    // The content is an integer element whose value is not a number, inside a dictionary that is
    // never closed.
    const QByteArray damaged = "<value type=\"dictionary\"><value type=\"integer\" name=\"version\" value=\"x\"/>";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    CError error;
    EXPECT_EQ(controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error), nullptr);
    EXPECT_TRUE(error.isError());
    EXPECT_TRUE(controller->documents().isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A failed read neither opens a document nor moves or rewrites the file; its bytes are
    // unchanged.
    EXPECT_EQ(file.readAll(), damaged);
}

TEST(DocumentTypes, SettingsByExtensionAndPDFByExtensionOrContents)
{
    QTemporaryDir dir;
    const auto write = [&dir](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return QUrl::fromLocalFile(dir.filePath(name));
    };
    // The .vantrim4 extension decides the type even though the contents are just "x".
    EXPECT_EQ(CVantrimDocumentController::typeForContentsOfURL(write("a.vantrim4", "x")), QStringLiteral("vantrim4"));
    // "b.PDF" shows the extension is matched regardless of case.
    EXPECT_EQ(CVantrimDocumentController::typeForContentsOfURL(write("b.PDF", "x")), QStringLiteral("pdf"));
    // With no extension, contents starting with "%PDF-" are enough to give "pdf".
    EXPECT_EQ(CVantrimDocumentController::typeForContentsOfURL(write("scan", "%PDF-1.4\n")), QStringLiteral("pdf"));
    // Neither a known extension nor PDF contents gives an empty type.
    EXPECT_EQ(CVantrimDocumentController::typeForContentsOfURL(write("notes.txt", "hello")), QString());
}

} // namespace
