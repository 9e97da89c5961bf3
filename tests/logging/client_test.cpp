// Log clients: dispatch through filters, registration, the per-thread stack.
#include "logging/ALF.h"
#include "logging/ALFClient.h"
#include "logging/ALFDestination.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"
#include "logging/FancyFormatter.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using Mirrat::InternedName;

namespace {

// What a recording destination saw: its name and a copy of every record.
struct Delivery {
    std::string destination;
    CALFMessage record;
};

// Records every write with the destination's name and a copy of the record. It has no formatter,
// and the vector it fills must outlive it.
class RecordingDestination : public CALFDestination {
public:
    RecordingDestination(const char* name, std::vector<Delivery>* log)
        : CALFDestination(InternedName(name), InternedName()), log_(log)
    {}
    bool Write(CALFClient&, const boost::shared_ptr<CALFMessage>& record) override
    {
        // The record is copied, so changes the client makes afterwards do not reach the copy, and
        // the Domain the client set on it can be checked.
        log_->push_back({Name().c_str(), *record});
        return true;
    }

private:
    std::vector<Delivery>* log_;
};

class ThrowingDestination : public CALFDestination {
public:
    explicit ThrowingDestination(const char* name) : CALFDestination(InternedName(name), InternedName()) {}
    // The client catches the exception and prints "ALF Error: " followed by its message, then goes
    // on to the other filters.
    bool Write(CALFClient&, const boost::shared_ptr<CALFMessage>&) override { throw std::runtime_error("disk gone"); }
};

void AddFilter(CALFClient& client, const char* name, const char* expression, const char* destination)
{
    client.AddFilter(FilterEntry(InternedName(name), InternedName(expression), InternedName(destination)));
}

CALFMessage LevelRecord(int level, const char* text = "text")
{
    CALFMessage record;
    record.Field(ALFField::Level()) = std::int64_t(level);
    record.Field(ALFField::Message()) = text;
    return record;
}

// Tells an absent Domain ("(null)") apart from an empty one.
std::string DomainOf(CALFMessage& record)
{
    const char* text = record.GetFieldText(ALFField::Domain());
    return text ? text : "(null)";
}

// A non-empty Domain in the record is kept; otherwise the delivered copy gets the client's name.
// For example, {"engine", "", "engine"}: the empty Domain is replaced. A null or empty client name
// gives an empty Domain, never a missing one.
TEST(ClientDispatch, DomainRule)
{
    struct Case {
        const char* clientName; // null: default client
        const char* domain;     // null: no Domain field
        std::string delivered;
    };
    const Case cases[] = {
        {"engine", nullptr, "engine"}, {"engine", "x", "x"}, {"engine", "", "engine"},
        {nullptr, nullptr, ""},        {"", nullptr, ""},    {nullptr, "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clientName ? c.clientName : "(null)") + "/" + (c.domain ? c.domain : "(none)"));
        std::vector<Delivery> log;
        CALFClient client(InternedName(c.clientName));
        client.AdoptDestination(new RecordingDestination("d", &log));
        AddFilter(client, "all", "", "d");
        CALFMessage record = LevelRecord(6);
        if (c.domain)
            record.Field(ALFField::Domain()) = c.domain;
        const size_t fieldsBefore = record.size();
        client.Log(record);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(DomainOf(log[0].record), c.delivered);
        // The client delivers a copy with Domain set, so the caller's record keeps its field
        // count.
        EXPECT_EQ(record.size(), fieldsBefore); // the caller's record is untouched
    }
}

// Filters run in name order, not the order they were added. For a level-3 record, "a" sends it to
// d1, "b" to d2 (3 is at or below the warning level), and "c" to d1. The filters "e" and "f" name
// no registered destination and are skipped silently. A level-6 record passes only "a".
TEST(ClientDispatch, FiltersDeliverInNameOrder)
{
    std::vector<Delivery> log;
    CALFClient client(InternedName("engine"));
    client.AdoptDestination(new RecordingDestination("d1", &log));
    client.AdoptDestination(new RecordingDestination("d2", &log));
    AddFilter(client, "c", "Level == ALF_LEVEL_ERROR", "d1");
    AddFilter(client, "b", "Level <= ALF_LEVEL_WARNING", "d2");
    AddFilter(client, "a", "", "d1");
    AddFilter(client, "e", "", "absent"); // names no registered destination
    AddFilter(client, "f", "", "");       // names no destination at all

    CALFMessage error = LevelRecord(3);
    client.Log(error);
    std::vector<std::string> order;
    for (const Delivery& d : log)
        order.push_back(d.destination);
    EXPECT_EQ(order, (std::vector<std::string>{"d1", "d2", "d1"}));

    log.clear();
    CALFMessage info = LevelRecord(6);
    client.Log(info);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].destination, "d1");

