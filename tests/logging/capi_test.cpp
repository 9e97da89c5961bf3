// The flat logging interface, and the way a processing job uses it.
#include "logging/ALF.h"
#include "logging/ALFClient.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Mirrat::InternedName;

namespace {

// Collects what a function destination receives, rendered through the
// formatter callback it is given, the way the application's job does.
struct Collector {
    // Taken by CollectDestination around each delivery, so the three vectors always grow together
    // and entry i of each describes the same delivery.
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<std::string> levels;
    // Whether that delivery came with a non-null formatter callback, which depends on the
    // formatter name given when the destination was added.
    std::vector<bool> hadFormatter;
};

// Matches the function destination signature; userData is the Collector passed at registration. A
// null callback or a false return from it records "(not rendered)" instead of the buffer, and a
// null Level text is recorded as "(null)".
int CollectDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData)
{
    auto* collector = static_cast<Collector*>(userData);
    // Starts as an empty string, so the buffer holds terminated text before the formatter writes
    // into it.
    char buffer[1024] = "";
    bool rendered = false;
    if (format) {
        // The size passes the buffer's capacity in; at 1024 bytes, a longer rendering is cut to
        // 1023 characters plus the terminator, as the first test checks.
        size_t size = sizeof buffer;
        rendered = format(client, message, buffer, &size, nullptr);
    }
    std::lock_guard<std::mutex> guard(collector->lock);
    collector->texts.push_back(rendered ? buffer : "(not rendered)");
    const char* level = ALF_GetMessageField(message, "Level");
    collector->levels.push_back(level ? level : "(null)");
    collector->hadFormatter.push_back(format != nullptr);
    return 0;
}

// Counts its calls in the int behind userData and renders nothing.
int OtherDestination(CALFClient*, CALFMessage*, ALF_FormatterCallback, void* userData)
{
    ++*static_cast<int*>(userData);
    return 0;
}

TEST(LoggingInterface, LogErrorWithPrintfArguments)
{
    // Runs on a new thread so the registrations on the null (default) client land on that thread's
    // own client and end with it, leaving the main thread's client empty.
    std::thread([] {
        Collector collector;
        ASSERT_TRUE(ALF_AddFuncDestination(nullptr, "error", "formatter:fancy", CollectDestination, &collector));
        // The filter's expression uses the symbolic level name. Of the four calls below, only the
        // error passes it, and its Level field reads back as the text "3".
        ASSERT_TRUE(ALF_AddFilter(nullptr, "error", "Level == ALF_LEVEL_ERROR", "error"));

        ALF_LogError(nullptr, "disk %s full", "A");
        ALF_LogWarning(nullptr, "not an error %d", 4);
        ALF_LogInformation(nullptr, "not an error %d", 6);
        ALF_LogDebug(nullptr, "not an error %d", 7);
        ASSERT_EQ(collector.texts.size(), 1u);
        EXPECT_EQ(collector.texts[0], "disk A full");
        EXPECT_EQ(collector.levels[0], "3");
        EXPECT_TRUE(collector.hadFormatter[0]);

        // Long expansions keep their first 4094 characters.
        collector.texts.clear();
        // No filter routes to "raw", so this destination receives nothing and the collector still
        // sees only what the "error" filter lets through.
        ALF_AddFuncDestination(nullptr, "raw", nullptr, OtherDestination, nullptr);
        CALFMessage* record = ALF_NewMessage();
        // Given a caller's record, ALF_LogFormat writes the expanded text and the level into it. A
        // 5000-character expansion keeps its first 4094 characters, and the record is then
        // delivered through the "error" filter.
        ALF_LogFormat(nullptr, record, ALF_LEVEL_ERROR, "%s", std::string(5000, 'x').c_str());
        EXPECT_EQ(std::string(ALF_GetMessageField(record, "Message")), std::string(4094, 'x'));
        EXPECT_STREQ(ALF_GetMessageField(record, "Level"), "3");
        ALF_FreeMessage(record);

        // The record the destination rendered was cut to its 1024-byte buffer.
        ASSERT_EQ(collector.texts.size(), 1u);
        // The 4094-character Message rendered by the fancy formatter into the collector's
        // 1024-byte buffer keeps 1023 characters plus the terminator.
        EXPECT_EQ(collector.texts[0], std::string(1023, 'x'));
    }).join();
}

