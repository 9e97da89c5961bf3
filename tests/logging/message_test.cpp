// Log records: defaults, field access, assignment across kinds, cached texts.

#include "logging/ALFMessage.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Mirrat::InternedName;
using Mirrat::LogInfo::FieldText;
using Mirrat::LogInfo::FieldValue;
using Mirrat::LogInfo::MessageField;

TEST(Message, NewRecordHoldsTheDefaultsAndTheTime)
{
    const std::time_t before = std::time(nullptr);
    CALFMessage record;
    const std::time_t after = std::time(nullptr);

    std::set<std::string> names;
    for (const auto& [name, field] : record) {
        names.insert(name.c_str());
        EXPECT_FALSE(field.HasText()) << name.c_str();
    }
    std::set<std::string> expected = {"Level", "PID", "UID", "GID", "Time"};
    char host[256] = {};
    if (gethostname(host, sizeof host) == 0 && host[0] != '\0') {
        expected.insert("Host");
        ASSERT_NE(record.GetField(ALFField::Host()).value.Get<FieldText>(), nullptr);
        EXPECT_STREQ(record.GetField(ALFField::Host()).value.Get<FieldText>()->c_str(), host);
    }
    EXPECT_EQ(names, expected);

    EXPECT_EQ(*record.GetField(ALFField::Level()).value.Get<std::int64_t>(), 7);
    EXPECT_EQ(*record.GetField(ALFField::PID()).value.Get<std::int64_t>(), getpid());
    EXPECT_EQ(*record.GetField(ALFField::UID()).value.Get<std::uint64_t>(), getuid());
    EXPECT_EQ(*record.GetField(ALFField::GID()).value.Get<std::uint64_t>(), getgid());

    const auto* time = record.GetField(ALFField::Time()).value.Get<boost::posix_time::ptime>();
    ASSERT_NE(time, nullptr);
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    EXPECT_EQ(time->time_of_day().fractional_seconds(), 0);
    EXPECT_GE((*time - epoch).total_seconds(), before);
    EXPECT_LE((*time - epoch).total_seconds(), after);

    EXPECT_STREQ(record.GetFieldText(ALFField::Level()), "7");
}

// SetDefaults does more than fill in missing fields: the added Message field is dropped and Level
// goes back from 3 to 7.
TEST(Message, SetDefaultsReplacesEveryField)
{
    CALFMessage record;
    record.Field(ALFField::Message()) = "hello";
    record.Field(ALFField::Level()) = 3;
    record.SetDefaults();
    EXPECT_EQ(record.count(ALFField::Message()), 0u);
    EXPECT_EQ(*record.GetField(ALFField::Level()).value.Get<std::int64_t>(), 7);

    // A record set up from an empty map, as producers with their own storage do.
    CALFMessage other;
    // After clear() empties the map, SetDefaults alone must rebuild as many fields as a freshly
    // constructed record holds.
    other.clear();
    other.SetDefaults();
    EXPECT_EQ(other.size(), record.size());
}

TEST(Message, FieldInsertsAndGetFieldDoesNot)
{
    CALFMessage record;
    const std::size_t count = record.size();
    const InternedName name("Extra");

    // Looking up an absent name through GetField or GetFieldText, with or without a format, gives
    // an empty value or "" and must not insert anything, so size stays the same.
    EXPECT_TRUE(record.GetField(name).value.IsEmpty());
    EXPECT_STREQ(record.GetFieldText(name), "");
    EXPECT_STREQ(record.GetFieldText(name, "%d"), "");
    EXPECT_EQ(record.size(), count);

    // Field inserts an empty entry with no cached text and an empty spec, growing size by one.
    // Later calls through Field or GetField return that same object, so the reference stays
    // usable.
    MessageField& field = record.Field(name);
    EXPECT_TRUE(field.value.IsEmpty());
    EXPECT_FALSE(field.HasText());
    EXPECT_TRUE(field.spec.empty());
    EXPECT_EQ(record.size(), count + 1);
    EXPECT_EQ(&record.Field(name), &field);
    EXPECT_EQ(&record.GetField(name), &field);
}

TEST(Message, ChangingOneFieldClearsOnlyItsCachedText)
{
    CALFMessage record;
    // Calling Text() on every field fills each cache, so the next loop can tell exactly which
    // caches the assignment cleared.
    for (auto& [name, field] : record)
        field.Text();
    // Assigning Level must drop only Level's cached text. Every other field, PID included, keeps
    // its cache.
    record.Field(ALFField::Level()) = 3;
    for (const auto& [name, field] : record)
        EXPECT_EQ(field.HasText(), !(name == ALFField::Level())) << name.c_str();
    // A fresh lookup renders the new Level value 3, while PID still renders the process id from
    // its cache.
    EXPECT_STREQ(record.GetFieldText(ALFField::Level()), "3");
    EXPECT_STREQ(record.GetFieldText(ALFField::PID()), std::to_string(getpid()).c_str());
}

