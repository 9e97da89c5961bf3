/*
 * Tests StringRegistry, which interns texts of one character width (1 for char, 4 for wchar_t) and
 * returns one stored copy per distinct text, and InternedName, a handle to such a copy. The tests
 * check that lookups find the interned copy whatever the insertion order, that Find never inserts,
 * and that copies of a registry share one body. They also check that Reset replaces the body
 * without freeing earlier pointers, that the per-width process registries from Get stay the same,
 * and that interning from many threads at once gives one pointer per text.
 */
#include "support/StringRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Mirrat::InternedName;
using Mirrat::StringRegistry;

namespace {

// Texts whose order depends on unsigned byte comparison and on prefixes.
const std::vector<std::string> kTexts = {
    "", "a", "ab", "abc", "B", "\x7f", "\x80", "\xff", "\xff\x01", "a\x80", "a\x7f", "zz", "test",
};

TEST(StringRegistry, InterningGivesOneCanonicalCopyPerText)
{
    // Every insertion order must give lookups that find exactly the interned
    // copies: a comparison that is not a consistent total order breaks this.
    std::mt19937 rng(7);
    // The generator has a fixed seed, so the twenty shuffled orders are the same on every run.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> order = kTexts;
        std::shuffle(order.begin(), order.end(), rng);
        // Each round uses a fresh width-1 registry, so each order builds its store from empty.
        StringRegistry registry(1);
        std::map<std::string, const char*> canonical;
        for (const std::string& text : order) {
            const char* p = registry.Intern(text.c_str());
            ASSERT_NE(p, nullptr);
            EXPECT_NE(p, text.c_str()) << "a copy is kept, not the caller's text";
            EXPECT_STREQ(p, text.c_str());
            canonical[text] = p;
        }
        ASSERT_EQ(registry.Size(), kTexts.size());
        std::set<const char*> distinct;
        for (const std::string& text : kTexts) {
            const std::string copy = text; // same bytes at another address
            EXPECT_EQ(registry.Intern(copy.c_str()), canonical[text]) << "round " << round;
            EXPECT_EQ(registry.Find(copy.c_str()), canonical[text]);
            distinct.insert(canonical[text]);
        }
        // Distinct pointers show that "" and prefixes such as "a", "ab" and "abc" were not merged.
        EXPECT_EQ(distinct.size(), kTexts.size()) << "the empty text and prefixes get their own entries";
        EXPECT_EQ(registry.Size(), kTexts.size()) << "interning again inserts nothing";
    }
}

TEST(StringRegistry, NullAndFindNeverInsert)
{
    StringRegistry registry(1);
    // The cast picks the narrow overload.
    EXPECT_EQ(registry.Intern(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(registry.Find(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(registry.Find("never interned"), nullptr);
    EXPECT_EQ(registry.Size(), 0u);
    const char* p = registry.Intern("x");
    EXPECT_EQ(registry.Find("x"), p);
    EXPECT_EQ(registry.Find("never interned"), nullptr);
    EXPECT_EQ(registry.Size(), 1u);
}

TEST(StringRegistry, WideRegistryComparesLengthsInBytes)
{
    // The same letters interned into a width-4 and a width-1 registry give two different copies.
    StringRegistry wide(4);
    StringRegistry narrow(1);
    const wchar_t* w = wide.Intern(L"dpi");
    const char* n = narrow.Intern("dpi");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_NE(static_cast<const void*>(w), static_cast<const void*>(n));
    EXPECT_EQ(w[3], L'\0') << "terminated by a zero wchar_t";
    EXPECT_EQ(n[3], '\0');
    EXPECT_EQ(wide.Find(L"dpi"), w);
    // "dp" is a prefix of the stored "dpi" but not equal to it, so nothing is found.
    EXPECT_EQ(wide.Find(L"dp"), nullptr);
    const wchar_t* high = wide.Intern(L"\x100");
    EXPECT_NE(high, nullptr);
    EXPECT_EQ(wide.Find(L"\x100"), high);

    // A text of the other character type is refused, never misread.
    EXPECT_EQ(wide.Intern("dpi"), nullptr);
    EXPECT_EQ(wide.Find("dpi"), nullptr);
    EXPECT_EQ(narrow.Intern(L"dpi"), nullptr);
    EXPECT_EQ(narrow.Find(L"dpi"), nullptr);
    // Only "dpi" and "\x100" went into the wide registry; the refused calls added nothing.
    EXPECT_EQ(wide.Size(), 2u);
    EXPECT_EQ(narrow.Size(), 1u);
}

TEST(StringRegistry, OnlyWidthsOneAndFourExist)
{
    // Every width other than 1 and 4 throws from Get, from the constructor and from Reset, and a
    // failed Reset leaves the old width in place.
    for (int width : {-1, 0, 2, 3, 5, 8, 1 << 30}) {
        EXPECT_THROW(StringRegistry::Get(width), std::invalid_argument) << width;
        EXPECT_THROW(StringRegistry registry(width), std::invalid_argument) << width;
        StringRegistry registry(1);
        EXPECT_THROW(registry.Reset(width), std::invalid_argument) << width;
        EXPECT_EQ(registry.Width(), 1);
    }
}

TEST(StringRegistry, ProcessRegistriesAreStable)
{
    StringRegistry* one = StringRegistry::Get(1);
    const char* p = one->Intern("stable");
    StringRegistry* four = StringRegistry::Get(4);
    EXPECT_NE(one, four);
    EXPECT_EQ(StringRegistry::Get(1), one);
    EXPECT_EQ(StringRegistry::Get(4), four);
    EXPECT_EQ(one->Width(), 1);
    EXPECT_EQ(four->Width(), 4);
    EXPECT_EQ(one->Find("stable"), p);
}

TEST(StringRegistry, ResetKeepsEarlierPointersValid)
{
    StringRegistry registry(1);
    const char* before = registry.Intern("kept");
    // Copying shares the body, so the copy finds the same pointer.
    StringRegistry copy(registry);
    EXPECT_EQ(copy.Find("kept"), before) << "copies share the body";

    // Reset gives this handle a new, empty width-4 body, while the old body stays reachable
    // through the copy.
    registry.Reset(4);
    EXPECT_EQ(registry.Width(), 4);
    EXPECT_EQ(registry.Size(), 0u);
    EXPECT_STREQ(before, "kept") << "the old body lives on with the handle";
    EXPECT_EQ(copy.Find("kept"), before) << "other handles keep their body";

    {
        StringRegistry other(1);
        other.Intern("other");
        // Assignment shares the body of other, which outlives the block through registry.
        registry = other;
    }
    EXPECT_STREQ(before, "kept");
    EXPECT_NE(registry.Find("other"), nullptr);
}

TEST(StringRegistry, ConcurrentInterningGivesOnePointerPerText)
{
    constexpr int kThreads = 8;
    constexpr int kNames = 307; // prime, so every thread's stride visits all names
    StringRegistry local(1);
    // Runs once against a private registry and once against the shared width-1 one.
    for (StringRegistry* registry : {&local, StringRegistry::Get(1)}) {
        std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kNames));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread walks the names in its own order.
                for (int i = 0; i < kNames; ++i) {
                    // Because 307 is prime, each stride 2t + 1 from 1 to 15 is coprime to it, so i
                    // × stride mod 307 visits every name exactly once; for t = 1 the order is 0,
                    // 3, …, 306, 2, 5, ….
                    int n = (i * (2 * t + 1)) % kNames;
                    std::string text = "concurrent-" + std::to_string(n);
                    seen[t][n] = registry->Intern(text.c_str());
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        std::set<const char*> distinct;
        for (int n = 0; n < kNames; ++n) {
            for (int t = 1; t < kThreads; ++t)
                ASSERT_EQ(seen[t][n], seen[0][n]) << "name " << n;
            EXPECT_STREQ(seen[0][n], ("concurrent-" + std::to_string(n)).c_str());
            distinct.insert(seen[0][n]);
        }
        EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNames));
    }
    // Only the private registry's size is checked, because the process registry also holds names
    // from other tests.
    EXPECT_EQ(local.Size(), static_cast<std::size_t>(kNames));
}

TEST(StringRegistry, ConcurrentFirstUseOfTheTable)
{
    std::vector<StringRegistry*> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { got[t] = StringRegistry::Get(t % 2 ? 4 : 1); });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(got[t], StringRegistry::Get(t % 2 ? 4 : 1));
}