TEST(LoggingInterface, RegistrationAndLookups)
{
    // A named client with an integer of caller data; it is released with ALF_FreeClient.
    CALFClient* client = ALF_CreateClient("capi", 5);
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(ALF_GetClientName(client), "capi");
    EXPECT_EQ(ALF_GetClientData(client), 5);
    ALF_AddStandardFormatters(client);

    Collector first;
    int secondCalls = 0;
    EXPECT_TRUE(ALF_AddFuncDestination(client, "d", "formatter:basic", CollectDestination, &first));
    // A second destination under an existing name is refused, and the first one stays registered,
    // as the next lookups show.
    EXPECT_FALSE(ALF_AddFuncDestination(client, "d", nullptr, OtherDestination, &secondCalls));
    EXPECT_EQ(ALF_GetDestinationCallback(client, "d"), &CollectDestination);
    EXPECT_STREQ(ALF_GetDestinationFormatter(client, "d"), "formatter:basic");
    EXPECT_EQ(ALF_GetDestinationCallback(client, "missing"), nullptr);
    EXPECT_EQ(ALF_GetDestinationFormatter(client, "missing"), nullptr);

    EXPECT_TRUE(ALF_AddFilter(client, "f", "Level < 5", "d"));
    // A duplicate filter name returns false, yet the stored expression becomes the new empty one,
    // as the next line checks. An empty expression matches every record, so the information
    // message below gets through.
    EXPECT_FALSE(ALF_AddFilter(client, "f", "", "d"));
    EXPECT_STREQ(ALF_GetFilterExpression(client, "f"), "");
    EXPECT_STREQ(ALF_GetFilterDestination(client, "f"), "d");
    EXPECT_EQ(ALF_GetFilterExpression(client, "missing"), nullptr);

    ALF_LogInformation(client, "hello");
    ASSERT_EQ(first.texts.size(), 1u);
    // The refused destination was never registered, so it is never called.
    EXPECT_EQ(secondCalls, 0);
    // The basic formatter's output holds the level as "L6" and the quoted message, and its Domain
    // comes from the client's name because the record has none.
    EXPECT_NE(first.texts[0].find(", L6: \"hello\""), std::string::npos) << first.texts[0];
    EXPECT_NE(first.texts[0].find(" Domain = capi"), std::string::npos) << first.texts[0];

    EXPECT_EQ(ALF_GetFormatterCallback(client, "formatter:basic"), &BasicFormatter);
    EXPECT_EQ(ALF_GetFormatterCallback(client, "formatter:nothing"), nullptr);
    EXPECT_TRUE(ALF_AddFuncFormatter(client, "mine", BasicFormatter, nullptr));
    EXPECT_FALSE(ALF_AddFuncFormatter(client, "mine", DebugFormatter, nullptr));
    EXPECT_TRUE(ALF_RemoveFormatter(client, "mine"));
    // The first removal finds the standard formatters and returns true; the second finds none and
    // returns false.
    EXPECT_TRUE(ALF_RemoveStandardFormatters(client));
    EXPECT_FALSE(ALF_RemoveStandardFormatters(client));

    EXPECT_TRUE(ALF_RemoveFilter(client, "f"));
    EXPECT_TRUE(ALF_RemoveDestination(client, "d"));
    EXPECT_FALSE(ALF_RemoveDestination(client, "d"));

    ALF_SetClientName(client, "renamed");
    ALF_SetClientData(client, -1);
    // The copy carries the new name and data and must be freed separately from the original.
    CALFClient* copy = ALF_CopyClient(client);
    EXPECT_STREQ(ALF_GetClientName(copy), "renamed");
    EXPECT_EQ(ALF_GetClientData(copy), -1);
    ALF_FreeClient(copy);
    ALF_FreeClient(client);
    EXPECT_EQ(ALF_CopyClient(nullptr), nullptr);
}

