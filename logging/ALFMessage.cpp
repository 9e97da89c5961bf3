// Log records, field values and their text forms.

#include "logging/ALFMessage.h"

#include "logging/FieldText.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace Mirrat {
namespace LogInfo {

// ---------------------------------------------------------------- FieldText

void FieldText::Assign(const char* text, int mode)
{
    // A null text is treated as the empty text.
    if (!text)
        text = "";
    // Mode 0 interns the text. Mode 1 reuses the name only when it is already interned and
    // otherwise keeps a private copy, so it never adds to the registry. Mode 2 always copies. Any
    // other mode leaves the value unchanged.
    switch (mode) {
    case 0:
        text_ = InternedName(text);
        break;
    case 1: {
        InternedName existing = InternedName::Existing(text);
        if (!existing.IsNull())
            text_ = existing;
        else
            text_ = std::string(text);
        break;
    }
    case 2:
        text_ = std::string(text);
        break;
    default:
        break;
    }
}

void FieldText::Assign(const InternedName& name)
{
    if (const InternedName* held = std::get_if<InternedName>(&text_)) {
        StringRegistry* registry = held->registry();
        // The held name and the new one may come from different registries. When they do and the
        // held registry has width 1, the new name's characters are interned into the held
        // registry; in every other case the name is stored as it is.
        if (registry && name.registry() && registry != name.registry() && !name.IsNull() && registry->Width() == 1 &&
            name.c_str()) {
            text_ = InternedName(name.c_str(), registry);
            return;
        }
    }
    text_ = name;
}

void FieldText::AssignString(const std::string& text)
{
    // Assigning into the held string lets it keep its allocation when the new text fits.
    if (std::string* held = std::get_if<std::string>(&text_))
        *held = text;
    else
        text_ = text;
}

const char* FieldText::c_str() const noexcept
{
    if (const std::string* s = std::get_if<std::string>(&text_))
        return s->c_str();
    return std::get<InternedName>(text_).c_str();
}

std::size_t FieldText::size() const noexcept
{
    if (const std::string* s = std::get_if<std::string>(&text_))
        return s->size();
    const char* chars = std::get<InternedName>(text_).c_str();
    // An interned name without characters counts as length 0.
    return chars ? std::strlen(chars) : 0;
}

bool FieldText::IsNull() const noexcept
{
    const InternedName* name = std::get_if<InternedName>(&text_);
    // Only a held InternedName can be null; a string, even an empty one, never is.
    return name && name->IsNull();
}

bool operator==(const FieldText& a, const FieldText& b) noexcept
{
    // A null text equals only another null text, so an empty string does not equal a null name.
    if (a.IsNull() || b.IsNull())
        return a.IsNull() && b.IsNull();
    const std::size_t n = a.size();
    // Compares sizes and then bytes, so an interned text and a copied text with the same
    // characters are equal.
    return n == b.size() && std::memcmp(a.c_str(), b.c_str(), n) == 0;
}

// ---------------------------------------------------------------- FieldValue setters

template <class T>
void FieldValue::AssignOtherKind(const T& v)
{
    // If constructing the new alternative throws, the variant is set to the empty alternative
    // before rethrowing, so it holds the empty value rather than no value.
    try {
        value_.template emplace<T>(v);
    } catch (...) {
        value_.template emplace<boost::blank>();
        throw;
    }
}

template <class T>
void FieldValue::AssignSameKind(const T& v)
{
    // Assigning into the held alternative runs the type's own assignment instead of destroying and
    // rebuilding it.
    std::get<T>(value_) = v;
}

template <>
void FieldValue::AssignSameKind<FieldText>(const FieldText& v)
{
    std::get<FieldText>(value_) = v;
}

template <>
void FieldValue::AssignSameKind<Quantity>(const Quantity& v)
{
    // Quantity's own assignment changes it, and tells its watchers, only
    // when the value or the units differ.
    std::get<Quantity>(value_) = v;
}

template <>
void FieldValue::AssignSameKind<Dimension>(const Dimension& v)
{
    // Dimension's assignment takes its lock and changes each component only
    // when it differs.
    std::get<Dimension>(value_) = v;
}

template <>
void FieldValue::AssignSameKind<FieldBuffer>(const FieldBuffer& v)
{
    // Only count and bytes are copied onto the held buffer.
    FieldBuffer& held = std::get<FieldBuffer>(value_);
    held.count = v.count;
    held.bytes = v.bytes;
}

template <class T>
void FieldValue::AssignValue(const T& v)
{
    // The same kind is assigned in place, and another kind replaces the alternative. A Quantity
    // over a Quantity therefore keeps the held object and tells its watchers only of a real
    // change.
    if (std::holds_alternative<T>(value_))
        AssignSameKind(v);
    else
        AssignOtherKind(v);
}

void FieldValue::AssignText(const char* text)
{
    FieldText t;
    // Mode 2 copies the characters, so the field never refers to the caller's buffer and nothing
    // is interned.
    t.Assign(text, 2);
    AssignValue(t);
}

void FieldValue::AssignText(const std::string& text) { AssignValue(FieldText(text)); }

void FieldValue::AssignLong(std::int64_t value) { AssignValue(value); }

void FieldValue::AssignUnsignedLong(std::uint64_t value) { AssignValue(value); }

void FieldValue::AssignTime(const boost::posix_time::ptime& value) { AssignValue(value); }

FieldValue& FieldValue::operator=(const InternedName& name)
{
    AssignValue(FieldText(name));
    return *this;
}

FieldValue& FieldValue::operator=(double value)
{
    AssignValue(value);
    return *this;
}

FieldValue& FieldValue::operator=(const Quantity& value)
{
    AssignValue(value);
    return *this;
}

FieldValue& FieldValue::operator=(const Dimension& value)
{
    AssignValue(value);
    return *this;
}

FieldValue& FieldValue::operator=(const boost::posix_time::time_duration& value)
{
    AssignValue(value);
    return *this;
}

FieldValue& FieldValue::operator=(const FieldBuffer& value)
{
    AssignValue(value);
    return *this;
}

// ---------------------------------------------------------------- text forms

namespace {

// Called only for special values, so anything neither not-a-date-time nor +infinity is -infinity.
std::string SpecialTimeText(const boost::posix_time::ptime& t)
{
    if (t.is_not_a_date_time())
        return "not-a-date-time";
    if (t.is_pos_infinity())
        return "+infinity";
    return "-infinity";
}

std::string SpecialDurationText(const boost::posix_time::time_duration& d)
{
    if (d.is_not_a_date_time())
        return "not-a-date-time";
    if (d.is_pos_infinity())
        return "+infinity";
    return "-infinity";
}

// strftime of a broken-down time; the empty text when the result is empty
// or does not fit the 128 bytes a time text may take.
std::string FormatTm(const std::tm& tm, const char* format, std::size_t capacity)
{
    // strftime answers 0 when the result does not fit, so an overlong result gives the empty text
    // rather than a truncated one. The capacity is capped at the buffer's 128 bytes.
    char buffer[128];
    if (capacity > sizeof buffer)
        capacity = sizeof buffer;
    const std::size_t n = std::strftime(buffer, capacity, format, &tm);
    return std::string(buffer, n);
}

std::string BufferText(const FieldBuffer& b) { return "Buffer of size " + std::to_string(b.count); }

std::string QuantityText(const Quantity& q)
{
    std::string out;
    q.ToText(out, true, false);
    return out;
}

std::string DimensionText(const Dimension& d)
{
    std::string out;
    d.ToText(out, " x ", true);
    return out;
}

// %.17g in the classic form, independent of the process locale.
std::string RealText(double x)
{
    char buffer[64];
    // 17 significant digits read back as the same double, and to_chars ignores the locale, so the
    // decimal point is always '.'. A failure gives the empty text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 17);
    if (result.ec != std::errc())
        return std::string();
    return std::string(buffer, result.ptr);
}

// The current offset of local time from UTC, in seconds.
long LocalOffsetSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{}, utc{};
    // Both conversions are of the same instant, and timegm turns each broken-down time into
    // seconds. Their difference is, for example, 7200 two hours east of UTC and negative west of
    // it. A failed conversion gives 0.
    if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc))
        return 0;
    return static_cast<long>(timegm(&local) - timegm(&utc));
}

} // namespace