TEST(Message, CopiesAreIndependentButShareBufferBytes)
{
    CALFMessage original;
    original.Field(ALFField::Message()) = "one";
    // The buffer holds three bytes. The copy below is expected to point at these same bytes rather
    // than duplicate them.
    Mirrat::LogInfo::FieldBuffer buffer;
    buffer.count = 3;
    buffer.bytes.reset(new char[3]{'a', 'b', 'c'});
    original.Field(InternedName("Data")) = buffer;

    // Copy construction gives an independent map: setting Message to "two" in the copy leaves the
    // original's "one".
    CALFMessage copy(original);
    copy.Field(ALFField::Message()) = "two";
    EXPECT_STREQ(original.GetFieldText(ALFField::Message()), "one");
    EXPECT_STREQ(copy.GetFieldText(ALFField::Message()), "two");
    EXPECT_EQ(copy.GetField(InternedName("Data")).value.Get<Mirrat::LogInfo::FieldBuffer>()->bytes.get(),
              buffer.bytes.get());

    CALFMessage assigned;
    // Copy assignment into a default record ends with the same field count and field values as the
    // source.
    assigned = original;
    EXPECT_EQ(assigned.size(), original.size());
    EXPECT_STREQ(assigned.GetFieldText(ALFField::Message()), "one");
}

TEST(Message, FieldsAreOrderedByCanonicalPointer)
{
    // Both records receive the same four names, in opposite insertion orders.
    CALFMessage a, b;
    const char* names[] = {"zeta", "alpha", "Mid", "beta"};
    for (const char* n : names)
        a.Field(InternedName(n)) = 1;
    for (int i = 3; i >= 0; --i)
        b.Field(InternedName(names[i])) = 1;

    std::vector<const void*> order;
    // Iteration follows the address of each name's interned pointer, not its text. So the sequence
    // equals the same pointers sorted with std::less and matches across insertion orders.
    for (const auto& entry : a)
        order.push_back(entry.first.pointer());
    std::vector<const void*> sorted = order;
    std::sort(sorted.begin(), sorted.end(), std::less<const void*>());
    EXPECT_EQ(order, sorted);

    std::vector<const void*> other;
    for (const auto& entry : b)
        other.push_back(entry.first.pointer());
    EXPECT_EQ(order, other);
}

TEST(Message, AssigningAcrossKindsReplacesTheValue)
{
    // A default-constructed FieldValue reports kFieldEmpty before any step runs.
    FieldValue value;
    EXPECT_EQ(value.Kind(), Mirrat::LogInfo::kFieldEmpty);

    struct Step {
        std::function<void(FieldValue&)> assign;
        int kind;
        const char* text;
    };
    // Each step assigns over whatever kind the previous step left, so the table also covers
    // switches between kinds. Assigning an InternedName yields kFieldText, and a null text skips
    // the ToText check.
    const Step steps[] = {
        {[](FieldValue& v) { v.AssignLong(-5); }, Mirrat::LogInfo::kFieldSigned, "-5"},
        {[](FieldValue& v) { v.AssignUnsignedLong(5); }, Mirrat::LogInfo::kFieldUnsigned, "5"},
        {[](FieldValue& v) { v = 2.5; }, Mirrat::LogInfo::kFieldReal, "2.5"},
        {[](FieldValue& v) { v.AssignText("text"); }, Mirrat::LogInfo::kFieldText, "text"},
        {[](FieldValue& v) { v = Mirrat::Quantity(300.0, 2, 7); }, Mirrat::LogInfo::kFieldQuantity, nullptr},
        {[](FieldValue& v) { v = InternedName("named"); }, Mirrat::LogInfo::kFieldText, "named"},
        {[](FieldValue& v) { v = Mirrat::Dimension(10, 0, 1.0, 2.0); }, Mirrat::LogInfo::kFieldDimension, nullptr},
        {[](FieldValue& v) { v.AssignTime(boost::posix_time::ptime(boost::gregorian::date(2012, 3, 4))); },
         Mirrat::LogInfo::kFieldTime, "2012-03-04T00:00Z"},
        {[](FieldValue& v) { v = boost::posix_time::seconds(2); }, Mirrat::LogInfo::kFieldDuration, "2"},
        {[](FieldValue& v) {
             // A buffer with count 7 and no bytes still renders from its count alone, as "Buffer
             // of size 7".
             v = Mirrat::LogInfo::FieldBuffer{7, nullptr};
         },
         Mirrat::LogInfo::kFieldBuffer, "Buffer of size 7"},
        {[](FieldValue& v) { v = 42; }, Mirrat::LogInfo::kFieldSigned, "42"},
        {[](FieldValue& v) { v = 42u; }, Mirrat::LogInfo::kFieldUnsigned, "42"},
    };
    for (const auto& step : steps) {
        step.assign(value);
        EXPECT_EQ(value.Kind(), step.kind);
        if (step.text) {
            EXPECT_STREQ(value.ToText().c_str(), step.text);
        }
    }
}

