/*
 * Tests QuantityControl, which binds to a Quantity, to a Dimension, or to a member of a PDFDimBox
 * picked by an integer selector. The control watches its target and shows it through the virtual
 * hooks ShowQuantity and ShowDimension, and SetValue writes values to it, checked against optional
 * minimum and maximum limits. RecordingControl logs each hook call as a Shown entry, and WatchedBy
 * lists what the control is registered on, so the tests can compare what was shown and watched
 * with the box's own members. The remaining tests cover rejection messages, new limits moving the
 * target, rebinding, the flag, shared default attributes, and either side being destroyed first.
 */
#include "support/QuantityControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

using namespace Mirrat;

namespace {

// kNone is the unit reported by a limit that was never set.
constexpr UnitPair kNone{0, 0};
constexpr UnitPair kPt{10, 0};
constexpr UnitPair kIn{7, 0};
constexpr UnitPair kMm{6, 0};
constexpr UnitPair kDpi{2, 7};

Quantity Pt(double v) { return Quantity(v, kPt); }
Quantity In(double v) { return Quantity(v, kIn); }
double InPt(const Quantity& q) { return q.ConvertTo(kPt); }

// The control registers itself on its targets, so a copy would show targets without being notified
// of their changes.
static_assert(!std::is_copy_constructible_v<QuantityControl>, "a copy would hold targets it does not watch");

// One call of a display hook: 'Q' or 'D' and what was shown (null: nothing).
struct Shown {
    // kind is 'Q' for ShowQuantity and 'D' for ShowDimension; what is the pointer passed to the
    // hook, compared by address only.
    char kind;
    const void* what;
    // The defaulted equality lets whole vectors of Shown be compared with EXPECT_EQ, and the
    // stream operator prints them when a check fails.
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) { return os << s.kind << ":" << s.what; }

// Logs every hook call instead of displaying anything, so each test can check the order and the
// targets of the refreshes.
class RecordingControl : public QuantityControl {
public:
    std::vector<Shown> shown;

protected:
    void ShowQuantity(const Quantity* quantity) override { shown.push_back({'Q', quantity}); }
    void ShowDimension(const Dimension* dimension) override { shown.push_back({'D', dimension}); }
};

// The control is a watcher of both Quantity and Dimension, so the Watcher<T> qualification picks
// one list. The static_cast turns each Watched<T> back into the T address, which the tests compare
// with member addresses.
template <class T>
std::vector<const void*> WatchedBy(const QuantityControl& control)
{
    std::vector<const void*> out;
    for (Watched<T>* object : control.Watcher<T>::WatchedObjects())
        out.push_back(static_cast<const T*>(object));
    return out;
}

// A page of 612 by 792 pt and, inside it, a box from (0, 0) to (600, 780) pt.
struct Page {
    // The box is in free-size mode, so an edge setter changes the width or height instead of
    // moving the opposite edge.
    PDFDimBox parent{Dimension(kPt, 0.0, 0.0), Dimension(kPt, 612.0, 792.0)};
    PDFDimBox box{Dimension(kPt, 0.0, 0.0), Dimension(kPt, 600.0, 780.0), &parent, false};
};

using BoxQuantity = const Quantity& (PDFDimBox::*)() const;
using BoxDimension = const Dimension& (PDFDimBox::*)() const;

TEST(QuantityControl, NewControl)
{
    // The shared defaults start as kIn, 4 and false, and a new control copies them.
    const QuantityControlAttributes& defaults = QuantityControlAttributes::Defaults();
    EXPECT_EQ(defaults.Units(), kIn);
    EXPECT_EQ(defaults.Integer(), 4);
    EXPECT_FALSE(defaults.Flag());

    QuantityControl control;
    // A control built without a target has nothing bound, limits of unit kNone and an empty
    // message.
    EXPECT_EQ(control.GetQuantity(), nullptr);
    EXPECT_EQ(control.GetDimension(), nullptr);
    EXPECT_EQ(control.GetMinimum().Units(), kNone);
    EXPECT_EQ(control.GetMaximum().Units(), kNone);
    EXPECT_TRUE(control.GetMessage().empty());
    EXPECT_FALSE(control.GetFlag());
    EXPECT_EQ(control.Attributes().Units(), kIn);
    EXPECT_EQ(control.Attributes().Integer(), 4);
    EXPECT_FALSE(control.Attributes().Flag());
    EXPECT_FALSE(control.SetValue(Pt(1), true)) << "nothing bound";
    EXPECT_FALSE(control.SetDimensionValue(Dimension(kPt, 1.0)));
}

TEST(QuantityControl, BoxSelectors)
{
    struct Case {
        int selector;
        BoxQuantity quantity;                              // the member shown and watched, or
        BoxDimension dimension;                            // this one; neither: nothing bound
        double write;                                      // points given to SetValue
        std::vector<std::pair<BoxQuantity, double>> after; // empty: nothing written
    };
    // Traces on the 600 by 780 pt box: selector 0 sets left to 10, so width is 590; selectors 4
    // and 7 both keep left at 0; 5 keeps the bottom while 6 keeps the top at 780. Selector 8 with
    // 112 gives right 500. Selectors 10 to 13 bind Dimensions, which SetValue cannot write, and 14
    // and -1 bind nothing.
    const Case cases[] = {
        {0, &PDFDimBox::GetLeft, nullptr, 10, {{&PDFDimBox::GetLeft, 10}, {&PDFDimBox::GetWidth, 590}}},
        {1, &PDFDimBox::GetRight, nullptr, 500, {{&PDFDimBox::GetRight, 500}, {&PDFDimBox::GetWidth, 500}}},
        {2, &PDFDimBox::GetTop, nullptr, 700, {{&PDFDimBox::GetTop, 700}, {&PDFDimBox::GetHeight, 700}}},
        {3, &PDFDimBox::GetBottom, nullptr, 80, {{&PDFDimBox::GetBottom, 80}, {&PDFDimBox::GetHeight, 700}}},
        {4, &PDFDimBox::GetWidth, nullptr, 500, {{&PDFDimBox::GetWidth, 500}, {&PDFDimBox::GetLeft, 0}}},
        {5, &PDFDimBox::GetHeight, nullptr, 700, {{&PDFDimBox::GetHeight, 700}, {&PDFDimBox::GetBottom, 0}}},
        {6, &PDFDimBox::GetHeight, nullptr, 700, {{&PDFDimBox::GetHeight, 700}, {&PDFDimBox::GetTop, 780}}},
        {7, &PDFDimBox::GetWidth, nullptr, 500, {{&PDFDimBox::GetWidth, 500}, {&PDFDimBox::GetLeft, 0}}},
        {8, &PDFDimBox::GetRightInset, nullptr, 112, {{&PDFDimBox::GetRightInset, 112}, {&PDFDimBox::GetRight, 500}}},
        {9, &PDFDimBox::GetTopInset, nullptr, 92, {{&PDFDimBox::GetTopInset, 92}, {&PDFDimBox::GetTop, 700}}},
        {10, nullptr, &PDFDimBox::GetLL, 10, {}},
        {11, nullptr, &PDFDimBox::GetUR, 10, {}},
        {12, nullptr, &PDFDimBox::GetSize, 10, {}},
        {13, nullptr, &PDFDimBox::GetURInset, 10, {}},
        {14, nullptr, nullptr, 10, {}},
        {-1, nullptr, nullptr, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        Page page;
        RecordingControl control;
        // The last argument is the flag, and GetFlag must report it back for every selector.
        control.SetBox(&page.box, c.selector, true);
        EXPECT_TRUE(control.GetFlag());

        // Shown and watched.
        std::vector<Shown> expected;
        std::vector<const void*> quantities, dimensions;
        if (c.quantity) {
            // The member function pointer yields the address of the box's own member, which the
            // control must show and watch.
            const Quantity* member = &(page.box.*c.quantity)();
            expected.push_back({'Q', member});
            quantities.push_back(member);
            EXPECT_EQ(control.GetQuantity(), member);
        } else if (c.dimension) {
            const Dimension* member = &(page.box.*c.dimension)();
            expected.push_back({'D', member});
            dimensions.push_back(member);
        }
        if (!c.quantity) {
            EXPECT_EQ(control.GetQuantity(), nullptr);
        }
        EXPECT_EQ(control.shown, expected);
        // The control watches exactly one object: the selected Quantity, the selected Dimension,
        // or nothing.
        EXPECT_EQ(WatchedBy<Quantity>(control), quantities);
        EXPECT_EQ(WatchedBy<Dimension>(control), dimensions);

        // Written.
        EXPECT_EQ(control.SetValue(Pt(c.write), true), !c.after.empty());
        for (const auto& [getter, points] : c.after)
            EXPECT_NEAR(InPt((page.box.*getter)()), points, 1e-9);
        if (c.after.empty()) {
            // A refused write must leave the whole box at its initial 600 by 780 pt.
            EXPECT_EQ(page.box.GetUR().AsText(" x ", true), "600 x 780 pt");
        }
        // SetDimensionValue answers false for every box selector.
        EXPECT_FALSE(control.SetDimensionValue(Dimension(kPt, 1.0)));

        // Every member changes here; the control shows its own again, and
        // Refresh shows it once more.
        control.shown.clear();
        // These two edits change the member bound by every selector. The control must show that
        // same member again, and Refresh must show it once more.
        page.box.SetLL(Dimension(kPt, 1.0, 1.0));
        page.box.SetSize(Dimension(kPt, 100.0, 100.0));
        control.Refresh();
        // Hooks are called only when something is bound, and every call names the same member as
        // the first display.
        EXPECT_EQ(control.shown.empty(), expected.empty());
        for (const Shown& s : control.shown)
            EXPECT_EQ(s, expected.front());
    }
}

TEST(QuantityControl, DimensionSelectors)
{
    // kNull shows nothing; kWhole is the whole Dimension, used for both showing and watching.
    enum Shows { kHoriz, kVert, kWhole, kNull };
    struct Case {
        int selector;
        Shows shows;
        Shows watches;
        bool written;
    };
    // Selectors 0 and 1 bind a component that SetValue can write; 2 binds the whole Dimension; any
    // other value shows null but still watches the Dimension.
    const Case cases[] = {
        {0, kHoriz, kHoriz, true},
        {1, kVert, kVert, true},
        {2, kWhole, kWhole, false},
        // No component: shown as nothing, but watched so its end is noticed.
        {3, kNull, kWhole, false},
        {-1, kNull, kWhole, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        Dimension d(kPt, 10.0, 20.0);
        // Maps a case's Shows value to the address the control is expected to show or watch.
        const auto pointer = [&](Shows s) -> const void* {
            return s == kHoriz   ? static_cast<const void*>(&d.GetHoriz())
                   : s == kVert  ? static_cast<const void*>(&d.GetVert())
                   : s == kWhole ? static_cast<const void*>(&d)
                                 : nullptr;
        };
        RecordingControl control;
        control.SetDimension(&d, c.selector);
        EXPECT_EQ(control.GetDimension(), &d);
        // A whole Dimension goes through the Dimension hook, and every other case goes through the
        // Quantity hook, null included.
        const Shown first{c.shows == kWhole ? 'D' : 'Q', pointer(c.shows)};
        EXPECT_EQ(control.shown, std::vector<Shown>{first});
        if (c.watches == kWhole) {
            EXPECT_EQ(WatchedBy<Dimension>(control), std::vector<const void*>{&d});
            EXPECT_TRUE(WatchedBy<Quantity>(control).empty());
        } else {
            EXPECT_EQ(WatchedBy<Quantity>(control), std::vector<const void*>{pointer(c.watches)});
            EXPECT_TRUE(WatchedBy<Dimension>(control).empty());
        }
        // GetQuantity is set only when a component was selected.
        EXPECT_EQ(control.GetQuantity(), c.written ? pointer(c.shows) : nullptr);

        EXPECT_EQ(control.SetValue(Pt(5), false), c.written);
        // Only the selected component becomes 5 pt; the other component, or both, keep their
        // values.
        EXPECT_EQ(d.AsText(" x ", true), c.selector == 0 ? "5 x 20 pt" : c.selector == 1 ? "10 x 5 pt" : "10 x 20 pt");
        // The whole Dimension is assigned whatever the selector, without limits.
        EXPECT_TRUE(control.SetDimensionValue(Dimension(kPt, 1.0, 2.0)));
        EXPECT_EQ(d.AsText(" x ", true), "1 x 2 pt");
        // A component holding a resolution is stored all the same, and the control answers with
        // the Dimension's validity.
        EXPECT_FALSE(control.SetDimensionValue(Dimension(Quantity(300, kDpi), Pt(1))));
        EXPECT_FALSE(d.IsValid());

        // Refresh: the component, or the Dimension when there is none.
        control.shown.clear();
        control.Refresh();
        // Refresh shows the selected component again, or the whole Dimension when no component is
        // selected.
        const Shown refreshed = c.written ? first : Shown{'D', &d};
        EXPECT_EQ(control.shown, std::vector<Shown>{refreshed});
    }
}

TEST(QuantityControl, Limits)
{
    struct Case {
        const char* name;
        std::optional<Quantity> minimum, maximum;
        Quantity value;
        bool result;
        bool written;
        const char* message;
    };
    // The minimum and maximum comparison has some slack: a value 0.005 pt outside a limit is
    // accepted, but one 0.02 pt outside is refused. A value of 25.4 mm equals 1 in and passes the
    // minimum.
    const Case cases[] = {
        {"below the minimum", In(1), {}, In(0.5), false, false, "0.5 in is less than the minimum (1 in)"},
        {"0.005 pt below the minimum", In(1), {}, Pt(72 - 0.005), true, true, ""},
        {"0.02 pt below the minimum",
         In(1),
         {},
         Pt(72 - 0.02),
         false,
         false,
         "71.98 pt is less than the minimum (1 in)"},
        {"the minimum in millimeters", In(1), {}, Quantity(25.4, kMm), true, true, ""},
        {"0.005 pt above the maximum", {}, In(10), Pt(720.005), true, true, ""},
        {"above the maximum", {}, In(10), In(10.1), false, false, "10.1 in is greater than the maximum (10 in)"},
        {"between both", In(1), In(10), In(5.5), true, true, ""},
        {"no limits, a resolution", {}, {}, Quantity(300, kDpi), true, true, ""},
        // The value's validity is copied: the target then answers false.
        {"no limits, unreadable", {}, {}, Quantity("junk"), false, true, ""},
        // Values that cannot be related to a limit are refused without a message.
        {"resolution against a minimum", In(1), {}, Quantity(300, kDpi), false, false, ""},
        {"resolution against a maximum", {}, In(10), Quantity(300, kDpi), false, false, ""},
        {"unreadable against a limit", In(1), {}, Quantity("junk"), false, false, ""},
    };
    // Each case starts from a fresh target of 5 in, with only the case's limits set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quantity target = In(5);
        QuantityControl control(&target);
        if (c.minimum) {
            EXPECT_TRUE(control.SetMinimum(*c.minimum));
        }
        if (c.maximum) {
            EXPECT_TRUE(control.SetMaximum(*c.maximum));
        }
        EXPECT_EQ(control.SetValue(c.value, true), c.result);
        EXPECT_EQ(control.GetMessage(), c.message);
        // A refused value must leave the target at exactly 5 in, including its unit and validity.
        const Quantity& expected = c.written ? c.value : In(5);
        EXPECT_EQ(target.Value(), expected.Value());
        EXPECT_EQ(target.Units(), expected.Units());
        EXPECT_EQ(target.IsValid(), expected.IsValid());
    }

    // The message stays until the next reported rejection.
    Quantity target = In(5);
    QuantityControl control(&target);
    control.SetMinimum(In(1));
    control.SetValue(In(0.5), true);
    const std::string message = control.GetMessage();
    // A rejection with false as the second argument sets no new message, and the later success
    // does not clear the old one.
    EXPECT_FALSE(control.SetValue(In(0.25), false));
    EXPECT_TRUE(control.SetValue(In(2), true));
    EXPECT_EQ(control.GetMessage(), message);
    EXPECT_EQ(target.Value(), 2);
}

TEST(QuantityControl, NewLimitsMoveTheTarget)
{
    Quantity target = In(0.5);
    QuantityControl control(&target);
    // A new minimum of 1 in raises the 0.5 in target to 1.
    EXPECT_TRUE(control.SetMinimum(In(1)));
    EXPECT_EQ(target.Value(), 1);
    // A maximum below the minimum is stored, but the minimum keeps the target.
    EXPECT_TRUE(control.SetMaximum(In(0.75)));
    EXPECT_EQ(control.GetMaximum().Value(), 0.75);
    EXPECT_EQ(target.Value(), 1);

    Quantity high = In(12);
    QuantityControl down(&high);
    // A maximum of 10 in lowers the 12 in target to 10, while the 11 in maximum that follows
    // leaves it there.
    EXPECT_TRUE(down.SetMaximum(In(10)));
    EXPECT_EQ(high.Value(), 10);
    EXPECT_TRUE(down.SetMaximum(In(11))) << "inside already: nothing moves";
    EXPECT_EQ(high.Value(), 10);

    // Through a box member, which keeps the box consistent.
    Page page;
    QuantityControl left(&page.box, QuantityControl::kLeft);
    // A minimum of 20 pt on the left edge goes through the box's setter, so the free-size width
    // becomes 600 - 20 = 580.
    EXPECT_TRUE(left.SetMinimum(Pt(20)));
    EXPECT_EQ(InPt(page.box.GetLeft()), 20);
    EXPECT_EQ(InPt(page.box.GetWidth()), 580);

    // Without a current Quantity nothing is stored.
    QuantityControl unbound;
    EXPECT_FALSE(unbound.SetMinimum(In(1)));
    EXPECT_FALSE(unbound.SetMaximum(In(1)));
    EXPECT_EQ(unbound.GetMinimum().Units(), kNone);
    Dimension d(kIn, 1.0);
    // Binding the whole Dimension leaves no current Quantity, so limits are refused as well.
    QuantityControl whole(&d, QuantityControl::kWholeDimension);
    EXPECT_FALSE(whole.SetMinimum(In(2)));
    EXPECT_EQ(whole.GetMinimum().Units(), kNone);
}

TEST(QuantityControl, RefusedLimits)
{
    struct Case {
        const char* name;
        Quantity limit;
    };
    // Each kind of limit must be refused by both setters: unreadable, infinite, a pair of lengths,
    // or an unknown unit.
    const Case cases[] = {
        {"unreadable", Quantity("junk")},
        {"not finite", In(std::numeric_limits<double>::infinity())},
        {"length per length", Quantity(1, UnitPair(7, 7))},
        {"unknown unit", Quantity(1, UnitPair(12, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quantity target = In(5);
        QuantityControl control(&target);
        ASSERT_TRUE(control.SetMinimum(In(1)));
        ASSERT_TRUE(control.SetMaximum(In(10)));
        // Both refusals must leave the earlier 1 and 10 in limits and the 5 in target untouched.
        EXPECT_FALSE(control.SetMinimum(c.limit));
        EXPECT_FALSE(control.SetMaximum(c.limit));
        EXPECT_EQ(control.GetMinimum().Value(), 1);
        EXPECT_EQ(control.GetMaximum().Value(), 10);
        EXPECT_EQ(target.Value(), 5);
        EXPECT_EQ(target.Units(), kIn);
    }

    // A limit in units the target cannot be related to is kept, but does not
    // move the target.
    Quantity resolution(300, kDpi);
    // A 300 dpi target cannot be compared with inch limits, so both limits are stored and the
    // target stays as it is.
    QuantityControl control(&resolution);
    EXPECT_TRUE(control.SetMinimum(In(400)));
    EXPECT_TRUE(control.SetMaximum(In(1)));
    EXPECT_EQ(resolution.Value(), 300);
    EXPECT_EQ(resolution.Units(), kDpi);

    // A limit of no units switches it off; the target stays where it is.
    Quantity negative = In(-5);
    QuantityControl off(&negative);
    // The default Quantity() has no units, and using it as the minimum switches the minimum off,
    // so -6 in is accepted afterwards.
    EXPECT_TRUE(off.SetMinimum(Quantity()));
    EXPECT_EQ(negative.Value(), -5);
    EXPECT_EQ(negative.Units(), kIn);
    EXPECT_TRUE(off.SetValue(In(-6), true));
}

TEST(QuantityControl, BindingFlagAndAttributes)
{
    Quantity q = In(1);
    Quantity other = In(2);
    RecordingControl control;
    // Binding with the flag true shows the target once.
    control.SetQuantity(&q, true);
    EXPECT_EQ(control.shown, (std::vector<Shown>{{'Q', &q}}));

    // The same object again does nothing, whatever the flag or selector.
    control.SetQuantity(&q, false);
    // Binding the same Quantity again is ignored, so the flag set earlier stays true and nothing
    // is shown again.
    EXPECT_TRUE(control.GetFlag());
    EXPECT_EQ(control.shown.size(), 1u);
    Dimension d(kIn, 1.0);
    control.SetDimension(&d, QuantityControl::kHorizontal);
    control.SetDimension(&d, QuantityControl::kWholeDimension);
    // The second SetDimension names the same object and is ignored, so the horizontal component
    // stays bound.
    EXPECT_EQ(control.GetQuantity(), &d.GetHoriz());
    control.shown.clear();

    // SetFlag answers the previous value and refreshes only on a change.
    EXPECT_FALSE(control.SetFlag(false));
    EXPECT_TRUE(control.shown.empty());
    EXPECT_FALSE(control.SetFlag(true));
    EXPECT_EQ(control.shown, (std::vector<Shown>{{'Q', &d.GetHoriz()}}));

    // Rebinding shows null for the old target (the Dimension hook for a
    // Dimension) and unlinks it.
    control.shown.clear();
    // The old target was a Dimension, so null goes through the Dimension hook before the new
    // Quantity is shown.
    control.SetQuantity(&other);
    EXPECT_EQ(control.shown, (std::vector<Shown>{{'D', nullptr}, {'Q', &other}}));
    EXPECT_EQ(d.GetHoriz().WatcherCount(), 1u) << "only the Dimension itself";
    EXPECT_EQ(control.GetDimension(), nullptr);
    // A change to the new target reaches the control and shows it again.
    other.Set(3.0, kIn);
    EXPECT_EQ(control.shown.back(), (Shown{'Q', &other}));

    // Both the own attributes and the defaults refresh the control.
    control.shown.clear();
    // A change to the control's own attributes triggers exactly one refresh.
    control.Attributes().Set(kPt, 2, true);
    EXPECT_EQ(control.shown.size(), 1u);
    QuantityControlAttributes& defaults = QuantityControlAttributes::Defaults();
    // The defaults are shared across tests, so they are saved here and restored below.
    const QuantityControlAttributes saved(defaults);
    // A change to the defaults refreshes the control as well, though its own attributes stay as
    // copied.
    defaults.Set(kMm, 1, true);
    EXPECT_EQ(control.shown.size(), 2u);
    EXPECT_EQ(control.Attributes().Units(), kPt) << "a copy taken at construction";
    // A control built after the change copies the new defaults.
    QuantityControl later;
    EXPECT_EQ(later.Attributes().Units(), kMm);
    // Restores the shared defaults so later tests see kIn again.
    defaults = saved;
    EXPECT_EQ(defaults.Units(), kIn);

    // Unbinding with null: the old target is shown null, then the new (null) one.
    control.shown.clear();
    control.SetQuantity(nullptr);
    // Unbinding shows null for the old target and then null for the new one, and the control's
    // registration on other ends.
    EXPECT_EQ(control.shown, (std::vector<Shown>{{'Q', nullptr}, {'Q', nullptr}}));
    EXPECT_EQ(other.WatcherCount(), 0u);
}

TEST(QuantityControl, ControlGoesFirst)
{
    Page page;
    Quantity q = In(1);
    {
        QuantityControl a(&q);
        // Binds the box's size Dimension, so both controls are destroyed at the end of the block.
        QuantityControl b(&page.box, QuantityControl::kSize);
        EXPECT_EQ(q.WatcherCount(), 1u);
    }
    // Once the controls are destroyed, neither q nor the box's size has any watcher from them.
    EXPECT_EQ(q.WatcherCount(), 0u);
    EXPECT_EQ(page.box.GetSize().WatcherCount(), 1u) << "only the box";
    // Changes after the controls are gone must not reach them.
    q.Set(2.0, kIn);
    EXPECT_TRUE(page.box.SetWidthFromLeft(Pt(10)));
}

TEST(QuantityControl, TargetGoesFirst)
{
    struct Targets {
        // The targets are on the heap so they can be destroyed while the control still holds them.
        std::unique_ptr<Quantity> quantity = std::make_unique<Quantity>(In(1));
        std::unique_ptr<Dimension> dimension = std::make_unique<Dimension>(kIn, 1.0, 2.0);
        std::unique_ptr<Page> page = std::make_unique<Page>();
    };
    struct Case {
        const char* name;
        std::function<void(QuantityControl&, Targets&)> bind;
    };
    // Selector 7 is outside the Dimension selectors, so that case binds nothing shown but still
    // watches the Dimension.
    const Case cases[] = {
        {"Quantity", [](QuantityControl& c, Targets& t) { c.SetQuantity(t.quantity.get()); }},
        {"Dimension component", [](QuantityControl& c, Targets& t) { c.SetDimension(t.dimension.get(), 1); }},
        {"whole Dimension", [](QuantityControl& c, Targets& t) { c.SetDimension(t.dimension.get(), 2); }},
        {"Dimension, no component", [](QuantityControl& c, Targets& t) { c.SetDimension(t.dimension.get(), 7); }},
        {"box edge", [](QuantityControl& c, Targets& t) { c.SetBox(&t.page->box, 0); }},
        {"box height from top", [](QuantityControl& c, Targets& t) { c.SetBox(&t.page->box, 6); }},
        {"box inset", [](QuantityControl& c, Targets& t) { c.SetBox(&t.page->box, 9); }},
        {"box corner", [](QuantityControl& c, Targets& t) { c.SetBox(&t.page->box, 10); }},
        {"box inset Dimension", [](QuantityControl& c, Targets& t) { c.SetBox(&t.page->box, 13); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingControl control;
        auto targets = std::make_unique<Targets>();
        c.bind(control, *targets);
        ASSERT_EQ(control.shown.size(), 1u);
        ASSERT_NE(WatchedBy<Quantity>(control).size() + WatchedBy<Dimension>(control).size(), 0u);
        // All targets are destroyed at once, whichever of them the control was bound to.
        targets.reset();

        // The binding went with the target and null was shown for it.
        ASSERT_EQ(control.shown.size(), 2u);
        EXPECT_EQ(control.shown.back().what, nullptr);
        EXPECT_EQ(control.GetQuantity(), nullptr);
        EXPECT_EQ(control.GetDimension(), nullptr);
        EXPECT_TRUE(WatchedBy<Quantity>(control).empty());
        EXPECT_TRUE(WatchedBy<Dimension>(control).empty());

        // Every operation is safe afterwards.
        EXPECT_FALSE(control.SetValue(Pt(1), true));
        EXPECT_FALSE(control.SetDimensionValue(Dimension(kPt, 1.0)));
        EXPECT_FALSE(control.SetMinimum(Pt(1)));
        EXPECT_FALSE(control.SetMaximum(Pt(1)));
        control.Refresh();
        EXPECT_FALSE(control.SetFlag(true));
        // Detach is called with both arguments while nothing is bound, and must show nothing.
        control.Detach(true);
        control.Detach(false);
        EXPECT_EQ(control.shown.size(), 2u);

        // New targets bind as usual.
        Targets fresh;
        // Rebinding works after the loss: the box selector 1 binds the right edge, and Dimension
        // selector 0 binds a writable horizontal component.
        control.SetBox(&fresh.page->box, 1);
        EXPECT_EQ(control.GetQuantity(), &fresh.page->box.GetRight());
        control.SetDimension(fresh.dimension.get(), 0);
        EXPECT_TRUE(control.SetValue(In(3), false));
        control.SetQuantity(fresh.quantity.get());
        EXPECT_TRUE(control.SetValue(In(4), false));
        // The last binding replaced the Dimension, so only the fresh Quantity receives 4 in.
        EXPECT_EQ(fresh.quantity->Value(), 4);
    }
}

} // namespace