TEST(LoggingInterface, DefaultClientLookups)
{
    std::thread([] {
        // A fresh thread's default client already has the standard formatters, has no name and
        // holds no stored record.
        EXPECT_EQ(ALF_GetFormatterCallback(nullptr, "formatter:basic"), &BasicFormatter);
        EXPECT_EQ(ALF_GetFormatterCallback(nullptr, "formatter:nothing"), nullptr);
        EXPECT_EQ(ALF_GetClientName(nullptr), nullptr);
        EXPECT_EQ(ALF_GetClientMessage(nullptr), nullptr);
    }).join();
}

TEST(LoggingInterface, Records)
{
    CALFMessage* record = ALF_NewMessage();
    // A new record starts with at least five fields, indexed 0 to count-1 in the map's own order;
    // index count answers null.
    const int count = ALF_GetMessageFieldCount(record);
    EXPECT_GE(count, 5);
    EXPECT_EQ(ALF_GetMessageFieldName(record, static_cast<unsigned>(count)), nullptr);
    EXPECT_EQ(ALF_GetMessageFieldName(record, 0), record->begin()->first.c_str());

    ALF_SetMessageField(record, "Name", "value");
    EXPECT_EQ(ALF_GetMessageFieldCount(record), count + 1);
    EXPECT_STREQ(ALF_GetMessageField(record, "Name"), "value");
    EXPECT_STREQ(ALF_GetMessageFieldFormatted(record, "Name", "[%s]"), "[value]");
    // Reading an absent field answers an empty string and does not add the field; the count stays
    // the same.
    EXPECT_STREQ(ALF_GetMessageField(record, "Absent"), "");
    EXPECT_EQ(ALF_GetMessageFieldCount(record), count + 1);

    // A spec boost::format rejects answers NULL instead of throwing.
    EXPECT_EQ(ALF_GetMessageFieldFormatted(record, "Name", "%"), nullptr);
    EXPECT_EQ(ALF_GetMessageFieldFormatted(record, "Name", "%s %s"), nullptr);

    // The level is stored as a number and read back as its decimal text.
    ALF_SetMessageLevel(record, 2);
    EXPECT_STREQ(ALF_GetMessageField(record, "Level"), "2");
    ALF_RemoveMessageField(record, "Name");
    EXPECT_EQ(ALF_GetMessageFieldCount(record), count);

    // A record given to a logging call keeps the new Level and Message.
    ALF_LogFormat(nullptr, record, ALF_LEVEL_WARNING, "%d items", 3);
    EXPECT_STREQ(ALF_GetMessageField(record, "Level"), "4");
    EXPECT_STREQ(ALF_GetMessageField(record, "Message"), "3 items");
    // Text passed straight to ALF_LogText is not cut: all 6000 characters are kept, unlike the
    // 4094 limit on printf expansions.
    ALF_LogText(nullptr, record, ALF_LEVEL_NOTICE, std::string(6000, 't'));
    EXPECT_EQ(std::string(ALF_GetMessageField(record, "Message")).size(), 6000u);

    // The client takes the record over and keeps a copy.
    CALFClient* client = ALF_CreateClient("holder", 0);
    // The client takes ownership of record, which is not freed here. Its Level reads "5", left by
    // the notice call above.
    ALF_SetClientMessage(client, record);
    CALFMessage* stored = ALF_GetClientMessage(client);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(ALF_GetMessageField(stored, "Level"), "5");
    // Setting the client's own stored record again keeps that record rather than freeing it.
    ALF_SetClientMessage(client, stored); // its own record: kept, not freed
    EXPECT_EQ(ALF_GetClientMessage(client), stored);
    ALF_FreeClient(client);

    // Freeing a null message or a null client does nothing.
    ALF_FreeMessage(nullptr);
    ALF_FreeClient(nullptr);
}

