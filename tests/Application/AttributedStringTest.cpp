/*
 * Tests CAttributedString in three ways. It checks how appended text merges into runs that carry
 * trait flags. It checks that writing RTF and reading it back gives the same content and the same
 * bytes. It checks reading RTF written by hand in the styles of other programs, as well as
 * refusing bad input. sample() mixes braces, a backslash, non-ASCII letters, an emoji and tab and
 * carriage-return controls, so the writer has to escape every kind of character.
 */
#include <gtest/gtest.h>

#include "Application/Source/AttributedString.h"

namespace {

using Trait = CAttributedString::Trait;

CAttributedString sample()
{
    CAttributedString s;
    s.append("Plain {braces} \\ ", 0);
    s.append("bold", Trait::Bold);
    s.append(" both\n", Trait::Bold | Trait::Italic);
    // The literal holds é and € outside ASCII, an emoji that takes two UTF-16 units, and the tab
    // and carriage-return controls.
    s.append(QString::fromUtf8("under é€ 😀\ttab\rcr"), Trait::Underline);
    return s;
}

TEST(AttributedString, AppendMergesRunsAndSkipsEmptyText)
{
    CAttributedString s;
    s.append("ab", Trait::Bold);
    s.append("", Trait::Italic);
    s.append("c", Trait::Bold);
    s.append("d", 0);
    // Appends with equal traits merge, and the empty Italic append adds no run. So "ab" and "c"
    // form one Bold run of length 3, and "d" starts a second run with no traits.
    ASSERT_EQ(s.runs().size(), 2);
    EXPECT_EQ(s.runs()[0], (CAttributedString::Run{3, Trait::Bold}));
    EXPECT_EQ(s.traitsAt(2), Trait::Bold);
    EXPECT_EQ(s.traitsAt(3), 0);
    // An index past the end reads as no traits rather than failing.
    EXPECT_EQ(s.traitsAt(99), 0);
}

TEST(AttributedString, RTFRoundTripIsEqualAndStable)
{
    const CAttributedString s = sample();
    const QByteArray rtf = s.toRTF();
    // Every byte must be a newline or at least 0x20, so control characters have to reach the
    // output as escapes.
    for (char c : rtf)
        ASSERT_TRUE(c >= 0x20 || c == '\n') << "RTF is plain ASCII text";
    const auto back = CAttributedString::fromRTF(rtf);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->string(), s.string());
    EXPECT_EQ(*back, s);
    // Writing the read-back string again must give identical bytes, so equal content always
    // serialises the same way.
    EXPECT_EQ(back->toRTF(), rtf);
}

struct RtfCase {
    const char* name;
    const char* rtf;
    const char* text; // UTF-8
    int traitsOfLast;
};

class RtfFromOtherPrograms : public ::testing::TestWithParam<RtfCase> {};

TEST_P(RtfFromOtherPrograms, Reads)
{
    const RtfCase& c = GetParam();
    const auto s = CAttributedString::fromRTF(QByteArray(c.rtf));
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->string(), QString::fromUtf8(c.text));
    // The last UTF-16 index gives the traits in force where the input ends, including input that
    // ends without closing its groups.
    EXPECT_EQ(s->traitsAt(s->string().size() - 1), c.traitsOfLast);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtfFromOtherPrograms,
    ::testing::Values(RtfCase{"tables",
                              "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n"
                              "{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n"
                              "{\\colortbl;\\red255\\green255\\blue255;}\n"
                              "{\\*\\expandedcolortbl;;}\n"
                              "\\pard\\tx560\\pardirnatural\\partightenfactor0\n\n"
                              "\\f0\\fs24 \\cf0 Caf\\'e9 \\b bold\\b0  and\\\nnext}",
                              "Café bold and\nnext", 0},
                      RtfCase{"uc0", "{\\rtf1\\uc0\\u8364 5}", "€5", 0},
                      RtfCase{"fallback skipped", "{\\rtf1\\uc1 a\\u8364?b\\uc2\\u233\\'3f\\'3fc}", "a€béc", 0},
                      RtfCase{"surrogates", "{\\rtf1\\u-10179?\\u-8704?}", "😀", 0},
                      RtfCase{"cp1252", "{\\rtf1\\ansi \\'80\\'93x\\'94}", "€“x”", 0},
                      RtfCase{"groups restore", "{\\rtf1 {\\b bold}{\\i\\ul it}plain}", "bolditplain", 0},
                      RtfCase{"trait at end", "{\\rtf1 x\\i\\ul y}", "xy", Trait::Italic | Trait::Underline},
                      RtfCase{"plain resets", "{\\rtf1\\b a\\plain b}", "ab", 0},
                      RtfCase{"ignorable destination", "{\\rtf1{\\*\\generator Writer;}{\\info{\\title T}}x}", "x", 0},
                      RtfCase{"binary skipped", "{\\rtf1{\\*\\blip\\bin4 }}{x}y}", "y", 0},
                      RtfCase{"binary beyond end", "{\\rtf1 a\\bin999999999 bc", "a", 0},
                      RtfCase{"huge uc bounded", "{\\rtf1\\uc99999999\\u8364 abcdefghijklmnopqrstuvwxyz}",
                              "€qrstuvwxyz", 0},
                      RtfCase{"truncated", "{\\rtf1 abc\\b de", "abcde", Trait::Bold},
                      RtfCase{"symbols", "{\\rtf1 a\\~b\\tab c\\par d\\{\\}\\\\}", "a\u00a0b\tc\nd{}\\", 0}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "fallback skipped" becomes
        // "fallback_skipped".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(AttributedString, RefusesTextThatIsNoRTFAndDeepNesting)
{
    QString error;
    // Text that is not RTF gives no result and fills the error text.
    EXPECT_FALSE(CAttributedString::fromRTF("plain text", &error));
    EXPECT_FALSE(error.isEmpty());
    // A thousand nested groups are refused with an error that mentions depth. The hundred nested
    // groups below are read, so the nesting limit lies between the two.
    QByteArray deep = "{\\rtf1 " + QByteArray(1000, '{') + "x" + QByteArray(1000, '}') + "}";
    error.clear();
    EXPECT_FALSE(CAttributedString::fromRTF(deep, &error));
    EXPECT_TRUE(error.contains("deeper")) << error.toStdString();
    QByteArray allowed = "{\\rtf1 " + QByteArray(100, '{') + "x" + QByteArray(100, '}') + "}";
    EXPECT_TRUE(CAttributedString::fromRTF(allowed));
}

} // namespace
