#include "Application/Source/AppKit/AutoUndoObjectController.h"
#include "Application/Source/AppKit/Document.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/AppKit/RowMoves.h"
#include "Application/Source/AppKit/SaveNameRules.h"
#include "Application/Source/AppKit/ValueTransformers.h"
#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/MainThread.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/PropertyList/PropertyList.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace {

// ---- progress ----------------------------------------------------------------------------

TEST(Progress, PercentileValue)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Percentages are rounded: 0.125 gives 12.5, which goes to 12, while 0.135 gives 14. A
    // non-finite quotient reads as 0, as with a nan minimum, 0/0, 1/0 or an infinite value. The
    // finite but huge 1/1e-300 is clamped to the int maximum. Only a nan value makes the progress
    // indeterminate.
    const struct {
        double min, max, value;
        int percent;
        bool determinate;
    } cases[] = {
        {0, 1, 0.125, 12, true}, // a half goes to the even neighbour
        {0, 1, 0.135, 14, true},
        {0, 1, 0.5, 50, true},
        {0, 1, nan, 0, false},
        {nan, 1, 0.5, 0, true},
        {5, 5, 5, 0, true}, // max == min: 0/0
        {5, 5, 6, 0, true}, // max == min: 1/0
        {0, 1, inf, 0, true},
        {10, 20, 15, 50, true},
        {0, 1e-300, 1, std::numeric_limits<int>::max(), true}, // finite but huge: no overflow
    };
    for (const auto& c : cases) {
        // A new progress per case, so values set in one case cannot carry into the next.
        CProgress progress;
        progress.setMinValue(c.min);
        progress.setMaxValue(c.max);
        progress.setDoubleValue(c.value);
        EXPECT_EQ(progress.percentileValue(), c.percent) << c.min << " " << c.max << " " << c.value;
        EXPECT_EQ(progress.isDeterminate(), c.determinate);
    }
}

TEST(Progress, NewIsIndeterminateAndObserversHearChanges)
{
    CProgress progress;
    // A fresh progress is indeterminate and reads 0.
    EXPECT_FALSE(progress.isDeterminate());
    EXPECT_EQ(progress.percentileValue(), 0);
    QSignalSpy percent(&progress, &CProgress::percentileValueChanged);
    QSignalSpy status(&progress, &CProgress::statusChanged);
    progress.setDoubleValue(0.25);
    progress.setMaxValue(0.5);
    progress.setStatus("Scanning");
    progress.setStatus("Scanning");
    // Both value and maximum changes send a percentage signal, the last being 0.25 of 0.5, which
    // is 50. Setting the same status twice is expected to signal twice, so the signal is sent on
    // every call, not only on a change.
    EXPECT_EQ(percent.size(), 2);
    EXPECT_EQ(percent.last().first().toInt(), 50);
    EXPECT_EQ(status.size(), 2);
}

// ---- row moves ---------------------------------------------------------------------------

TEST(RowMoves, MovesRowsTogetherToTheDropRow)
{
    // rows are the dragged rows, drop is the row they land before, order is the list afterwards
    // and selection is the new index of the first moved row. For example, rows 1 and 3 dropped at
    // 5 leave 0, 2, 4 and append 1, 3, starting at index 3. Rows move in ascending order whatever
    // order they are given in: 3 and 1 dropped at 2 give 0, 1, 3, 2, 4 with selection 1.
    const struct {
        QList<int> rows;
        int drop;
        QList<int> order;
        int selection;
    } cases[] = {
        {{1, 3}, 0, {1, 3, 0, 2, 4}, 0},          {{1, 3}, 5, {0, 2, 4, 1, 3}, 3},
        {{3, 1}, 2, {0, 1, 3, 2, 4}, 1},          {{0}, -4, {0, 1, 2, 3, 4}, 0}, // a negative drop row counts as 0
        {{0, 1, 2, 3, 4}, 3, {0, 1, 2, 3, 4}, 0},
    };
    for (const auto& c : cases) {
        QList<int> list{0, 1, 2, 3, 4};
        const std::optional<int> start = CRowMoves::dropMovedRows(list, c.rows, c.drop);
        ASSERT_TRUE(start) << c.drop;
        EXPECT_EQ(list, c.order) << c.drop;
        EXPECT_EQ(*start, c.selection) << c.drop;
    }
}

