/*
 * Tests PDFDimBox, a box built from a lower-left corner and a size, with right and top edges
 * derived from them and insets measured against an optional parent box. Read and ExpectEdges
 * gather all eight values in points. ExpectConsistent checks the relations the box must keep:
 * right equals left plus width, top equals bottom plus height, and each inset equals the parent's
 * extent minus the edge. Every edit in the table runs on a fresh Page, in keep-size or free-size
 * mode. Later tests cover incompatible units, watcher notifications under a Lock, and the parent
 * being destroyed before the child or after it.
 */
#include "support/PDFDimBox.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

using namespace Mirrat;

namespace {

// kPt is the unit every expected value below is written in; kIn tests conversion, and kDpi is used
// as a resolution, which cannot be combined with the lengths of a box.
constexpr UnitPair kPt{10, 0};
constexpr UnitPair kIn{7, 0};
constexpr UnitPair kDpi{2, 7};

// Pt builds a value in points and InPt converts any Quantity to points, so expectations do not
// depend on the unit a member keeps internally.
Quantity Pt(double v) { return Quantity(v, kPt); }
double InPt(const Quantity& q) { return q.ConvertTo(kPt); }

// The box watches its own Dimensions and its parent, so copying is rejected at compile time in
// both forms.
static_assert(!std::is_copy_constructible_v<PDFDimBox>, "a copy would not watch its own Dimensions");
static_assert(!std::is_copy_assignable_v<PDFDimBox>);

// Counts change notifications but skips the final one sent with goingAway set, so changes equals
// the number of edits the box reported. The destructor calls Detach before the counter is
// destroyed.
struct BoxWatch : Watcher<PDFDimBox> {
    int changes = 0;
    ~BoxWatch() override { Detach(); }
    void Changed(Watched<PDFDimBox>*, bool goingAway) override
    {
        if (!goingAway)
            ++changes;
    }
};

// Every edge, extent and inset of the box in points.
struct Edges {
    // rightInset and topInset are the parent's width and height minus right and top; with no
    // parent the tests expect them to be 0.
    double left, bottom, right, top, width, height, rightInset, topInset;
};

Edges Read(const PDFDimBox& box)
{
    // All eight getters are converted through InPt, so one Edges value can be compared field by
    // field.
    return {InPt(box.GetLeft()),  InPt(box.GetBottom()), InPt(box.GetRight()),      InPt(box.GetTop()),
            InPt(box.GetWidth()), InPt(box.GetHeight()), InPt(box.GetRightInset()), InPt(box.GetTopInset())};
}

void ExpectEdges(const PDFDimBox& box, const Edges& e)
{
    const Edges got = Read(box);
    // The 1e-9 tolerance absorbs conversion rounding, for example a right edge of 8 in read back
    // as 576 pt.
    EXPECT_NEAR(got.left, e.left, 1e-9);
    EXPECT_NEAR(got.bottom, e.bottom, 1e-9);
    EXPECT_NEAR(got.right, e.right, 1e-9);
    EXPECT_NEAR(got.top, e.top, 1e-9);
    EXPECT_NEAR(got.width, e.width, 1e-9);
    EXPECT_NEAR(got.height, e.height, 1e-9);
    EXPECT_NEAR(got.rightInset, e.rightInset, 1e-9);
    EXPECT_NEAR(got.topInset, e.topInset, 1e-9);
}

// The relations the box keeps, checked on its current values.
void ExpectConsistent(const PDFDimBox& box, const PDFDimBox* parent)
{
    const Edges e = Read(box);
    // These two relations must hold after every edit, including refused ones.
    EXPECT_NEAR(e.right, e.left + e.width, 1e-9);
    EXPECT_NEAR(e.top, e.bottom + e.height, 1e-9);
    // Insets are checked against the parent only when one exists; without a parent they keep
    // whatever value the box holds.
    if (parent) {
        EXPECT_NEAR(e.rightInset, InPt(parent->GetWidth()) - e.right, 1e-9);
        EXPECT_NEAR(e.topInset, InPt(parent->GetHeight()) - e.top, 1e-9);
    }
}

// A page of 612 by 792 pt and, inside it, a box from (0, 0) to (600, 780) pt.
struct Page {
    // The insets start at 612 - 600 = 12 and 792 - 780 = 12. A parentHeight of 0 gives a parent
    // with no height. With withParent false, parent is still built but the box is given null
    // instead of it.
    explicit Page(bool keepSize, double parentHeight = 792, bool withParent = true)
        : parent(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 612.0, parentHeight)),
          box(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 600.0, 780.0), withParent ? &parent : nullptr, keepSize)
    {}
    PDFDimBox parent;
    PDFDimBox box;
};

