/*
 * Quantity holds a value with a unit pair and a valid flag, and offers parsing, formatting, unit
 * conversion, arithmetic and comparison within a tolerance. Every setter and assignment ends in
 * Store, which writes the three fields and notifies watchers only when the value or the units
 * change. Narrow and wide text share the ParseText and FormatText templates, which differ only in
 * the unit lookups they call. The comparisons form a - b with operator-= and measure the result
 * against a tolerance chosen by its kind.
 */
#include "support/Quantity.h"
#include "support/TextTrim.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace Mirrat {

namespace {

// The code treats {0,0} as no units and {1,0} as percent: ConvertTo divides a percent by 100, and
// FormatText takes a target of {0,0} to mean the quantity's own units.
constexpr UnitPair kNoUnits{0, 0};
constexpr UnitPair kPercent{1, 0};
// Larger precisions are clamped before reaching setprecision, so a precision of 500 prints 100
// decimals.
constexpr int kMaxPrecision = 100;

// Used by operator== so that a plain length never equals anything that is not one.
bool IsPlainLength(UnitPair p) { return IsLengthUnit(p.unit) && p.perUnit == 0; }

// The fraction readers check it between extractions, so a lone "3" fails the fraction tries at
// once and falls through to the decimal reading.
template <class Char>
bool AtEnd(std::basic_istringstream<Char>& in)
{
    return in.peek() == std::basic_istringstream<Char>::traits_type::eof();
}

// These overloads let the templates pick the narrow or the wide lookup from Char alone.
bool FindTableUnit(UnitPair& out, const char* name) { return FindUnit(out, name); }
bool FindTableUnit(UnitPair& out, const wchar_t* name) { return FindUnitWide(out, name); }
bool FindTranslatedUnit(UnitPair& out, const char* name) { return FindLocalUnit(out, name); }
bool FindTranslatedUnit(UnitPair& out, const wchar_t* name) { return FindLocalUnitWide(out, name); }

// A unit word of the table, or of the current locale's translation when that is not "C".
template <class Char>
bool LookUpUnit(UnitPair& out, const std::basic_string<Char>& name)
{
    // The table is tried first, translated names only under a global locale other than "C"; a name
    // found but not well formed is refused, and out is written only on success.
    UnitPair pair;
    if ((FindTableUnit(pair, name.c_str()) && IsWellFormed(pair)) ||
        (std::locale().name() != "C" && FindTranslatedUnit(pair, name.c_str()) && IsWellFormed(pair))) {
        out = pair;
        return true;
    }
    return false;
}

// Reads "<number> [unit words]" where the number is a decimal, a fraction n/d
// or a mixed number w n/d.
template <class Char>
bool ParseText(const Char* text, double& value, UnitPair& units, UnitPair defaults, const std::locale& loc)
{
    using String = std::basic_string<Char>;
    if (!text)
        return false;
    // An empty text reads as 0 in the default units, or in the units already passed in when the
    // defaults are not well formed.
    if (*text == Char(0)) {
        value = 0.0;
        if (IsWellFormed(defaults))
            units = defaults;
        return true;
    }
    const String original(text);
    // Reading works on the trimmed copy, but the slash test below looks at the untrimmed original.
    const String trimmed = TrimSpace(original, loc);
    std::basic_istringstream<Char> in;
    in.imbue(loc);
    // Each reading attempt starts over from the beginning of the trimmed text with the stream's
    // error flags cleared.
    auto restart = [&] {
        in.clear();
        in.str(trimmed);
    };

    double number = 0.0;
    bool haveNumber = false;
    // A slash anywhere, even inside the unit words, starts the fraction tries; when both fail
    // without a zero denominator, the decimal reading still runs.
    if (original.find(Char('/')) != String::npos) {
        // A fraction: n/d.
        restart();
        int n = 0;
        int d = 0;
        Char slash = 0;
        // "3/4" reads n = 3, the slash and d = 4, giving 0.75; extraction skips blanks, so "3 / 4"
        // reads the same. For "1 3/4" the character after 1 is 3, not a slash, so this try fails
        // and the mixed form is tried.
        if ((in >> n) && !AtEnd(in) && (in >> slash) && slash == Char('/') && (in >> d)) {
            // A zero denominator fails the whole parse instead of falling through to the decimal
            // reading.
            if (d == 0)
                return false;
            number = static_cast<double>(n) / d;
            haveNumber = true;
        }
        if (!haveNumber) {
            // A mixed number: w n/d.  The sign of w applies to the whole value.
            restart();
            int w = 0;
            n = 0;
            d = 0;
            slash = 0;
            // "1 3/4" gives w = 1, n = 3, d = 4 and 1.75; a negative n or d rejects the mixed form
            // and leaves the decimal reading.
            if ((in >> w) && !AtEnd(in) && (in >> n) && !AtEnd(in) && (in >> slash) && slash == Char('/') &&
                (in >> d) && n >= 0 && d >= 0) {
                if (d == 0)
                    return false;
                const double fraction = static_cast<double>(n) / d;
                // The sign is taken from the text, not from w, so "-0 1/2" gives -0.5 although w
                // reads as 0, and "-2 1/2" gives -2.5.
                const bool negative = !trimmed.empty() && trimmed[0] == Char('-');
                number = negative ? w - fraction : w + fraction;
                haveNumber = true;
            }
        }
    }
    if (!haveNumber) {
        restart();
        // Infinite and NaN readings are refused, so text never yields a non-finite value.
        if (!(in >> number) || !std::isfinite(number))
            return false;
    }

    String unitText;
    // Whatever follows the number is split on whitespace and rejoined with single spaces, so runs
    // of blanks between unit words do not affect the lookup.
    if (!AtEnd(in)) {
        String word;
        while (in >> word) {
            if (!unitText.empty())
                unitText.push_back(Char(' '));
            unitText += word;
        }
    }

    // Value and default units are written before the unit words are looked up, so a false return
    // for an unknown unit still leaves them changed; a found unit replaces the default.
    value = number;
    if (IsWellFormed(defaults))
        units = defaults;
    if (unitText.empty())
        return true;
    return LookUpUnit(units, unitText);
}

template <class Char>
void FormatText(const Quantity& q, std::basic_string<Char>& out, bool localNames, UnitPair target, bool withUnit,
                int precision, bool longName)
{
    // Every early return leaves out empty: an invalid quantity, units or a target that are not
    // well formed, or a conversion that is not finite.
    out.clear();
    if (!q.IsValid() || !IsWellFormed(q.Units()) || !IsWellFormed(target))
        return;
    // A target of no units, or of the quantity's own units, skips ConvertTo and prints the stored
    // value.
    const bool own = target == kNoUnits || target == q.Units();
    const double number = own ? q.Value() : q.ConvertTo(target);
    if (!std::isfinite(number))
        return;

    std::basic_ostringstream<Char> os;
    // The classic locale makes '.' the decimal point, which the trimming below searches for.
    os.imbue(std::locale::classic());
    // A negative precision keeps the stream's default formatting; otherwise fixed notation with
    // that many decimals.
    if (precision >= 0)
        os << std::fixed << std::setprecision(precision > kMaxPrecision ? kMaxPrecision : precision);
    os << number;
    std::basic_string<Char> text = os.str();

    // Drop the zeros that end the fraction, and the point when nothing is left.
    const auto point = text.find(Char('.'));
    if (point != std::basic_string<Char>::npos) {
        // With precision 3, 2.5 prints as "2.500" and becomes "2.5", and 3 prints as "3.000" and
        // becomes "3".
        auto end = text.find_first_of(std::basic_string<Char>{Char('e'), Char('E')}, point);
        if (end == std::basic_string<Char>::npos)
            end = text.size();
        auto keep = end;
        while (keep > point + 1 && text[keep - 1] == Char('0'))
            --keep;
        if (keep == point + 1)
            keep = point;
        text.erase(keep, end - keep);
    }
    out = text;
    if (!withUnit)
        return;

    // The test runs on the trimmed text, so any value printed without a point counts as whole.
    const bool whole = text.find(Char('.')) == std::basic_string<Char>::npos;
    const UnitPair pair = target == kNoUnits ? q.Units() : target;
    // Only whole values that fit an int have a count; others use the plural.
    const bool countable = whole && std::isfinite(number) && std::fabs(number) < 2.0e9;
    // With precision 0, 2.7 prints as "3" and counts as int(3.2) = 3, so the unit name agrees with
    // the digits shown; the 2e9 bound keeps the cast inside int.
    const int count = countable ? static_cast<int>(number + 0.5) : 0;

    std::basic_string<Char> name;
    // Narrow text uses translated or table names as localNames says; wide text always uses
    // translated names.
    if constexpr (sizeof(Char) == 1) {
        if (localNames) {
            LocalUnitNameForCount(pair, name, count, longName);
        } else {
            const char* n = countable ? UnitNameForCount(pair, count, longName) : UnitName(pair, longName);
            if (n)
                name = n;
        }
    } else {
        const wchar_t* n = LocalUnitNameForCountWide(pair, count, longName);
        if (n)
            name = n;
    }
    // Without a name the number stands alone, even when a unit was asked for.
    if (name.empty())
        return;
    // The short percent name follows the number with no space; every other name follows one space.
    if (!(pair == kPercent && !longName))
        out.push_back(Char(' '));
    out += name;
}

} // namespace

