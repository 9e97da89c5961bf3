/*
 * Tests the Quantity class: parsing number-and-unit text in narrow and wide form, converting
 * between units, formatting, arithmetic, tolerant comparison, change notification to watchers, and
 * independence from the global locale. Most tests are tables of cases. Each row goes through
 * several entry points that must agree, such as Parse, ParseWide and the text constructor, or the
 * two narrow formatters and the wide one. Units are UnitPair values holding a unit id and a
 * per-unit id, where a nonzero per-unit id makes a resolution such as dots per inch.
 */
#include "support/Quantity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>

using namespace Mirrat;

namespace {

// Shorthand pairs used by the tables. The second id is zero for plain units and names the length
// in the denominator for resolutions, so kDpi is pixels per inch and kDpcm pixels per centimetre.
constexpr UnitPair kNone{0, 0};
constexpr UnitPair kPct{1, 0};
constexpr UnitPair kPx{2, 0};
constexpr UnitPair kDpi{2, 7};
constexpr UnitPair kDpcm{2, 5};
constexpr UnitPair kIn{7, 0};
constexpr UnitPair kPt{10, 0};
constexpr UnitPair kMm{6, 0};

// Renders a pair as "(unit, perUnit)" so that a failed expectation prints the ids.
std::string Show(UnitPair p) { return "(" + std::to_string(p.unit) + ", " + std::to_string(p.perUnit) + ")"; }
// Widens byte by byte, which keeps the text unchanged only for ASCII; every text passed here is
// ASCII.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Counts change notifications and ignores the final call made when the watched object goes away.
struct Watch : Watcher<Quantity> {
    int calls = 0;
    // Each test declares the watched Quantity before its Watch, so the Watch is destroyed first
    // and Detach runs while the Quantity still exists.
    ~Watch() override { Detach(); }
    void Changed(Watched<Quantity>*, bool goingAway) override
    {
        if (!goingAway)
            ++calls;
    }
};

// Switches the global locale to one that writes numbers as 1.234,5 for the
// lifetime of the object.
class CommaLocale {
public:
    // A facet with a comma as the decimal point and a dot as the thousands separator, in groups of
    // three digits. The locale built from it owns the facet, so the new needs no matching delete.
    struct Punct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // std::locale::global returns the locale that was global before; it is kept so that the
    // destructor can restore it for later tests.
    CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new Punct))) {}
    ~CommaLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(Quantity, ParseTable)
{
    struct Case {
        const char* text;
        UnitPair defaults;
        bool ok;
        double value;
        UnitPair units; // expected units (start value: (0, 0)); for failures the stored ones
    };
    // Worked rows: "3 1/2 in" is 3 + 1/2 = 3.5, and "-1 1/2" is -(1 + 0.5) = -1.5, not -1 + 0.5.
    // On failure, "12 furlongs" keeps the number 12 and the defaults, while blank or non-numeric
    // text leaves (0, 0). Infinite results from a zero denominator or an overflow such as 1e999
    // fail instead of being stored. Malformed defaults such as (7, 7) or id 11 come out as (0, 0)
    // even on success.
    const Case cases[] = {
        {"", kIn, true, 0, kIn},
        {"12", kIn, true, 12, kIn},
        {"12 px", kIn, true, 12, kPx},
        {"12px", kNone, true, 12, kPx},
        {"1e3 mm", kNone, true, 1000, kMm},
        {" 2.5 cm ", kNone, true, 2.5, {5, 0}},
        {"-3 pt", kNone, true, -3, kPt},
        {"5%", kNone, true, 5, kPct},
        {"1/2 in", kNone, true, 0.5, kIn},
        {"1 / 2 in", kNone, true, 0.5, kIn},
        {"3 1/2 in", kNone, true, 3.5, kIn},
        {"-1 1/2", kNone, true, -1.5, kNone}, // the sign belongs to the whole value
        {"-0 1/2", kNone, true, -0.5, kNone},
        {"-1/2", kNone, true, -0.5, kNone},
        {"300 dots per inch", kNone, true, 300, kDpi},
        {"300    DPI", kNone, true, 300, kDpi},
        {"300 dots  per\tinch", kNone, true, 300, kDpi}, // words are joined by one blank
        {"5", {7, 7}, true, 5, kNone},                   // malformed defaults are not stored
        {"5", {11, 0}, true, 5, kNone},
        {"12 furlongs", kIn, false, 12, kIn}, // the number and the defaults stay stored
        {"72 pt extra", kNone, false, 72, kNone},
        {"   ", kIn, false, 0, kNone},
        {"abc", kIn, false, 0, kNone},
        {"1/0", kNone, false, 0, kNone}, // never a valid infinity
        {"1 1/0 in", kNone, false, 0, kNone},
        {"1e999", kNone, false, 0, kNone},
        {"-1e999 in", kNone, false, 0, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        double value = 0;
        UnitPair units;
        // The defaults are passed as two ints; text with no unit, like "12", takes them.
        EXPECT_EQ(Quantity::Parse(c.text, value, units, c.defaults.unit, c.defaults.perUnit), c.ok);
        EXPECT_DOUBLE_EQ(value, c.value);
        EXPECT_EQ(units, c.units) << Show(units);

        double wvalue = 0;
        UnitPair wunits;
        const std::string narrow(c.text);
        const std::wstring wide = Widen(narrow);
        EXPECT_EQ(Quantity::ParseWide(wide.c_str(), wvalue, wunits, c.defaults.unit, c.defaults.perUnit), c.ok);
        EXPECT_DOUBLE_EQ(wvalue, c.value);
        EXPECT_EQ(wunits, c.units) << Show(wunits);

        // The constructor takes the defaults as one pair. Its value is checked only on success,
        // and then it must also be finite.
        Quantity q(c.text, c.defaults);
        EXPECT_EQ(q.IsValid(), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(q.Value(), c.value);
            EXPECT_TRUE(std::isfinite(q.Value()));
        }
    }
}

TEST(Quantity, NullTextsAnswerFalse)
{
    // Outputs start at 7 so that an untouched value can be told apart from one reset to zero.
    double value = 7;
    UnitPair units(7, 0);
    EXPECT_FALSE(Quantity::Parse(nullptr, value, units, 0, 0));
    EXPECT_FALSE(Quantity::ParseWide(nullptr, value, units, 0, 0));
    EXPECT_EQ(value, 7);
    // The casts pick the narrow or the wide overload; a bare nullptr would match both.
    EXPECT_FALSE(Quantity(static_cast<const char*>(nullptr)).IsValid());
    EXPECT_FALSE(Quantity(static_cast<const wchar_t*>(nullptr)).IsValid());
    Quantity q(1, kIn);
    // A null text makes a quantity that was valid before invalid.
    EXPECT_FALSE(q.SetText(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(q.IsValid());
    EXPECT_FALSE(q.Set(1.0, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(q.SetLocalText(nullptr));
}

TEST(Quantity, ConvertTable)
{
    struct Case {
        double value;
        UnitPair from;
        UnitPair to;
        double expected;
    };
    // Worked rows: 1 in is 25.4 mm, and 300 dpi divided by 2.54 is 118.11 dpcm. A pixel is not a
    // length, so 72 px counts as 72 in and gives 72 × 72 = 5184 pt. Percent to a length divides by
    // 100 (50% gives 0.5 in), and a plain number to percent multiplies by 100. Converting a
    // resolution to a length, or using a malformed pair or an out-of-range id, returns the value
    // unchanged.
    const Case cases[] = {
        {1, kIn, kMm, 25.4},
        {72, kPx, kPt, 5184}, // a unit that is not a length counts as one inch
        {300, kDpi, kDpcm, 118.11023622047244},
        {118.11023622047244, kDpcm, kDpi, 300},
        {1, {2, 10}, kDpi, 72},
        {1, {8, 0}, kIn, 12},
        {1, kIn, {8, 0}, 1.0 / 12},
        {6, {9, 0}, kPt, 72},
        {1, {4, 0}, {5, 0}, 100},
        {10, kMm, {5, 0}, 1},
        {1, {5, 0}, kPt, 28.346456692913385},
        {50, kPct, kIn, 0.5},
        {2, kNone, kPct, 200},
        {2, kNone, kIn, 2},
        {300, kDpi, kIn, 300}, // resolution to length: unchanged
        {300, kDpi, kDpi, 300},
        {5, {11, 0}, kIn, 5}, // ids outside 0 to 10 never index a table
        {5, {-3, 0}, kPt, 5},
        {5, kIn, {7, 7}, 5},
        {5, kIn, {99, 0}, 5},
    };
    for (const Case& c : cases) {
        Quantity q(c.value, c.from);
        // The tolerance is relative to the expected value because results range from 1/12 to 5184.
        EXPECT_NEAR(q.ConvertTo(c.to), c.expected, 1e-9 * std::fabs(c.expected))
            << c.value << ' ' << Show(c.from) << " -> " << Show(c.to);
    }
}

TEST(Quantity, FormatTable)
{
    struct Case {
        double value;
        UnitPair units;
        UnitPair target;
        bool withUnit;
        int precision;
        bool longName;
        const char* expected;
    };
    // Default precision gives six significant digits (1234567 gives 1.23457e+06, and 0.1 + 0.2
    // gives 0.3), while precision 0 writes every fixed digit. The singular long name is used only
    // for exactly 1, so 0 gives "0 inches". The value is converted to the target pair first (1 in
    // as pt gives 72 pt). An empty result is expected whenever the value or either pair cannot be
    // written, including 1e308 in, which becomes infinite in points.
    const Case cases[] = {
        {72, kPt, kNone, true, -1, false, "72 pt"},
        {1, kIn, kNone, true, -1, true, "1 inch"},
        {2, kIn, kNone, true, -1, true, "2 inches"},
        {1.5, kIn, kNone, true, -1, true, "1.5 inches"},
        {0, kIn, kNone, true, -1, true, "0 inches"},
        {1, kIn, kNone, true, -1, false, "1 in"},
        {50, kPct, kNone, true, -1, false, "50%"},
        {50, kPct, kNone, true, -1, true, "50 percent"},
        {12.5, kNone, kNone, true, 2, false, "12.5"},
        {3, kIn, kNone, false, 3, false, "3"},
        {0.1 + 0.2, kNone, kNone, true, -1, false, "0.3"},
        {1, kIn, kPt, true, -1, false, "72 pt"},
        {1, kIn, kPt, true, -1, true, "72 points"},
        {300, kDpi, kNone, true, -1, false, "300 dpi"},
        {300, kDpi, kDpcm, true, 2, false, "118.11 dpcm"},
        {1, kDpi, kNone, true, -1, true, "1 dot per inch"},
        {3, {3, 0}, kNone, true, -1, true, "3"}, // no name for a bare line count
        {1234567, kIn, kNone, true, -1, false, "1.23457e+06 in"},
        {0.000001, kIn, kNone, true, -1, true, "1e-06 inches"},
        {1.5e20, kIn, kNone, true, -1, true, "1.5e+20 inches"},
        {1e20, kIn, kNone, true, 0, true, "100000000000000000000 inches"},
        {-1e20, kIn, kNone, true, 0, true, "-100000000000000000000 inches"},
        {1e308, kIn, kPt, true, -1, false, ""}, // converts to infinity
        {1, {7, 7}, kNone, true, -1, false, ""},
        {1, {11, 0}, kNone, true, -1, false, ""},
        {1, kIn, {7, 7}, true, -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Quantity q(c.value, c.units);
        std::string local, table;
        // The two narrow calls differ only in the boolean argument, and every row expects the same
        // text from both.
        q.Format(local, true, c.target, c.withUnit, c.precision, c.longName);
        q.Format(table, false, c.target, c.withUnit, c.precision, c.longName);
        std::wstring wide;
        q.FormatWide(wide, c.target, c.withUnit, c.precision, c.longName);
        EXPECT_EQ(local, c.expected);
        EXPECT_EQ(table, c.expected);
        EXPECT_EQ(wide, Widen(c.expected));
    }
}

TEST(Quantity, NonFiniteValuesAreNeverValid)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each non-finite value is tried through the constructor and through Set; neither gives a
    // valid quantity or any text.
    for (double v : {inf, -inf, nan}) {
        Quantity q(v, kIn);
        EXPECT_FALSE(q.IsValid());
        EXPECT_EQ(q.AsText(), "");
        Quantity s;
        EXPECT_FALSE(s.Set(v, kIn));
        EXPECT_EQ(s.AsText(), "");
    }
}

TEST(Quantity, TextWrappers)
{
    // With default arguments the abbreviation is written. With kDpcm as the target, 300 / 2.54 is
    // written as "118.11 dpcm", and with precision 1 as "118.1 dpcm".
    Quantity q(300, kDpi);
    std::string text;
    EXPECT_TRUE(q.ToText(text));
    EXPECT_EQ(text, "300 dpi");
    EXPECT_TRUE(q.ToText(text, true, true));
    EXPECT_EQ(text, "300 dots per inch");
    EXPECT_EQ(q.AsText(false), "300");
    EXPECT_EQ(q.AsText(kDpcm), "118.11 dpcm");
    EXPECT_TRUE(q.ToText(text, kDpcm, 1, true, false));
    EXPECT_EQ(text, "118.1 dpcm");
    std::wstring wide;
    EXPECT_TRUE(q.ToText(wide));
    EXPECT_EQ(wide, L"300 dpi");
    EXPECT_EQ(Quantity::UnitAbbreviation(kDpi), "dpi");
    EXPECT_EQ(Quantity::UnitLongName(9, 0), "picas");
    // A bare line count (3, 0) has no abbreviation, so an empty string comes back.
    EXPECT_EQ(Quantity::UnitAbbreviation(3, 0), "");
    EXPECT_EQ(Quantity::UnitLongName(kPct), "percent");
}

TEST(Quantity, ArithmeticTable)
{
    enum Op { Add, Sub, Mul, Div };
    struct Case {
        Quantity a;
        Op op;
        Quantity b;
        bool valid;
        double value;
        UnitPair units;
    };
    // Rows trace the operator rules. A percent operand scales the other side: 10 px + 10% = 10 + 1
    // = 11 px, in either order. Lengths convert to the left unit: 1 in + 72 pt = 2 in. A zero left
    // operand takes the right units. Length × resolution gives pixels (2 in × 300 dpi = 600 px),
    // and pixels ÷ resolution gives a length. In failing rows the result keeps the left operand's
    // value and units and only turns invalid.
    const Case cases[] = {
        {{10, kPx}, Add, {10, kPct}, true, 11, kPx},
        {{10, kPct}, Add, {10, kPx}, true, 11, kPx},
        {{10, kPx}, Sub, {10, kPct}, true, 9, kPx},
        {{1, kIn}, Add, {72, kPt}, true, 2, kIn},
        {{1, kIn}, Sub, {1, kIn}, true, 0, kIn},
        {{0, kIn}, Add, {5, kMm}, true, 5, kMm},
        {{0, kIn}, Sub, {5, kMm}, true, -5, kMm},
        {{300, kDpi}, Add, {1, kIn}, false, 300, kDpi},
        {{2, kIn}, Mul, {300, kDpi}, true, 600, kPx},
        {{300, kDpi}, Mul, {2, kIn}, true, 600, kPx},
        {{300, kDpi}, Mul, {2, kNone}, true, 600, kDpi}, // a plain factor keeps the units
        {{2, kNone}, Mul, {300, kDpi}, true, 600, kDpi},
        {{10, kIn}, Mul, {50, kPct}, true, 5, kIn},
        {{2, kIn}, Mul, {3, kIn}, false, 2, kIn},
        {{600, kPx}, Div, {300, kDpi}, true, 2, kIn},
        {{600, kPx}, Div, {2, kIn}, true, 300, kDpi},
        {{600, kDpi}, Div, {300, kDpi}, true, 2, kNone},
        {{6, kIn}, Div, {2, kIn}, true, 3, kNone},
        {{10, kPx}, Div, {2, kPx}, true, 5, kNone},
        {{300, kDpi}, Div, {2, kNone}, true, 150, kDpi},
        {{300, kDpi}, Div, {2, kIn}, false, 300, kDpi},
        // Division by zero never yields a valid infinity or NaN.
        {{1, kIn}, Div, {0, kNone}, false, 1, kIn},
        {{1, kIn}, Div, {0, kIn}, false, 1, kIn},
        {{0, kNone}, Div, {0, kNone}, false, 0, kNone},
        {{1, kPct}, Div, {0, kIn}, false, 1, kPct},
        // Invalid or malformed operands make invalid results.
        {Quantity("junk"), Add, {1, kIn}, false, 0, kNone},
        {{1, kIn}, Add, Quantity("junk"), false, 1, kIn},
        {{1, kIn}, Mul, Quantity("1/0"), false, 1, kIn},
        {{1, {11, 0}}, Mul, {2, kNone}, false, 1, {11, 0}},
        {{1, kIn}, Add, {1, {-1, 0}}, false, 1, kIn},
        {{1, {7, 7}}, Div, {2, kNone}, false, 1, {7, 7}},
    };
    // Indexed by Op, so this order must match the order of the enum.
    const char* names[] = {"+", "-", "*", "/"};
    for (const Case& c : cases) {
        Quantity r(c.a);
        switch (c.op) {
        case Add:
            r += c.b;
            break;
        case Sub:
            r -= c.b;
            break;
        case Mul:
            r *= c.b;
            break;
        case Div:
            r /= c.b;
            break;
        }
        SCOPED_TRACE(c.a.AsText() + " " + names[c.op] + " " + c.b.AsText());
        EXPECT_EQ(r.IsValid(), c.valid);
        EXPECT_NEAR(r.Value(), c.value, 1e-9);
        EXPECT_EQ(r.Units(), c.units) << Show(r.Units());
        // Even failing rows must leave a finite value, so a division by zero must not store inf or
        // NaN.
        EXPECT_TRUE(std::isfinite(r.Value()));
    }
}

TEST(Quantity, CompareTable)
{
    struct Case {
        const char* a;
        const char* b;
        bool eq, lt, le, gt, ge;
    };
    // Comparisons allow a tolerance. 1 in and 72.005 pt differ by 0.005 pt, inside the 0.01 pt
    // length tolerance, so they are equal, while 72.02 pt is 0.02 pt away and compares greater.
    // 118.11 dpcm is 299.9994 dpi, within 0.1 dpi of 300. For pixels a difference of 1e-8 still
    // counts as equal but 1e-6 does not, while plain 5 and 5.005 are equal.
    const Case cases[] = {
        {"1 in", "72.005 pt", true, false, true, false, true},
        {"1 in", "72.02 pt", false, true, true, false, false},
        {"72.02 pt", "1 in", false, false, false, true, true},
        {"300 dpi", "118.11 dpcm", true, false, true, false, true},
        {"300 dpi", "301 dpi", false, true, true, false, false},
        {"2 in", "1 in", false, false, false, true, true},
        {"5 px", "5.00000001 px", true, false, true, false, true},
        {"5 px", "5.000001 px", false, true, true, false, false},
        {"5", "5.005", true, false, true, false, true},
        // An invalid operand makes every comparison but != false.
        {"junk", "1 in", false, false, false, false, false},
        {"1 in", "1/0 in", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Quantity a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.eq);
        EXPECT_EQ(a != b, !c.eq);
        EXPECT_EQ(a < b, c.lt);
        EXPECT_EQ(a <= b, c.le);
        EXPECT_EQ(a > b, c.gt);
        EXPECT_EQ(a >= b, c.ge);
    }
    // Kinds that differ are never equal.
    EXPECT_FALSE(Quantity("1 in") == Quantity("72 px"));
    // A resolution and a pixel count, or a length and a resolution, are different kinds even with
    // the same number.
    EXPECT_FALSE(Quantity("72 dpi") == Quantity("72 px"));
    EXPECT_FALSE(Quantity("1 in") == Quantity("1 dpi"));
}

TEST(Quantity, SettersTakeOverValidAndNotifyOnlyOnChange)
{
    Quantity q(300, kDpi);
    Watch watch;
    q.AddWatcher(&watch);

    q += Quantity(1, kIn); // incompatible: invalid, value unchanged, no notification
    EXPECT_FALSE(q.IsValid());
    EXPECT_EQ(watch.calls, 0);

    EXPECT_TRUE(q.Set(300.0, kDpi)) << "valid is taken over although nothing changed";
    EXPECT_TRUE(q.IsValid());
    EXPECT_EQ(watch.calls, 0);

    // (2, 7) is kDpi, so only the value changes, from 300 to 301.
    EXPECT_TRUE(q.Set(301, 2, 7));
    EXPECT_EQ(watch.calls, 1);

    // The units fall to none, which is a change, so this call notifies even though it fails.
    EXPECT_FALSE(q.Set(301.0, "furlong")) << "an unknown unit name is not a valid plain number";
    EXPECT_EQ(q.Units(), kNone);
    EXPECT_EQ(watch.calls, 2);

    EXPECT_TRUE(q.Set(2.0, "Inches"));
    EXPECT_EQ(q.Units(), kIn);
    // Same value and units as the call before, so this call adds no notification; the count rose
    // only at the "Inches" call.
    EXPECT_TRUE(q.Set(2.0, L"in"));
    EXPECT_EQ(watch.calls, 3);

    // Malformed units make the call fail but still count as a change.
    EXPECT_FALSE(q.Set(2.0, UnitPair(7, 7)));
    EXPECT_EQ(watch.calls, 4);

    // The parsed number and the default units are stored although the unit name is unknown, and
    // that change notifies.
    EXPECT_FALSE(q.SetText("2 furlongs", kIn));
    EXPECT_EQ(q.Value(), 2);
    EXPECT_EQ(q.Units(), kIn);
    EXPECT_EQ(watch.calls, 5);

    EXPECT_TRUE(q.SetText("2 in"));
    EXPECT_TRUE(q.IsValid());
    EXPECT_EQ(watch.calls, 5) << "valid again, but value and units are unchanged";

    // Assigning text parses it. The following assignment of an equal Quantity changes nothing and
    // does not notify.
    q = "3 pt";
    EXPECT_EQ(q.Units(), kPt);
    EXPECT_EQ(watch.calls, 6);
    q = Quantity(3, kPt);
    EXPECT_EQ(watch.calls, 6);
    // "bad" cannot be parsed, so the assigned quantity is invalid and q becomes invalid too.
    q = Quantity("bad");
    EXPECT_FALSE(q.IsValid());

    // A NaN never equals the old value, so it always notifies (and is not valid).
    const int before = watch.calls;
    q.Set(std::numeric_limits<double>::quiet_NaN(), kIn);
    q.Set(std::numeric_limits<double>::quiet_NaN(), kIn);
    EXPECT_EQ(watch.calls, before + 2);
    EXPECT_FALSE(q.IsValid());
}

TEST(Quantity, ArithmeticNotifiesOnce)
{
    Quantity q(1, kIn);
    Watch watch;
    q.AddWatcher(&watch);
    // Trace: 1 + 1 = 2 in and 2 × 2 = 4 in each notify once; adding 0 in leaves 4 in and does not
    // notify.
    q += Quantity(1, kIn);
    EXPECT_EQ(watch.calls, 1);
    q *= Quantity(2, kNone);
    EXPECT_EQ(watch.calls, 2);
    q += Quantity(0, kIn);
    EXPECT_EQ(watch.calls, 2) << "adding nothing changes nothing";
    {
        // While the lock object lives, 4 + 1 = 5 and 5 / 2 = 2.5 produce a single notification,
        // reported when the lock is destroyed at the closing brace.
        auto lock = q.GetLock();
        q += Quantity(1, kIn);
        q /= Quantity(2, kNone);
    }
    EXPECT_EQ(watch.calls, 3);
    EXPECT_DOUBLE_EQ(q.Value(), 2.5);
}

TEST(Quantity, NumbersUseTheClassicLocale)
{
    // With the comma locale set as global, "1234.5" still parses and prints with a dot and without
    // grouping, so every reader and writer here except SetLocalText uses the classic locale.
    CommaLocale comma;
    Quantity q("1234.5 in");
    EXPECT_TRUE(q.IsValid());
    EXPECT_DOUBLE_EQ(q.Value(), 1234.5);
    EXPECT_EQ(q.AsText(), "1234.5 in");
    std::string text;
    q.ToText(text, kIn, 2, true, false);
    EXPECT_EQ(text, "1234.5 in");
    std::wstring wide;
    q.ToText(wide);
    EXPECT_EQ(wide, L"1234.5 in");
    EXPECT_EQ(Quantity(L"0.25 pt").Value(), 0.25);

    // Only the explicitly local reader uses the global locale.
    Quantity local;
    // Under the comma locale "1,5" is one and a half.
    EXPECT_TRUE(local.SetLocalText("1,5 in"));
    EXPECT_DOUBLE_EQ(local.Value(), 1.5);
    EXPECT_EQ(local.Units(), kIn);
}

TEST(Quantity, CopiesCarryValuesNotWatchers)
{
    Quantity q(3, kPt);
    Watch watch;
    q.AddWatcher(&watch);
    // The copy takes the value, units and validity, but changing it afterwards must not reach the
    // original's watcher.
    Quantity copy(q);
    EXPECT_EQ(copy.Value(), 3);
    EXPECT_EQ(copy.Units(), kPt);
    EXPECT_TRUE(copy.IsValid());
    copy.Set(4, kPt);
    EXPECT_EQ(watch.calls, 0);
    // The tolerances used by comparisons are themselves quantities: 0.01 pt for lengths and 0.1
    // dpi for resolutions.
    EXPECT_EQ(Quantity::LengthTolerance().AsText(), "0.01 pt");
    EXPECT_EQ(Quantity::ResolutionTolerance().AsText(), "0.1 dpi");
}

} // namespace