TEST(InternedName, EqualityIsPointerIdentity)
{
    InternedName a("field");
    // b is built from a temporary string's buffer, yet it equals a because both hold the interned
    // pointer.
    InternedName b(std::string("field").c_str());
    InternedName c("other");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.c_str(), StringRegistry::Get(1)->Find("field"));
    EXPECT_EQ(a.registry(), StringRegistry::Get(1));

    // A default InternedName is null and refers to the width-1 process registry.
    InternedName null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.registry(), StringRegistry::Get(1));
    EXPECT_EQ(null, InternedName(static_cast<const char*>(nullptr)));

    // A wide name has no narrow text and never equals a narrow name with the same letters.
    InternedName wide(L"field");
    EXPECT_TRUE(wide.IsWide());
    EXPECT_EQ(wide.c_str(), nullptr);
    EXPECT_STREQ(wide.w_str(), L"field");
    EXPECT_NE(wide, a);

    // Existing finds only names already interned and returns a null name for anything else.
    EXPECT_TRUE(InternedName::Existing("no such name ever").IsNull());
    EXPECT_EQ(InternedName::Existing("field"), a);
    EXPECT_EQ(StringRegistry::Get(1)->Find("no such name ever"), nullptr) << "Existing never inserts";
}

TEST(InternedName, TextOrder)
{
    InternedName::TextLess less;
    struct Case {
        const char* smaller;
        const char* larger;
    };
    // Order is by unsigned bytes, then by length. Null comes before "", and a prefix before its
    // extension. "B" (0x42) comes before "a" (0x61), and "\x80" comes after "a" because it is read
    // as 128, not as a negative value.
    const Case cases[] = {
        {nullptr, ""}, {"", "a"}, {"ab", "abc"}, {"B", "a"}, {"a", "\x80"}, {"\x7f", "\xff"}, {"abc", "abd"},
    };
    for (const Case& c : cases) {
        InternedName s(c.smaller);
        InternedName l(c.larger);
        EXPECT_TRUE(less(s, l)) << (c.smaller ? c.smaller : "(null)") << " < " << c.larger;
        EXPECT_FALSE(less(l, s));
        EXPECT_FALSE(less(s, s));
    }
    // Wide names follow the same order by code unit.
    EXPECT_TRUE(less(InternedName(L"B"), InternedName(L"a")));
    EXPECT_FALSE(less(InternedName(L"b"), InternedName(L"a")));
}

TEST(StringRegistry, SelfTestWritesTheTextTwice)
{
    // SelfTest prints to standard output, which is captured here and compared.
    testing::internal::CaptureStdout();
    StringRegistry::SelfTest();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "testtest");
}

} // namespace