// ------------------------------------------------------------ construction

Quantity::Quantity() = default;

Quantity::Quantity(double value, int unit, int perUnit) : Quantity(value, UnitPair(unit, perUnit)) {}

// Only finiteness decides valid here; unlike Set, the units are not checked.
Quantity::Quantity(double value, UnitPair units) : value_(value), units_(units), valid_(std::isfinite(value)) {}

Quantity::Quantity(int value, int unit, int perUnit) : Quantity(static_cast<double>(value), UnitPair(unit, perUnit)) {}

Quantity::Quantity(int value, UnitPair units) : Quantity(static_cast<double>(value), units) {}

Quantity::Quantity(const char* text, UnitPair defaults) : valid_(false)
{
    // The result of Parse becomes valid_; whatever it wrote into value_ and units_ before failing
    // stays.
    valid_ = Parse(text, value_, units_, defaults.unit, defaults.perUnit);
}

Quantity::Quantity(const char* text, int unit, int perUnit) : Quantity(text, UnitPair(unit, perUnit)) {}

Quantity::Quantity(const std::string& text, UnitPair defaults) : Quantity(text.c_str(), defaults) {}

Quantity::Quantity(const std::string& text, int unit, int perUnit) : Quantity(text.c_str(), UnitPair(unit, perUnit)) {}

