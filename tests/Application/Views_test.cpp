/*
 * Tests the AppKit-style widgets one at a time: the cell delegate that splits a value into a title
 * and a subtitle and paints them in a table row, the button row's widths, order and alignment, the
 * dull view's half-white overlay, and the tab view that returns to its first tab. The painting
 * tests render a one-row table built by ListLikeTable and measure its ink with inkBands. They
 * check against the default font's line height rather than fixed pixel sizes.
 */
#include "Application/Source/AppKit/AutoResettingTabView.h"
#include "Application/Source/AppKit/ButtonRowView.h"
#include "Application/Source/AppKit/DullView.h"
#include "Application/Source/AppKit/TitleSubtitleTextFieldCell.h"

#include <QLabel>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The cases trace the split. The title ends at the first single "\r" or "\n" character. In the
// rest, each "\r\n", "\r" or "\n" becomes one pilcrow, so "\n\n" gives two pilcrows. In
// "\r\nafter" only the "\r" is consumed, so the title is empty and the "\n" survives as "¶after".
// No break gives an empty subtitle, and a non-string value goes through its string form, 42
// becoming "42".
TEST(TitleSubtitleCell, SplitsAtTheFirstLineBreakAndKeepsTheSubtitleOnOneLine)
{
    const QString pilcrow(QChar(0x00B6));
    const struct {
        QVariant value;
        QString title;
        QString subtitle;
    } cases[] = {
        {QStringLiteral("Name\rLine one\r\nLine two"), QStringLiteral("Name"), "Line one" + pilcrow + "Line two"},
        {QStringLiteral("Name\nA\rB\n\nC"), QStringLiteral("Name"), "A" + pilcrow + "B" + pilcrow + pilcrow + "C"},
        {QStringLiteral("\r\nafter"), QString(), pilcrow + "after"},
        {QStringLiteral("Only a title"), QStringLiteral("Only a title"), QString()},
        {QVariant(42), QStringLiteral("42"), QString()},
    };
    for (const auto& c : cases) {
        // Labels each failure with the input's string form, so the failing case can be told apart.
        SCOPED_TRACE(qPrintable(c.value.toString()));
        const CTitleSubtitleTextFieldCell::Parts parts = CTitleSubtitleTextFieldCell::split(c.value);
        EXPECT_EQ(parts.title, c.title);
        EXPECT_EQ(parts.subtitle, c.subtitle);
    }
}

// The frame (10, 20, 200, 40) spans rows 20 to 59, since QRect::bottom() is 20 + 40 - 1. The
// subtitle must end on that last row, while the title starts at the frame's top-left and takes its
// full width.
TEST(TitleSubtitleCell, TitleOnTopSubtitleAtTheBottomEdge)
{
    QRect title, subtitle;
    const QFont font;
    CTitleSubtitleTextFieldCell::titleAndSubtitleRects(QRect(10, 20, 200, 40), font, font, &title, &subtitle);
    EXPECT_EQ(title.topLeft(), QPoint(10, 20));
    EXPECT_EQ(title.width(), 200);
    EXPECT_EQ(subtitle.bottom(), 59);
    EXPECT_EQ(subtitle.x(), 10);
    // A frame lower than a line gives the subtitle the frame's height.
    CTitleSubtitleTextFieldCell::titleAndSubtitleRects(QRect(0, 0, 50, 3), font, font, &title, &subtitle);
    EXPECT_EQ(subtitle, QRect(0, 0, 50, 3));
}

// The bands of pixel rows that hold ink, as [first, last] pairs.
QList<QPair<int, int>> inkBands(const QImage& image)
{
    QList<QPair<int, int>> bands;
    // A row counts as ink once any pixel's grey level is below 128, darker than mid-grey on the
    // white base.
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width() && !ink; ++x)
            ink = qGray(image.pixel(x, y)) < 128;
        if (!ink)
            continue;
        // A row directly under the last band's end extends that band. Any blank row in between
        // starts a new band, so two separated lines of text give two bands.
        if (!bands.isEmpty() && bands.last().second == y - 1)
            bands.last().second = y;
        else
            bands.append({y, y});
    }
    return bands;
}

// A table as the document list has: one row with a 40-pixel icon, rows four lines high, black
// text on white.
struct ListLikeTable {
    // The item's text holds one line break, giving the delegate a title and a subtitle. The
    // delegate is parented to the table, so the table owns it.
    explicit ListLikeTable(const QImage& icon)
    {
        auto* item = new QStandardItem(QStringLiteral("Title\nDescription"));
        item->setData(icon, Qt::DecorationRole);
        model.appendRow(item);
        table.setItemDelegate(new CTitleSubtitleTextFieldCell(&table));
        table.horizontalHeader()->hide();
        table.verticalHeader()->hide();
        table.horizontalHeader()->setStretchLastSection(true);
        table.setShowGrid(false);
        table.setIconSize(QSize(40, 40));
        // Rows four lines high leave room around the two text lines, so the tests can see where
        // the delegate places them vertically.
        table.verticalHeader()->setDefaultSectionSize(rowHeight());
        QPalette palette = table.palette();
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
        table.setPalette(palette);
        table.setModel(&model);
        // Twenty pixels beyond the row height keep the whole row inside the viewport that row()
        // grabs.
        table.resize(300, rowHeight() + 20);
    }
    // The height of one line of the table's font. For example, 16 pixels gives 64-pixel rows.
    int line() const { return QFontMetrics(table.font()).height(); }
    int rowHeight() const { return 4 * line(); }
    // The row alone, without the view's frame.
    QImage row() { return table.viewport()->grab().toImage().copy(0, 0, 250, rowHeight()); }