    // A client without filters delivers nothing.
    std::vector<Delivery> quiet;
    // Destinations receive nothing unless a filter names them.
    CALFClient bare;
    bare.AdoptDestination(new RecordingDestination("d", &quiet));
    bare.Log(info);
    EXPECT_TRUE(quiet.empty());
}

TEST(ClientDispatch, DuplicateNames)
{
    std::vector<Delivery> first;
    std::vector<Delivery> second;
    CALFClient client;
    EXPECT_TRUE(client.AdoptDestination(new RecordingDestination("error", &first)));
    // A second destination under a taken name is refused, and the first keeps receiving records.
    EXPECT_FALSE(client.AdoptDestination(new RecordingDestination("error", &second)));
    // For formatters, the first registration under a name wins, so "f" still calls BasicFormatter.
    EXPECT_TRUE(client.AddFormatter(boost::make_shared<CALFFuncFormatter>(InternedName("f"), BasicFormatter, nullptr)));
    EXPECT_FALSE(
        client.AddFormatter(boost::make_shared<CALFFuncFormatter>(InternedName("f"), DebugFormatter, nullptr)));
    auto formatter = boost::dynamic_pointer_cast<CALFFuncFormatter>(client.FindFormatter(InternedName("f")));
    ASSERT_TRUE(formatter);
    EXPECT_EQ(formatter->Callback(), &BasicFormatter);

    EXPECT_TRUE(
        client.AddFilter(FilterEntry(InternedName("error"), InternedName("Level == 1"), InternedName("error"))));
    // As with the interface, the refused duplicate still replaces the expression with an empty
    // one. This is why the level-3 record below reaches "error" although "Level == 1" would not
    // match it.
    EXPECT_FALSE(client.AddFilter(FilterEntry(InternedName("error"), InternedName(""), InternedName("error"))));
    ASSERT_NE(client.FindFilter(InternedName("error")), nullptr);
    EXPECT_STREQ(client.FindFilter(InternedName("error"))->Expression().c_str(), "");

    CALFMessage record = LevelRecord(3);
    client.Log(record);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(second.empty());

    EXPECT_TRUE(client.RemoveDestination(InternedName("error")));
    EXPECT_FALSE(client.RemoveDestination(InternedName("error")));
    EXPECT_TRUE(client.RemoveFilter(InternedName("error")));
    EXPECT_FALSE(client.RemoveFilter(InternedName("error")));
}

// A failing filter reports on standard output, matches nothing, and leaves
// the other filters working.
TEST(ClientDispatch, FailingFilterPrintsAlfError)
{
    struct Case {
        const char* expression;
        const char* report;
    };
    const Case cases[] = {
        {"Level ==", "ALF Error: Syntax error.\n"},
        {"Level # 3", "ALF Error: Could not match token. (# 3) remaining.\n"},
        {"Level == true", "ALF Error: COperand::boolValue() cannot get a bool.\n"},
        {"Message", "ALF Error: COperand::boolValue() cannot get a bool.\n"},
        {"Message < 3", nullptr}, // a text that is not a number; any report will do
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        std::vector<Delivery> log;
        CALFClient client;
        client.AdoptDestination(new RecordingDestination("bad", &log));
        client.AdoptDestination(new RecordingDestination("good", &log));
        AddFilter(client, "a-bad", c.expression, "bad");
        AddFilter(client, "b-good", "", "good");

        CALFMessage record = LevelRecord(3, "not a number");
        testing::internal::CaptureStdout();
        client.Log(record);
        client.Log(record);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.report) {
            EXPECT_EQ(out, std::string(c.report) + c.report);
        } else {
            EXPECT_EQ(out.rfind("ALF Error: ", 0), 0u) << out;
        }
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].destination, "good");
        EXPECT_EQ(log[1].destination, "good");
    }
}

