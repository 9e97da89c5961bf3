/*
 * Tests CAvatarController, which walks the folders of configured searches for images whose names
 * match patterns. It lists the matches as results and loads the selected one as the avatar image.
 * The IconChooser fixture builds a temporary tree that holds good, broken and non-image files, an
 * image three levels down, and a link to a second temporary folder. chooser() pairs a search over
 * that tree with a search whose folder does not exist. Tests wait for a search's walk to end
 * before selecting it, and they select results through the view's selection model, as a user
 * would.
 */
#include "Application/Source/AvatarController.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"

#include <QDir>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A single colour means one pixel is enough to tell which file was loaded.
QImage filled(QColor colour, QSize size = QSize(40, 30))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A folder of pictures: a PNG, a TIFF, a broken PNG, a text file, a nested folder, a
// folder too deep to be walked and a symbolic link to a folder outside.
class IconChooser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid() && outside.isValid());
        const QDir root(folder.path());
        ASSERT_TRUE(filled(Qt::red).save(root.filePath("red.png")));
        ASSERT_TRUE(filled(Qt::green).save(root.filePath("green.tiff"), "TIFF"));
        // The file starts with the PNG signature but holds no image, so it matches *.png by name
        // and still fails to load.
        writeFile(root.filePath("broken.png"), "\x89PNG\r\n\x1a\n not really");
        writeFile(root.filePath("notes.txt"), "text");
        ASSERT_TRUE(root.mkpath("a/b/c"));
        ASSERT_TRUE(filled(Qt::blue).save(root.filePath("a/blue.png")));
        ASSERT_TRUE(filled(Qt::black).save(root.filePath("a/b/c/deep.png")));
        ASSERT_TRUE(filled(Qt::yellow).save(QDir(outside.path()).filePath("linked.png")));
        // Because the link leads outside the tree, a walk that followed links would list
        // linked.png.
        ASSERT_TRUE(QFile::link(outside.path(), root.filePath("link")));
    }
    // Undoes any file chooser a test installed with CInteraction::setFileChooser.
    void TearDown() override { CInteraction::reset(); }

    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::unique_ptr<CAvatarController> chooser(CAvatarSearch::Limits limits = {})
    {
        limits.entriesPerSlice = 2; // many slices even for this small folder
        // The second search points at a folder that does not exist; the tests expect it to end
        // with no results.
        const QVariantList searches{
            QVariantMap{{"title", "Fixture"},
                        {"searchScopes", QStringList{folder.path()}},
                        {"predicate", "*.png *.tif *.tiff"}},
            QVariantMap{
                {"title", "Nowhere"}, {"searchScopes", QStringList{"~/no such folder"}}, {"predicate", "*.png"}},
        };
        return std::make_unique<CAvatarController>(searches, limits);
    }

    static QStringList names(const QStringList& paths)
    {
        QStringList result;
        for (const QString& path : paths)
            result << QFileInfo(path).fileName();
        return result;
    }

    // Selects the search and waits until its walk has ended.
    static void showSearch(CAvatarController& c, int index)
    {
        CAvatarSearch* search = c.directories().at(index);
        // qWaitFor runs the event loop while it polls, so the walk can advance; the assertion
        // fails after five seconds.
        ASSERT_TRUE(QTest::qWaitFor([search] { return !search->isScanning(); }, 5000));
        c.selectSearch(index);
    }

    static void selectResult(CAvatarController& c, const QString& name)
    {
        // The index in shownResults is used as the model row, so the view must list results in the
        // same order. ClearAndSelect leaves exactly one row selected.
        const qsizetype row = names(c.shownResults()).indexOf(name);
        ASSERT_GE(row, 0) << qPrintable(name);
        c.resultsView()->selectionModel()->select(c.resultsView()->model()->index(int(row), 0),
                                                  QItemSelectionModel::ClearAndSelect);
    }

    QTemporaryDir folder;
    QTemporaryDir outside;
};

