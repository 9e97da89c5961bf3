/*
 * Tests Dimension, a pair of horizontal and vertical Quantity components with units: validity,
 * construction, formatting, parsing, watcher notification, subtraction and teardown. The UnitPair
 * constants name the units the tables use. DimWatch records every notification together with the
 * validity visible at that moment. Tests attach a watcher, make changes and count calls. They
 * therefore depend on Dimension notifying once per effective change, holding notifications under a
 * lock, and sending goingAway when destroyed.
 */
#include "support/Dimension.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Mirrat;

namespace {

constexpr UnitPair kNone{0, 0};
constexpr UnitPair kDpi{2, 7};
constexpr UnitPair kIn{7, 0};
constexpr UnitPair kCm{5, 0};
constexpr UnitPair kPt{10, 0};

// Each char is copied into a wchar_t, which is enough for the plain ASCII texts in these tables.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Changes and goodbyes are counted apart, and IsValid is recorded at each change to prove watchers
// see the updated flag. The destructor detaches, so a watcher destroyed before its Dimension
// leaves no registration behind.
struct DimWatch : Watcher<Dimension> {
    int changes = 0;
    int goodbyes = 0;
    std::vector<bool> validSeen;
    ~DimWatch() override { Detach(); }
    void Changed(Watched<Dimension>* object, bool goingAway) override
    {
        if (goingAway) {
            ++goodbyes;
            return;
        }
        ++changes;
        validSeen.push_back(static_cast<Dimension*>(object)->IsValid());
    }
};

// Same-kind pairs are valid, even with mixed length units. Resolution mixed with length, length
// per length, an unknown unit id or an unreadable component are not. Each case goes through the
// constructor, the copy constructor and the setters, where SetVert returns the validity.
TEST(Dimension, ValidityTable)
{
    struct Case {
        const char* name;
        Quantity h, v;
        bool valid;
    };
    const Case cases[] = {
        {"plain numbers", {0, kNone}, {0, kNone}, true},
        {"resolution pair", {300, kDpi}, {150, kDpi}, true},
        {"size in mixed lengths", {8.5, kIn}, {28, kCm}, true},
        {"resolution by length", {300, kDpi}, {2, kIn}, false},
        {"length by resolution", {2, kIn}, {300, kDpi}, false},
        {"length per length", {1, {7, 5}}, {1, kIn}, false},
        {"unknown unit id", {1, kIn}, {1, {12, 0}}, false},
        {"unreadable component", Quantity("junk"), {1, kIn}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dimension d(c.h, c.v);
        EXPECT_EQ(d.IsValid(), c.valid);
        Dimension copy(d);
        EXPECT_EQ(copy.IsValid(), c.valid);
        Dimension viaSetters;
        viaSetters.SetHoriz(c.h);
        EXPECT_EQ(viaSetters.SetVert(c.v), c.valid);
    }
    // A default Dimension is valid. The text constructors parse each component, so a null or
    // mismatched component yields an invalid result.
    EXPECT_TRUE(Dimension().IsValid());
    EXPECT_FALSE(Dimension("300 dpi", "2 in").IsValid());
    EXPECT_FALSE(Dimension(nullptr, "2 in").IsValid());
    EXPECT_TRUE(Dimension(L"8.5", L"11", kIn).IsValid());
    EXPECT_EQ(Dimension(L"8.5", L"11", kIn).GetHoriz().Units(), kIn);
}

TEST(Dimension, Constructors)
{
    Dimension a(kIn, kCm, 2.0);
    EXPECT_EQ(a.GetHoriz().Units(), kIn);
    EXPECT_EQ(a.GetVert().Units(), kCm);
    EXPECT_EQ(a.GetVert().Value(), 2);
    Dimension b(7, 0, 8.5, 11.0);
    EXPECT_EQ(b.GetHoriz().Value(), 8.5);
    EXPECT_EQ(b.GetVert().Value(), 11);
    Dimension c(Quantity(3, kPt));
    EXPECT_EQ(c.GetVert().Value(), 3);
    // Converting to points multiplies by 72: 8.5 in becomes 612 and 11 in becomes 792, and both
    // components take the target units.
    Dimension converted(b, 10, 0);
    EXPECT_DOUBLE_EQ(converted.GetHoriz().Value(), 612);
    EXPECT_DOUBLE_EQ(converted.GetVert().Value(), 792);
    EXPECT_EQ(converted.GetVert().Units(), kPt);
    EXPECT_TRUE(converted.IsValid());
    Dimension bad(Quantity("junk"), Quantity(1, kIn));
    EXPECT_FALSE(Dimension(bad, 10, 0).IsValid()) << "conversion keeps the source's flags";
    EXPECT_FALSE(Dimension(b, 7, 7).IsValid()) << "a malformed target is not valid";
}

TEST(Dimension, TextOutput)
{
    struct Case {
        Dimension d;
        bool showUnits;
        const char* expected;
    };
    // Units are printed once at the end when both components share them, after each component when
    // they differ, and never when showUnits is false. An unreadable component prints as nothing,
    // leaving " x 11 in".
    const Case cases[] = {
        {{kIn, 8.5, 11.0}, true, "8.5 x 11 in"},
        {{kIn, kCm, 8.5, 28.0}, true, "8.5 in x 28 cm"},
        {{kIn, 8.5, 11.0}, false, "8.5 x 11"},
        {{kDpi, 300.0, 150.0}, true, "300 x 150 dpi"},
        {{Quantity("junk"), Quantity(11, kIn)}, true, " x 11 in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.d.AsText(" x ", c.showUnits), c.expected);
        EXPECT_EQ(c.d.AsPlainText(" x ", c.showUnits), c.expected);
        // ToText replaces any earlier content of the output rather than appending to it.
        std::string out = "stale";
        EXPECT_TRUE(c.d.ToText(out, " x ", c.showUnits));
        EXPECT_EQ(out, c.expected);
        std::wstring wide;
        EXPECT_TRUE(c.d.ToText(wide, L" x ", c.showUnits));
        EXPECT_EQ(wide, Widen(c.expected));
    }

    Dimension letter(kIn, 8.5, 11.0);
    // The digits argument rounds the converted values. 8.5 in is 21.59 cm, so one digit gives 21.6
    // and 27.9 and zero digits give 22 and 28. A digits value of -1 gives plain 612/792.
    EXPECT_EQ(letter.AsText(kPt, " x ", 1, true), "612 x 792 pt");
    EXPECT_EQ(letter.AsText(kCm, " by ", 2, true), "21.59 by 27.94 cm");
    EXPECT_EQ(letter.AsPlainText(kCm, " by ", 1, true), "21.6 by 27.9 cm");
    EXPECT_EQ(letter.AsText(kCm, "x", 0, false), "22x28");
    std::wstring wide;
    EXPECT_TRUE(letter.ToText(wide, kPt, -1, L"/", true));
    EXPECT_EQ(wide, L"612/792 pt");

    // A null separator answers false instead of crashing.
    std::string out = "stale";
    EXPECT_FALSE(letter.ToText(out, nullptr, true));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(letter.ToText(out, kPt, 1, nullptr, true));
    EXPECT_FALSE(letter.ToText(wide, static_cast<const wchar_t*>(nullptr), true));
    EXPECT_FALSE(letter.ToText(wide, kPt, 1, static_cast<const wchar_t*>(nullptr), true));
    EXPECT_EQ(letter.AsText(nullptr, true), "");
    EXPECT_EQ(letter.AsPlainText(nullptr, true), "");
}

TEST(Dimension, FromTextTable)
{
    struct Case {
        const char* text;
        const char* separator;
        UnitPair defaults;
        bool ok;
        double h = 0;
        UnitPair hu{};
        double v = 0;
        UnitPair vu{};
        bool valid = false;
    };
    // The separator is matched literally, so "8.5x11 in" with " x " never splits. An empty
    // horizontal part reads as 0 and takes the unit written at the end. "1 1/2" reads as 1.5.
    // Default units apply only where the text gives none. Empty or null separators, a missing or
    // unreadable part and a zero denominator all fail.
    const Case cases[] = {
        {"8.5 x 11 in", " x ", kNone, true, 8.5, kIn, 11, kIn, true},
        {"8.5 x 11", " x ", kIn, true, 8.5, kIn, 11, kIn, true},
        {"20 cm x 11 in", " x ", kNone, true, 20, kCm, 11, kIn, true},
        {" x 11 in", " x ", kNone, true, 0, kIn, 11, kIn, true},
        {"1x2", "x", kNone, true, 1, kNone, 2, kNone, true},
        {"1 1/2 x 3/4 in", " x ", kNone, true, 1.5, kIn, 0.75, kIn, true},
        {"300 dpi x 2 in", " x ", kNone, true, 300, kDpi, 2, kIn, false},
        {"8.5x11 in", " x ", kNone, false},
        {"8.5 x ", " x ", kNone, false},
        {"8.5x11x", "x", kNone, false}, // the vertical part "11x" does not read
        {"abc x 11", " x ", kNone, false},
        {"8.5 x 1/0", " x ", kNone, false},
        {"8.5 x 11", "", kNone, false},
        {"8.5 x 11", nullptr, kNone, false},
        {nullptr, " x ", kNone, false},
    };
    // Every case runs through both the narrow and the wide FromText overloads.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.separator ? c.separator : "(null)"));
        for (bool wide : {false, true}) {
            // The start value of 1 and 2 pt lets a failed parse be detected as leaving everything
            // untouched.
            Dimension d(kPt, 1.0, 2.0);
            DimWatch watch;
            d.AddWatcher(&watch);
            bool ok;
            if (wide) {
                const std::wstring text = c.text ? Widen(c.text) : std::wstring();
                const std::wstring sep = c.separator ? Widen(c.separator) : std::wstring();
                ok = d.FromText(c.text ? text.c_str() : nullptr, c.defaults, c.separator ? sep.c_str() : nullptr);
            } else {
                ok = d.FromText(c.text, c.defaults, c.separator);
            }
            EXPECT_EQ(ok, c.ok) << (wide ? "wide" : "narrow");
            // A failed parse must change neither component nor units, and must send no
            // notification.
            if (!c.ok) {
                EXPECT_EQ(d.GetHoriz().Value(), 1);
                EXPECT_EQ(d.GetVert().Value(), 2);
                EXPECT_EQ(d.GetHoriz().Units(), kPt);
                EXPECT_EQ(watch.changes, 0);
                continue;
            }
            EXPECT_DOUBLE_EQ(d.GetHoriz().Value(), c.h);
            EXPECT_EQ(d.GetHoriz().Units(), c.hu);
            EXPECT_DOUBLE_EQ(d.GetVert().Value(), c.v);
            EXPECT_EQ(d.GetVert().Units(), c.vu);
            EXPECT_EQ(d.IsValid(), c.valid);
            EXPECT_EQ(watch.changes, 1) << "one notification for the whole assignment";
        }
    }
    // Parses without defaults give unitless components, and a later parse replaces them with
    // inches.
    Dimension d;
    EXPECT_TRUE(d.FromText("3 x 4", " x "));
    EXPECT_EQ(d.GetVert().Units(), kNone);
    EXPECT_TRUE(d.FromText(L"3 in x 4 in", L" x "));
    EXPECT_EQ(d.GetVert().Units(), kIn);
}

TEST(Dimension, NotificationRules)
{
    Dimension d(kIn, 8.5, 11.0);
    DimWatch watch;
    d.AddWatcher(&watch);

    // Setting a component equal to its current value still returns true for validity, but notifies
    // nobody.
    EXPECT_TRUE(d.SetHoriz(Quantity(8.5, kIn)));
    EXPECT_EQ(watch.changes, 0) << "an equal component notifies nobody";

    EXPECT_FALSE(d.SetHoriz(Quantity(300, kDpi)));
    EXPECT_EQ(watch.changes, 1);
    EXPECT_EQ(watch.validSeen.back(), false) << "watchers see the updated valid";
    EXPECT_TRUE(d.SetHoriz(Quantity(8.5, kIn)));
    EXPECT_EQ(watch.changes, 2);
    EXPECT_EQ(watch.validSeen.back(), true);

    // NaN compares unequal to itself, so setting the same NaN twice notifies twice and the count
    // goes from 2 to 4.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    d.SetVert(Quantity(nan, kIn));
    d.SetVert(Quantity(nan, kIn));
    EXPECT_EQ(watch.changes, 4) << "a NaN always differs";
    EXPECT_FALSE(d.IsValid());

    d = Dimension(kCm, 20.0, 30.0);
    EXPECT_EQ(watch.changes, 5) << "both components change, one notification";
    EXPECT_TRUE(d.IsValid());
    d = Dimension(kCm, 20.0, 30.0);
    EXPECT_EQ(watch.changes, 5) << "an equal assignment notifies nobody";

    // A Dimension made invalid by a component regains validity from an equal
    // valid assignment without any notification.
    d.SetHoriz(Quantity("junk"));
    const int before = watch.changes;
    d = Dimension(Quantity(0, kNone), Quantity(30, kCm));
    EXPECT_TRUE(d.IsValid());
    EXPECT_EQ(watch.changes, before);

    {
        // While the lock lives, three changes send nothing. Releasing it at the end of the block
        // sends a single notification.
        auto lock = d.GetLock();
        d.SetHoriz(Quantity(1, kIn));
        d.SetVert(Quantity(2, kIn));
        d.SetHoriz(Quantity(3, kIn));
        EXPECT_EQ(watch.changes, before);
    }
    EXPECT_EQ(watch.changes, before + 1);
}

TEST(Dimension, Subtraction)
{
    // The right operand is converted into the left operand's units first. 72 pt is 1 in and 144 pt
    // is 2 in, so the result is 7.5 by 9 in.
    Dimension a(kIn, 8.5, 11.0);
    Dimension b(kPt, 72.0, 144.0);
    Dimension r = a - b;
    EXPECT_DOUBLE_EQ(r.GetHoriz().Value(), 7.5);
    EXPECT_DOUBLE_EQ(r.GetVert().Value(), 9);
    EXPECT_EQ(r.GetVert().Units(), kIn);
    EXPECT_TRUE(r.IsValid());

    // Here the operand removes a share of the left side's own size: 8.5 minus 10% (0.85) is 7.65,
    // and 11 minus 50% is 5.5.
    Dimension pct(UnitPair(1, 0), 10.0, 50.0);
    Dimension s = a - pct;
    EXPECT_DOUBLE_EQ(s.GetHoriz().Value(), 7.65);
    EXPECT_DOUBLE_EQ(s.GetVert().Value(), 5.5);

    // Subtracting a resolution from a length produces an invalid result rather than a number.
    Dimension res(kDpi, 300.0, 300.0);
    EXPECT_FALSE((a - res).IsValid());

    DimWatch watch;
    r.AddWatcher(&watch);
    // Assigning a result equal to the current value notifies nobody.
    r = a - b;
    EXPECT_EQ(watch.changes, 0);
}

TEST(Dimension, TeardownInAnyOrder)
{
    {
        // Destroying the Dimension sends its watcher exactly one goodbye and no change calls.
        auto d = std::make_unique<Dimension>(kIn, 1.0, 2.0);
        DimWatch watch;
        d->AddWatcher(&watch);
        d.reset();
        EXPECT_EQ(watch.goodbyes, 1);
        EXPECT_EQ(watch.changes, 0) << "the components' destruction does not reach the watcher";
    }
    {
        Dimension d(kIn, 1.0, 2.0);
        // A watcher destroyed first detaches itself, so the later change finds no watchers left.
        auto watch = std::make_unique<DimWatch>();
        d.AddWatcher(watch.get());
        watch.reset();
        d.SetHoriz(Quantity(5, kIn));
        EXPECT_EQ(d.WatcherCount(), 0u);
    }
    {
        // A watcher of a component outlives the Dimension that owns it.
        struct QWatch : Watcher<Quantity> {
            int goodbyes = 0;
            ~QWatch() override { Detach(); }
            void Changed(Watched<Quantity>*, bool goingAway) override { goodbyes += goingAway; }
        } qwatch;
        {
            // A watcher on a component hears goingAway once, when the owning Dimension goes out of
            // scope and destroys that component.
            Dimension d(kIn, 1.0, 2.0);
            const_cast<Quantity&>(d.GetHoriz()).AddWatcher(&qwatch);
        }
        EXPECT_EQ(qwatch.goodbyes, 1);
    }
}

} // namespace