    // The model is declared before the table, so the table, which points at it, is destroyed
    // first.
    QStandardItemModel model;
    QTableView table;
};

TEST(TitleSubtitleCell, ARowTallerThanItsTextDrawsTheLinesTogetherInItsMiddle)
{
    // A fully transparent icon leaves no ink, so only the title and the subtitle can form the two
    // bands.
    QImage icon(40, 40, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    ListLikeTable list(icon);
    const QList<QPair<int, int>> bands = inkBands(list.row());
    ASSERT_EQ(bands.size(), 2);
    // No empty line between the title and its description...
    EXPECT_LT(bands[1].first - bands[0].second, list.line() / 2);
    // ... and as much room above the two as below them.
    EXPECT_NEAR(bands[0].first, list.rowHeight() - 1 - bands[1].second, list.line() / 2);
}

TEST(TitleSubtitleCell, ASelectedRowShowsItsIconInItsOwnColours)
{
    QImage icon(40, 40, QImage::Format_ARGB32);
    const QColor orange(255, 128, 0);
    // An opaque orange icon. The row is then selected, so the selection colour fills the row's
    // background.
    icon.fill(orange);
    ListLikeTable list(icon);
    list.table.selectRow(0);
    const QImage row = list.row();
    // The icon's middle: where the row's icon stands, its own orange, not mixed with the
    // selection's colour.
    QList<QColor> found;
    // This samples the first 60 pixels of the row's middle line, which covers the 40-pixel icon
    // wherever the margin places it. It passes if any pixel is exactly orange.
    for (int x = 0; x < 60; ++x)
        found.append(QColor(row.pixel(x, list.rowHeight() / 2)));
    EXPECT_TRUE(found.contains(orange)) << QColor(row.pixel(24, list.rowHeight() / 2)).name().toStdString();
}

TEST(ButtonRow, ButtonsAreAtLeast82WideAndStandInTheirOrder)
{
    CButtonRowView row;
    row.resize(600, 40);
    QPushButton* ok = row.addButtonWithTitle(QStringLiteral("OK"));
    QPushButton* cancel = row.addButtonWithTitle(QStringLiteral("Cancel"));
    QPushButton* wide = row.addButtonWithTitle(QStringLiteral("A much longer title than any alert should have"));
    // "OK" is narrower than the minimum, so it gets exactly kMinimumButtonWidth. The long title
    // grows to at least its size hint.
    EXPECT_EQ(ok->width(), CButtonRowView::kMinimumButtonWidth);
    EXPECT_GT(wide->width(), CButtonRowView::kMinimumButtonWidth);
    EXPECT_GE(wide->width(), wide->sizeHint().width());
    row.show();
    // Button x positions are read only once the row is exposed on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    // Right to left in the order added, the first one at the right edge.
    EXPECT_GT(ok->x(), cancel->x());
    EXPECT_GT(cancel->x(), wide->x());
    // The first button's right edge, mapped into the row, must be within 12 pixels of the row's
    // right edge: at 588 or more for the 600-wide row.
    EXPECT_GE(ok->mapTo(&row, QPoint(ok->width(), 0)).x(), row.width() - 12);
    EXPECT_EQ(row.buttons(), (QList<QPushButton*>{ok, cancel, wide}));
    // Focus moves through the buttons in the order they were added, not by their place on screen.
    EXPECT_EQ(ok->nextInFocusChain(), cancel);

    CButtonRowView left;
    // With alignment 0 the buttons stand left to right in the order added, the first one near the
    // left edge.
    left.setAlignment(0);
    left.resize(600, 40);
    QPushButton* first = left.addButtonWithTitle(QStringLiteral("First"));
    QPushButton* second = left.addButtonWithTitle(QStringLiteral("Second"));
    left.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&left));
    EXPECT_LT(first->x(), second->x());
    EXPECT_LE(first->mapTo(&left, QPoint(0, 0)).x(), 12);
}

TEST(DullView, HalfWhiteOverWhatIsBehindItWithABlackOutline)
{
    QWidget backdrop;
    backdrop.resize(40, 30);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, Qt::red);
    backdrop.setPalette(palette);
    backdrop.setAutoFillBackground(true);
    auto* dull = new CDullView(&backdrop);
    dull->setGeometry(0, 0, 40, 30);
    // Grabbing the parent also paints the child over the red background. Half white over red
    // leaves red at 255 and lifts green and blue from 0 to about 128, with 2 allowed for rounding.
    const QImage image = backdrop.grab().toImage();
    const QColor inside = image.pixelColor(20, 15);
    EXPECT_EQ(inside.red(), 255);
    EXPECT_NEAR(inside.green(), 128, 2);
    EXPECT_NEAR(inside.blue(), 128, 2);
    // The two opposite corner pixels lie on the outline and must be pure black.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(39, 29), QColor(Qt::black));
}

TEST(AutoResettingTabView, OpensOnTheFirstTabEachTime)
{
    CAutoResettingTabView tabs;
    for (const char* title : {"One", "Two", "Three"})
        tabs.addTab(new QLabel(QString::fromUtf8(title)), QString::fromUtf8(title));
    // Index 2 is chosen before the view is first shown, yet showing it opens tab 0. Hiding it and
    // showing it again resets index 1 the same way.
    tabs.setCurrentIndex(2);
    tabs.show();
    EXPECT_EQ(tabs.currentIndex(), 0);
    tabs.setCurrentIndex(1);
    tabs.hide();
    tabs.show();
    EXPECT_EQ(tabs.currentIndex(), 0);
}

} // namespace