std::string FieldValue::DurationToText(const boost::posix_time::time_duration& d)
{
    if (d.is_special())
        return SpecialDurationText(d);
    std::int64_t us = d.total_microseconds();
    std::string sign;
    if (us < 0) {
        sign = "-";
        // The most negative count cannot be negated; it is far outside any
        // duration this program measures, so clamping loses nothing real.
        us = us == INT64_MIN ? INT64_MAX : -us;
    }
    // 3,723,500,000 us gives hours 1, minutes 2, seconds 3 and the text "1:02:03". The fraction of
    // a second shows only when hours and minutes are both 0.
    const std::int64_t hours = us / 3600000000LL;
    const int minutes = static_cast<int>((us / 60000000LL) % 60);
    const int seconds = static_cast<int>((us / 1000000LL) % 60);
    char buffer[64];
    if (hours != 0) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d:%02d", hours, minutes, seconds);
        return sign + buffer;
    }
    if (minutes != 0) {
        std::snprintf(buffer, sizeof buffer, "%d:%02d", minutes, seconds);
        return sign + buffer;
    }
    // Here the duration is under a minute, so seconds plus the microsecond remainder is the whole
    // duration; 2,500,000 us passes 2.5 with 2 to DoubleToSignificantText.
    const double s = seconds + static_cast<double>(us % 1000000) / 1e6;
    return sign + DoubleToSignificantText(2, s);
}