Quantity::Quantity(const wchar_t* text, UnitPair defaults) : valid_(false)
{
    valid_ = ParseWide(text, value_, units_, defaults.unit, defaults.perUnit);
}

Quantity::Quantity(const wchar_t* text, int unit, int perUnit) : Quantity(text, UnitPair(unit, perUnit)) {}

// The Watched base is default-constructed rather than copied from other.
Quantity::Quantity(const Quantity& other)
    : Watched<Quantity>(), value_(other.value_), units_(other.units_), valid_(other.valid_)
{}

Quantity& Quantity::operator=(const Quantity& other)
{
    // Going through Store lets this quantity's watchers hear of a change of value or units;
    // self-assignment does nothing.
    if (this != &other)
        Store(other.value_, other.units_, other.valid_);
    return *this;
}

Quantity::~Quantity() = default;

// ------------------------------------------------------------ setters

bool Quantity::Store(double value, UnitPair units, bool valid)
{
    // Ordered comparison: a NaN never equals, so it always counts as a change.
    const bool changed = !(value == value_) || units != units_;
    value_ = value;
    units_ = units;
    // A non-finite value is stored but marked not valid.
    valid_ = valid && std::isfinite(value);
    // A change of the valid flag alone, with the same value and units, sends no notification.
    if (changed)
        Notify();
    return valid_;
}

// Validity comes from the units: a well-formed pair with a finite value is valid.
bool Quantity::Set(double value, UnitPair units) { return Store(value, units, IsWellFormed(units)); }

bool Quantity::Set(double value, int unit, int perUnit) { return Set(value, UnitPair(unit, perUnit)); }

bool Quantity::Set(int value, UnitPair units) { return Set(static_cast<double>(value), units); }

bool Quantity::Set(int value, int unit, int perUnit)
{
    return Set(static_cast<double>(value), UnitPair(unit, perUnit));
}