TEST(RowMoves, RefusesStaleRows)
{
    const struct {
        QList<int> rows;
        int drop;
    } cases[] = {
        {{1, 5}, 0},              // the list lost its last rows during the drag
        {{-1}, 0},   {{2, 2}, 0}, // repeated
        {{}, 0},     {{1}, 6},    // drop below the end
    };
    for (const auto& c : cases) {
        QList<int> list{0, 1, 2, 3, 4};
        // Every refused case returns no value and leaves the list untouched. A drop at 5, the end,
        // was allowed above; 6 is one past it.
        EXPECT_FALSE(CRowMoves::dropMovedRows(list, c.rows, c.drop));
        EXPECT_EQ(list, (QList<int>{0, 1, 2, 3, 4})) << "unchanged";
    }
}

TEST(RowMoves, DragDataIsCheckedOnDrop)
{
    const QVariantList objects{"b", "d"};
    // The payload holds the row numbers and, when given, the objects. movedRows takes the list's
    // current row count and refuses rows no longer inside it.
    std::unique_ptr<QMimeData> own(CRowMoves::mimeDataForRows({1, 3}, &objects));
    EXPECT_EQ(CRowMoves::movedRows(own.get(), 5), (QList<int>{1, 3}));
    EXPECT_FALSE(CRowMoves::movedRows(own.get(), 3)) << "row 3 is gone";
    EXPECT_EQ(CRowMoves::copiedObjects(own.get()), objects);

    std::unique_ptr<QMimeData> rowsOnly(CRowMoves::mimeDataForRows({0}, nullptr));
    EXPECT_FALSE(rowsOnly->hasFormat(CRowMoves::kCopiedRowsType)) << "external drags not allowed";

    // Archived by another process, or damaged.
    QMimeData foreign;
    foreign.setData(CRowMoves::kCopiedRowsType,
                    CPropertyList::toXML(QVariantMap{{"pid", qlonglong(1)}, {"rows", QVariantMap{{"0", "x"}}}}));
    foreign.setData(CRowMoves::kMovedRowsType,
                    CPropertyList::toXML(QVariantMap{{"pid", qlonglong(1)}, {"rows", QVariantList{0}}}));
    // Both payloads are well-formed property lists yet are refused, so the check goes beyond
    // parsing.
    EXPECT_FALSE(CRowMoves::copiedObjects(&foreign));
    EXPECT_FALSE(CRowMoves::movedRows(&foreign, 5));
    QMimeData junk;
    // Truncated XML must yield no rows at all rather than partial ones.
    junk.setData(CRowMoves::kMovedRowsType, "<plist><array><integer>");
    EXPECT_FALSE(CRowMoves::movedRows(&junk, 5));
    EXPECT_FALSE(CRowMoves::movedRows(nullptr, 5));
}

// ---- value transformers ------------------------------------------------------------------