TEST(LoggingInterface, BadFilterIsReportedWhenFirstUsed)
{
    CALFClient* client = ALF_CreateClient("bad", 0);
    int calls = 0;
    ALF_AddFuncDestination(client, "d", nullptr, OtherDestination, &calls);
    testing::internal::CaptureStdout();
    // "Level = 3" is accepted when added and prints nothing; the error shows only when the filter
    // is first evaluated.
    EXPECT_TRUE(ALF_AddFilter(client, "f", "Level = 3", "d"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    ALF_LogError(client, "first");
    // The report begins with "ALF Error: ". The failing filter matches nothing, so the destination
    // is never called.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ALF Error: ", 0), 0u);
    EXPECT_EQ(calls, 0);
    ALF_FreeClient(client);
}

TEST(LoggingInterface, StandardDestinations)
{
    CALFClient* client = ALF_CreateClient("std", 0);
    ALF_AddStandardFormatters(client);
    // The standard destinations print each record's rendered text to standard output followed by a
    // newline. Here the Format template's %[n] takes the value of field "n".
    EXPECT_TRUE(ALF_AddStandardDestinations(client));
    testing::internal::CaptureStdout();
    CALFMessage* record = ALF_NewMessage();
    ALF_SetMessageField(record, "Format", "obj %[n]");
    ALF_SetMessageField(record, "n", "12");
    ALF_LogMessage(client, record);
    ALF_FreeMessage(record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "obj 12\n");
    EXPECT_TRUE(ALF_RemoveStandardDestinations(client));
    // The second removal finds nothing left to remove and returns false.
    EXPECT_FALSE(ALF_RemoveStandardDestinations(client));
    ALF_FreeClient(client);
}

// Freeing a client through the interface never frees what the thread's
// stack owns, and never leaves the stack pointing at a freed client.
TEST(LoggingInterface, FreeingCurrentClients)
{
    std::thread([] {
        CALFClient* base = ALF_GetCurrentClient();
        // The thread's stack owns the default client, so this free is ignored and the client stays
        // current and usable.
        ALF_FreeClient(base); // owned by the stack: left alone
        EXPECT_EQ(ALF_GetCurrentClient(), base);
        int calls = 0;
        EXPECT_TRUE(ALF_AddFuncDestination(nullptr, "d", nullptr, OtherDestination, &calls));
        ALF_AddFilter(nullptr, "f", "", "d");
        ALF_LogInformation(nullptr, "still works");
        EXPECT_EQ(calls, 1);

        CALFClient* created = ALF_CreateClient("pushed", 0);
        // A client pushed by pointer becomes current; freeing it through the interface takes it
        // off the stack, so the default client is current again and keeps logging.
        CALFClient::Push(created);
        EXPECT_EQ(ALF_GetCurrentClient(), created);
        ALF_FreeClient(created);
        EXPECT_EQ(ALF_GetCurrentClient(), base);
        ALF_LogInformation(nullptr, "after free");
        EXPECT_EQ(calls, 2);
    }).join(); // the thread's end releases the default client exactly once
}

// The job's worker thread: two function destinations with the template
// formatter and level filters, fed with engine-style records.
struct JobLog {
    // Taken by both destinations around their updates.
    std::mutex lock;
    // Text of the last record that reached the error destination.
    std::string errorMessage;
    // Every rendered record from either destination, in the order they arrived.
    std::vector<std::string> log;
};

// Renders with the formatter callback into a 1024-byte buffer, then stores the text both as the
// last error and in the log. With no callback, it records nothing.
int JobErrorDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* job)
{
    if (!format)
        return 0;
    char buffer[1024];
    size_t size = sizeof buffer;
    format(client, message, buffer, &size, nullptr);
    auto* log = static_cast<JobLog*>(job);
    std::lock_guard<std::mutex> guard(log->lock);
    log->errorMessage = buffer;
    log->log.push_back(buffer);
    return 0;
}

// Same as the error destination, except that it only appends to the log.
int JobInfoDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* job)
{
    if (!format)
        return 0;
    char buffer[1024];
    size_t size = sizeof buffer;
    format(client, message, buffer, &size, nullptr);
    auto* log = static_cast<JobLog*>(job);
    std::lock_guard<std::mutex> guard(log->lock);
    log->log.push_back(buffer);
    return 0;
}