TEST(Message, TextsAreCopiedOrInternedAsAsked)
{
    // A text assigned to a value is a private copy, never the caller's storage.
    char scratch[] = "volatile";
    FieldValue value;
    value.AssignText(scratch);
    // Overwriting the caller's array after assignment must not change the stored text, and that
    // stored copy is not interned.
    scratch[0] = 'V';
    EXPECT_STREQ(value.ToText().c_str(), "volatile");
    EXPECT_FALSE(value.Get<FieldText>()->IsInterned());

    // Assigning an InternedName stores interned text instead of a private copy.
    value = InternedName("Interned");
    EXPECT_TRUE(value.Get<FieldText>()->IsInterned());

    // The interned-pointer checks below compare against this registry's Find results.
    Mirrat::StringRegistry* registry = Mirrat::StringRegistry::Get(1);
    struct ModeCase {
        const char* text;
        int mode;
        bool interned;
    };
    InternedName known("KnownFieldTextForModeOne");
    // Mode 0 interns even a brand-new text. Mode 1 interns only text already registered, which the
    // known name above ensures. Mode 2 copies even a registered text.
    const ModeCase cases[] = {
        {"FieldTextModeZeroNew", 0, true},
        {"KnownFieldTextForModeOne", 1, true},
        {"FieldTextModeOneNeverSeen", 1, false},
        {"KnownFieldTextForModeOne", 2, false},
    };
    for (const auto& c : cases) {
        FieldText t;
        t.Assign(c.text, c.mode);
        EXPECT_EQ(t.IsInterned(), c.interned) << c.text << " " << c.mode;
        EXPECT_STREQ(t.c_str(), c.text);
        // An interned result shares storage with the registry entry, so its pointer equals Find
        // for the same text.
        if (c.interned) {
            EXPECT_EQ(t.Name()->c_str(), registry->Find(c.text));
        }
    }
    // Mode 1 reads the registry without adding to it, so the unseen text stays unregistered.
    EXPECT_EQ(registry->Find("FieldTextModeOneNeverSeen"), nullptr);

    FieldText unchanged;
    // An unsupported mode 7 leaves the text null, with a null c_str.
    unchanged.Assign("x", 7);
    EXPECT_TRUE(unchanged.IsNull());
    EXPECT_EQ(unchanged.c_str(), nullptr);

    FieldText s;
    // AssignString keeps the embedded NUL, giving size 3, so the result differs from the
    // one-character "a".
    s.AssignString(std::string("a\0b", 3));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_FALSE(s == FieldText(std::string("a")));
}

TEST(Message, QuantityWatchersHearOnlyRealChanges)
{
    // Only real changes are counted. The goingAway call sent when the watched object is destroyed
    // is ignored.
    struct Counter : Mirrat::Watcher<Mirrat::Quantity> {
        int changes = 0;
        void Changed(Mirrat::Watched<Mirrat::Quantity>*, bool goingAway) override
        {
            if (!goingAway)
                ++changes;
        }
    };
    CALFMessage record;
    MessageField& field = record.Field(InternedName("Resolution"));
    field = Mirrat::Quantity(300.0, 2, 7);
    // The const_cast exposes the stored Quantity itself, so a watcher can be attached to the value
    // held inside the field.
    auto* held = const_cast<Mirrat::Quantity*>(field.value.Get<Mirrat::Quantity>());
    ASSERT_NE(held, nullptr);

    Counter counter;
    held->AddWatcher(&counter);
    // An equal Quantity is assigned in place without notifying. The held pointer still names the
    // same object afterwards.
    field = Mirrat::Quantity(300.0, 2, 7);
    EXPECT_EQ(counter.changes, 0);
    EXPECT_EQ(field.value.Get<Mirrat::Quantity>(), held); // assigned in place
    // A different value, 150 instead of 300, produces exactly one notification.
    field = Mirrat::Quantity(150.0, 2, 7);
    EXPECT_EQ(counter.changes, 1);
    // The watcher is detached before the field is turned into text, which replaces the held
    // Quantity.
    held->RemoveWatcher(&counter);

    field = "now a text";
    EXPECT_EQ(field.value.Kind(), Mirrat::LogInfo::kFieldText);
}

TEST(Message, TimingKeyGetters)
{
    // Without the key, the getter returns the shared EmptyField by reference. Once the key is set,
    // it returns the map's own entry.
    Mirrat::LogInfo::Map map;
    EXPECT_EQ(&Mirrat::LogInfo::StartTime(map), &Mirrat::LogInfo::EmptyField());
    map[Mirrat::LogInfo::StartTimeKey()] = 5;
    EXPECT_EQ(&Mirrat::LogInfo::StartTime(map), &map[Mirrat::LogInfo::StartTimeKey()]);
    EXPECT_EQ(&Mirrat::LogInfo::RunTime(map), &Mirrat::LogInfo::EmptyField());
    EXPECT_STREQ(Mirrat::LogInfo::CreationTimeKey().c_str(), "_creation_time");
    EXPECT_STREQ(Mirrat::LogInfo::StopTimeKey().c_str(), "_stop_time");
    EXPECT_STREQ(Mirrat::LogInfo::ThumbnailKey().c_str(), "_thumbnail");
    EXPECT_STREQ(ALFField::Default().c_str(), "Default");
    EXPECT_STREQ(ALFField::Format().c_str(), "Format");
}

} // namespace