TEST(ClientDispatch, ThrowingDestinationDoesNotStopTheOthers)
{
    std::vector<Delivery> log;
    CALFClient client;
    // The broken destination's filter runs first; its exception is reported once, and "fine" still
    // gets the record.
    client.AdoptDestination(new ThrowingDestination("broken"));
    client.AdoptDestination(new RecordingDestination("fine", &log));
    AddFilter(client, "1", "", "broken");
    AddFilter(client, "2", "", "fine");
    CALFMessage record = LevelRecord(6);
    testing::internal::CaptureStdout();
    client.Log(record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ALF Error: disk gone\n");
    EXPECT_EQ(log.size(), 1u);
}

TEST(ClientDispatch, CopySharesObjectsAndCompiledFilters)
{
    std::vector<Delivery> log;
    CALFClient client(InternedName("orig"), 42);
    client.AdoptDestination(new RecordingDestination("d", &log));
    AddFilter(client, "f", "Level == 3", "d");
    CALFMessage record = LevelRecord(3);
    // Logging once compiles the filter, so the copy can be checked to share the compiled machine
    // as well as the destination object.
    client.Log(record); // compiles the filter
    CALFClient copy(client);
    EXPECT_EQ(copy.Data(), 42);
    EXPECT_EQ(copy.FindDestination(InternedName("d")), client.FindDestination(InternedName("d")));
    EXPECT_EQ(copy.FindFilter(InternedName("f"))->Machine(), client.FindFilter(InternedName("f"))->Machine());
    // Both clients share the destination object and write into the same log, so it holds two
    // deliveries.
    copy.Log(record);
    EXPECT_EQ(log.size(), 2u);
}

// A function formatter tries 256, 512 and 1024 bytes.
int gFormatterCalls = 0;
std::vector<size_t> gFormatterSizes;
// Records each size it is offered and fails below 512, so a caller that grows its buffer succeeds
// on the second try.
bool TrueFromSize512(CALFClient*, CALFMessage*, char* buffer, size_t* size, void*)
{
    ++gFormatterCalls;
    gFormatterSizes.push_back(*size);
    if (*size < 512)
        return false;
    std::snprintf(buffer, *size, "at %zu", *size);
    return true;
}
// Always fails, so the caller has to try every size it knows.
bool AlwaysFalse(CALFClient*, CALFMessage*, char*, size_t* size, void*)
{
    ++gFormatterCalls;
    gFormatterSizes.push_back(*size);
    return false;
}

// Format stops at the first size that succeeds. When all three fail, it returns false and leaves
// the text as it was.
TEST(FuncFormatter, RetriesWithLargerBuffers)
{
    CALFMessage record = LevelRecord(6);
    gFormatterCalls = 0;
    gFormatterSizes.clear();
    CALFFuncFormatter halfway(InternedName("halfway"), TrueFromSize512, nullptr);
    std::string text = "unchanged";
    EXPECT_TRUE(halfway.Format(record, text));
    EXPECT_EQ(text, "at 512");
    EXPECT_EQ(gFormatterSizes, (std::vector<size_t>{256, 512}));

    gFormatterCalls = 0;
    gFormatterSizes.clear();
    CALFFuncFormatter never(InternedName("never"), AlwaysFalse, nullptr);
    text = "unchanged";
    EXPECT_FALSE(never.Format(record, text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(gFormatterSizes, (std::vector<size_t>{256, 512, 1024}));
}

// A function destination gets its formatter's callback only when that is a
// function formatter registered on the client.
ALF_FormatterCallback gSeenFormat = nullptr;
int gDestinationCalls = 0;
// Stores the callback it was handed, so the test can compare it with the expected one.
int SeeFormat(CALFClient*, CALFMessage*, ALF_FormatterCallback format, void*)
{
    ++gDestinationCalls;
    gSeenFormat = format;
    return 0;
}

// A class-based formatter; a function destination naming it gets no callback, because it is not a
// function formatter.
class ClassFormatter : public CALFFormatter {
public:
    ClassFormatter() : CALFFormatter(InternedName("formatter:class")) {}
    using CALFFormatter::Format;
    bool Format(CALFClient&, CALFMessage&, std::string& text) override
    {
        text = "class";
        return true;
    }
};

TEST(FuncDestination, ReceivesTheFormatterCallback)
{
    CALFClient client;
    ALF_AddStandardFormatters(&client);
    client.AdoptFormatter(new ClassFormatter);
    struct Case {
        const char* formatter;
        ALF_FormatterCallback expected;
    };
    const Case cases[] = {{"formatter:fancy", &FancyFormatterCallback},
                          {"formatter:basic", &BasicFormatter},
                          {nullptr, nullptr},
                          {"formatter:nothing", nullptr},
                          {"formatter:class", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formatter ? c.formatter : "(none)");
        CALFFuncDestination destination(InternedName("d"), InternedName(c.formatter), SeeFormat, nullptr);
        // Preset to a non-null value, so a null result proves that the destination passed null.
        gSeenFormat = &AlwaysFalse;
        gDestinationCalls = 0;
        EXPECT_TRUE(destination.Write(client, boost::make_shared<CALFMessage>()));
        EXPECT_EQ(gDestinationCalls, 1);
        EXPECT_EQ(gSeenFormat, c.expected);
    }
    CALFFuncDestination noCallback(InternedName("d"), InternedName(), nullptr, nullptr);
    // A destination without a callback has nothing to call, and Write returns false.
    EXPECT_FALSE(noCallback.Write(client, boost::make_shared<CALFMessage>()));
}

// ------------------------------------------------------------- client stack

TEST(ClientStack, FreshThreadHasDefaultClientWithStandardFormatters)
{
    std::thread([] {
        // Each thread creates its default client on first use and returns that same client
        // afterwards. It has no name, no destinations and no filters, only the three standard
        // formatters, so the record logged below goes nowhere.
        CALFClient* client = CALFClient::Current();
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(CALFClient::Current(), client);
        EXPECT_TRUE(client->Name().IsNull());
        EXPECT_TRUE(client->Destinations().empty());
        EXPECT_TRUE(client->Filters().empty());
        EXPECT_EQ(client->Formatters().size(), 3u);
        EXPECT_TRUE(client->FindFormatter(BasicFormatterName()));
        EXPECT_TRUE(client->FindFormatter(DebugFormatterName()));
        EXPECT_TRUE(client->FindFormatter(FancyFormatterName()));
        CALFMessage record = LevelRecord(3);
        client->Log(record); // dropped: nowhere to go
    }).join();
}

TEST(ClientStack, PushPopAndDestroy)
{
    std::thread([] {
        CALFClient* base = CALFClient::Current();

        auto* pushed = new CALFClient(InternedName("pushed"));
        CALFClient::Push(pushed);
        EXPECT_EQ(CALFClient::Current(), pushed);
        CALFClient::Pop();
        EXPECT_EQ(CALFClient::Current(), base);

        // Destroying a client pushed by pointer removes every entry of it.
        CALFClient::Push(pushed);
        CALFClient::Push(pushed);
        delete pushed;
        EXPECT_EQ(CALFClient::Current(), base);

        // Shared entries keep their client alive until popped.
        auto shared = boost::make_shared<CALFClient>(InternedName("shared"));
        boost::weak_ptr<CALFClient> watch = shared;
        // The stack's shared entry keeps the client alive after the last outside reference is
        // dropped, until the entry is popped.
        CALFClient::Push(shared);
        shared.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_STREQ(CALFClient::Current()->Name().c_str(), "shared");
        EXPECT_TRUE(CALFClient::IsOwnedByThreadStack(CALFClient::Current()));
        CALFClient::Pop();
        EXPECT_TRUE(watch.expired());

        // Popping more than was pushed keeps the default client.
        CALFClient::Pop();
        CALFClient::Pop();
        EXPECT_EQ(CALFClient::Current(), base);
        EXPECT_TRUE(CALFClient::IsOwnedByThreadStack(base));
    }).join();
}

// A client still pushed when its thread ends is released with the stack.
TEST(ClientStack, ThreadEndReleasesSharedEntries)
{
    // The stack entry holds the last reference after the thread drops its own; it is released when
    // the thread ends, so the client has expired once the main thread resets its own pointer.
    auto shared = boost::make_shared<CALFClient>(InternedName("worker"));
    boost::weak_ptr<CALFClient> watch = shared;
    std::thread([shared]() mutable {
        CALFClient::Push(shared);
        shared.reset();
    }).join();
    shared.reset();
    EXPECT_TRUE(watch.expired());
}

} // namespace