TEST(LoggingInterface, JobWorkerThreadEndToEnd)
{
    JobLog job;
    std::thread([&job] {
        // The worker thread's current client; the registrations stay on this thread and are gone
        // when it ends.
        CALFClient* client = ALF_GetCurrentClient();
        ASSERT_TRUE(ALF_AddFuncDestination(client, "error", "formatter:fancy", JobErrorDestination, &job));
        ASSERT_TRUE(ALF_AddFilter(client, "error", "Level == ALF_LEVEL_ERROR", "error"));
        ASSERT_TRUE(ALF_AddFuncDestination(client, "info", "formatter:fancy", JobInfoDestination, &job));
        ASSERT_TRUE(ALF_AddFilter(client, "info", "Level == ALF_LEVEL_INFORMATION", "info"));

        // What the engine sends, through the current client.
        CALFMessage scaling;
        scaling.Field(ALFField::Level()) = std::int64_t(ALF_LEVEL_INFORMATION);
        // A %[name|spec] placeholder formats the field with the printf-style spec after the bar,
        // so 299.5 with %.2f renders as "299.50".
        scaling.Field(ALFField::Format()) =
            "Scaling obj %[obj_id] from [%[xdpi|%.2f], %[ydpi|%.2f]] dpi to %[dpi|%.2f] dpi using %[filter]";
        scaling.Field("obj_id") = std::int64_t(17);
        scaling.Field("xdpi") = 300.0;
        scaling.Field("ydpi") = 299.5;
        scaling.Field("dpi") = 150.0;
        scaling.Field("filter") = "Lanczos";
        CALFClient::Current()->Log(scaling);

        CALFMessage bits;
        bits.Field(ALFField::Level()) = std::int64_t(ALF_LEVEL_ERROR);
        bits.Field(ALFField::Format()) = "Error: %[bits]-bit images aren't supported";
        bits.Field("bits") = std::int64_t(12);
        CALFClient::Current()->Log(bits);

        // A warning matches neither filter, so it is dropped and appears nowhere in the log.
        CALFMessage warning;
        warning.Field(ALFField::Level()) = std::int64_t(ALF_LEVEL_WARNING);
        warning.Field(ALFField::Format()) = "Warning: image %[obj_id] is odd";
        warning.Field("obj_id") = std::int64_t(3);
        CALFClient::Current()->Log(warning);

        CALFMessage aborted;
        aborted.Field(ALFField::Level()) = std::int64_t(ALF_LEVEL_ERROR);
        // This record has a Message and no Format; the fancy formatter renders the Message text as
        // it stands.
        aborted.Field(ALFField::Message()) = "User aborted processing";
        CALFClient::Current()->Log(aborted);
    }).join();

    EXPECT_EQ(job.log, (std::vector<std::string>{"Scaling obj 17 from [300.00, 299.50] dpi to 150.00 dpi using Lanczos",
                                                 "Error: 12-bit images aren't supported", "User aborted processing"}));
    // Two errors came through, and the destination kept the later one.
    EXPECT_EQ(job.errorMessage, "User aborted processing");

    // The main thread's client saw none of it.
    EXPECT_EQ(ALF_GetDestinationCallback(nullptr, "error"), nullptr);
}

} // namespace
