/*
 * Holds a two-component size, a horizontal and a vertical Quantity, that watches both components
 * and is itself watched. It keeps a valid flag that needs both components valid, both unit pairs
 * well formed, and both sides alike in being resolutions or not. Every constructor ends in Link,
 * which registers the Dimension with its components and computes valid; later component changes
 * arrive through Changed. Multi-step updates take a MyLock, which also locks both components so
 * that watchers hear one notification. Text output joins the two formatted components with a
 * separator, and text input splits at the first separator and parses each side.
 */
#include "support/Dimension.h"

#include <cstring>
#include <cwchar>
#include <sstream>
#include <utility>

namespace Mirrat {

namespace {

constexpr UnitPair kNoUnits{0, 0};

} // namespace

// ------------------------------------------------------------ lock

Dimension::MyLock::MyLock(Dimension& owner) : Watched<Dimension>::Lock(&owner)
{
    // The count is raised before the component locks are taken, so a component notification
    // arriving while this lock lives finds the Dimension already locked.
    owner.RaiseLockCount();
    horizLock_ = owner.horiz_.GetLock();
    vertLock_ = owner.vert_.GetLock();
}

// The members release the vertical and then the horizontal component's Lock
// (each may notify the Dimension, which is still locked and so only marks
// itself pending); the base then sends the Dimension's one notification.
Dimension::MyLock::~MyLock() = default;

// This override makes the Dimension's lock also hold both components' locks, as the MyLock
// constructor shows.
Watched<Dimension>::Lock* Dimension::NewLock() { return new MyLock(*this); }

// ------------------------------------------------------------ construction

Dimension::Dimension() { Link(); }

Dimension::Dimension(const Quantity& h, const Quantity& v) : horiz_(h), vert_(v) { Link(); }

// One quantity is copied into both components.
Dimension::Dimension(const Quantity& q) : horiz_(q), vert_(q) { Link(); }

Dimension::Dimension(UnitPair hu, UnitPair vu, double h, double v) : horiz_(h, hu), vert_(v, vu) { Link(); }

Dimension::Dimension(UnitPair u, double h, double v) : horiz_(h, u), vert_(v, u) { Link(); }

Dimension::Dimension(int unit, int perUnit, double h, double v)
    : horiz_(h, UnitPair(unit, perUnit)), vert_(v, UnitPair(unit, perUnit))
{
    Link();
}

Dimension::Dimension(UnitPair hu, UnitPair vu, double x) : horiz_(x, hu), vert_(x, vu) { Link(); }

Dimension::Dimension(UnitPair u, double x) : horiz_(x, u), vert_(x, u) { Link(); }

Dimension::Dimension(int unit, int perUnit, double x)
    : horiz_(x, UnitPair(unit, perUnit)), vert_(x, UnitPair(unit, perUnit))
{
    Link();
}

// Each text goes to its component's constructor with the same default units; valid then comes from
// Link's UpdateValid.
Dimension::Dimension(const char* h, const char* v, UnitPair defaults) : horiz_(h, defaults), vert_(v, defaults)
{
    Link();
}

Dimension::Dimension(const std::string& h, const std::string& v, UnitPair defaults)
    : horiz_(h, defaults), vert_(v, defaults)
{
    Link();
}

Dimension::Dimension(const wchar_t* h, const wchar_t* v, UnitPair defaults) : horiz_(h, defaults), vert_(v, defaults)
{
    Link();
}

Dimension::Dimension(const Dimension& d, int unit, int perUnit)
    : Watcher<Quantity>(), Watched<Dimension>(),
      horiz_(d.horiz_.ConvertTo(UnitPair(unit, perUnit)), UnitPair(unit, perUnit)),
      vert_(d.vert_.ConvertTo(UnitPair(unit, perUnit)), UnitPair(unit, perUnit))
{
    // The converted components keep the source's valid flags; a conversion
    // that cannot be made leaves them not valid.
    const UnitPair target(unit, perUnit);
    // A converted component stays valid only when it was valid, its source was valid, and both the
    // target and the source units are well formed. For example, converting an invalid source keeps
    // the result invalid even when the numeric conversion succeeded.
    for (auto [to, from] : {std::pair{&horiz_, &d.horiz_}, std::pair{&vert_, &d.vert_}})
        to->valid_ = to->valid_ && from->valid_ && IsWellFormed(target) && IsWellFormed(from->units_);
    Link();
}

// The watcher bases are default-constructed, so the watchers of d are not carried over to the
// copy; it watches only its own components.
Dimension::Dimension(const Dimension& d) : Watcher<Quantity>(), Watched<Dimension>(), horiz_(d.horiz_), vert_(d.vert_)
{
    Link();
}

// Member components are destroyed after this body runs, so detaching first keeps them from calling
// back into a half-destroyed Dimension.
Dimension::~Dimension()
{
    // Stop watching first: the components are destroyed next.
    Detach();
}

void Dimension::Link()
{
    horiz_.AddWatcher(this);
    vert_.AddWatcher(this);
    // Must run after both components exist and only once per object; each constructor calls it
    // last, in its body.
    UpdateValid();
}

bool Dimension::UpdateValid()
{
    const UnitPair h = horiz_.Units();
    const UnitPair v = vert_.Units();
    // For example, if only one side is in a resolution unit, valid is false even when both
    // components are themselves valid.
    valid_ =
        horiz_.IsValid() && vert_.IsValid() && IsWellFormed(h) && IsWellFormed(v) && IsResolution(h) == IsResolution(v);
    return valid_;
}

// ------------------------------------------------------------ change

void Dimension::Changed(Watched<Quantity>*, bool)
{
    // Bring valid up to date before our own watchers hear of the change.
    UpdateValid();
    // valid is refreshed first, so watchers notified here read the new state.
    if (!Suppressed())
        Notify();
}

bool Dimension::AssignComponent(Quantity& component, const Quantity& q)
{
    // Quantity assignment takes value, units and valid, and notifies only when
    // value or units changed.
    component = q;
    return component.IsValid();
}

bool Dimension::SetHoriz(const Quantity& q)
{
    AssignComponent(horiz_, q);
    // Quantity assignment notifies only when the value or units change, so a change of valid alone
    // would reach Changed nowhere; this call keeps valid current in that case.
    return UpdateValid();
}

bool Dimension::SetVert(const Quantity& q)
{
    AssignComponent(vert_, q);
    return UpdateValid();
}

bool Dimension::AssignBoth(const Quantity& h, const Quantity& v)
{
    // Held across both assignments, so watchers get one notification after both sides change
    // instead of one per side; it is released when the function returns.
    boost::shared_ptr<Lock> lock = GetLock();
    AssignComponent(horiz_, h);
    AssignComponent(vert_, v);
    return UpdateValid();
}

Dimension& Dimension::operator=(const Dimension& source)
{
    // Self-assignment is skipped. Only the component values are copied, and this object's watchers
    // stay as they were.
    if (this != &source)
        AssignBoth(source.horiz_, source.vert_);
    return *this;
}

Dimension operator-(const Dimension& a, const Dimension& b)
{
    // The copy has no watchers. Its lock bundles the two subtractions and the valid refresh into
    // one notification, sent when the inner scope closes, before the result is returned.
    Dimension result(a);
    {
        boost::shared_ptr<Dimension::Lock> lock = result.GetLock();
        result.horiz_ -= b.horiz_;
        result.vert_ -= b.vert_;
        result.UpdateValid();
    }
    return result;
}

// ------------------------------------------------------------ text output

bool Dimension::ToText(std::string& out, const char* separator, bool showUnits) const
{
    out.clear();
    // out is cleared before the null check, so a false return never leaves stale text behind.
    if (!separator)
        return false;
    std::string h, v;
    // Units are shown on the horizontal value only when they differ from the vertical's; with
    // equal units they appear once, after the vertical value.
    horiz_.Format(h, true, kNoUnits, showUnits && horiz_.Units() != vert_.Units(), -1, false);
    vert_.Format(v, true, kNoUnits, showUnits, -1, false);
    out = h + separator + v;
    return true;
}

std::string Dimension::AsText(const char* separator, bool showUnits) const
{
    std::string out;
    ToText(out, separator, showUnits);
    return out;
}

bool Dimension::ToText(std::string& out, UnitPair target, int precision, const char* separator, bool showUnits) const
{
    out.clear();
    if (!separator)
        return false;
    std::string h, v;
    // Both sides are converted to the same target, so units are only ever shown after the vertical
    // value.
    horiz_.Format(h, true, target, false, precision, false);
    vert_.Format(v, true, target, showUnits, precision, false);
    out = h + separator + v;
    return true;
}

std::string Dimension::AsText(UnitPair target, const char* separator, int precision, bool showUnits) const
{
    std::string out;
    ToText(out, target, precision, separator, showUnits);
    return out;
}

std::string Dimension::AsPlainText(const char* separator, bool showUnits) const
{
    if (!separator)
        return std::string();
    std::string h, v;
    horiz_.Format(h, false, kNoUnits, showUnits && horiz_.Units() != vert_.Units(), -1, false);
    vert_.Format(v, false, kNoUnits, showUnits, -1, false);
    return h + separator + v;
}

std::string Dimension::AsPlainText(UnitPair target, const char* separator, int precision, bool showUnits) const
{
    if (!separator)
        return std::string();
    std::string h, v;
    horiz_.Format(h, false, target, false, precision, false);
    vert_.Format(v, false, target, showUnits, precision, false);
    return h + separator + v;
}

bool Dimension::ToText(std::wstring& out, const wchar_t* separator, bool showUnits) const
{
    out.clear();
    if (!separator)
        return false;
    std::wstring h, v;
    horiz_.FormatWide(h, kNoUnits, showUnits && horiz_.Units() != vert_.Units(), -1, false);
    vert_.FormatWide(v, kNoUnits, showUnits, -1, false);
    out = h + separator + v;
    return true;
}

bool Dimension::ToText(std::wstring& out, UnitPair target, int precision, const wchar_t* separator,
                       bool showUnits) const
{
    out.clear();
    if (!separator)
        return false;
    std::wstring h, v;
    horiz_.FormatWide(h, target, false, precision, false);
    vert_.FormatWide(v, target, showUnits, precision, false);
    out = h + separator + v;
    return true;
}

// ------------------------------------------------------------ text input

namespace {

template <class Char>
bool SplitAndParse(const Char* text, const Char* separator, UnitPair defaults, Quantity& h, Quantity& v)
{
    using String = std::basic_string<Char>;
    // An empty separator is rejected because find would match it at position 0 and leave the
    // horizontal side empty.
    if (!text || !separator || *separator == Char(0))
        return false;
    const String all(text);
    const String sep(separator);
    const auto pos = all.find(sep);
    // The separator must occur and be followed by at least one character. The first occurrence
    // splits the text: "1x2x3" with separator "x" gives "1" and "2x3", while "10x" fails.
    if (pos == String::npos || pos + sep.size() >= all.size())
        return false;
    const String horizText = all.substr(0, pos);
    const String vertText = all.substr(pos + sep.size());

    double hv = 0.0, vv = 0.0;
    UnitPair hu, vu;
    bool ok;
    if constexpr (sizeof(Char) == 1) {
        // The horizontal side is parsed with no default units and the vertical side with the
        // caller's defaults.
        ok = Quantity::Parse(horizText.c_str(), hv, hu, 0, 0) &&
             Quantity::Parse(vertText.c_str(), vv, vu, defaults.unit, defaults.perUnit);
    } else {
        ok = Quantity::ParseWide(horizText.c_str(), hv, hu, 0, 0) &&
             Quantity::ParseWide(vertText.c_str(), vv, vu, defaults.unit, defaults.perUnit);
    }
    if (!ok)
        return false;
    // A horizontal side that parsed to no units takes the vertical side's units, which may
    // themselves come from the defaults.
    if (hu == kNoUnits)
        hu = vu;
    h = Quantity(hv, hu);
    v = Quantity(vv, vu);
    return true;
}

} // namespace

bool Dimension::FromText(const char* text, UnitPair defaultUnits, const char* separator)
{
    Quantity h, v;
    if (!SplitAndParse(text, separator, defaultUnits, h, v))
        return false;
    // Parsing into temporaries first leaves the Dimension untouched on failure; AssignBoth then
    // sends a single notification.
    AssignBoth(h, v);
    return true;
}

// Without defaults, kNoUnits is passed, so a side with no units of its own stays without units.
bool Dimension::FromText(const char* text, const char* separator) { return FromText(text, kNoUnits, separator); }

bool Dimension::FromText(const wchar_t* text, UnitPair defaultUnits, const wchar_t* separator)
{
    Quantity h, v;
    if (!SplitAndParse(text, separator, defaultUnits, h, v))
        return false;
    AssignBoth(h, v);
    return true;
}

bool Dimension::FromText(const wchar_t* text, const wchar_t* separator) { return FromText(text, kNoUnits, separator); }

} // namespace Mirrat
