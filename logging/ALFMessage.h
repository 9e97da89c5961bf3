// Log records: named, typed fields with a cached text form of each value.
#pragma once

#include "support/Dimension.h"
#include "support/Quantity.h"
#include "support/StringRegistry.h"

#include <boost/blank.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_array.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace Mirrat {
namespace LogInfo {

// The text of a field: an interned name (alternative 0) or a private string
// (alternative 1).  A default FieldText is the null name of registry 1.
class FieldText {
public:
    FieldText() = default;
    FieldText(const InternedName& name) : text_(name) {}
    FieldText(const std::string& text) : text_(text) {}
    FieldText(std::string&& text) : text_(std::move(text)) {}

    // mode 0: intern the text in registry 1 and hold the name;
    // mode 1: hold the interned name when registry 1 already holds the text,
    //         otherwise a private copy (never adds to the registry);
    // mode 2: hold a private copy;
    // any other mode leaves the text unchanged.  A null text counts as "".
    void Assign(const char* text, int mode);
    // Holds the name; when this already holds a name of another registry, the
    // text is interned again in the held registry and that name is held.
    void Assign(const InternedName& name);
    // Holds a private copy (assigned in place when a string is already held).
    void AssignString(const std::string& text);

    // The characters; null only for the null interned name.
    const char* c_str() const noexcept;
    // The number of bytes of the text (a private string may hold NUL bytes).
    std::size_t size() const noexcept;
    // True for the null interned name: a field holding it has no cached text.
    bool IsNull() const noexcept;
    bool IsInterned() const noexcept { return text_.index() == 0; }
    // The held name, or null when a private string is held.
    const InternedName* Name() const noexcept { return std::get_if<InternedName>(&text_); }
    // The held string, or null when an interned name is held.
    const std::string* String() const noexcept { return std::get_if<std::string>(&text_); }

    // Character-wise equality of two texts (the null name equals only itself).
    friend bool operator==(const FieldText& a, const FieldText& b) noexcept;

private:
    std::variant<InternedName, std::string> text_;
};

// The byte count and the bytes; copies share the bytes.
struct FieldBuffer {
    std::uint64_t count = 0;
    boost::shared_array<char> bytes;
};

// The kinds of a field value, in the order of the variant's alternatives.
enum FieldKind {
    kFieldEmpty = 0,
    kFieldSigned = 1,
    kFieldUnsigned = 2,
    kFieldReal = 3,
    kFieldText = 4,
    kFieldQuantity = 5,
    kFieldDimension = 6,
    kFieldTime = 7,
    kFieldDuration = 8,
    kFieldBuffer = 9,
};

class FieldValue {
public:
    using Variant = std::variant<boost::blank, std::int64_t, std::uint64_t, double, FieldText, Quantity, Dimension,
                                 boost::posix_time::ptime, boost::posix_time::time_duration, FieldBuffer>;

    FieldValue() = default;

    // Setters: each assigns the value and nothing else (the owning field's
    // cached text is cleared by the caller).
    void AssignText(const char* text);        // private copy; null counts as ""
    void AssignText(const std::string& text); // private copy
    void AssignLong(std::int64_t value);
    void AssignUnsignedLong(std::uint64_t value);
    void AssignTime(const boost::posix_time::ptime& value);
    FieldValue& operator=(const InternedName& name); // text, interned
    FieldValue& operator=(const char* text)
    {
        AssignText(text);
        return *this;
    }
    FieldValue& operator=(const std::string& text)
    {
        AssignText(text);
        return *this;
    }
    FieldValue& operator=(double value);
    FieldValue& operator=(int value)
    {
        AssignLong(value);
        return *this;
    }
    FieldValue& operator=(long value)
    {
        AssignLong(value);
        return *this;
    }
    FieldValue& operator=(long long value)
    {
        AssignLong(value);
        return *this;
    }
    FieldValue& operator=(unsigned value)
    {
        AssignUnsignedLong(value);
        return *this;
    }
    FieldValue& operator=(unsigned long value)
    {
        AssignUnsignedLong(value);
        return *this;
    }
    FieldValue& operator=(unsigned long long value)
    {
        AssignUnsignedLong(value);
        return *this;
    }
    FieldValue& operator=(const Quantity& value);
    FieldValue& operator=(const Dimension& value);
    FieldValue& operator=(const boost::posix_time::ptime& value)
    {
        AssignTime(value);
        return *this;
    }
    FieldValue& operator=(const boost::posix_time::time_duration& value);
    FieldValue& operator=(const FieldBuffer& value);

