// Text forms of field values: plain texts by kind, spec texts, the cache and
// the number-to-text routines.

#include "logging/ALFMessage.h"
#include "logging/FieldText.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <locale>
#include <string>

namespace {

using Mirrat::InternedName;
using Mirrat::LogInfo::FieldValue;
namespace pt = boost::posix_time;

// A fixed UTC instant whose hour, minute and second all differ, so each test can tell which of
// them a time text shows. The plain text stops at the minute, while the spec "UTC" alone also
// shows the seconds.
const pt::ptime kSample(boost::gregorian::date(2012, 3, 4), pt::hours(5) + pt::minutes(6) + pt::seconds(7));

// Gives a fresh value its kind through the callback and returns its plain text. A null C string
// from ToText comes back as "(null)", so the cases can compare against a literal instead of
// building a std::string from a null pointer.
std::string Plain(const std::function<void(FieldValue&)>& assign)
{
    FieldValue v;
    assign(v);
    const Mirrat::LogInfo::FieldText text = v.ToText();
    return text.c_str() ? text.c_str() : "(null)";
}

TEST(FieldText, PlainTextByKind)
{
    struct Case {
        const char* what;
        std::function<void(FieldValue&)> assign;
        const char* text;
    };
    // Reals print with up to 17 significant digits, so 0.1 shows its binary rounding as
    // "0.10000000000000001" while 0.5 stays short. At 1e21 they switch to exponent form. A default
    // InternedName has a null text, which Plain reports as "(null)". Special time values print
    // their Boost names instead of a date.
    const Case cases[] = {
        {"empty", [](FieldValue&) {}, ""},
        {"signed", [](FieldValue& v) { v.AssignLong(-42); }, "-42"},
        {"signed min", [](FieldValue& v) { v.AssignLong(INT64_MIN); }, "-9223372036854775808"},
        {"unsigned max", [](FieldValue& v) { v.AssignUnsignedLong(UINT64_MAX); }, "18446744073709551615"},
        {"real half", [](FieldValue& v) { v = 0.5; }, "0.5"},
        {"real tenth", [](FieldValue& v) { v = 0.1; }, "0.10000000000000001"},
        {"real large", [](FieldValue& v) { v = 1e21; }, "1e+21"},
        {"real negative", [](FieldValue& v) { v = -3.0; }, "-3"},
        {"text", [](FieldValue& v) { v.AssignText("abc"); }, "abc"},
        {"interned", [](FieldValue& v) { v = InternedName("engine"); }, "engine"},
        {"null name", [](FieldValue& v) { v = InternedName(); }, "(null)"},
        {"quantity", [](FieldValue& v) { v = Mirrat::Quantity(300.0, 2, 7); }, "300 dpi"},
        {"time", [](FieldValue& v) { v.AssignTime(kSample); }, "2012-03-04T05:06Z"},
        {"time nadt", [](FieldValue& v) { v.AssignTime(pt::ptime(pt::not_a_date_time)); }, "not-a-date-time"},
        {"time +inf", [](FieldValue& v) { v.AssignTime(pt::ptime(pt::pos_infin)); }, "+infinity"},
        {"time -inf", [](FieldValue& v) { v.AssignTime(pt::ptime(pt::neg_infin)); }, "-infinity"},
        {"buffer",
         [](FieldValue& v) {
             v = Mirrat::LogInfo::FieldBuffer{12, nullptr};
         },
         "Buffer of size 12"},
    };
    // The case label is streamed into the failure message so that a mismatch names the kind that
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(Plain(c.assign), c.text) << c.what;

    // The plain text of an interned text stays interned.
    FieldValue v;
    v = InternedName("engine");
    EXPECT_TRUE(v.ToText().IsInterned());
}

TEST(FieldText, DurationTexts)
{
    struct Case {
        pt::time_duration d;
        const char* text;
    };
    // Below a minute, seconds keep two significant digits with no leading zero: 9.96 s rounds to
    // "10", 12.5 s to "13" and 0.25 s is ".25", yet 1 µs still shows all six places. From a minute
    // on the fraction is dropped, so 3725.5 s is "1:02:05". Hours are not wrapped at 24 or at int
    // range.
    const Case cases[] = {
        {pt::seconds(3725) + pt::milliseconds(500), "1:02:05"},
        {pt::seconds(125), "2:05"},
        {pt::milliseconds(9960), "10"},
        {pt::milliseconds(12500), "13"},
        {pt::milliseconds(1500), "1.5"},
        {pt::milliseconds(250), ".25"},
        {pt::milliseconds(40), ".04"},
        {pt::microseconds(1), ".000001"},
        {pt::seconds(0), "0"},
        {pt::seconds(59), "59"},
        {pt::hours(1000000), "1000000:00:00"},
        {pt::hours(2200000000L) + pt::seconds(1), "2200000000:00:01"}, // more hours than an int holds
        {-pt::seconds(125), "-2:05"},
        {-pt::seconds(3725), "-1:02:05"},
        {-pt::milliseconds(1500), "-1.5"},
        {pt::time_duration(pt::not_a_date_time), "not-a-date-time"},
        {pt::time_duration(pt::pos_infin), "+infinity"},
        {pt::time_duration(pt::neg_infin), "-infinity"},
    };
    for (const auto& c : cases) {
        FieldValue v;
        v = c.d;
        // The failure message shows the duration in Boost's simple form, which is unambiguous even
        // when the expected text is short.
        EXPECT_STREQ(v.ToText().c_str(), c.text) << pt::to_simple_string(c.d);
    }
}

TEST(FieldText, SpecTextsAndTheCache)
{
    // GetFieldText formats the field and stores the resulting text and spec in the field itself.
    // The call sequence spec, no spec, spec checks that each form still gives its own text, and
    // that the stored spec afterwards is "%03d".
    CALFMessage record;
    const InternedName name("Count");
    record.Field(name) = 5;
    EXPECT_STREQ(record.GetFieldText(name, "%03d"), "005");
    EXPECT_STREQ(record.GetFieldText(name), "5");
    EXPECT_STREQ(record.GetFieldText(name, "%03d"), "005");
    EXPECT_EQ(record.GetField(name).spec, "%03d");

    // A spec that boost::format rejects raises its error; the cache keeps
    // its previous text and spec.
    EXPECT_THROW(record.GetFieldText(name, "%"), boost::io::format_error);
    // "%" alone is a malformed format string, and "%d %d" asks for two arguments where one is fed.
    // boost::format reports both as subclasses of format_error, which propagate out of
    // GetFieldText unchanged.
    EXPECT_THROW(record.GetFieldText(name, "%d %d"), boost::io::format_error);
    EXPECT_EQ(record.GetField(name).spec, "%03d");
    EXPECT_STREQ(record.GetField(name).text.c_str(), "005");

    // Assigning a new value drops the cached text, so HasText is false until the next GetFieldText
    // formats "abc" through the "[%5s]" spec, right-aligned to five columns.
    record.Field(name) = "abc";
    EXPECT_FALSE(record.GetField(name).HasText());
    EXPECT_STREQ(record.GetFieldText(name, "[%5s]"), "[  abc]");

    struct Case {
        const char* what;
        std::function<void(FieldValue&)> assign;
        const char* spec;
        const char* text;
    };
    // Quantities and buffers keep their plain text whatever the spec. Durations take %H/%M with
    // zero padding. A time spec starting "UTC" formats the rest in UTC, and "UTC" alone yields the
    // C asctime layout. A pattern whose output is too long, here 33 four-digit years, gives an
    // empty text. Special times keep their Boost names.
    const Case cases[] = {
        {"unsigned", [](FieldValue& v) { v.AssignUnsignedLong(255); }, "%x", "ff"},
        {"real", [](FieldValue& v) { v = 2.5; }, "%.3f", "2.500"},
        {"empty, no directive", [](FieldValue&) {}, "plain", "plain"},
        {"quantity ignores spec", [](FieldValue& v) { v = Mirrat::Quantity(300.0, 2, 7); }, "%d", "300 dpi"},
        {"buffer ignores spec",
         [](FieldValue& v) {
             v = Mirrat::LogInfo::FieldBuffer{12, nullptr};
         },
         "%d", "Buffer of size 12"},
        {"duration", [](FieldValue& v) { v = pt::seconds(3725); }, "%H-%M", "01-02"},
        {"time UTC", [](FieldValue& v) { v.AssignTime(kSample); }, "UTC%H:%M", "05:06"},
        {"time UTC alone", [](FieldValue& v) { v.AssignTime(kSample); }, "UTC", "Sun Mar  4 05:06:07 2012"},
        {"time too long", [](FieldValue& v) { v.AssignTime(kSample); },
         "UTC%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", ""},
        {"time am/pm", [](FieldValue& v) { v.AssignTime(kSample); }, "UTC%p", "AM"},
        {"time special", [](FieldValue& v) { v.AssignTime(pt::ptime(pt::not_a_date_time)); }, "%H", "not-a-date-time"},
    };
    // Each case calls ToTextWithSpec directly, so nothing goes through a record or its cache.
    for (const auto& c : cases) {
        FieldValue v;
        c.assign(v);
        EXPECT_EQ(v.ToTextWithSpec(c.spec), c.text) << c.what;
    }
}

TEST(FieldText, NumbersIgnoreTheGlobalLocale)
{
    // A user locale with grouping and a decimal comma, as a desktop program may set.
    struct Punct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // std::locale takes ownership of the Punct facet created with new. Every result is captured
    // before the previous global locale is put back, and only then checked, so no expectation runs
    // while the altered locale is in force.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Punct));

    FieldValue integer, real;
    integer.AssignLong(1234567);
    real = 2.5;
    const std::string grouped = integer.ToTextWithSpec("%d");
    const std::string decimal = real.ToTextWithSpec("%.1f");
    const std::string plain = real.ToText().c_str();
    std::locale::global(previous);

    // Under that locale, stream-based formatting would give "1.234.567" and "2,5". The checks show
    // that both spec and plain texts use the classic C forms.
    EXPECT_EQ(grouped, "1234567");
    EXPECT_EQ(decimal, "2.5");
    EXPECT_EQ(plain, "2.5");
}

TEST(FieldText, LocalTimeUsesTheCurrentOffset)
{
    const char* saved = std::getenv("TZ");
    // The TZ text is copied at once, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "XYZ+3", 1); // three hours behind UTC, no daylight saving
    tzset();

    FieldValue v;
    v.AssignTime(kSample);
    // With local time at UTC−3, the hour 05 becomes 02. Only the exact uppercase prefix "UTC"
    // selects UTC. With "GMT" or a lowercase "utc" the hour is still the local 02, and neither
    // prefix appears in the text.
    EXPECT_EQ(v.ToTextWithSpec("%H:%M"), "02:06");
    EXPECT_EQ(v.ToTextWithSpec("GMT%H"), "02");
    EXPECT_EQ(v.ToTextWithSpec("UTC%H"), "05");
    EXPECT_EQ(v.ToTextWithSpec("utc%H"), "02");

    // TZ is restored exactly, and unset again if it was unset before. The second tzset makes later
    // tests in the process see the original zone.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(FieldText, SignificantDigits)
{
    struct Case {
        int n;
        double x;
        const char* text;
    };
    // n counts significant digits from the first nonzero digit, but the whole integer part is
    // always kept, as 123456 with n = 3 shows. The leading zero before the point is dropped.
    // Values that round away, such as 1e-17, give "0". NaN and both infinities give fixed words,
    // and negative infinity carries no sign.
    const Case cases[] = {
        {2, 1.5, "1.5"},
        {2, 12.5, "13"},
        {2, 0.25, ".25"},
        {2, 0.04, ".04"},
        {2, 9.96, "10"},
        {2, 0.0999, ".1"},
        {2, 0, "0"},
        {2, 1e-17, "0"},
        {2, -1.5, "-1.5"},
        {3, 123456, "123456"}, // the integer digits are all kept
        {1, 1e9, "1000000000"},
        {2, 1e-8, ".00000001"},
        {9, 1.0 / 3.0, ".333333333"},
        {2, std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {2, std::numeric_limits<double>::infinity(), "Infinity"},
        {2, -std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoubleToSignificantText(c.n, c.x), c.text) << c.n << " " << c.x;

    // All integer digits of the largest doubles, far beyond a 64-byte buffer.
    const std::string huge = DoubleToSignificantText(2, 1e300);
    // 1e300 has 301 digits before the point. Only the first two are checked, because the double
    // nearest 1e300 is not exactly ten to the 300th, so later digits need not be zeros.
    EXPECT_EQ(huge.size(), 301u);
    EXPECT_EQ(huge.substr(0, 2), "10");
}

TEST(FieldText, ShortestTextsAndDigits)
{
    struct Case {
        double x;
        const char* text;
    };
    // These are the shortest digits that read back to the same double. The plain form drops the
    // leading zero, as in "-.5" and ".0001". The exponent form writes "+" for positive exponents,
    // as in "1e+21", and none for negative ones, as in "1e-5". The extremes 5e-324 and the largest
    // finite double round-trip as well.
    const Case cases[] = {
        {1e21, "1e+21"},
        {0.0001, ".0001"},
        {0.00001, "1e-5"},
        {123.0, "123"},
        {0.0, "0"},
        {-0.5, "-.5"},
        {1.25e-7, "1.25e-7"},
        {3.14159, "3.14159"},
        {1234567.0, "1234567"},
        {100000.0, "100000"}, // e = k + 5: still plain
        {1000000.0, "1e+6"},  // e = k + 6: exponent form
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DoubleToShortestText(c.x), c.text) << c.x;

    // DoubleToDigits returns the sign, the shortest digits without trailing zeros, and an exponent
    // such that the value is 0.digits × 10^exponent. So 0.25 is "25" with 0, and −1e21 is "1" with
    // 22. 0.1 yields just "1", unlike the 17-digit plain text.
    const DoubleDigits quarter = DoubleToDigits(0.25);
    EXPECT_EQ(quarter.digits, "25");
    EXPECT_EQ(quarter.exponent, 0);
    const DoubleDigits big = DoubleToDigits(-1e21);
    EXPECT_TRUE(big.negative);
    EXPECT_EQ(big.digits, "1");
    EXPECT_EQ(big.exponent, 22);
    EXPECT_EQ(DoubleToDigits(0.1).digits, "1");
}

} // namespace