TEST(PDFDimBox, ConstructorEstablishesTheRelations)
{
    Page page(false);
    // Expected values in Edges order: left, bottom, right, top, width, height, right inset, top
    // inset.
    ExpectEdges(page.box, {0, 0, 600, 780, 600, 780, 12, 12});
    EXPECT_TRUE(page.box.GetURInset().IsValid());

    // Mixed units are converted component by component.
    PDFDimBox inches(Dimension(kIn, 1.0, 2.0), Dimension(kPt, 72.0, 72.0));
    // The right edge keeps the unit of the left edge: 1 in plus 72 pt gives 144 pt, and 2 in plus
    // 72 pt gives a top of 216 pt.
    EXPECT_EQ(inches.GetRight().Units(), kIn);
    EXPECT_NEAR(InPt(inches.GetRight()), 144, 1e-9);
    EXPECT_NEAR(InPt(inches.GetTop()), 216, 1e-9);
    EXPECT_EQ(InPt(inches.GetRightInset()), 0) << "no parent, no inset";
}

TEST(PDFDimBox, EditTable)
{
    // edit applies one or more setters and returns their result. after holds the expected edges.
    // withParent and parentHeight default to the ordinary page.
    struct Case {
        const char* name;
        bool keepSize;
        std::function<bool(PDFDimBox&)> edit;
        bool result;
        Edges after;
        bool withParent = true;
        double parentHeight = 792;
    };
    // The edges every refused edit must leave behind.
    const Edges unchanged{0, 0, 600, 780, 600, 780, 12, 12};
    // Worked cases: with keep size, SetLeft(10) moves the right edge to 610, so the right inset is
    // 612 - 610 = 2. SetRightInset(112) with keep size moves the left edge to -100. With a parent
    // of zero height, the top inset is 0 - 780 = -780. An inset setter with no parent answers true
    // but changes nothing.
    const Case cases[] = {
        {"keep size: left moves the right edge",
         true,
         [](PDFDimBox& b) { return b.SetLeft(Pt(10)); },
         true,
         {10, 0, 610, 780, 600, 780, 2, 12}},
        {"keep size: top moves the bottom edge",
         true,
         [](PDFDimBox& b) { return b.SetTop(Pt(790)); },
         true,
         {0, 10, 600, 790, 600, 780, 12, 2}},
        {"free size: left changes the width",
         false,
         [](PDFDimBox& b) { return b.SetLeft(Pt(10)); },
         true,
         {10, 0, 600, 780, 590, 780, 12, 12}},
        {"free size: top changes the height",
         false,
         [](PDFDimBox& b) { return b.SetTop(Pt(700)); },
         true,
         {0, 0, 600, 700, 600, 700, 12, 92}},
        {"free size: bottom changes the height",
         false,
         [](PDFDimBox& b) { return b.SetBottom(Pt(80)); },
         true,
         {0, 80, 600, 780, 600, 700, 12, 12}},
        {"right in inches, converted",
         false,
         [](PDFDimBox& b) { return b.SetRight(Quantity(8, kIn)); },
         true,
         {0, 0, 576, 780, 576, 780, 36, 12}},
        {"width from left keeps the left edge",
         true,
         [](PDFDimBox& b) { return b.SetWidthFromLeft(Pt(500)); },
         true,
         {0, 0, 500, 780, 500, 780, 112, 12}},
        {"height from bottom keeps the bottom",
         true,
         [](PDFDimBox& b) { return b.SetHeightFromBottom(Pt(700)); },
         true,
         {0, 0, 600, 700, 600, 700, 12, 92}},
        // The second edit shows the keep-size flag is back.
        {"height from top, keep size restored",
         true,
         [](PDFDimBox& b) { return b.SetHeightFromTop(Pt(700)) && b.SetLeft(Pt(10)); },
         true,
         {10, 80, 610, 780, 600, 700, 2, 12}},
        {"height from top, free size restored",
         false,
         [](PDFDimBox& b) { return b.SetHeightFromTop(Pt(700)) && b.SetLeft(Pt(10)); },
         true,
         {10, 80, 600, 780, 590, 700, 12, 12}},
        {"right inset 112 pt, free size",
         false,
         [](PDFDimBox& b) { return b.SetRightInset(Pt(112)); },
         true,
         {0, 0, 500, 780, 500, 780, 112, 12}},
        {"right inset 112 pt, keep size",
         true,
         [](PDFDimBox& b) { return b.SetRightInset(Pt(112)); },
         true,
         {-100, 0, 500, 780, 600, 780, 112, 12}},
        {"top inset, free size",
         false,
         [](PDFDimBox& b) { return b.SetTopInset(Pt(92)); },
         true,
         {0, 0, 600, 700, 600, 700, 12, 92}},
        {"inset without parent",
         false,
         [](PDFDimBox& b) { return b.SetRightInset(Pt(112)); },
         true,
         {0, 0, 600, 780, 600, 780, 0, 0},
         false},
        {"top inset, parent of zero height",
         false,
         [](PDFDimBox& b) { return b.SetTopInset(Pt(10)); },
         true,
         {0, 0, 600, 780, 600, 780, 12, -780},
         true,
         0},
        {"right inset, parent of zero height",
         false,
         [](PDFDimBox& b) { return b.SetRightInset(Pt(112)); },
         true,
         {0, 0, 500, 780, 500, 780, 112, -780},
         true,
         0},
        {"unreadable value", false, [](PDFDimBox& b) { return b.SetLeft(Quantity("junk")); }, false, unchanged},
        {"malformed units", true, [](PDFDimBox& b) { return b.SetHeightFromTop(Quantity(1, UnitPair(7, 7))); }, false,
         unchanged},
        {"malformed inset", false, [](PDFDimBox& b) { return b.SetRightInset(Quantity(1, UnitPair(12, 0))); }, false,
         unchanged},
        {"size as a Dimension",
         false,
         [](PDFDimBox& b) { return b.SetSize(Dimension(kPt, 100.0, 200.0)); },
         true,
         {0, 0, 100, 200, 100, 200, 512, 592}},
        {"lower-left as a Dimension, keep size",
         true,
         [](PDFDimBox& b) { return b.SetLL(Dimension(kPt, 6.0, 6.0)); },
         true,
         {6, 6, 606, 786, 600, 780, 6, 6}},
        {"upper-right as a Dimension",
         false,
         [](PDFDimBox& b) { return b.SetUR(Dimension(kPt, 300.0, 400.0)); },
         true,
         {0, 0, 300, 400, 300, 400, 312, 392}},
        {"inset as a Dimension",
         false,
         [](PDFDimBox& b) { return b.SetURInset(Dimension(kPt, 112.0, 92.0)); },
         true,
         {0, 0, 500, 700, 500, 700, 112, 92}},
    };
    // Each case builds its own Page, so no edit leaks into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page(c.keepSize, c.parentHeight, c.withParent);
        // The return value is compared as well, because refused edits must answer false and leave
        // the edges unchanged.
        EXPECT_EQ(c.edit(page.box), c.result);
        ExpectEdges(page.box, c.after);
        // Consistency is checked even when the case lists explicit edges, so a wrong expectation
        // table cannot hide a broken relation.
        ExpectConsistent(page.box, c.withParent ? &page.parent : nullptr);
    }
}

