#include "Application/Source/AppKit/AutoResettingTabView.h"
#include "Application/Source/AppKit/ButtonRowView.h"
#include "Application/Source/AppKit/DullView.h"
#include "Application/Source/AppKit/TitleSubtitleTextFieldCell.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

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
        SCOPED_TRACE(qPrintable(c.value.toString()));
        const CTitleSubtitleTextFieldCell::Parts parts = CTitleSubtitleTextFieldCell::split(c.value);
        EXPECT_EQ(parts.title, c.title);
        EXPECT_EQ(parts.subtitle, c.subtitle);
    }
}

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

TEST(ButtonRow, ButtonsAreAtLeast82WideAndStandInTheirOrder)
{
    CButtonRowView row;
    row.resize(600, 40);
    QPushButton* ok = row.addButtonWithTitle(QStringLiteral("OK"));
    QPushButton* cancel = row.addButtonWithTitle(QStringLiteral("Cancel"));
    QPushButton* wide = row.addButtonWithTitle(QStringLiteral("A much longer title than any alert should have"));
    EXPECT_EQ(ok->width(), CButtonRowView::kMinimumButtonWidth);
    EXPECT_GT(wide->width(), CButtonRowView::kMinimumButtonWidth);
    EXPECT_GE(wide->width(), wide->sizeHint().width());
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    // Right to left in the order added, the first one at the right edge.
    EXPECT_GT(ok->x(), cancel->x());
    EXPECT_GT(cancel->x(), wide->x());
    EXPECT_GE(ok->mapTo(&row, QPoint(ok->width(), 0)).x(), row.width() - 12);
    EXPECT_EQ(row.buttons(), (QList<QPushButton*>{ok, cancel, wide}));
    EXPECT_EQ(ok->nextInFocusChain(), cancel);

    CButtonRowView left;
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
    const QImage image = backdrop.grab().toImage();
    const QColor inside = image.pixelColor(20, 15);
    EXPECT_EQ(inside.red(), 255);
    EXPECT_NEAR(inside.green(), 128, 2);
    EXPECT_NEAR(inside.blue(), 128, 2);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(39, 29), QColor(Qt::black));
}

TEST(AutoResettingTabView, OpensOnTheFirstTabEachTime)
{
    CAutoResettingTabView tabs;
    for (const char* title : {"One", "Two", "Three"})
        tabs.addTab(new QLabel(QString::fromUtf8(title)), QString::fromUtf8(title));
    tabs.setCurrentIndex(2);
    tabs.show();
    EXPECT_EQ(tabs.currentIndex(), 0);
    tabs.setCurrentIndex(1);
    tabs.hide();
    tabs.show();
    EXPECT_EQ(tabs.currentIndex(), 0);
}

} // namespace