bool Quantity::Set(double value, const char* unitName)
{
    UnitPair units;
    // An unknown name still stores the value, with no units and marked not valid, and notifies
    // when that differs from before.
    if (!FindUnit(units, unitName))
        return Store(value, kNoUnits, false);
    return Set(value, units);
}

bool Quantity::Set(double value, const wchar_t* unitName)
{
    UnitPair units;
    if (!FindUnitWide(units, unitName))
        return Store(value, kNoUnits, false);
    return Set(value, units);
}

bool Quantity::SetText(const char* text, UnitPair defaults)
{
    double value = 0.0;
    UnitPair units;
    // A failed parse still stores whatever Parse left in value and units, marked not valid.
    const bool ok = Parse(text, value, units, defaults.unit, defaults.perUnit);
    return Store(value, units, ok);
}

bool Quantity::SetText(const std::string& text, UnitPair defaults) { return SetText(text.c_str(), defaults); }

bool Quantity::SetText(const wchar_t* text, UnitPair defaults)
{
    double value = 0.0;
    UnitPair units;
    const bool ok = ParseWide(text, value, units, defaults.unit, defaults.perUnit);
    return Store(value, units, ok);
}

bool Quantity::SetLocalText(const char* text, UnitPair defaults)
{
    double value = 0.0;
    UnitPair units;
    // Only this setter reads with the global locale, so a local decimal separator is accepted;
    // SetText always reads with the classic locale.
    const bool ok = Parse(text, value, units, defaults.unit, defaults.perUnit, true);
    return Store(value, units, ok);
}

Quantity& Quantity::operator=(const char* text)
{
    SetText(text);
    return *this;
}

Quantity& Quantity::operator=(const std::string& text)
{
    SetText(text);
    return *this;
}

Quantity& Quantity::operator=(const wchar_t* text)
{
    SetText(text);
    return *this;
}

// ------------------------------------------------------------ text

bool Quantity::Parse(const char* text, double& value, UnitPair& units, int defaultUnit, int defaultPerUnit,
                     bool globalLocale)
{
    // globalLocale chooses the locale that numbers are read and the text is trimmed with: the
    // program's global one, or the classic one.
    const std::locale loc = globalLocale ? std::locale() : std::locale::classic();
    return ParseText(text, value, units, UnitPair(defaultUnit, defaultPerUnit), loc);
}

bool Quantity::ParseWide(const wchar_t* text, double& value, UnitPair& units, int defaultUnit, int defaultPerUnit)
{
    // Wide text is always read with the classic locale.
    return ParseText(text, value, units, UnitPair(defaultUnit, defaultPerUnit), std::locale::classic());
}

void Quantity::Format(std::string& out, bool localNames, UnitPair target, bool withUnit, int precision,
                      bool longName) const
{
    FormatText(*this, out, localNames, target, withUnit, precision, longName);
}

void Quantity::FormatWide(std::wstring& out, UnitPair target, bool withUnit, int precision, bool longName) const
{
    // Wide formatting always uses translated unit names.
    FormatText(*this, out, true, target, withUnit, precision, longName);
}

std::string Quantity::AsText(bool withUnit) const
{
    std::string out;
    // AsText uses table names, short forms, own or target units and default precision; the ToText
    // forms below use translated names.
    Format(out, false, kNoUnits, withUnit, -1, false);
    return out;
}

std::string Quantity::AsText(UnitPair target, bool withUnit) const
{
    std::string out;
    Format(out, false, target, withUnit, -1, false);
    return out;
}

bool Quantity::ToText(std::string& out, bool withUnit, bool longName) const
{
    // ToText always answers true; an empty out is the only sign that nothing could be formatted.
    Format(out, true, kNoUnits, withUnit, -1, longName);
    return true;
}

bool Quantity::ToText(std::string& out, UnitPair target, int precision, bool withUnit, bool longName) const
{
    Format(out, true, target, withUnit, precision, longName);
    return true;
}

bool Quantity::ToText(std::wstring& out, bool withUnit, bool longName) const
{
    FormatWide(out, kNoUnits, withUnit, -1, longName);
    return true;
}

bool Quantity::ToText(std::wstring& out, UnitPair target, int precision, bool withUnit, bool longName) const
{
    FormatWide(out, target, withUnit, precision, longName);
    return true;
}

