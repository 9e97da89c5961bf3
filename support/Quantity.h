// A measured value: a number with a unit pair (72 pt, 50%, 300 dpi, 1.5 in).
#pragma once

#include "support/Units.h"
#include "support/Watched.h"

#include <string>

namespace Mirrat {

// A Quantity reads itself from text written by people, converts between lengths
// and between resolutions, adds and compares with tolerances suited to its kind,
// writes itself as text, and tells its watchers when it changes.
//
// A Quantity is not valid after a text that did not read, after an operation it
// cannot express, when a setter stored a malformed unit pair, and whenever its
// number is not finite.  A Quantity that is not valid (or whose units are
// malformed) writes as empty text and makes every arithmetic result it takes
// part in invalid.  Numbers are read and written in the classic "C" locale
// (SetLocalText excepted).
class Quantity : public Watched<Quantity> {
public:
    Quantity();
    Quantity(double value, int unit, int perUnit);
    Quantity(double value, UnitPair units);
    Quantity(int value, int unit, int perUnit);
    Quantity(int value, UnitPair units);
    // Texts are read with Parse (classic locale); valid is its answer.  A null
    // text gives 0, (0, 0), not valid.
    explicit Quantity(const char* text, UnitPair defaults = UnitPair());
    Quantity(const char* text, int unit, int perUnit);
    explicit Quantity(const std::string& text, UnitPair defaults = UnitPair());
    Quantity(const std::string& text, int unit, int perUnit);
    explicit Quantity(const wchar_t* text, UnitPair defaults = UnitPair());
    Quantity(const wchar_t* text, int unit, int perUnit);

    // Copies value, units and valid; watchers are never copied.
    Quantity(const Quantity& other);
    // Takes value, units and valid; notifies when value or units changed.
    Quantity& operator=(const Quantity& other);
    ~Quantity() override;

    double Value() const { return value_; }
    UnitPair Units() const { return units_; }
    int Unit() const { return units_.unit; }
    int PerUnit() const { return units_.perUnit; }
    bool IsValid() const { return valid_; }
    // Valid with well-formed units: a value that can be stored into a target.
    bool IsUsable() const { return valid_ && IsWellFormed(units_); }

    // Setters return valid afterwards.  valid is always taken over; watchers
    // are notified only when value or units really changed.  An unknown unit
    // name gives units (0, 0) and an invalid value.
    bool Set(double value, UnitPair units);
    bool Set(double value, int unit, int perUnit);
    bool Set(int value, UnitPair units);
    bool Set(int value, int unit, int perUnit);
    bool Set(double value, const char* unitName);
    bool Set(double value, const wchar_t* unitName);

    // Reads the text (classic locale) into a fresh 0 in (0, 0) and stores what
    // was read; valid is the parse's answer.  A null text answers false.
    bool SetText(const char* text, UnitPair defaults = UnitPair());
    bool SetText(const std::string& text, UnitPair defaults = UnitPair());
    bool SetText(const wchar_t* text, UnitPair defaults = UnitPair());
    // As SetText, reading numbers in the global locale.
    bool SetLocalText(const char* text, UnitPair defaults = UnitPair());

    Quantity& operator=(const char* text);
    Quantity& operator=(const std::string& text);
    Quantity& operator=(const wchar_t* text);

    // The value in the target units; unchanged when the kinds do not convert or
    // a pair is malformed.
    double ConvertTo(UnitPair target) const;

    Quantity& operator+=(const Quantity& other);
    Quantity& operator-=(const Quantity& other);
    Quantity& operator*=(const Quantity& other);
    Quantity& operator/=(const Quantity& other);

    // Comparisons use a tolerance suited to the kind (0.01 pt for lengths,
    // 0.1 px per inch for resolutions, 1e-7 for counts).  An invalid operand
    // makes every comparison but != false.
    bool operator==(const Quantity& other) const;
    bool operator!=(const Quantity& other) const;
    bool operator<(const Quantity& other) const;
    bool operator<=(const Quantity& other) const;
    bool operator>(const Quantity& other) const;
    bool operator>=(const Quantity& other) const;

    // Reads a number and an optional unit name: "12", "12 px", "1e3 mm",
    // "1/2 in", "3 1/2 in", "300 dots per inch".  The empty text is 0 in the
    // default units.  A text that is null, unreadable, has an unknown unit or a
    // zero denominator answers false.  Numbers are read in the classic locale
    // unless globalLocale is true.  On a true answer value and units are set;
    // on false value may hold the number read and units the defaults.
    static bool Parse(const char* text, double& value, UnitPair& units, int defaultUnit, int defaultPerUnit,
                      bool globalLocale = false);
    static bool ParseWide(const wchar_t* text, double& value, UnitPair& units, int defaultUnit, int defaultPerUnit);

    // Writes the value.  A target of (0, 0) means the own units; a negative
    // precision means 6 significant digits, else fixed with that many
    // decimals.  Trailing fraction zeros are dropped.  Not valid, or malformed
    // units: empty text.
    void Format(std::string& out, bool localNames, UnitPair target, bool withUnit, int precision, bool longName) const;
    void FormatWide(std::wstring& out, UnitPair target, bool withUnit, int precision, bool longName) const;

    // Table names, default precision, abbreviations.
    std::string AsText(bool withUnit = true) const;
    std::string AsText(UnitPair target, bool withUnit = true) const;
    // Local names; these always answer true.
    bool ToText(std::string& out, bool withUnit = true, bool longName = false) const;
    bool ToText(std::string& out, UnitPair target, int precision, bool withUnit = true, bool longName = false) const;
    bool ToText(std::wstring& out, bool withUnit = true, bool longName = false) const;
    bool ToText(std::wstring& out, UnitPair target, int precision, bool withUnit = true, bool longName = false) const;

    // The local abbreviation / full name of a pair; empty when it has none.
    static std::string UnitAbbreviation(UnitPair pair);
    static std::string UnitAbbreviation(int unit, int perUnit);
    static std::string UnitLongName(UnitPair pair);
    static std::string UnitLongName(int unit, int perUnit);

    // 0.01 pt and 0.1 px per inch.
    static const Quantity& LengthTolerance();
    static const Quantity& ResolutionTolerance();

private:
    friend class Dimension;

    bool Store(double value, UnitPair units, bool valid);
    Quantity& AddOrSubtract(const Quantity& other, double sign);

    double value_ = 0.0;
    UnitPair units_;
    bool valid_ = true;
};

} // namespace Mirrat