std::string FieldValue::TimeToTextWithSpec(const boost::posix_time::ptime& t, const std::string& spec)
{
    if (t.is_special())
        return SpecialTimeText(t);
    std::string format;
    bool utc = false;
    // A spec starting with '%' is the format, shown in local time. Otherwise the part before the
    // first '%' is a prefix, and only the exact prefix "UTC" selects UTC: "UTC%H:%M" formats %H:%M
    // in UTC, and "UTC" alone formats %c in UTC. "GMT%H" and the empty spec use local time, the
    // empty spec with %c.
    if (!spec.empty() && spec[0] == '%') {
        format = spec;
    } else {
        const std::size_t p = spec.find('%');
        format = p == std::string::npos ? "%c" : spec.substr(p);
        utc = spec.compare(0, p == std::string::npos ? spec.size() : p, "UTC") == 0 &&
              (p == std::string::npos ? spec.size() : p) == 3;
    }
    boost::posix_time::ptime shown = t;
    if (!utc) {
        // Adding the offset throws when the result leaves the representable range; the time is
        // then shown unshifted.
        try {
            shown = t + boost::posix_time::seconds(LocalOffsetSeconds());
        } catch (const std::exception&) {
            shown = t;
        }
        // Shifting can also produce a special value, which to_tm cannot convert.
        if (shown.is_special())
            return SpecialTimeText(shown);
    }
    std::tm tm = boost::posix_time::to_tm(shown);
    return FormatTm(tm, format.c_str(), 128);
}

FieldText FieldValue::ToText() const
{
    switch (value_.index()) {
    case kFieldEmpty:
        return FieldText(std::string());
    case kFieldSigned:
        return FieldText(std::to_string(std::get<std::int64_t>(value_)));
    case kFieldUnsigned:
        return FieldText(std::to_string(std::get<std::uint64_t>(value_)));
    case kFieldReal:
        return FieldText(RealText(std::get<double>(value_)));
    case kFieldText:
        return std::get<FieldText>(value_);
    case kFieldQuantity:
        return FieldText(QuantityText(std::get<Quantity>(value_)));
    case kFieldDimension:
        return FieldText(DimensionText(std::get<Dimension>(value_)));
    case kFieldTime: {
        const auto& t = std::get<boost::posix_time::ptime>(value_);
        if (t.is_special())
            return FieldText(SpecialTimeText(t));
        const std::tm tm = boost::posix_time::to_tm(t);
        // Stored times are shown in UTC to the minute with a 'Z' suffix and no offset; seconds are
        // dropped.
        return FieldText(FormatTm(tm, "%Y-%m-%dT%H:%MZ", 64));
    }
    case kFieldDuration:
        return FieldText(DurationToText(std::get<boost::posix_time::time_duration>(value_)));
    case kFieldBuffer:
        return FieldText(BufferText(std::get<FieldBuffer>(value_)));
    default:
        return FieldText(std::string());
    }
}