std::string Quantity::UnitAbbreviation(UnitPair pair)
{
    std::string out;
    LocalUnitName(pair, out, false);
    return out;
}

std::string Quantity::UnitAbbreviation(int unit, int perUnit) { return UnitAbbreviation(UnitPair(unit, perUnit)); }

std::string Quantity::UnitLongName(UnitPair pair)
{
    std::string out;
    LocalUnitName(pair, out, true);
    return out;
}

std::string Quantity::UnitLongName(int unit, int perUnit) { return UnitLongName(UnitPair(unit, perUnit)); }

const Quantity& Quantity::LengthTolerance()
{
    // Each tolerance is created on first use and never deleted, so the returned reference stays
    // usable for the rest of the run.
    static const Quantity* tolerance = new Quantity(0.01, kUnitPoint, 0);
    return *tolerance;
}

const Quantity& Quantity::ResolutionTolerance()
{
    static const Quantity* tolerance = new Quantity(0.1, kUnitPixel, kUnitInch);
    return *tolerance;
}

// ------------------------------------------------------------ conversion

double Quantity::ConvertTo(UnitPair target) const
{
    // Where no conversion applies (units or target not well formed, no units, or a length against
    // a resolution) the value comes back unchanged rather than failing.
    if (!IsWellFormed(units_) || !IsWellFormed(target))
        return value_;
    // This test precedes the percent cases, so percent to percent returns the value as is.
    if (target == units_)
        return value_;
    // Percent converts as a fraction whatever the other unit: 50 percent to any other well-formed
    // unit gives 0.5, and 0.5 in any unit to percent gives 50.
    if (units_ == kPercent)
        return value_ / 100.0;
    if (target == kPercent)
        return value_ * 100.0;
    if (units_ == kNoUnits)
        return value_;
    const bool ownResolution = IsResolution(units_);
    if (ownResolution != IsResolution(target))
        return value_;
    // A resolution converts by its per-unit, a plain quantity by its unit; a resolution's counted
    // unit is never converted.
    const int own = ownResolution ? units_.perUnit : units_.unit;
    const int to = IsResolution(target) ? target.perUnit : target.unit;
    // Two metric units take their factor from per-meter counts, any other pair goes through
    // inches. Lengths multiply by the factor and per-length values divide: with a factor of 2.54,
    // 1 own unit of length becomes 2.54, while 300 per own unit becomes about 118.1 per target
    // unit.
    double factor;
    if (IsMetricUnit(own) && IsMetricUnit(to))
        factor = UnitsPerMeter(to) / UnitsPerMeter(own);
    else
        factor = InchesPerUnit(own) * UnitsPerInch(to);
    return ownResolution ? value_ / factor : value_ * factor;
}

// ------------------------------------------------------------ arithmetic

Quantity& Quantity::AddOrSubtract(const Quantity& other, double sign)
{
    // A failed check only clears valid_, leaving value and units unchanged and sending no
    // notification.
    if (!valid_ || !other.valid_ || !IsWellFormed(units_) || !IsWellFormed(other.units_)) {
        valid_ = false;
        return *this;
    }
    const bool thisPercent = units_ == kPercent;
    // Exactly one percent operand scales the other: 10 units + 50 percent gives 15 and 10 units -
    // 50 percent gives 5. With the percent on the left the sign still applies to it and the result
    // takes the other's units: 50 percent - 10 units gives 10 x (1 - 0.5) = 5 units.
    if (thisPercent != (other.units_ == kPercent)) {
        if (!thisPercent)
            Store(value_ * (1.0 + sign * other.value_ / 100.0), units_, true);
        else
            Store(other.value_ * (1.0 + sign * value_ / 100.0), other.units_, true);
        return *this;
    }
    // A resolution and a non-resolution cannot be added or subtracted.
    if (IsResolution(units_) != IsResolution(other.units_)) {
        valid_ = false;
        return *this;
    }
    double value = value_;
    UnitPair units = units_;
    if (value_ != 0.0) {
        // The other operand is converted into this one's units first, so a nonzero left operand
        // keeps its units.
        const double c = other.ConvertTo(units_);
        if (c != 0.0)
            value = value_ + sign * c;
    } else if (other.value_ != 0.0) {
        value = sign * other.value_;
        units = other.units_;
    }
    Store(value, units, IsWellFormed(units));
    return *this;
}