TEST(PDFDimBox, IncompatibleValuesMakeTheBoxInvalid)
{
    Page page(false);
    // A resolution given to a length edge: the corner is a resolution by a
    // length, and the width cannot be formed from it.
    EXPECT_FALSE(page.box.SetLeft(Quantity(300, kDpi)));
    // The corner now holds a resolution, so it and the size derived from it report invalid.
    EXPECT_FALSE(page.box.GetLL().IsValid());
    EXPECT_FALSE(page.box.GetSize().IsValid());
    // The right edge is not recomputed from the invalid corner and stays at 600.
    EXPECT_EQ(InPt(page.box.GetRight()), 600);

    // A whole Dimension is assigned whatever it holds, and answers its valid.
    Page other(true);
    // SetSize stores the mixed Dimension anyway and answers with its validity, which is false
    // here.
    EXPECT_FALSE(other.box.SetSize(Dimension(Quantity(300, kDpi), Pt(10))));
    EXPECT_FALSE(other.box.GetSize().IsValid());
    EXPECT_FALSE(other.box.GetUR().IsValid());
    // The box is invalid, so even a good edge answers false now.
    EXPECT_FALSE(other.box.SetBottom(Pt(5)));
}

TEST(PDFDimBox, NotificationsAndLocks)
{
    Page page(false);
    BoxWatch watch;
    page.box.AddWatcher(&watch);

    // Each edit reaches the box's watchers once.
    page.box.SetLeft(Pt(10));
    // Three separate edits outside any Lock are expected to produce three notifications.
    page.box.SetTop(Pt(700));
    page.box.SetWidthFromLeft(Pt(500));
    EXPECT_EQ(watch.changes, 3);

    // Under the box's Lock the same edits are recomputed when it goes, and give
    // one notification.
    Page locked(false);
    BoxWatch lockedWatch;
    locked.box.AddWatcher(&lockedWatch);
    {
        // GetLock hands out a shared Lock; the dynamic_cast confirms it is the box's own MyLock
        // type, which defers recomputation.
        boost::shared_ptr<Watched<PDFDimBox>::Lock> lock = locked.box.GetLock();
        EXPECT_NE(dynamic_cast<PDFDimBox::MyLock*>(lock.get()), nullptr);
        locked.box.SetLeft(Pt(10));
        locked.box.SetTop(Pt(700));
        locked.box.SetWidthFromLeft(Pt(500));
        EXPECT_EQ(lockedWatch.changes, 0);
        EXPECT_EQ(InPt(locked.box.GetRight()), 600) << "nothing recomputed yet";
    }
    // The Lock's scope ends here, so recomputation and one notification happen now. Left is 10,
    // and SetWidthFromLeft(500) makes right 510.
    EXPECT_EQ(lockedWatch.changes, 1);
    ExpectConsistent(locked.box, &locked.parent);
    EXPECT_EQ(InPt(locked.box.GetLeft()), 10);
    EXPECT_EQ(InPt(locked.box.GetWidth()), 500);

    // A Lock without an edit sends nothing; equal values change nothing.
    {
        // A Lock taken and released without edits must not notify.
        auto lock = locked.box.GetLock();
    }
    // Setting the left edge to the value it already has must not notify either.
    locked.box.SetLeft(Pt(10));
    EXPECT_EQ(lockedWatch.changes, 1);

    // Notifications from a Dimension the box does not keep (or none) are
    // ignored.
    Dimension stranger(kPt, 1.0, 1.0);
    // Changed is called directly, with a Dimension the box does not own and with null; neither may
    // count as a change.
    locked.box.Changed(&stranger, false);
    locked.box.Changed(nullptr, false);
    EXPECT_EQ(lockedWatch.changes, 1);
}