std::string FieldValue::ToTextWithSpec(const std::string& spec) const
{
    // Numbers are written in the classic form whatever the global locale is.
    const auto format = [&spec] { return boost::format(spec, std::locale::classic()); };
    switch (value_.index()) {
    case kFieldEmpty:
        return format().str();
    case kFieldSigned:
        return (format() % std::get<std::int64_t>(value_)).str();
    case kFieldUnsigned:
        return (format() % std::get<std::uint64_t>(value_)).str();
    case kFieldReal:
        return (format() % std::get<double>(value_)).str();
    case kFieldText: {
        const char* chars = std::get<FieldText>(value_).c_str();
        return (format() % (chars ? chars : "")).str();
    }
    // Quantities, dimensions and buffers ignore the spec and give their default text.
    case kFieldQuantity:
        return QuantityText(std::get<Quantity>(value_));
    case kFieldDimension:
        return DimensionText(std::get<Dimension>(value_));
    case kFieldTime:
        return TimeToTextWithSpec(std::get<boost::posix_time::ptime>(value_), spec);
    case kFieldDuration: {
        // For durations the spec is a time_facet duration format, installed on a classic locale
        // for this stream only.
        auto facet = std::make_unique<boost::posix_time::time_facet>();
        facet->time_duration_format(spec.c_str());
        std::ostringstream out;
        out.imbue(std::locale(std::locale::classic(), facet.release())); // the locale owns the facet
        out << std::get<boost::posix_time::time_duration>(value_);
        return out.str();
    }
    case kFieldBuffer:
        return BufferText(std::get<FieldBuffer>(value_));
    default:
        return std::string();
    }
}

// ---------------------------------------------------------------- MessageField

const FieldText& MessageField::Text(const char* wanted)
{
    // The cached text is reused only when it was made with the same spec; otherwise it is rebuilt
    // and the spec remembered, so alternating specs re-render each time.
    if (wanted) {
        // An empty wanted spec also matches a text cached by the no-spec path below, so it returns
        // the default text when one is cached.
        if (!text.IsNull() && spec == wanted)
            return text;
        std::string made = value.ToTextWithSpec(wanted);
        text = FieldText(std::move(made));
        spec = wanted;
        return text;
    }
    // Without a spec the default text is used, cached under an empty spec.
    if (!text.IsNull() && spec.empty())
        return text;
    FieldText made = value.ToText();
    text = std::move(made);
    spec.clear();
    return text;
}

// ---------------------------------------------------------------- keys

const MessageField& EmptyField()
{
    // One shared empty field is returned by reference for every missing key, so callers never hold
    // a reference to a temporary.
    static const MessageField empty;
    return empty;
}

const InternedName& CreationTimeKey()
{
    static const InternedName name("_creation_time");
    return name;
}

const InternedName& StartTimeKey()
{
    static const InternedName name("_start_time");
    return name;
}

const InternedName& StopTimeKey()
{
    static const InternedName name("_stop_time");
    return name;
}

const InternedName& RunTimeKey()
{
    static const InternedName name("_run_time");
    return name;
}

const InternedName& ThumbnailKey()
{
    static const InternedName name("_thumbnail");
    return name;
}

namespace {

const MessageField& FieldOf(const Map& map, const InternedName& key)
{
    // Looks up without inserting, so a missing key leaves the map unchanged.
    const auto it = map.find(key);
    return it == map.end() ? EmptyField() : it->second;
}

} // namespace

const MessageField& CreationTime(const Map& map) { return FieldOf(map, CreationTimeKey()); }

const MessageField& StartTime(const Map& map) { return FieldOf(map, StartTimeKey()); }

const MessageField& StopTime(const Map& map) { return FieldOf(map, StopTimeKey()); }

const MessageField& RunTime(const Map& map) { return FieldOf(map, RunTimeKey()); }

} // namespace LogInfo
} // namespace Mirrat

// ---------------------------------------------------------------- standard names