    // The kind held (FieldKind), the variant's index.
    int Kind() const noexcept { return static_cast<int>(value_.index()); }
    bool IsEmpty() const noexcept { return value_.index() == kFieldEmpty; }
    const Variant& Value() const noexcept { return value_; }
    template <class T>
    const T* Get() const noexcept
    {
        return std::get_if<T>(&value_);
    }

    // Plain text of the value.
    FieldText ToText() const;
    // Text shaped by a spec; throws boost::io::format_error for a spec that
    // boost::format rejects for the integer, real, text and empty kinds.
    std::string ToTextWithSpec(const std::string& spec) const;

    // Text of a duration: "h:mm:ss", "m:ss" or seconds with two significant digits.
    static std::string DurationToText(const boost::posix_time::time_duration& d);
    // Text of a time point with a strftime spec, optionally prefixed by the zone
    // ("UTC%H:%M"); local time otherwise.
    static std::string TimeToTextWithSpec(const boost::posix_time::ptime& t, const std::string& spec);

private:
    // Assignment to a value of the held kind; Quantities and Dimensions are
    // changed (and their watchers told) only when they differ.
    template <class T>
    void AssignSameKind(const T& v);
    // Replaces the held value by one of another kind; the empty kind is left
    // when the construction fails.
    template <class T>
    void AssignOtherKind(const T& v);
    template <class T>
    void AssignValue(const T& v);

    Variant value_;
};

// One field of a record: the value, its cached text and the spec that text was
// made with (empty for the plain text).
struct MessageField {
    FieldValue value;
    FieldText text; // the null name: no cached text
    std::string spec;

    // The cached text for the spec (null: the plain text), made when needed.
    const FieldText& Text(const char* spec = nullptr);
    // Forgets the cached text; every change of the value must call it.
    void ClearText() { text = FieldText(); }
    bool HasText() const noexcept { return !text.IsNull(); }

    // Assigns a value and clears the cached text.
    template <class T>
    MessageField& operator=(const T& v)
    {
        value = v;
        ClearText();
        return *this;
    }
};

// Records order their fields by the numeric value of the canonical pointer.
using Map = std::map<InternedName, MessageField, InternedName::PointerLess>;

// Keys of the job's timing fields.
const InternedName& CreationTimeKey();
const InternedName& StartTimeKey();
const InternedName& StopTimeKey();
const InternedName& RunTimeKey();
const InternedName& ThumbnailKey();

// The field of that key, or a shared empty field when absent.
const MessageField& CreationTime(const Map& map);
const MessageField& StartTime(const Map& map);
const MessageField& StopTime(const Map& map);
const MessageField& RunTime(const Map& map);

// The shared, never-changed empty field.
const MessageField& EmptyField();

} // namespace LogInfo
} // namespace Mirrat

// Standard field names, interned in registry 1 before main.
namespace ALFField {
const Mirrat::InternedName& Message();
const Mirrat::InternedName& Format();
const Mirrat::InternedName& Level();
const Mirrat::InternedName& Time();
const Mirrat::InternedName& Domain();
const Mirrat::InternedName& Host();
const Mirrat::InternedName& PID();
const Mirrat::InternedName& UID();
const Mirrat::InternedName& GID();
const Mirrat::InternedName& Default();
} // namespace ALFField

// Interns the standard field names (runs before main; safe to call again).
void FieldNamesInit();

// A log record: an ordered map from field name to field.
class CALFMessage : public Mirrat::LogInfo::Map {
public:
    // A record holding the process-wide defaults and "Time".
    CALFMessage();
    CALFMessage(const CALFMessage&) = default;
    CALFMessage& operator=(const CALFMessage&) = default;
    ~CALFMessage() = default;

    // Replaces every field by a copy of the process-wide defaults ("Level" 7,
    // "PID", "Host" when known, "UID", "GID"), then sets "Time" to now (whole
    // seconds, UTC).  Throws std::runtime_error when the time cannot be converted.
    void SetDefaults();

    // Get-or-insert; a new field is empty with no cached text.
    Mirrat::LogInfo::MessageField& Field(const Mirrat::InternedName& name);
    // The field, or the shared empty field when absent; never inserts.
    const Mirrat::LogInfo::MessageField& GetField(const Mirrat::InternedName& name) const;

    // The text of a field, plain (spec null) or shaped by a spec; "" for an
    // absent field (nothing is inserted).  Valid until the field changes, its
    // text is made with another spec, or the record goes.  Null only for a
    // text field holding the null name.
    const char* GetFieldText(const Mirrat::InternedName& name, const char* spec = nullptr);
};
