// The unit vocabulary of measured values: unit ids, their kinds, conversion
// factors and the names under which units are written and read.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace Mirrat {

// Unit ids.
enum UnitId : int {
    kUnitNone = 0,
    kUnitPercent = 1,
    kUnitPixel = 2,
    kUnitLine = 3,
    kUnitMeter = 4,
    kUnitCentimeter = 5,
    kUnitMillimeter = 6,
    kUnitInch = 7,
    kUnitFoot = 8,
    kUnitPica = 9,
    kUnitPoint = 10,
};

// A unit and a per-unit (0: not per anything); dots per inch is (2, 7).
struct UnitPair {
    int unit = 0;
    int perUnit = 0;

    constexpr UnitPair() = default;
    constexpr UnitPair(int u, int per) : unit(u), perUnit(per) {}

    friend constexpr bool operator==(const UnitPair& a, const UnitPair& b)
    {
        return a.unit == b.unit && a.perUnit == b.perUnit;
    }
    friend constexpr bool operator!=(const UnitPair& a, const UnitPair& b) { return !(a == b); }
    friend constexpr bool operator<(const UnitPair& a, const UnitPair& b)
    {
        return a.unit != b.unit ? a.unit < b.unit : a.perUnit < b.perUnit;
    }
};

constexpr bool IsKnownUnit(int id) { return id >= 0 && id <= 10; }
constexpr bool IsCountUnit(int id) { return id >= 1 && id <= 3; }
constexpr bool IsLengthUnit(int id) { return id >= 4 && id <= 10; }
constexpr bool IsMetricUnit(int id) { return id >= 4 && id <= 6; }

// A count unit per length unit (dots per inch, lines per centimeter).
constexpr bool IsResolution(UnitPair p) { return IsCountUnit(p.unit) && IsLengthUnit(p.perUnit); }

// Both ids are known (0 to 10) and the pair is not a length per length.
constexpr bool IsWellFormed(UnitPair p)
{
    return IsKnownUnit(p.unit) && IsKnownUnit(p.perUnit) && !(p.unit >= 4 && p.perUnit >= 4);
}

// Inches in one unit (12 for foot, 1/6 for pica, 1/72 for point, 39.37... for
// meter); 1 for every id that is not a length.
double InchesPerUnit(int id);
// Units in one inch (the inverse of InchesPerUnit); 1 for non-lengths.
double UnitsPerInch(int id);
// Units in one meter for metric lengths (1, 100, 1000); 1 otherwise.
double UnitsPerMeter(int id);

// Hook through which a host could supply translated unit names.
class UnitTranslator {
public:
    virtual ~UnitTranslator() = default;
    // The translation of a count-less name; false keeps the table's name.
    virtual bool TranslateName(const std::wstring& name, std::wstring& out) = 0;
    // The text to write with that count; false, or an empty text, keeps the
    // default choice (singular for 1, plural otherwise).
    virtual bool NameForCount(const std::wstring& singular, const std::wstring& plural, int count,
                              std::wstring& out) = 0;
};

// Every function below builds the table on first use (once, thread-safely) and
// may be called from any thread.  Returned texts are interned and stay valid
// for the life of the process.  Look-ups never add to the string registry, so
// untrusted text cannot make memory grow.

// The pair of a name; spellings are also tried trimmed and lower-cased.  On
// false (also for a null text) the out pair is not written.
bool FindUnit(UnitPair& out, const char* text);
bool FindUnitWide(UnitPair& out, const wchar_t* text);

// The table's plural name (abbreviation, or full name when longName); null
// when the pair has no row.
const char* UnitName(UnitPair pair, bool longName);
const wchar_t* UnitNameWide(UnitPair pair, bool longName);

// The table's singular name when count is 1, its plural otherwise.
const char* UnitNameForCount(UnitPair pair, int count, bool longName);
const wchar_t* UnitNameForCountWide(UnitPair pair, int count, bool longName);

// Count-less name in the current locale (through the translator, if any).  The
// narrow form is null when the pair has no name or the name is not plain ASCII.
const char* LocalUnitName(UnitPair pair, bool longName);
const wchar_t* LocalUnitNameWide(UnitPair pair, bool longName);
bool LocalUnitName(UnitPair pair, std::string& out, bool longName);
bool LocalUnitNameWide(UnitPair pair, std::wstring& out, bool longName);

// Name to write with a count in the current locale.
bool LocalUnitNameForCount(UnitPair pair, std::string& out, int count, bool longName);
bool LocalUnitNameForCountWide(UnitPair pair, std::wstring& out, int count, bool longName);
const wchar_t* LocalUnitNameForCountWide(UnitPair pair, int count, bool longName);

// The pair of a name registered exactly as given (no trimming or lower-casing),
// including names produced by an installed translator.
bool FindLocalUnit(UnitPair& out, const char* text);
bool FindLocalUnitWide(UnitPair& out, const wchar_t* text);

// Installs a translator (an empty pointer removes it).
void SetUnitTranslator(const boost::shared_ptr<UnitTranslator>& translator);

} // namespace Mirrat