TEST(ValueTransformers, RadioButtonLookups)
{
    // Registers the named transformers that valueTransformer looks up below.
    CValueTransformer::installStandardTransformers();
    // R1 turns 0 into false and 1 into true, and R3 accepts a qlonglong as well as an int. NOT_R3
    // is true for any value but 3.
    const struct {
        const char* name;
        QVariant in;
        QVariant out;
    } forward[] = {
        {"R1", 0, false},      {"R1", 1, true},     {"R2", 2, true},     {"R3", qlonglong(3), true},
        {"R2", 1, QVariant()}, {"NOT_R3", 0, true}, {"NOT_R3", 2, true}, {"NOT_R3", 3, false},
    };
    for (const auto& c : forward) {
        auto transformer = CValueTransformer::valueTransformer(c.name);
        ASSERT_TRUE(transformer) << c.name;
        EXPECT_EQ(transformer->transformedValue(c.in), c.out) << c.name << " " << c.in.toString().toStdString();
    }
    const struct {
        const char* name;
        bool in;
        qlonglong out;
    } reverse[] = {{"R1", true, 1}, {"R1", false, 0}, {"R3", true, 3}, {"R3", false, 0}, {"NOT_R3", false, 3}};
    for (const auto& c : reverse) {
        auto transformer = CValueTransformer::valueTransformer(c.name);
        EXPECT_TRUE(transformer->allowsReverseTransformation());
        EXPECT_EQ(transformer->reverseTransformedValue(c.in).toLongLong(), c.out) << c.name;
    }
}

TEST(ValueTransformers, URLToPath)
{
    QTemporaryDir dir;
    // Creates an empty file so the first URL points at something that exists.
    QFile(dir.filePath("Email.vantrim4")).open(QIODevice::WriteOnly);
    CURLToPathValueTransformer::install();
    auto transformer = CValueTransformer::valueTransformer("URLToPathValueTransformer");
    ASSERT_TRUE(transformer);
    EXPECT_FALSE(transformer->allowsReverseTransformation());
    // A file URL or a plain path gives the base name without its suffix, whether or not the file
    // exists. A non-file URL gives an invalid variant, and only the forward direction is offered.
    EXPECT_EQ(transformer->transformedValue(QUrl::fromLocalFile(dir.filePath("Email.vantrim4"))), "Email");
    EXPECT_EQ(transformer->transformedValue(QUrl::fromLocalFile("/no/such/Web.vantrim4")), "Web");
    EXPECT_EQ(transformer->transformedValue(QString("/some/folder/scan.pdf")), "scan");
    EXPECT_FALSE(transformer->transformedValue(QUrl("https://example.org/a.pdf")).isValid());
}

TEST(ValueTransformers, PercentagePatternFollowsTheDisplayLanguage)
{
    // The process locale too, to show that "C" number texts elsewhere stay as they are.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The text setlocale returns may be overwritten by the next call, so it is copied before the
    // locale changes.
    const std::string saved = previous ? previous : "C";
    // If the switch fails the checks still run, and the test is marked skipped only at the very
    // end.
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const QLocale before;
    // The transformer follows the default QLocale: German gives a comma decimal separator and, as
    // 1234,5 shows, no grouping.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    CValueTransformer::installStandardTransformers();
    auto percentage = CValueTransformer::valueTransformer("PercentageFormatterValueTransformer");
    const struct {
        QVariant in;
        const char* out;
    } cases[] = {{12.5, "12,5"},     {12, "12"},       {0.125, "0,12"}, {99.999, "100"},
                 {1234.5, "1234,5"}, {-3.25, "-3,25"}, {0, "0"}};
    for (const auto& c : cases)
        EXPECT_EQ(percentage->transformedValue(c.in).toString(), c.out) << c.out;
    EXPECT_TRUE(CPropertyList::toXML(QVariantMap{{"r", 72.5}}).contains("<real>72.5</real>"))
        << "files keep the \"C\" form";
    // The default is restored first, then a formatter given the C locale explicitly must still
    // group with commas and keep two decimals.
    QLocale::setDefault(before);
    EXPECT_EQ(CNumberFormatter("#,##0.00", QLocale::c()).stringForObjectValue(1234567.5), "1,234,567.50");
    std::setlocale(LC_ALL, saved.c_str());
    // Skipping here happens after every check and after the locale restore, so the process state
    // is already put back.
    if (!german)
        GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/setup makes it)";
}

// ---- undoable edits ----------------------------------------------------------------------