Quantity& Quantity::operator+=(const Quantity& other) { return AddOrSubtract(other, 1.0); }

Quantity& Quantity::operator-=(const Quantity& other) { return AddOrSubtract(other, -1.0); }

Quantity& Quantity::operator*=(const Quantity& other)
{
    if (!valid_ || !other.valid_ || !IsWellFormed(units_) || !IsWellFormed(other.units_)) {
        valid_ = false;
        return *this;
    }
    // A unitless zero stays as it is, whatever it is multiplied by.
    if (value_ == 0.0 && units_ == kNoUnits)
        return *this;
    // 50 percent x 10 units gives 5 in the other's units; 10 units x 50 percent gives 5 in this
    // quantity's units.
    if (units_ == kPercent) {
        Store(other.value_ / 100.0 * value_, other.units_, true);
    } else if (other.units_ == kPercent) {
        Store(other.value_ / 100.0 * value_, units_, true);
    } else if (other.units_ == kNoUnits) {
        // A plain factor keeps the units: 300 dpi x 2 = 600 dpi.
        Store(value_ * other.value_, units_, true);
    } else if (units_ == kNoUnits) {
        Store(value_ * other.value_, other.units_, true);
    } else if (IsResolution(units_) != IsResolution(other.units_)) {
        // 300 counts per length unit x 2 of that unit gives 600 counts, after converting the
        // length into the resolution's per-unit. With the length on the left, the resolution is
        // first converted to counts per this quantity's length unit.
        if (IsResolution(units_)) {
            // count per length x length = count
            Store(value_ * other.ConvertTo(UnitPair(units_.perUnit, 0)), UnitPair(units_.unit, 0), true);
        } else {
            Store(value_ * other.ConvertTo(UnitPair(other.units_.unit, units_.unit)), UnitPair(other.units_.unit, 0),
                  true);
        }
    } else {
        // Two quantities of the same kind, such as two lengths or two resolutions, cannot be
        // multiplied; only valid_ is cleared.
        valid_ = false;
    }
    return *this;
}

Quantity& Quantity::operator/=(const Quantity& other)
{
    // A zero divisor fails like an invalid operand: valid_ is cleared and nothing is stored.
    if (!valid_ || !other.valid_ || !IsWellFormed(units_) || !IsWellFormed(other.units_) || other.value_ == 0.0) {
        valid_ = false;
        return *this;
    }
    double value = value_;
    UnitPair units = units_;
    bool valid = true;
    const bool thisResolution = IsResolution(units_);
    const bool otherResolution = IsResolution(other.units_);
    if (units_ == kPercent) {
        // A percent divided by a quantity divides its number by 100 times the divisor and takes
        // the divisor's units: 50 percent / 2 units gives 0.25 units.
        value = value_ / (other.value_ * 100.0);
        units = other.units_;
    } else if (other.units_ == kPercent) {
        // Dividing by a percent divides by its fraction: 10 units / 50 percent gives 20 in the
        // same units.
        value = value_ / (other.value_ / 100.0);
    } else if (units_ == kNoUnits) {
        value = value_ / other.value_;
        // A unitless value divided by a quantity takes the swapped unit pair when that pair is
        // well formed, and stays unitless otherwise.
        const UnitPair inverse(other.units_.perUnit, other.units_.unit);
        if (IsWellFormed(inverse))
            units = inverse;
    } else if (other.units_ == kNoUnits) {
        value = value_ / other.value_;
    } else if (thisResolution && otherResolution) {
        // Two resolutions give a unitless ratio once the divisor is converted into this one's
        // units; a conversion that yields 0 fails.
        const double c = other.ConvertTo(units_);
        if (c == 0.0) {
            valid_ = false;
            return *this;
        }
        value = value_ / c;
        units = kNoUnits;
    } else if (thisResolution) {
        // A resolution divided by a length or a count fails.
        valid_ = false;
        return *this;
    } else if (otherResolution) {
        // count / (count per length) = length: 600 px / 300 dpi = 2 in
        value = value_ / other.value_;
        units = UnitPair(other.units_.perUnit, 0);
    } else if ((IsCountUnit(units_.unit) && units_.perUnit == 0) || (units_.unit == 0 && units_.perUnit != 0)) {
        // count / length = resolution: 600 px / 2 in = 300 dpi
        value = value_ / other.value_;
        // A per-length value with no counted unit gets kUnitPixel as its counted unit; the result
        // is stored as not valid when that pair is not well formed.
        units = UnitPair(units_.unit == 0 ? int(kUnitPixel) : units_.unit, other.units_.unit);
        valid = IsWellFormed(units);
    } else {
        // Any other pair, such as two lengths, gives a unitless ratio after converting the divisor
        // into this quantity's units.
        const double c = other.ConvertTo(units_);
        if (c == 0.0) {
            valid_ = false;
            return *this;
        }
        value = value_ / c;
        units = kNoUnits;
    }
    // A pair whose unit and per-unit are the same collapses to no units.
    if (valid && units.unit == units.perUnit)
        units = kNoUnits;
    Store(value, units, valid);
    return *this;
}

