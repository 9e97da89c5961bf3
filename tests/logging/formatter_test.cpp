// Template, basic and debug formatters, and the standard destinations.
#include "logging/ALF.h"
#include "logging/ALFClient.h"
#include "logging/ALFDestination.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"
#include "logging/FancyFormatter.h"

#include "tests/common/TestFiles.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Mirrat::InternedName;

namespace {

// Renders through the template formatter; nullopt-like: ok=false on failure.
struct Rendered {
    // ok is the formatter's return value, and text is the output string, which stays "untouched"
    // whenever Format fails.
    bool ok;
    std::string text;
};

// The output is pre-set to "untouched" so the cases can check that a failing render leaves the
// caller's string alone. The formatter runs against the current client.
Rendered RenderFancy(CALFMessage& record)
{
    CALFFancyFormatter formatter;
    std::string text = "untouched";
    bool ok = formatter.Format(*CALFClient::Current(), record, text);
    return {ok, text};
}

// The template goes into the Format field. Each case then adds the fields that the template names.
CALFMessage TemplateRecord(const char* templateText)
{
    CALFMessage record;
    record.Field(ALFField::Format()) = templateText;
    return record;
}

TEST(TemplateFormatter, RendersTemplates)
{
    struct Case {
        const char* templateText;
        std::function<void(CALFMessage&)> fill;
        bool ok;
        const char* expected;
    };
    auto none = [](CALFMessage&) {};
    // %[name] becomes the field's text, and %[name|spec] its text under that spec. A missing field
    // becomes a bracketed notice. %% is a literal percent. Any other directive is passed on to
    // boost::format, and one it cannot render fails the whole template. Here a duration appears as
    // 01:02:05.500000, not as the plain text 1:02:05.
    const Case cases[] = {
        {"Removing unused obj %[obj_num]", [](CALFMessage& r) { r.Field("obj_num") = std::int64_t(12); }, true,
         "Removing unused obj 12"},
        {"[%[xdpi|%.2f], %[ydpi|%.2f]]",
         [](CALFMessage& r) {
             r.Field("xdpi") = 150.0;
             r.Field("ydpi") = 72.5;
         },
         true, "[150.00, 72.50]"},
        {"Object %[obj_id] isn't a stream", none, true, "Object [\"obj_id\" not found] isn't a stream"},
        {"%[a] and %[a]", [](CALFMessage& r) { r.Field("a") = "x"; }, true, "x and x"},
        {"x%[a]", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, true, "x1"},
        {"%[] end", [](CALFMessage& r) { r.Field("") = "E"; }, true, "E end"},
        {"%[n|%03d] %[s|%4s]",
         [](CALFMessage& r) {
             r.Field("n") = std::int64_t(5);
             r.Field("s") = "ab";
         },
         true, "005   ab"},
        {"%[u] %[e]|",
         [](CALFMessage& r) {
             r.Field("u") = std::uint64_t(18446744073709551615ull);
             r.Field("e");
         },
         true, "18446744073709551615 |"},
        {"at %[t], took %[d], %[b]",
         [](CALFMessage& r) {
             r.Field("t") = boost::posix_time::ptime(boost::gregorian::date(2012, 3, 4),
                                                     boost::posix_time::time_duration(5, 6, 7));
             r.Field("d") = boost::posix_time::time_duration(1, 2, 5) + boost::posix_time::milliseconds(500);
             Mirrat::LogInfo::FieldBuffer buffer;
             buffer.count = 12;
             r.Field("b") = buffer;
         },
         true, "at 2012-03-04T05:06Z, took 01:02:05.500000, Buffer of size 12"},
        // Percent signs.
        {"50%% done", none, true, "50% done"},
        {"%%[a]", [](CALFMessage& r) { r.Field("a") = "x"; }, true, "%[a]"},
        {"100%", none, false, ""},
        {"%[", none, false, ""},
        {"50% done", none, false, ""},
        // A "%" in the last three characters ends the rewriting.
        {"ab%[]", none, false, ""},
        // A bar without a spec, and adjacent references.
        {"%[a|]!", [](CALFMessage& r) { r.Field("a") = std::int64_t(5); }, true, "5!"},
        {"%[a|%]!", [](CALFMessage& r) { r.Field("a") = std::int64_t(5); }, true, "5!"},
        {"%[a][b]", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, true, "1[b]"},
        {"%[a]%[b]",
         [](CALFMessage& r) {
             r.Field("a") = std::int64_t(1);
             r.Field("b") = std::int64_t(2);
         },
         true, "12"},
        // Directives that would make boost::format allocate without bound.
        {"%[a|%999999999d]", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        {"%[a|%.99999999f]", [](CALFMessage& r) { r.Field("a") = 1.0; }, false, ""},
        {"%[a] %99999999999%", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        {"%[a] %1$99999999t.", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        // A fill tabulation whose fill character is "%" (boost::format would
        // write past its item table); other fill characters work.
        {"ab%5T%%", none, false, ""},
        {"%[a]%|5T%|.", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        {"%[a]%5Tx|", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, true, "1xxxx|"},
        // Left and internal alignment together.
        {"%[a|%-_05d]", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        {"%[a|%-5d]|", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, true, "1    |"},
        // "%n" directives (their flags would leak into the next directive).
        {"% 0n %--2n", none, false, ""},
        {"%[a|%n]", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        // Literal digits after an item are text, not a width.
        {"%[a]99999999 left", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, true, "199999999 left"},
        // Too many items for the references, and mixed item styles.
        {"%[a] %2%", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
        {"%[a] %d", [](CALFMessage& r) { r.Field("a") = std::int64_t(1); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateText);
        CALFMessage record = TemplateRecord(c.templateText);
        c.fill(record);
        Rendered rendered = RenderFancy(record);
        EXPECT_EQ(rendered.ok, c.ok);
        // On failure the output must be untouched. On success it must match exactly.
        EXPECT_EQ(rendered.text, c.ok ? std::string(c.expected) : std::string("untouched"));
    }
}

TEST(TemplateFormatter, FallsBackToMessage)
{
    // Without a Format field, the Message text is used as it is. With neither field there is
    // nothing to render, and Format fails.
    CALFMessage withMessage;
    withMessage.Field(ALFField::Message()) = "plain text";
    Rendered rendered = RenderFancy(withMessage);
    EXPECT_TRUE(rendered.ok);
    EXPECT_EQ(rendered.text, "plain text");

    CALFMessage neither;
    rendered = RenderFancy(neither);
    EXPECT_FALSE(rendered.ok);
    EXPECT_EQ(rendered.text, "untouched");
}

TEST(TemplateFormatter, RewritesIntoNumberedItems)
{
    std::vector<InternedName> names;
    std::string rewritten;
    // Each %[name] becomes the next numbered item, %N% or %N$spec, and its name is appended even
    // when repeated, so the third reference to x becomes %3%. The escaped %%[z] and the
    // unterminated %[w are copied unchanged.
    ASSERT_TRUE(CALFFancyFormatter::RewriteTemplate("a %[x] b %[y|%.2f] %[x] %%[z] %[w", rewritten, names));
    EXPECT_EQ(rewritten, "a %1% b %2$.2f %3% %%[z] %[w");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], InternedName("x"));
    EXPECT_EQ(names[1], InternedName("y"));
    EXPECT_EQ(names[2], InternedName("x"));

    // Many references: rendered while the count stays within the cap, refused beyond.
    std::string many;
    // 4096 references render and 4097 are refused, so the cap is exactly 4096.
    for (int i = 0; i < 4096; ++i)
        many += "%[v]";
    CALFMessage record = TemplateRecord(many.c_str());
    record.Field("v") = "a";
    Rendered rendered = RenderFancy(record);
    EXPECT_TRUE(rendered.ok);
    EXPECT_EQ(rendered.text, std::string(4096, 'a'));
    record.Field(ALFField::Format()) = many + "%[v]";
    EXPECT_FALSE(RenderFancy(record).ok);
}

// The callback always leaves a terminated text that fits the buffer.
TEST(TemplateFormatter, CallbackCutsTextToTheBuffer)
{
    const std::string longText(2000, 'x');
    CALFMessage record;
    record.Field(ALFField::Message()) = longText;
    for (size_t size : {size_t(1), size_t(2), size_t(7), size_t(1024)}) {
        SCOPED_TRACE(size);
        // The eight extra 'G' bytes sit past the stated capacity, so the check on buffer[size]
        // catches any write beyond it. For size 1 the only byte is the terminator, leaving "".
        std::vector<char> buffer(size + 8, 'G');
        size_t capacity = size;
        EXPECT_TRUE(FancyFormatterCallback(nullptr, &record, buffer.data(), &capacity, nullptr));
        EXPECT_EQ(std::string(buffer.data()), longText.substr(0, size - 1));
        EXPECT_EQ(buffer[size], 'G'); // nothing written past the buffer
    }

    CALFMessage failing = TemplateRecord("50% done");
    char buffer[16];
    std::memset(buffer, 'G', sizeof buffer);
    size_t capacity = sizeof buffer;
    // A template that fails to render still leaves a terminated empty text, and the callback
    // returns false.
    EXPECT_FALSE(FancyFormatterCallback(nullptr, &failing, buffer, &capacity, nullptr));
    EXPECT_STREQ(buffer, "");

    capacity = 0;
    // A capacity of zero cannot hold even the terminator, so the callback fails.
    EXPECT_FALSE(FancyFormatterCallback(nullptr, &record, buffer, &capacity, nullptr));
}

// The 40-character Zeta field makes some cut sizes land inside a field instead of at a boundary.
CALFMessage BasicRecord()
{
    CALFMessage record;
    record.Field(ALFField::Message()) = "Started";
    record.Field("Zeta") = std::string(40, 'z');
    record.Field("Alpha") = std::int64_t(-3);
    return record;
}

// Checks the sentinel byte after the stated capacity and returns the text up to the first NUL.
std::string Basic(CALFMessage& record, size_t size, bool* ok = nullptr)
{
    std::vector<char> buffer(size + 8, 'G');
    size_t capacity = size;
    bool answer = BasicFormatter(nullptr, &record, buffer.data(), &capacity, nullptr);
    if (ok)
        *ok = answer;
    EXPECT_EQ(buffer[size], 'G') << "written past a buffer of " << size;
    return std::string(buffer.data());
}

TEST(BasicFormatter, WritesTimeLevelMessageThenOtherFields)
{
    CALFMessage record = BasicRecord();
    bool ok = false;
    const std::string text = Basic(record, 1024, &ok);
    EXPECT_TRUE(ok);
    // The line starts with the Time field's text and then the level. The record holds level 7 here
    // although the test never sets one. The quoted message comes next.
    const std::string head = std::string(record.GetFieldText(ALFField::Time())) + ", L7: \"Started\"";
    EXPECT_EQ(text.substr(0, head.size()), head);

    // The remaining fields follow in the record's own iteration order, each as " name = text",
    // with Time, Level and Message skipped. PID shows that the record carries fields the test
    // never set.
    std::string rest;
    for (auto& [name, field] : record) {
        if (name == ALFField::Time() || name == ALFField::Level() || name == ALFField::Message())
            continue;
        rest += " " + std::string(name.c_str()) + " = " + field.Text().c_str();
    }
    EXPECT_EQ(text, head + rest);
    EXPECT_NE(text.find(" Alpha = -3"), std::string::npos);
    EXPECT_NE(text.find(" PID = "), std::string::npos);
}

// However small the buffer, the text is a terminated prefix of the full text.
TEST(BasicFormatter, CutTextIsAPrefixOfTheFullText)
{
    CALFMessage record = BasicRecord();
    const std::string full = Basic(record, 1024);
    // This check makes sure the 1024-byte buffer held the whole text, so full really is the
    // complete line.
    ASSERT_LT(full.size(), 1023u);
    // The sizes range from the terminator alone, through cuts inside a field, to the exact length,
    // which still drops the last character, and one more, which holds everything. Every cut is
    // reported as success.
    for (size_t size : {size_t(1), size_t(5), size_t(20), full.size() - 3, full.size(), full.size() + 1}) {
        SCOPED_TRACE(size);
        bool ok = false;
        const std::string cut = Basic(record, size, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(cut, full.substr(0, size - 1));
    }

    // Through a function formatter the first try is 256 bytes.
    record.Field("Long") = std::string(600, 'l');
    // BasicFormatter reports success even when it cuts, so through the function formatter the
    // 256-byte first attempt is kept as 255 characters of the 600-character field.
    CALFFuncFormatter formatter(BasicFormatterName(), BasicFormatter, nullptr);
    std::string text;
    ASSERT_TRUE(formatter.Format(*CALFClient::Current(), record, text));
    EXPECT_EQ(text.size(), 255u);

    // The debug formatter writes the same text.
    std::vector<char> buffer(1024);
    size_t capacity = buffer.size();
    ASSERT_TRUE(DebugFormatter(CALFClient::Current(), &record, buffer.data(), &capacity, nullptr));
    EXPECT_EQ(std::string(buffer.data()), Basic(record, 1024));
}

// ---------------------------------------------------------------- destinations

std::vector<std::string> gDebugPieces;
void CaptureDebugPiece(const unsigned char* piece)
{
    // Each piece carries its length in its first byte, and that many bytes follow, which is why no
    // terminator is needed.
    gDebugPieces.emplace_back(reinterpret_cast<const char*>(piece + 1), piece[0]);
}

struct SyslogCall {
    int priority;
    std::string text;
};
std::vector<SyslogCall> gSyslogCalls;
// Records each syslog call with its priority and text, so one test can check both.
void CaptureSyslog(int priority, const char* text) { gSyslogCalls.push_back({priority, text}); }

class StandardDestinations : public ::testing::Test {
protected:
    // Installs capturing sinks and keeps the previous ones. The capture vectors are globals, so
    // they are emptied for each test.
    void SetUp() override
    {
        gDebugPieces.clear();
        gSyslogCalls.clear();
        previousDebug_ = SetDebugSink(&CaptureDebugPiece);
        previousSyslog_ = SetSyslogSink(&CaptureSyslog);
    }
    // Restores the previous sinks, so tests after this fixture write to the sinks they had before.
    void TearDown() override
    {
        SetDebugSink(previousDebug_);
        SetSyslogSink(previousSyslog_);
    }

    static CALFMessage MessageRecord(const std::string& text)
    {
        CALFMessage record;
        record.Field(ALFField::Message()) = text;
        return record;
    }

    ALFDebugSink previousDebug_ = nullptr;
    ALFSyslogSink previousSyslog_ = nullptr;
};

TEST_F(StandardDestinations, ConsoleEndsEveryTextWithOneNewline)
{
    struct Case {
        std::string message;
        std::string written;
    };
    // A newline is added only when the text does not already end in one. An empty text becomes a
    // lone newline.
    const Case cases[] = {{"hello", "hello\n"}, {"line\n", "line\n"}, {"", "\n"}};
    for (const Case& c : cases) {
        CALFMessage record = MessageRecord(c.message);
        // ConsoleDestination and StdoutDestination both write to standard output and must give the
        // same text.
        for (auto destination : {ConsoleDestination, StdoutDestination}) {
            testing::internal::CaptureStdout();
            destination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.written);
        }
        testing::internal::CaptureStderr();
        StderrDestination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    }
}

// A formatter that produced nothing leaves nothing to write.
TEST_F(StandardDestinations, WriteNothingTheFormatterDidNotRender)
{
    // Neither record renders, so no destination writes anything, not even a newline or an empty
    // debug piece.
    CALFMessage neither;
    CALFMessage rejected = TemplateRecord("50% done");
    for (CALFMessage* record : {&neither, &rejected}) {
        testing::internal::CaptureStdout();
        ConsoleDestination(CALFClient::Current(), record, FancyFormatterCallback, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        DebugDestination(CALFClient::Current(), record, FancyFormatterCallback, nullptr);
        SyslogDestination(CALFClient::Current(), record, FancyFormatterCallback, nullptr);
    }
    EXPECT_TRUE(gDebugPieces.empty());
    EXPECT_TRUE(gSyslogCalls.empty());

    // Without a formatter the Message text is written.
    CALFMessage record = MessageRecord("direct");
    testing::internal::CaptureStdout();
    ConsoleDestination(CALFClient::Current(), &record, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "direct\n");
}

TEST_F(StandardDestinations, DebugCutsTextIntoPiecesOf250)
{
    // The 600 bytes split into pieces of 250, 250 and 100. Since the text lacks a final newline,
    // each piece gets "\n" before the fixed ";g" ending.
    const std::string text = std::string(250, 'a') + std::string(250, 'b') + std::string(100, 'c');
    CALFMessage record = MessageRecord(text);
    DebugDestination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
    EXPECT_EQ(gDebugPieces, (std::vector<std::string>{std::string(250, 'a') + "\n;g", std::string(250, 'b') + "\n;g",
                                                      std::string(100, 'c') + "\n;g"}));

    gDebugPieces.clear();
    // When the text already ends in a newline, only the last piece carries it. The other pieces
    // end in ";g" alone.
    record = MessageRecord(text.substr(0, 599) + "\n");
    DebugDestination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
    EXPECT_EQ(gDebugPieces, (std::vector<std::string>{std::string(250, 'a') + ";g", std::string(250, 'b') + ";g",
                                                      std::string(99, 'c') + "\n;g"}));

    // The longest text a formatter can leave still fits the length byte.
    gDebugPieces.clear();
    // The 5000-character message comes back from the formatter as 1023 characters: four pieces of
    // 250 and a last one of 23. With its three-byte ending, the largest piece is 253 bytes, which
    // stays below 256.
    record = MessageRecord(std::string(5000, 'x'));
    DebugDestination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
    ASSERT_EQ(gDebugPieces.size(), 5u);
    EXPECT_EQ(gDebugPieces.back(), std::string(23, 'x') + "\n;g");

    gDebugPieces.clear();
    // An empty message sends no piece at all, unlike the console, which still writes a newline.
    record = MessageRecord("");
    DebugDestination(CALFClient::Current(), &record, FancyFormatterCallback, nullptr);
    EXPECT_TRUE(gDebugPieces.empty());
}

TEST_F(StandardDestinations, SyslogPriorityIsTheClampedLevel)
{
    struct Case {
        const char* level; // null: no Level field
        int priority;
    };
    // The Level text is parsed and clamped to the range 0 to 7, so "12" and even a 20-digit number
    // give 7, and "-4" gives 0. A missing or non-numeric level falls back to ALF_LEVEL_DEBUG.
    const Case cases[] = {{"3", 3},
                          {"0", 0},
                          {"7", 7},
                          {nullptr, ALF_LEVEL_DEBUG},
                          {"abc", ALF_LEVEL_DEBUG},
                          {"12", 7},
                          {"-4", 0},
                          {"99999999999999999999", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(none)");
        gSyslogCalls.clear();
        CALFMessage record = MessageRecord("syslog text");
        if (c.level)
            record.Field(ALFField::Level()) = c.level;
        else
            record.erase(ALFField::Level());
        SyslogDestination(CALFClient::Current(), &record, nullptr, nullptr);
        ASSERT_EQ(gSyslogCalls.size(), 1u);
        EXPECT_EQ(gSyslogCalls[0].priority, c.priority);
        EXPECT_EQ(gSyslogCalls[0].text, "syslog text");
    }
}

TEST_F(StandardDestinations, FileAppendsLines)
{
    testpdf::TempDir dir;
    const std::string path = dir.file("log.txt");
    CALFMessage first = MessageRecord("first");
    CALFMessage second = MessageRecord("second\n");
    // The path is passed as the destination's user data, which takes a non-const char*. Both
    // records append to the same file, and "second\n" gets no extra newline.
    FileDestination(CALFClient::Current(), &first, FancyFormatterCallback, const_cast<char*>(path.c_str()));
    FileDestination(CALFClient::Current(), &second, FancyFormatterCallback, const_cast<char*>(path.c_str()));
    EXPECT_EQ(testpdf::readFile(path), "first\nsecond\n");

    // A path inside a directory that does not exist, and a null path, are each called with no
    // result checked; these calls only need to return.
    const std::string unopenable = dir.file("missing/log.txt");
    FileDestination(CALFClient::Current(), &first, FancyFormatterCallback, const_cast<char*>(unopenable.c_str()));
    FileDestination(CALFClient::Current(), &first, FancyFormatterCallback, nullptr);
}

} // namespace