class RecordingDelegate : public CAutoUndoDelegate {
public:
    QStringList calls;
    CKeyValueTree* tree = nullptr;
    // Each hook records the key path and the tree's value at call time, which shows whether the
    // hook runs before or after the value changes.
    void willUndoValueForKeyPath(const QString& p) override { calls << "willUndo " + p + " " + now(p); }
    void didUndoValueForKeyPath(const QString& p) override { calls << "didUndo " + p + " " + now(p); }
    void willRedoValueForKeyPath(const QString& p) override { calls << "willRedo " + p + " " + now(p); }
    void didRedoValueForKeyPath(const QString& p) override { calls << "didRedo " + p + " " + now(p); }

private:
    // tree must be set before any hook runs.
    QString now(const QString& p) const { return tree->value(p).toString(); }
};

class NullDocument : public CDocument {
protected:
    // A document with no real format: reading accepts anything and writing gives empty data. Only
    // its undo stack and edited flag are used here.
    bool readFromData(const QByteArray&, const QString&, CError*) override { return true; }
    QByteArray dataOfType(const QString&, CError*) const override { return {}; }
};

TEST(AutoUndoObjectController, UndoAndRedoGoThroughTheDelegate)
{
    NullDocument document;
    CKeyValueTree tree(QVariantMap{{"settings", QVariantMap{{"name", "old"}}}});
    CAutoUndoObjectController controller(&tree);
    controller.setDocument(&document); // its undo stack is taken on first use
    RecordingDelegate delegate;
    delegate.tree = &tree;
    controller.setDelegate(&delegate);

    // A direct set must not reach the delegate and must mark the document edited. Only undo and
    // redo call it, each with a will/did pair around the change.
    controller.setValue("settings.name", "new");
    EXPECT_EQ(tree.value("settings.name"), "new");
    EXPECT_TRUE(delegate.calls.isEmpty());
    EXPECT_TRUE(document.isDocumentEdited());

    document.undoStack()->undo();
    EXPECT_EQ(tree.value("settings.name"), "old");
    document.undoStack()->redo();
    EXPECT_EQ(tree.value("settings.name"), "new");
    EXPECT_EQ(delegate.calls, (QStringList{"willUndo settings.name new", "didUndo settings.name old",
                                           "willRedo settings.name old", "didRedo settings.name new"}));
    EXPECT_EQ(document.undoStack()->count(), 1) << "undo and redo record nothing new";
}

TEST(AutoUndoObjectController, CommandsOutlivingTheControllerDoNothing)
{
    QUndoStack stack;
    CKeyValueTree tree;
    {
        // The controller is destroyed while its command stays on the stack. Undoing afterwards
        // must leave a at 1.
        CAutoUndoObjectController controller(&tree);
        controller.setUndoStack(&stack);
        controller.setValue("a", 1);
    }
    stack.undo(); // would reach the dead controller (ASan)
    EXPECT_EQ(tree.value("a"), 1);
}

// ---- window menu titles ------------------------------------------------------------------

TEST(WindowControllers, MenuTitlesFollowTheWindow)
{
    QWidget window;
    CBetterWindowController controller(&window);
    // A title of the form {A|B} shows A while the window is hidden and B while it is shown. A
    // title without braces stays as written.
    QAction item("{Show|Hide} Document List");
    QAction plain("Document List");
    controller.validateMenuItem(&item);
    EXPECT_EQ(item.text(), "Show Document List");
    controller.showWindow();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(item.text(), "Hide Document List");
    // The title updates with no further validateMenuItem call, so the controller follows the
    // window's visibility, not only its own show and toggle calls.
    window.hide(); // hidden some other way
    EXPECT_EQ(item.text(), "Show Document List");
    controller.toggleWindow();
    EXPECT_EQ(item.text(), "Hide Document List");
    CBetterWindowController other(&window);
    other.validateMenuItem(&plain);
    EXPECT_EQ(plain.text(), "Document List");
}

