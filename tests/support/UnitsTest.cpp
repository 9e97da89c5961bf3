/*
 * Tests the unit table behind UnitPair. FindUnit and its wide and local forms turn names, aliases
 * and abbreviations into pairs. Name lookups pick the singular or plural form for a count. Other
 * tests cover conversion factors between length units, the well-formed and resolution checks,
 * thread safety, and an installed UnitTranslator that supplies local names. Looking up unknown
 * text must leave the output pair untouched and must not add entries to the process StringRegistry
 * instances.
 */
#include "support/StringRegistry.h"
#include "support/Units.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Mirrat;

namespace {

std::string Show(UnitPair p) { return "(" + std::to_string(p.unit) + ", " + std::to_string(p.perUnit) + ")"; }

TEST(UnitTable, FindUnitKnowsNamesAliasesAndCase)
{
    struct Case {
        const char* text;
        UnitPair pair;
    };
    // Exact names and aliases are matched first; only unknown text is trimmed, lower-cased and
    // looked up again, so "\tPixels Per Inch\n" becomes "pixels per inch". The empty name gives
    // (0, 0).
    const Case cases[] = {
        {"", {0, 0}},
        {"%", {1, 0}},
        {"percent", {1, 0}},
        {"px", {2, 0}},
        {"pixel", {2, 0}},
        {"pixels", {2, 0}},
        {"pix", {2, 0}},
        {"pel", {2, 0}},
        {"pels", {2, 0}},
        {"in", {7, 0}},
        {"inches", {7, 0}},
        {"feet", {8, 0}},
        {"pica", {9, 0}},
        {"picas", {9, 0}},
        {"pt", {10, 0}},
        {"metre", {4, 0}},
        {"m", {4, 0}},
        {"centimetres", {5, 0}},
        {"mm", {6, 0}},
        {"dpi", {2, 7}},
        {"ppi", {2, 7}},
        {"dot per inch", {2, 7}},
        {"dots per inch", {2, 7}},
        {"pixel per inch", {2, 7}},
        {"pixels per inch", {2, 7}},
        {"lpi", {3, 7}},
        {"dpcm", {2, 5}},
        {"ppmm", {2, 6}},
        {"dots per meter", {2, 4}},
        {"lines per point", {3, 10}},
        // Trimmed and lower-cased when the exact spelling is unknown.
        {"DPI", {2, 7}},
        {"  MM  ", {6, 0}},
        {"\tPixels Per Inch\n", {2, 7}},
        {"Inch", {7, 0}},
    };
    for (const Case& c : cases) {
        // Outputs start at (-5, -5) so that an untouched pair fails the comparison.
        UnitPair out(-5, -5);
        EXPECT_TRUE(FindUnit(out, c.text)) << '"' << c.text << '"';
        EXPECT_EQ(out, c.pair) << '"' << c.text << "\" gave " << Show(out);

        // Built byte by byte from the char text; every text here is ASCII.
        std::wstring wide(c.text, c.text + std::char_traits<char>::length(c.text));
        UnitPair wout(-5, -5);
        EXPECT_TRUE(FindUnitWide(wout, wide.c_str())) << '"' << c.text << '"';
        EXPECT_EQ(wout, c.pair) << '"' << c.text << "\" (wide) gave " << Show(wout);
    }
}

TEST(UnitTable, UnknownNamesLeaveThePairAlone)
{
    // Unknown texts include "dots  per inch", whose inner double blank is kept and so matches no
    // name, and "line", which has no row; the pair stays (42, 43).
    for (const char* text : {"pc", "dots/inch", "furlong", "dots  per inch", "line", "lines", "x"}) {
        UnitPair out(42, 43);
        EXPECT_FALSE(FindUnit(out, text)) << text;
        EXPECT_EQ(out, UnitPair(42, 43)) << text;
    }
    UnitPair out(42, 43);
    EXPECT_FALSE(FindUnit(out, nullptr));
    EXPECT_FALSE(FindUnitWide(out, nullptr));
    EXPECT_FALSE(FindLocalUnit(out, nullptr));
    EXPECT_FALSE(FindLocalUnitWide(out, nullptr));
    EXPECT_EQ(out, UnitPair(42, 43));
}

TEST(UnitTable, LookUpsOfUntrustedTextDoNotGrowTheRegistry)
{
    UnitPair out;
    // Builds the table first so that its own interned names are not counted in the sizes below.
    FindUnit(out, "dpi"); // the table exists from here on
    const std::size_t narrow = StringRegistry::Get(1)->Size();
    const std::size_t wide = StringRegistry::Get(4)->Size();
    // 200 distinct junk texts go through all four lookups; interning any of them would grow a
    // registry.
    for (int i = 0; i < 200; ++i) {
        const std::string junk = "  Junk Unit " + std::to_string(i) + " ";
        const std::wstring wjunk(junk.begin(), junk.end());
        EXPECT_FALSE(FindUnit(out, junk.c_str()));
        EXPECT_FALSE(FindUnitWide(out, wjunk.c_str()));
        EXPECT_FALSE(FindLocalUnit(out, junk.c_str()));
        EXPECT_FALSE(FindLocalUnitWide(out, wjunk.c_str()));
    }
    EXPECT_EQ(StringRegistry::Get(1)->Size(), narrow);
    EXPECT_EQ(StringRegistry::Get(4)->Size(), wide);
}

TEST(UnitTable, NamesForCounts)
{
    struct Case {
        UnitPair pair;
        int count;
        bool longName;
        const char* expected; // null: the pair has no name
    };
    // A count of exactly 1 gives the singular, and any other count, 0 included, gives the plural.
    // Abbreviations do not change with the count; where a pair has none, the long name for the
    // count is used. Pairs without a row, such as (3, 0) and out-of-range ids, give null from all
    // three lookups.
    const Case cases[] = {
        {{7, 0}, 1, true, "inch"},
        {{7, 0}, 2, true, "inches"},
        {{7, 0}, 0, true, "inches"},
        {{7, 0}, 1, false, "in"},
        {{7, 0}, 5, false, "in"},
        {{2, 4}, 2, false, "dots per meter"}, // no abbreviation: the full name stands in
        {{2, 4}, 1, false, "dot per meter"},
        {{9, 0}, 3, false, "picas"},
        {{8, 0}, 1, true, "foot"},
        {{8, 0}, 2, true, "feet"},
        {{1, 0}, 1, false, "%"},
        {{2, 7}, 300, false, "dpi"},
        {{2, 7}, 1, true, "dot per inch"},
        {{0, 0}, 2, true, ""},
        {{3, 0}, 1, true, nullptr}, // line has no row of its own
        {{1, 7}, 1, false, nullptr},
        {{11, 0}, 1, false, nullptr},
        {{-1, 0}, 1, false, nullptr},
        {{7, 7}, 2, true, nullptr},
    };
    for (const Case& c : cases) {
        const char* name = UnitNameForCount(c.pair, c.count, c.longName);
        const wchar_t* wname = UnitNameForCountWide(c.pair, c.count, c.longName);
        std::string local;
        // Writes into a string and reports whether the pair has a name.
        const bool hasLocal = LocalUnitNameForCount(c.pair, local, c.count, c.longName);
        if (!c.expected) {
            EXPECT_EQ(name, nullptr) << Show(c.pair);
            EXPECT_EQ(wname, nullptr) << Show(c.pair);
            EXPECT_FALSE(hasLocal) << Show(c.pair);
            continue;
        }
        ASSERT_NE(name, nullptr) << Show(c.pair);
        EXPECT_STREQ(name, c.expected) << Show(c.pair) << " count " << c.count;
        const std::string expected(c.expected);
        EXPECT_EQ(std::wstring(wname), std::wstring(expected.begin(), expected.end()));
        EXPECT_TRUE(hasLocal);
        EXPECT_EQ(local, expected) << "without a translator local names are the table's";
    }
    // Without a count, UnitName gives the plural long name.
    EXPECT_STREQ(UnitName({2, 4}, false), "dots per meter");
    EXPECT_STREQ(UnitName({9, 0}, false), "picas");
    EXPECT_STREQ(UnitName({7, 0}, true), "inches");
    EXPECT_EQ(UnitName({3, 0}, true), nullptr);
    EXPECT_STREQ(LocalUnitName({10, 0}, false), "pt");
    EXPECT_STREQ(UnitNameWide({10, 0}, true), L"points");
    // Both calls return the same pointer because names come from the registry.
    EXPECT_EQ(UnitName({7, 0}, true), UnitName({7, 0}, true)) << "names are interned";
}

TEST(UnitTable, LocalLookUpIsExact)
{
    UnitPair out;
    // The local lookup accepts exact names only, with no trimming or case folding.
    EXPECT_TRUE(FindLocalUnit(out, "dpi"));
    EXPECT_EQ(out, UnitPair(2, 7));
    EXPECT_FALSE(FindLocalUnit(out, "DPI"));
    EXPECT_FALSE(FindLocalUnit(out, " dpi"));
    EXPECT_TRUE(FindLocalUnitWide(out, L"points"));
    EXPECT_EQ(out, UnitPair(10, 0));
}

TEST(UnitTable, ConversionFactors)
{
    // A meter is 1 / 0.0254 = 39.37… inches. Ids that are not lengths, such as 0 to 3 and
    // out-of-range values, give a factor of 1 both ways.
    EXPECT_DOUBLE_EQ(InchesPerUnit(kUnitMeter), 39.37007874015748);
    EXPECT_DOUBLE_EQ(InchesPerUnit(kUnitPica), 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(UnitsPerInch(kUnitMillimeter), 25.4);
    EXPECT_DOUBLE_EQ(UnitsPerInch(kUnitFoot), 1.0 / 12.0);
    EXPECT_DOUBLE_EQ(UnitsPerMeter(kUnitCentimeter), 100.0);
    for (int id : {-100, -1, 0, 1, 2, 3, 11, 1 << 30}) {
        EXPECT_EQ(InchesPerUnit(id), 1.0) << id;
        EXPECT_EQ(UnitsPerInch(id), 1.0) << id;
    }
}

TEST(UnitTable, PairKinds)
{
    struct Case {
        UnitPair pair;
        bool wellFormed;
        bool resolution;
    };
    // (7, 5), a length per length, and (4, 4) are not well formed. (0, 7) is well formed but is
    // not a resolution. Ids above 10 or below 0 in either place are rejected.
    const Case cases[] = {
        {{0, 0}, true, false},   {{2, 7}, true, true},    {{3, 5}, true, true},    {{1, 7}, true, true},
        {{7, 0}, true, false},   {{7, 5}, false, false},  {{4, 4}, false, false},  {{0, 7}, true, false},
        {{11, 0}, false, false}, {{2, 11}, false, false}, {{-1, 0}, false, false}, {{2, -7}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsWellFormed(c.pair), c.wellFormed) << Show(c.pair);
        EXPECT_EQ(IsResolution(c.pair), c.resolution) << Show(c.pair);
    }
}

TEST(UnitTable, ConcurrentLookUps)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // Each thread alternates "DPI", which needs the lower-case fallback, with "mm". It also
        // asks for inch names with counts 0, 1 and 2 in turn and expects "inch" only for 1.
        // Failures are counted per thread, so no two threads write to the same slot.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                UnitPair out;
                std::string name;
                if (!FindUnit(out, i % 2 ? "DPI" : "mm") || !(out == (i % 2 ? UnitPair(2, 7) : UnitPair(6, 0))))
                    ++failures[t];
                if (!LocalUnitNameForCount({7, 0}, name, i % 3, true) || name != (i % 3 == 1 ? "inch" : "inches"))
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A translator that gives inches a French name and points a non-ASCII name.
class TestTranslator : public UnitTranslator {
public:
    // Translates full names: inches to a French word, and points to a word with a non-ASCII
    // letter.
    bool TranslateName(const std::wstring& name, std::wstring& out) override
    {
        if (name == L"inches") {
            out = L"pouces";
            return true;
        }
        if (name == L"points") {
            out = L"p\u00f6ints";
            return true;
        }
        return false;
    }
    // Chooses the form for the count itself and gives the singular for counts of 1 or less, so 0
    // gives "pouce" where the table gives "inches".
    bool NameForCount(const std::wstring& singular, const std::wstring& plural, int count, std::wstring& out) override
    {
        if (singular == L"inch") {
            out = count <= 1 ? L"pouce" : L"pouces";
            return true;
        }
        return false;
    }
};

TEST(UnitTable, TranslatorNamesAreWrittenAndFound)
{
    // The destructor installs an empty translator again even when an ASSERT ends the test early,
    // so later tests see the table names.
    struct Restore {
        ~Restore() { SetUnitTranslator(boost::shared_ptr<UnitTranslator>()); }
    } restore;
    SetUnitTranslator(boost::shared_ptr<UnitTranslator>(new TestTranslator));

    std::string text;
    ASSERT_TRUE(LocalUnitNameForCount({7, 0}, text, 0, true));
    EXPECT_EQ(text, "pouce");
    ASSERT_TRUE(LocalUnitNameForCount({7, 0}, text, 3, true));
    EXPECT_EQ(text, "pouces");
    EXPECT_STREQ(LocalUnitName({7, 0}, true), "pouces");
    // The translator changes local names only.
    EXPECT_STREQ(UnitNameForCount({7, 0}, 3, true), "inches") << "table names are untouched";

    // Not plain ASCII: only the wide form exists.
    EXPECT_EQ(LocalUnitName({10, 0}, true), nullptr);
    EXPECT_STREQ(LocalUnitNameWide({10, 0}, true), L"p\u00f6ints");

    UnitPair out;
    // Translated names are found by the local lookup; a misspelled one is not.
    EXPECT_TRUE(FindLocalUnit(out, "pouces"));
    EXPECT_EQ(out, UnitPair(7, 0));
    EXPECT_TRUE(FindLocalUnitWide(out, L"p\u00f6ints"));
    EXPECT_EQ(out, UnitPair(10, 0));
    EXPECT_FALSE(FindLocalUnit(out, "pounces"));
}

} // namespace
