/*
 * Binds an editing control to exactly one target: a Quantity, one component or the whole of a
 * Dimension, or a member of a PDFDimBox picked from kBoxMembers. The control watches whichever
 * Quantity or Dimension it shows, redraws through ShowQuantity or ShowDimension when it changes,
 * and drops the binding when it goes away. Each Set* call first detaches the previous target, so
 * only one of the pointer groups is ever non-null. New values go through SetValue, which checks
 * the optional minimum and maximum before writing through the bound pointer or member setter.
 * Controls also watch their own attributes and the shared defaults, redrawing on either change.
 */
#include "support/QuantityControl.h"

#include <boost/format.hpp>

#include <iterator>

namespace Mirrat {

namespace {

// %1% takes the rejected value's text and %2% the limit's text, both filled in by Report.
constexpr const char* kBelowMinimum = "%1% is less than the minimum (%2%)";
constexpr const char* kAboveMaximum = "%1% is greater than the maximum (%2%)";

// Watching does not change a value, but the targets hand out const references.
void Watch(const Quantity& quantity, Watcher<Quantity>* watcher)
{
    // AddWatcher mutates the watcher list, so the const reference returned by the target's getter
    // must be cast away.
    const_cast<Quantity&>(quantity).AddWatcher(watcher);
}

void Watch(const Dimension& dimension, Watcher<Dimension>* watcher)
{
    const_cast<Dimension&>(dimension).AddWatcher(watcher);
}

// A limit whose units equal UnitPair() counts as unset, and both limit checks then answer Inside
// for any value.
bool IsActive(const Quantity& limit) { return limit.Units() != UnitPair(); }

// Copies value, units and valid (and notifies) only when value or units differ.
void AssignWhenDifferent(Quantity& target, const Quantity& value)
{
    // Compares exactly, not with Quantity's tolerant ==, so a tiny change is still stored; a NaN
    // value never equals itself and is always assigned.
    if (!(value.Value() == target.Value()) || value.Units() != target.Units())
        target = value;
}

// Uses local unit names with the abbreviation; the answer is ignored because ToText always answers
// true.
std::string Text(const Quantity& quantity)
{
    std::string text;
    quantity.ToText(text);
    return text;
}

} // namespace

// ------------------------------------------------------------ attributes

QuantityControlAttributes::QuantityControlAttributes() = default;

QuantityControlAttributes::QuantityControlAttributes(UnitPair units, int integer, bool flag)
    : units_(units), integer_(integer), flag_(flag)
{}

// Builds a fresh Watched base, so the copy starts with no watchers of its own.
QuantityControlAttributes::QuantityControlAttributes(const QuantityControlAttributes& other)
    : Watched<QuantityControlAttributes>(), units_(other.units_), integer_(other.integer_), flag_(other.flag_)
{}

// Goes through Set so this object's watchers stay attached and hear only a real change.
QuantityControlAttributes& QuantityControlAttributes::operator=(const QuantityControlAttributes& other)
{
    Set(other.units_, other.integer_, other.flag_);
    return *this;
}

QuantityControlAttributes::~QuantityControlAttributes() = default;

void QuantityControlAttributes::Set(UnitPair units, int integer, bool flag)
{
    // Computed before the fields are overwritten; afterwards nothing would differ.
    const bool changed = units != units_ || integer != integer_ || flag != flag_;
    units_ = units;
    integer_ = integer;
    flag_ = flag;
    if (changed)
        Notify();
}

QuantityControlAttributes& QuantityControlAttributes::Defaults()
{
    // One instance shared by every control; each control watches it, so changing the defaults
    // redraws them all.
    static QuantityControlAttributes defaults;
    return defaults;
}

// ------------------------------------------------------------ box members

struct QuantityControl::BoxMember {
    // Each entry fills either the Quantity pair or the Dimension pair and leaves the other null;
    // SetBox picks the path by whether quantityGetter is null. Entries 5 and 6 both read the
    // height but set it from the bottom and from the top.
    BoxQuantityGetter quantityGetter;
    BoxQuantitySetter quantitySetter;
    BoxDimensionGetter dimensionGetter;
    BoxDimensionSetter dimensionSetter;
};

// Indexed by box selector.
const QuantityControl::BoxMember QuantityControl::kBoxMembers[14] = {
    {&PDFDimBox::GetLeft, &PDFDimBox::SetLeft, nullptr, nullptr},
    {&PDFDimBox::GetRight, &PDFDimBox::SetRight, nullptr, nullptr},
    {&PDFDimBox::GetTop, &PDFDimBox::SetTop, nullptr, nullptr},
    {&PDFDimBox::GetBottom, &PDFDimBox::SetBottom, nullptr, nullptr},
    {&PDFDimBox::GetWidth, &PDFDimBox::SetWidthFromLeft, nullptr, nullptr},
    {&PDFDimBox::GetHeight, &PDFDimBox::SetHeightFromBottom, nullptr, nullptr},
    {&PDFDimBox::GetHeight, &PDFDimBox::SetHeightFromTop, nullptr, nullptr},
    {&PDFDimBox::GetWidth, &PDFDimBox::SetWidthFromLeft, nullptr, nullptr},
    {&PDFDimBox::GetRightInset, &PDFDimBox::SetRightInset, nullptr, nullptr},
    {&PDFDimBox::GetTopInset, &PDFDimBox::SetTopInset, nullptr, nullptr},
    {nullptr, nullptr, &PDFDimBox::GetLL, &PDFDimBox::SetLL},
    {nullptr, nullptr, &PDFDimBox::GetUR, &PDFDimBox::SetUR},
    {nullptr, nullptr, &PDFDimBox::GetSize, &PDFDimBox::SetSize},
    {nullptr, nullptr, &PDFDimBox::GetURInset, &PDFDimBox::SetURInset},
};

// ------------------------------------------------------------ construction

QuantityControl::QuantityControl() : attributes_(QuantityControlAttributes::Defaults())
{
    // Watches both its own copy and the shared defaults, so a change to either reaches Changed and
    // calls Refresh.
    attributes_.AddWatcher(this);
    QuantityControlAttributes::Defaults().AddWatcher(this);
}

// Delegates first so the attribute watchers exist before the binding shows anything.
QuantityControl::QuantityControl(Quantity* quantity) : QuantityControl() { SetQuantity(quantity, false); }

QuantityControl::QuantityControl(Dimension* dimension, int selector) : QuantityControl()
{
    SetDimension(dimension, selector, false);
}

QuantityControl::QuantityControl(PDFDimBox* box, int selector) : QuantityControl() { SetBox(box, selector, false); }

QuantityControl::~QuantityControl()
{
    // Unlink before the members go: the own attributes are destroyed first and
    // would otherwise still tell the control.
    Unlink();
    // Attribute watching outlives Unlink and must be ended separately here.
    Watcher<QuantityControlAttributes>::Detach();
}

void QuantityControl::Unlink()
{
    // Ends target watching only; attribute watching stays.
    Watcher<Quantity>::Detach();
    Watcher<Dimension>::Detach();
}

// ------------------------------------------------------------ binding

void QuantityControl::SetQuantity(Quantity* quantity, bool flag)
{
    // Rebinding the same pointer returns early, so the new flag is not applied either.
    if (quantity == quantity_)
        return;
    Detach(true);
    // The old binding is already cleared, so a flag change here refreshes nothing; the
    // ShowQuantity below draws the new target.
    SetFlag(flag);
    quantity_ = quantity;
    if (quantity)
        quantity->AddWatcher(this);
    ShowQuantity(quantity);
}

void QuantityControl::SetDimension(Dimension* dimension, int selector, bool flag)
{
    if (dimension == dimension_)
        return;
    Detach(true);
    SetFlag(flag);
    dimension_ = dimension;
    // A null Dimension leaves the control unbound but still shows the empty state.
    if (!dimension) {
        ShowQuantity(nullptr);
        return;
    }
    // For a component selector the Quantity inside the Dimension is watched, not the Dimension
    // itself.
    switch (selector) {
    case kHorizontal:
        dimensionGetter_ = &Dimension::GetHoriz;
        dimensionSetter_ = &Dimension::SetHoriz;
        break;
    case kVertical:
        dimensionGetter_ = &Dimension::GetVert;
        dimensionSetter_ = &Dimension::SetVert;
        break;
    // Getter and setter stay null; ShownDimension relies on that to return the whole Dimension.
    case kWholeDimension:
        dimension->AddWatcher(this);
        ShowDimension(dimension);
        return;
    default:
        // Nothing to show, but the control must hear when the Dimension goes.
        dimension->AddWatcher(this);
        ShowQuantity(nullptr);
        return;
    }
    const Quantity& component = (dimension->*dimensionGetter_)();
    Watch(component, this);
    ShowQuantity(&component);
}

void QuantityControl::SetBox(PDFDimBox* box, int selector, bool flag)
{
    // Like the other binders, the same box with a different selector is ignored.
    if (box == box_)
        return;
    Detach(true);
    SetFlag(flag);
    // A null box or a selector outside 0..13 (for example 14 or -1) leaves the control detached
    // and shows nothing new.
    if (!box || selector < 0 || selector >= static_cast<int>(std::size(kBoxMembers)))
        return;
    box_ = box;
    const BoxMember& member = kBoxMembers[selector];
    boxQuantityGetter_ = member.quantityGetter;
    boxQuantitySetter_ = member.quantitySetter;
    boxDimensionGetter_ = member.dimensionGetter;
    boxDimensionSetter_ = member.dimensionSetter;
    if (member.quantityGetter) {
        const Quantity& quantity = (box->*member.quantityGetter)();
        Watch(quantity, this);
        ShowQuantity(&quantity);
    } else {
        const Dimension& dimension = (box->*member.dimensionGetter)();
        Watch(dimension, this);
        ShowDimension(&dimension);
    }
}

void QuantityControl::Detach(bool unlink)
{
    if (unlink)
        Unlink();
    // Shows the empty state in the form of the kind that was bound, checked in the order
    // GetQuantity uses, before every pointer is cleared.
    if (quantity_)
        ShowQuantity(nullptr);
    else if (dimension_)
        ShowDimension(nullptr);
    else if (box_ && boxQuantityGetter_)
        ShowQuantity(nullptr);
    else if (box_)
        ShowDimension(nullptr);
    quantity_ = nullptr;
    dimension_ = nullptr;
    dimensionGetter_ = nullptr;
    dimensionSetter_ = nullptr;
    box_ = nullptr;
    boxQuantityGetter_ = nullptr;
    boxQuantitySetter_ = nullptr;
    boxDimensionGetter_ = nullptr;
    boxDimensionSetter_ = nullptr;
}

// ------------------------------------------------------------ queries and display

const Quantity* QuantityControl::GetQuantity() const
{
    if (quantity_)
        return quantity_;
    // A whole-Dimension binding has no getter and yields null here; box Dimension members
    // likewise.
    if (dimension_ && dimensionGetter_)
        return &(dimension_->*dimensionGetter_)();
    if (box_ && boxQuantityGetter_)
        return &(box_->*boxQuantityGetter_)();
    return nullptr;
}

const Dimension* QuantityControl::ShownDimension() const
{
    // Only whole-Dimension bindings and box members 10..13 answer here.
    if (dimension_ && !dimensionGetter_)
        return dimension_;
    if (box_ && boxDimensionGetter_)
        return &(box_->*boxDimensionGetter_)();
    return nullptr;
}

void QuantityControl::Refresh()
{
    if (const Quantity* quantity = GetQuantity())
        ShowQuantity(quantity);
    else if (const Dimension* dimension = ShownDimension())
        ShowDimension(dimension);
}

// Answers the previous flag and redraws only when it actually changed.
bool QuantityControl::SetFlag(bool flag)
{
    const bool previous = flag_;
    flag_ = flag;
    if (previous != flag)
        Refresh();
    return previous;
}

// Do-nothing display hooks for the base control.
void QuantityControl::ShowQuantity(const Quantity*) {}

void QuantityControl::ShowDimension(const Dimension*) {}

// A target that goes away takes the binding with it (the non-virtual Detach, so
// that no override can keep the pointer); any other change shows it again.
void QuantityControl::Changed(Watched<Quantity>*, bool goingAway)
{
    if (goingAway)
        QuantityControl::Detach(true);
    else
        Refresh();
}

void QuantityControl::Changed(Watched<Dimension>*, bool goingAway)
{
    if (goingAway)
        QuantityControl::Detach(true);
    else
        Refresh();
}

void QuantityControl::Changed(Watched<QuantityControlAttributes>*, bool goingAway)
{
    // Losing an attribute source does not unbind the target.
    if (!goingAway)
        Refresh();
}

// ------------------------------------------------------------ values and limits

QuantityControl::Verdict QuantityControl::AgainstMinimum(const Quantity& value) const
{
    // The tolerant == comes first: 71.995 pt against a minimum of 72 pt is Inside. Otherwise the
    // sign of value minus minimum decides; a difference that cannot be expressed, such as pt minus
    // dpi, is Unrelated.
    if (!IsActive(minimum_) || value == minimum_)
        return Verdict::Inside;
    Quantity difference(value);
    difference -= minimum_;
    if (!difference.IsValid())
        return Verdict::Unrelated;
    return difference.Value() < 0.0 ? Verdict::Beyond : Verdict::Inside;
}

QuantityControl::Verdict QuantityControl::AgainstMaximum(const Quantity& value) const
{
    if (!IsActive(maximum_))
        return Verdict::Inside;
    Quantity difference(value);
    difference -= maximum_;
    if (!difference.IsValid())
        return Verdict::Unrelated;
    // The difference only tests that the kinds relate; the tolerant <= decides, so a value within
    // 0.01 pt above a length maximum passes.
    return value <= maximum_ ? Verdict::Inside : Verdict::Beyond;
}

void QuantityControl::Report(const char* format, const Quantity& value, const Quantity& limit)
{
    // Stores the text in message_; nothing here clears it on a later success.
    message_ = boost::str(boost::format(format) % Text(value) % Text(limit));
}

bool QuantityControl::Apply(const Quantity& value)
{
    if (quantity_) {
        // A bare Quantity answers with its usability after the store; the member setters answer
        // for themselves.
        AssignWhenDifferent(*quantity_, value);
        return quantity_->IsUsable();
    }
    if (dimension_ && dimensionSetter_)
        return (dimension_->*dimensionSetter_)(value);
    if (box_ && boxQuantitySetter_)
        return (box_->*boxQuantitySetter_)(value);
    // A whole-Dimension binding has no component setter, so a single Quantity cannot be applied to
    // it.
    return false;
}

bool QuantityControl::SetValue(const Quantity& value, bool report)
{
    const Verdict low = AgainstMinimum(value);
    // Only Beyond writes a message; Unrelated rejects without one.
    if (low == Verdict::Beyond && report)
        Report(kBelowMinimum, value, minimum_);
    if (low != Verdict::Inside)
        return false;
    const Verdict high = AgainstMaximum(value);
    if (high == Verdict::Beyond && report)
        Report(kAboveMaximum, value, maximum_);
    if (high != Verdict::Inside)
        return false;
    return Apply(value);
}

bool QuantityControl::SetDimensionValue(const Dimension& value)
{
    // Assigns the whole Dimension even under a component selector; box bindings are not reached.
    if (!dimension_)
        return false;
    *dimension_ = value;
    return value.IsValid();
}

bool QuantityControl::SetMinimum(const Quantity& limit)
{
    const Quantity* current = GetQuantity();
    // Needs a bound Quantity, so whole-Dimension and box Dimension bindings cannot take limits.
    if (!current || !limit.IsUsable())
        return false;
    AssignWhenDifferent(minimum_, limit);
    if (AgainstMinimum(*current) == Verdict::Beyond)
        SetValue(minimum_, false);
    return true;
}

bool QuantityControl::SetMaximum(const Quantity& limit)
{
    const Quantity* current = GetQuantity();
    if (!current || !limit.IsUsable())
        return false;
    AssignWhenDifferent(maximum_, limit);
    // Clamps down to the new maximum in the same way.
    if (AgainstMaximum(*current) == Verdict::Beyond)
        SetValue(maximum_, false);
    return true;
}

} // namespace Mirrat