TEST(WindowControllers, UtilityWindowsShowAndHideTogether)
{
    QWidget list, queue;
    CBetterWindowController listController(&list), queueController(&queue);
    // The manager is one process-wide instance shared by every caller.
    CUtilityWindowManager& manager = CUtilityWindowManager::instance();
    manager.addController(&listController);
    manager.addController(&queueController);
    QAction item("{Show|Hide} Windows");
    manager.validateMenuItem(&item);
    EXPECT_EQ(item.text(), "Show Windows");
    manager.toggleAllWindows();
    EXPECT_TRUE(list.isVisible() && queue.isVisible());
    EXPECT_EQ(item.text(), "Hide Windows");
    list.hide();
    // windowsVisible stays true while any managed window is shown, so the next toggle hides them
    // all.
    EXPECT_TRUE(manager.windowsVisible());
    manager.toggleAllWindows();
    EXPECT_FALSE(list.isVisible() || queue.isVisible());
    EXPECT_EQ(item.text(), "Show Windows");
}

// ---- save panel names --------------------------------------------------------------------

TEST(SaveNameRules, NamesThatCanBeSaved)
{
    // The length limit is 255 bytes of UTF-8, not 255 characters. U+00FC takes two bytes, so 127
    // of them plus a 255-byte name made with an a pass, and 128 of them fail. Empty names, dot
    // names, names starting with a dot and names with a slash are refused.
    const struct {
        QString name;
        bool ok;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {QString(255, 'a'), true},
        {QString(256, 'a'), false},
        {QString(127, QChar(0xFC)) + "a", true}, // 255 bytes in UTF-8
        {QString(128, QChar(0xFC)), false},      // 256 bytes
        {"Web: small", true},                    // ":" is an ordinary character here
        {"a/b", false},
    };
    for (const auto& c : cases) {
        QString reason;
        EXPECT_EQ(CSaveNameRules::isAcceptable(c.name, &reason), c.ok) << c.name.left(20).toStdString();
        // A reason is filled in exactly when the name is refused.
        EXPECT_EQ(reason.isEmpty(), c.ok);
    }
    // A slash in a typed or display name becomes a hyphen. displayName drops both the folder and
    // the suffix.
    EXPECT_EQ(CSaveNameRules::typedText("Budget 2024/25"), "Budget 2024-25");
    EXPECT_EQ(CSaveNameRules::pathWithDisplayName("/d/Email.vantrim4", "Web/Mail"), "/d/Web-Mail.vantrim4");
    EXPECT_EQ(CSaveNameRules::displayName("/d/Email.vantrim4"), "Email");
}

TEST(SaveNameRules, ReplacingAnExistingFileAsksFirst)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Report.pdf");
    // Answers are used in queue order: the first question gets the second button (Cancel) and the
    // second question gets the first (Replace). A free name, or a call that asks for no prompt,
    // uses no answer, so only two questions are recorded. The final call finds the queue empty and
    // refuses.
    CScriptedAsker asker({CAsker::kFirstButton + 1, CAsker::kFirstButton});
    EXPECT_TRUE(CSaveNameRules::confirmReplace(path, false, asker)) << "free name: no question";
    QFile(path).open(QIODevice::WriteOnly);
    EXPECT_FALSE(CSaveNameRules::confirmReplace(path, false, asker)) << "Cancel";
    EXPECT_TRUE(CSaveNameRules::confirmReplace(path, false, asker)) << "Replace";
    EXPECT_TRUE(CSaveNameRules::confirmReplace(path, true, asker)) << "no prompt asked for";
    ASSERT_EQ(asker.questions.size(), 2);
    EXPECT_EQ(asker.questions[0].messageText, "\"Report\" already exists. Do you want to replace it?");
    EXPECT_EQ(asker.questions[0].informativeText,
              "An item with the same name already exists. Replacing it will overwrite its current contents.");
    EXPECT_EQ(asker.questions[0].buttons, (QStringList{"Replace", "Cancel"}));
    EXPECT_FALSE(CSaveNameRules::confirmReplace(path, false, asker)) << "no answer left: not replaced";
}

// ---- interaction -------------------------------------------------------------------------