TEST(PDFDimBox, ParentChangesAndLifetime)
{
    // The parent lives on the heap so it can be destroyed while the child still points to it.
    auto parent = std::make_unique<PDFDimBox>(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 612.0, 792.0));
    PDFDimBox box(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 600.0, 780.0), parent.get(), false);
    BoxWatch watch;
    box.AddWatcher(&watch);

    // A new parent size moves the inset only.
    EXPECT_TRUE(parent->SetWidthFromLeft(Pt(700)));
    EXPECT_EQ(watch.changes, 1);
    ExpectEdges(box, {0, 0, 600, 780, 600, 780, 100, 12});

    // The parent goes: the inset keeps its last value and is no longer
    // recomputed; the inset setters change nothing.
    parent.reset();
    // After the parent is gone the edge still updates, to right 500 and width 500, but the inset
    // stays at 100. SetRightInset answers true without effect.
    EXPECT_TRUE(box.SetRight(Pt(500)));
    EXPECT_TRUE(box.SetRightInset(Pt(1)));
    ExpectEdges(box, {0, 0, 500, 780, 500, 780, 100, 12});

    // A child that goes first no longer watches its parent.
    PDFDimBox page(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 612.0, 792.0));
    auto child = std::make_unique<PDFDimBox>(Dimension(kPt, 0.0, 0.0), Dimension(kPt, 10.0, 10.0), &page);
    // page's size Dimension is watched by page itself and by child, which gives 2.
    EXPECT_EQ(page.GetSize().WatcherCount(), 2u);
    child.reset();
    // Destroying the child removes its registration, leaving only page's own.
    EXPECT_EQ(page.GetSize().WatcherCount(), 1u);
    // Editing the page after its child is gone must not reach the destroyed child.
    EXPECT_TRUE(page.SetHeightFromBottom(Pt(100)));
}

} // namespace