TEST_F(IconChooser, FindsImagesByNameWithoutLinksAndWithinTheDepth)
{
    CAvatarSearch::Limits limits;
    // The tree holds an image in a/b/c, below this depth, so the limit decides whether it is
    // found.
    limits.maxDepth = 2;
    auto c = chooser(limits);
    showSearch(*c, 0);
    // Sorted by title; the deep file (depth 3) and the linked folder are not walked.
    EXPECT_EQ(names(c->shownResults()), (QStringList{"blue.png", "broken.png", "green.tiff", "red.png"}));
    showSearch(*c, 1);
    EXPECT_TRUE(c->shownResults().isEmpty());
}

TEST_F(IconChooser, StopsAtTheResultCap)
{
    CAvatarSearch::Limits limits;
    // The fixture holds four matching files within reach, so a cap of two has to stop the walk
    // early.
    limits.maxResults = 2;
    auto c = chooser(limits);
    showSearch(*c, 0);
    EXPECT_EQ(c->shownResults().size(), 2);
}

TEST_F(IconChooser, SelectedResultsGiveTheirImageAndBrokenFilesKeepTheOld)
{
    auto c = chooser();
    QSignalSpy changed(c.get(), &CAvatarController::imageChanged);
    showSearch(*c, 0);
    selectResult(*c, "red.png");
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::red));
    selectResult(*c, "green.tiff");
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::green));
    selectResult(*c, "broken.png");
    // The broken file keeps the green image and emits nothing, so only red and green count as
    // changes, which makes two.
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::green));
    EXPECT_EQ(changed.count(), 2);
    c->resultsView()->selectionModel()->clearSelection();
    // Clearing the selection also leaves the last image in place.
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::green));
}

TEST_F(IconChooser, ANewFileInAWatchedFolderIsFound)
{
    auto c = chooser();
    showSearch(*c, 0);
    ASSERT_FALSE(names(c->shownResults()).contains("new.png"));
    // The file appears after the walk has ended and in a subfolder, so only watching the walked
    // folders can bring it into the list.
    ASSERT_TRUE(filled(Qt::cyan).save(QDir(folder.path()).filePath("a/new.png")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return names(c->shownResults()).contains("new.png"); }, 5000));
}

TEST_F(IconChooser, TheChooseButtonTakesAFileAndClearsTheSearch)
{
    // The scripted answers are red.png, then an empty list that acts as a cancelled dialog, then
    // broken.png. Each call to actionChooseImage consumes the next answer.
    auto files = std::make_shared<CScriptedFileChooser>(std::deque<QStringList>{
        {QDir(folder.path()).filePath("red.png")}, {}, {QDir(folder.path()).filePath("broken.png")}});
    CInteraction::setFileChooser(files);
    auto c = chooser();
    showSearch(*c, 0);
    selectResult(*c, "green.tiff");

    c->actionChooseImage();
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::red));
    // Taking a file from the dialog deselects the search, which reads as -1.
    EXPECT_EQ(c->selectedSearch(), -1);
    ASSERT_EQ(files->choices.size(), 1);
    // The recorded request offers the png and tiff patterns but not jp2 or pict, and it opens in
    // the Pictures folder of the home directory.
    const QString filter = files->choices.first().nameFilters.join(' ');
    EXPECT_TRUE(filter.contains("*.png") && filter.contains("*.tiff"));
    EXPECT_FALSE(filter.contains("jp2") || filter.contains("pict"));
    EXPECT_EQ(files->choices.first().directory, QDir::homePath() + "/Pictures");

    c->selectSearch(0);
    c->actionChooseImage(); // cancelled
    // A cancelled dialog leaves the search selection alone.
    EXPECT_EQ(c->selectedSearch(), 0);
    c->actionChooseImage(); // broken
    // A broken file from the dialog keeps the earlier red image.
    EXPECT_EQ(c->image().pixelColor(0, 0), QColor(Qt::red));
}