TEST(Interaction, InstalledStandInsAnswerAndRecord)
{
    auto prompt = std::make_shared<CScriptedPasswordPrompt>(std::deque<std::optional<QString>>{QString("secret")});
    auto chooser = std::make_shared<CScriptedFileChooser>(std::deque<QStringList>{{"/a.pdf", "/b.pdf"}});
    auto opener = std::make_shared<CRecordingUrlOpener>();
    auto presenter = std::make_shared<CRecordingErrorPresenter>();
    CInteraction::setPasswordPrompt(prompt);
    CInteraction::setFileChooser(chooser);
    CInteraction::setUrlOpener(opener);
    CInteraction::setErrorPresenter(presenter);

    EXPECT_EQ(CInteraction::passwordPrompt().askPassword("/x.pdf"), QString("secret"));
    EXPECT_FALSE(CInteraction::passwordPrompt().askPassword("/y.pdf")) << "cancelled";
    EXPECT_EQ(prompt->files, (QStringList{"/x.pdf", "/y.pdf"}));
    CFileChoice choice;
    choice.multiple = true;
    EXPECT_EQ(CInteraction::fileChooser().choose(choice), (QStringList{"/a.pdf", "/b.pdf"}));
    EXPECT_TRUE(CInteraction::fileChooser().choose(choice).isEmpty());

    const struct {
        const char* url;
        bool opens;
    } urls[] = {{"https://example.org/help", true}, {"http://example.org", true},    {"file:///etc/passwd", false},
                {"javascript:alert(1)", false},     {"mailto:a@example.org", false}, {"https://", false}};
    for (const auto& u : urls)
        EXPECT_EQ(CInteraction::urlOpener().open(QUrl(u.url)), u.opens) << u.url;
    EXPECT_EQ(opener->opened.size(), 2);

    CInteraction::errorPresenter().presentError(CError(kApplicationErrorDomain, 4, "Could not write"));
    ASSERT_EQ(presenter->errors.size(), 1);
    EXPECT_EQ(presenter->errors[0].code(), 4);

    // After reset nobody answers the asker, and the system opener still refuses a file URL.
    CInteraction::reset();
    EXPECT_EQ(CInteraction::asker().ask({"?", "", {"OK"}}), CAsker::kNoAnswer) << "nobody to ask";
    EXPECT_FALSE(CSystemUrlOpener().open(QUrl("file:///etc/passwd")));
}

TEST(Interaction, SystemOpenerHandsTheURLToXdgOpenAsOneArgument)
{
    // A stand-in xdg-open first on the PATH records its arguments, one per line.
    QTemporaryDir dir;
    const QString record = dir.filePath("arguments");
    QFile script(dir.filePath("xdg-open"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script appends each argument on its own line, so the record shows how many arguments
    // arrived and their exact text.
    script.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\n").arg(record).toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // The temporary folder goes first so this xdg-open is found ahead of any other. PATH is
    // restored right after the call, before any assertion could return early.
    qputenv("PATH", QFile::encodeName(dir.path()) + ":" + path);

    CSystemUrlOpener opener;
    // The space must arrive percent-encoded while the semicolon, ampersand and $(...) arrive
    // literally inside one argument. A missing file named x shows no shell ran that text.
    const bool opened = opener.open(QUrl("https://example.org/a b?q=1;touch x&r=$(id)"));
    qputenv("PATH", path);
    ASSERT_TRUE(opened);
    QByteArray recorded;
    const auto read = [&] {
        QFile arguments(record);
        recorded = arguments.open(QIODevice::ReadOnly) ? arguments.readAll() : QByteArray();
        return recorded.endsWith('\n');
    };
    // The opener may return before the script has written anything, so the main thread is served,
    // with a limit of 20000, until the record ends with a newline.
    ASSERT_TRUE(CMainThread::serveUntil(read, 20000));
    EXPECT_EQ(recorded, "https://example.org/a%20b?q=1;touch%20x&r=$(id)\n");
    EXPECT_FALSE(QFileInfo::exists("x"));
}

} // namespace
