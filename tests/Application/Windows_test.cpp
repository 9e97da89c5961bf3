/*
 * Tests window controllers and draggable table rows. It covers menu titles written as
 * {first|second} templates that follow whether the window is shown, and window frames and toolbar
 * places that come back under an autosave name. It also covers row drags within one
 * CDraggableArrayController and between two of them. The DraggableRows fixture gives each test a
 * controller holding the strings "0" to "4", bound to a table view, and reads the order back as
 * text. dragRows turns row numbers into mime data through the source controller's own mimeData, as
 * a real drag would.
 */
#include "Application/Source/AppKit/DraggableArrayController.h"
#include "Application/Source/AppKit/DraggableTableView.h"
#include "Application/Source/AppKit/RowMoves.h"
#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <QAction>
#include <QMainWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

namespace {

// The first text between braces is used while the window is hidden and the second while it is
// shown. Each item keeps the template it had at the first validate call, so later states still
// find both alternatives.
TEST(BetterWindowController, EachMenuItemKeepsItsOwnTitleTemplate)
{
    QWidget window;
    CBetterWindowController controller(&window);
    QAction list(QStringLiteral("{Show|Hide} Document List"));
    QAction toolbar(QStringLiteral("{Reveal|Conceal} Toolbar"));
    QAction plain(QStringLiteral("Document List"));
    QAction missing(QStringLiteral("{Only one} Alternative"));
    for (QAction* item : {&list, &toolbar, &plain, &missing})
        controller.validateMenuItem(item);
    EXPECT_EQ(list.text(), QStringLiteral("Show Document List"));
    EXPECT_EQ(toolbar.text(), QStringLiteral("Reveal Toolbar"));
    // With no second alternative the hidden state drops the braces, yet the shown state, below,
    // falls back to the item's original text.
    EXPECT_EQ(missing.text(), QStringLiteral("Only one Alternative"));
    // showWindow alone re-titles the items validated above; validateMenuItem is not called again.
    controller.showWindow();
    EXPECT_EQ(list.text(), QStringLiteral("Hide Document List"));
    EXPECT_EQ(toolbar.text(), QStringLiteral("Conceal Toolbar"));
    EXPECT_EQ(plain.text(), QStringLiteral("Document List"));
    EXPECT_EQ(missing.text(), QStringLiteral("{Only one} Alternative")); // no second one: left as it is
    controller.hideWindow();
    EXPECT_EQ(toolbar.text(), QStringLiteral("Reveal Toolbar"));
}

// A first controller records the frame and toolbar place when hidden. A second controller, on a
// fresh window with the same name, must restore them.
TEST(BetterWindowController, FrameAndToolbarComeBackUnderTheAutosaveName)
{
    const QString name = QStringLiteral("TestListWindow");
    const auto makeWindow = [] {
        auto window = std::make_unique<QMainWindow>();
        auto* bar = new QToolBar(QStringLiteral("Tools"), window.get());
        bar->setObjectName(QStringLiteral("tools"));
        bar->addAction(QStringLiteral("Add"));
        window->addToolBar(Qt::TopToolBarArea, bar);
        window->setCentralWidget(new QWidget);
        return window;
    };
    {
        auto window = makeWindow();
        CBetterWindowController controller(window.get());
        controller.setAutosaveName(name);
        controller.showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The size 517 by 333 and the left toolbar area are what the second window must come back
        // with.
        window->setGeometry(120, 90, 517, 333);
        window->addToolBar(Qt::LeftToolBarArea, window->findChild<QToolBar*>(QStringLiteral("tools")));
        // Lets the resize and the toolbar move be processed before hideWindow records them.
        QTest::qWait(10);
        controller.hideWindow();
    }
    auto window = makeWindow();
    CBetterWindowController controller(window.get());
    controller.setAutosaveName(name);
    controller.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->size(), QSize(517, 333));
    EXPECT_EQ(window->toolBarArea(window->findChild<QToolBar*>(QStringLiteral("tools"))), Qt::LeftToolBarArea);
    EXPECT_FALSE(window->menuBar()->isNativeMenuBar()); // the main menu, in the window itself
    // Both saved keys are removed so later runs start without a stored frame or toolbar layout.
    CUserDefaults::standard().removeValue(name + " Frame");
    CUserDefaults::standard().removeValue(name + " Toolbars");
}

class DraggableRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Row n holds the string "n", so order() shows where each original row went.
        controller.setArrangedObjects({"0", "1", "2", "3", "4"});
        controller.setTableView(&table);
    }
    QStringList order() const
    {
        QStringList texts;
        for (const QVariant& value : controller.arrangedObjects())
            texts << value.toString();
        return texts;
    }
    QMimeData* dragRows(CDraggableArrayController& from, QList<int> rows)
    {
        QModelIndexList indexes;
        for (int row : rows)
            indexes << from.index(row);
        return from.mimeData(indexes);
    }

    CDraggableTableView table;
    CDraggableArrayController controller;
};

// Rows 3 and 1 are dragged in that order, yet they land as "1","3": moved rows keep their list
// order. For drop 2, row 1 lies above the drop, so once it is taken out the block goes in at 1.
// That gives 0,1,3,2,4 with rows 1 and 2 selected.
TEST_F(DraggableRows, MovedRowsStandTogetherAtTheDropAndAreSelected)
{
    const struct {
        int drop;
        QStringList order;
        QList<int> selected;
    } cases[] = {
        {0, {"1", "3", "0", "2", "4"}, {0, 1}},
        {5, {"0", "2", "4", "1", "3"}, {3, 4}},
        {-1, {"0", "2", "4", "1", "3"}, {3, 4}}, // on no row: at the end
        {2, {"0", "1", "3", "2", "4"}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drop);
        // Each case starts from the same list, since the previous drop reordered it.
        controller.setArrangedObjects({"0", "1", "2", "3", "4"});
        std::unique_ptr<QMimeData> data(dragRows(controller, {3, 1}));
        ASSERT_TRUE(controller.canDropMimeData(data.get(), Qt::MoveAction, c.drop, 0, QModelIndex()));
        ASSERT_TRUE(controller.dropMimeData(data.get(), Qt::MoveAction, c.drop, 0, QModelIndex()));
        EXPECT_EQ(order(), c.order);
        EXPECT_EQ(controller.selectedRows(), c.selected);
    }
}

// The mime data names rows 3 and 4, which no longer exist after the list shrinks to three; the
// drop must fail and leave the order as it is.
TEST_F(DraggableRows, RowsThatLeftTheListRefuseTheDrop)
{
    std::unique_ptr<QMimeData> data(dragRows(controller, {3, 4}));
    controller.setArrangedObjects({"0", "1", "2"}); // two jobs ended during the drag
    EXPECT_FALSE(controller.dropMimeData(data.get(), Qt::MoveAction, 0, 0, QModelIndex()));
    EXPECT_EQ(order(), (QStringList{"0", "1", "2"}));
}

// Copies between controllers work only when the source allows external drags, and only for data a
// controller in this process made.
TEST_F(DraggableRows, CopiesComeOnlyFromControllersOfThisProcessThatAllowThem)
{
    CDraggableArrayController other;
    other.setArrangedObjects({"a", "b", "c"});
    std::unique_ptr<QMimeData> closed(dragRows(other, {0, 2}));
    EXPECT_FALSE(controller.dropMimeData(closed.get(), Qt::CopyAction, 1, 0, QModelIndex()));

    other.setAllowExternalDrags(true);
    // Rows 2 and 0 of the other list arrive as "a","c", in list order, at row 1, and the two new
    // rows become the selection.
    std::unique_ptr<QMimeData> open(dragRows(other, {2, 0}));
    ASSERT_TRUE(controller.dropMimeData(open.get(), Qt::CopyAction, 1, 0, QModelIndex()));
    EXPECT_EQ(order(), (QStringList{"0", "a", "c", "1", "2", "3", "4"}));
    EXPECT_EQ(controller.selectedRows(), (QList<int>{1, 2}));

    // The same bytes in data this process did not make: refused, whatever they claim.
    auto forged = std::make_unique<QMimeData>();
    // Every format and byte of the accepted data is copied into a fresh QMimeData, so only the
    // object's origin differs.
    for (const QString& format : open->formats())
        forged->setData(format, open->data(format));
    EXPECT_FALSE(controller.canDropMimeData(forged.get(), Qt::CopyAction, 0, 0, QModelIndex()));
    EXPECT_FALSE(controller.dropMimeData(forged.get(), Qt::CopyAction, 0, 0, QModelIndex()));
    // Seven rows: the five own ones plus the two copies, so the forged drop added nothing.
    EXPECT_EQ(controller.rowCount(), 7);
}

} // namespace