// The shipped icons, thumbnails loaded: every cell is as large as its thumbnail and none overlaps
// another; the well shows the image chosen.
TEST_F(IconChooser, ThumbnailsHaveCellsOfTheirOwnAndTheWellShowsTheImage)
{
    // The shipped icons are found as a bundle resource; an empty path means the resource is
    // missing.
    const QString icons = CBundle::mainBundle().pathForResource(QStringLiteral("AvatarIcons"));
    ASSERT_FALSE(icons.isEmpty());
    CAvatarController c(
        QVariantList{QVariantMap{{"title", "Icons"}, {"searchScopes", QStringList{icons}}, {"predicate", "*.png"}}},
        {});
    c.resize(520, 300);
    c.show();
    // The window is shown and exposed so the view lays out real cells for visualRect.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
    showSearch(c, 0);
    ASSERT_EQ(names(c.shownResults()), (QStringList{"Envelope.png", "Globe.png", "Printer.png", "Star.png"}));
    QAbstractItemModel* model = c.resultsView()->model();
    // Thumbnails arrive after the list does, so the test waits until every row has a decoration.
    ASSERT_TRUE(QTest::qWaitFor(
        [model] {
            for (int row = 0; row < model->rowCount(); ++row)
                if (model->index(row, 0).data(Qt::DecorationRole).isNull())
                    return false;
            return true;
        },
        5000));
    // Pending layout work runs first, so the cells are measured at their thumbnail sizes.
    QApplication::processEvents();
    QList<QRect> cells;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QRect cell = c.resultsView()->visualRect(model->index(row, 0));
        EXPECT_GE(cell.width(), CAvatarController::kThumbnailSize) << row;
        EXPECT_GE(cell.height(), CAvatarController::kThumbnailSize) << row;
        // Each cell is compared with all earlier ones, so any overlapping pair fails.
        for (const QRect& other : cells)
            EXPECT_FALSE(cell.intersects(other)) << row;
        cells.append(cell);
    }

    selectResult(c, "Globe.png");
    const QImage shown = c.imageWell()->pixmap().toImage();
    // The well must show the image at full size, and one sampled pixel must match between the two.
    EXPECT_EQ(shown.size(), c.image().size());
    EXPECT_EQ(shown.pixelColor(33, 38), c.image().pixelColor(33, 38));
}

// Searches may start in the user's data folder, wherever XDG_DATA_HOME puts it; the shipped
// "Vantrim Icons" search looks where the application installs its icons.
TEST_F(IconChooser, ScopesFollowTheDataFolder)
{
    // The old value is restored at the end of the test so later tests see the same environment.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // The scope "$XDG_DATA_HOME/a" expands to the fixture's folder a. With the default limits, the
    // walk reaches both a/blue.png and a/b/c/deep.png.
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path()));
    CAvatarController c(
        QVariantList{
            QVariantMap{{"title", "Data"}, {"searchScopes", QStringList{"$XDG_DATA_HOME/a"}}, {"predicate", "*.png"}}},
        {});
    showSearch(c, 0);
    EXPECT_EQ(names(c.shownResults()), (QStringList{"blue.png", "deep.png"}));
    // A controller built with no arguments uses the shipped searches. The one titled for the icons
    // must scan only the application's icons folder.
    CAvatarController shipped;
    QStringList iconScopes;
    for (CAvatarSearch* search : shipped.directories())
        if (search->title() == QLatin1String("Vantrim Icons"))
            iconScopes = search->scopes();
    EXPECT_EQ(iconScopes, QStringList{CFolders::iconsFolder()});
    // A null saved value means the variable was unset, so it is unset again rather than set to
    // empty.
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

TEST_F(IconChooser, LargeImagesAreReadScaledOrRefused)
{
    const QString big = QDir(folder.path()).filePath("big.png");
    ASSERT_TRUE(filled(Qt::magenta, QSize(800, 400)).save(big));
    // An 800×400 image fitted into 64×64 keeps its 2:1 shape, so it becomes 64 wide and 32 high.
    EXPECT_EQ(CAvatarController::loadImage(big, QSize(64, 64)).size(), QSize(64, 32));
    // A header that claims more pixels than the reader may allocate.
    const QString huge = QDir(folder.path()).filePath("huge.png");
    // A one-bit format keeps the file small to write, while its header still claims 30000×30000
    // pixels.
    QImage wide(30000, 30000, QImage::Format_Mono);
    wide.fill(0);
    ASSERT_TRUE(wide.save(huge));
    EXPECT_TRUE(CAvatarController::loadImage(huge).isNull());
}

} // namespace