namespace ALFField {

// Each expansion defines a function answering a name interned on its first call.
#define VANTRIM_FIELD_NAME(function, text)                                                                             \
    const Mirrat::InternedName& function()                                                                             \
    {                                                                                                                  \
        static const Mirrat::InternedName name(text);                                                                  \
        return name;                                                                                                   \
    }

VANTRIM_FIELD_NAME(Message, "Message")
VANTRIM_FIELD_NAME(Format, "Format")
VANTRIM_FIELD_NAME(Level, "Level")
VANTRIM_FIELD_NAME(Time, "Time")
VANTRIM_FIELD_NAME(Domain, "Domain")
VANTRIM_FIELD_NAME(Host, "Host")
VANTRIM_FIELD_NAME(PID, "PID")
VANTRIM_FIELD_NAME(UID, "UID")
VANTRIM_FIELD_NAME(GID, "GID")
VANTRIM_FIELD_NAME(Default, "Default")

#undef VANTRIM_FIELD_NAME

} // namespace ALFField

// Calling every name function once builds all of them.
void FieldNamesInit()
{
    ALFField::Message();
    ALFField::Format();
    ALFField::Level();
    ALFField::Time();
    ALFField::Domain();
    ALFField::Host();
    ALFField::PID();
    ALFField::UID();
    ALFField::GID();
    ALFField::Default();
}

namespace {

// Runs FieldNamesInit while this file's globals are initialized. The names are function-local
// statics, so a record made earlier still builds them on demand.
const bool gFieldNamesReady = (FieldNamesInit(), true);

// The process-wide defaults, built once by the first record and never changed.
const boost::shared_ptr<const Mirrat::LogInfo::Map>& Defaults()
{
    // The language runs this initializer once, even with concurrent first callers; each record
    // then copies the finished map.
    static const boost::shared_ptr<const Mirrat::LogInfo::Map> defaults = [] {
        auto map = boost::make_shared<Mirrat::LogInfo::Map>();
        (*map)[ALFField::Level()].value.AssignLong(7);
        (*map)[ALFField::PID()].value.AssignLong(static_cast<std::int64_t>(getpid()));
        // gethostname need not terminate a truncated name, so the last byte is forced to '\0'. A
        // failed or empty name leaves Host unset.
        char host[256];
        if (gethostname(host, sizeof host) == 0) {
            host[sizeof host - 1] = '\0';
            if (host[0] != '\0')
                (*map)[ALFField::Host()].value.AssignText(host);
        }
        (*map)[ALFField::UID()].value.AssignUnsignedLong(static_cast<std::uint64_t>(getuid()));
        (*map)[ALFField::GID()].value.AssignUnsignedLong(static_cast<std::uint64_t>(getgid()));
        // The map is handed out as const, so the defaults cannot change after they are built.
        return boost::shared_ptr<const Mirrat::LogInfo::Map>(map);
    }();
    return defaults;
}

} // namespace

// ---------------------------------------------------------------- CALFMessage

CALFMessage::CALFMessage() { SetDefaults(); }

void CALFMessage::SetDefaults()
{
    (void)gFieldNamesReady;
    const boost::shared_ptr<const Mirrat::LogInfo::Map>& defaults = Defaults();
    // Replaces every field with a copy of the defaults, so fields set earlier on this record are
    // lost.
    Mirrat::LogInfo::Map::operator=(*defaults);

    // Time is each record's own creation instant in UTC, so it is set per record rather than kept
    // in the shared defaults.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // A failed conversion throws out of the constructor, so no record exists without a time.
    if (!gmtime_r(&now, &utc))
        throw std::runtime_error("could not convert calendar time to UTC time");
    Mirrat::LogInfo::MessageField& time = Field(ALFField::Time());
    time.value.AssignTime(boost::posix_time::ptime_from_tm(utc));
    // Clearing the cached text makes the next Text() render the newly assigned time.
    time.ClearText();
}

// operator[] inserts an empty field when the name is absent, so this always answers a field and
// may grow the record.
Mirrat::LogInfo::MessageField& CALFMessage::Field(const Mirrat::InternedName& name) { return (*this)[name]; }

const Mirrat::LogInfo::MessageField& CALFMessage::GetField(const Mirrat::InternedName& name) const
{
    const auto it = find(name);
    // Unlike Field, this never inserts; a missing name gives the shared empty field.
    return it == end() ? Mirrat::LogInfo::EmptyField() : it->second;
}

const char* CALFMessage::GetFieldText(const Mirrat::InternedName& name, const char* spec)
{
    const auto it = find(name);
    // A missing field gives the empty text. Otherwise the pointer refers to the field's cached
    // text and stays valid while that field is unchanged.
    if (it == end())
        return "";
    return it->second.Text(spec).c_str();
}