// ------------------------------------------------------------ comparison

namespace {

// The signed difference a - b in a's units, reduced to the measure its kind is
// compared in; false when the difference cannot be formed.
bool Difference(const Quantity& a, const Quantity& b, double& measure, double& tolerance)
{
    // Difference fails for an invalid operand or when a - b cannot be formed, and every comparison
    // then answers false, so neither a < b nor a >= b holds.
    if (!a.IsValid() || !b.IsValid())
        return false;
    Quantity d(a);
    d -= b;
    if (!d.IsValid())
        return false;
    const UnitPair units = d.Units();
    // Counts compare in their own units with a tolerance of 1e-7; resolutions, and everything
    // else, are first converted into the units of the matching tolerance and compared with its
    // value.
    if (IsCountUnit(units.unit) && units.perUnit == 0) {
        measure = d.Value();
        tolerance = 1e-7;
    } else if (IsResolution(units)) {
        measure = d.ConvertTo(Quantity::ResolutionTolerance().Units());
        tolerance = Quantity::ResolutionTolerance().Value();
    } else {
        measure = d.ConvertTo(Quantity::LengthTolerance().Units());
        tolerance = Quantity::LengthTolerance().Value();
    }
    return true;
}

} // namespace

bool Quantity::operator==(const Quantity& other) const
{
    // The kinds must agree: a resolution never equals a non-resolution, and a plain length never
    // equals anything else, even at the same number.
    if (IsResolution(units_) != IsResolution(other.units_))
        return false;
    if (IsPlainLength(units_) != IsPlainLength(other.units_))
        return false;
    double measure = 0.0;
    double tolerance = 0.0;
    if (!Difference(*this, other, measure, tolerance))
        return false;
    // Equal means the difference lies strictly inside the tolerance: two lengths half a length
    // tolerance apart are equal.
    return std::fabs(measure) < tolerance;
}

bool Quantity::operator!=(const Quantity& other) const { return !(*this == other); }

bool Quantity::operator<=(const Quantity& other) const
{
    double measure = 0.0;
    double tolerance = 0.0;
    // a <= b holds while a - b stays below the tolerance, so a value slightly above b still
    // counts.
    return Difference(*this, other, measure, tolerance) && measure < tolerance;
}

bool Quantity::operator<(const Quantity& other) const
{
    double measure = 0.0;
    double tolerance = 0.0;
    // Strictly less needs both a negative difference and inequality, so values within the
    // tolerance are never less.
    return Difference(*this, other, measure, tolerance) && !(*this == other) && measure < 0.0;
}

bool Quantity::operator>(const Quantity& other) const
{
    double measure = 0.0;
    double tolerance = 0.0;
    // a > b holds once a - b reaches the tolerance; it is the exact opposite of <= whenever the
    // difference can be formed.
    return Difference(*this, other, measure, tolerance) && !(measure < tolerance);
}

bool Quantity::operator>=(const Quantity& other) const
{
    double measure = 0.0;
    double tolerance = 0.0;
    // Greater-or-equal accepts equality within the tolerance or any non-negative difference.
    return Difference(*this, other, measure, tolerance) && ((*this == other) || !(measure < 0.0));
}

} // namespace Mirrat
