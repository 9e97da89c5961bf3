#include "logging/FancyFormatter.h"

#include "logging/ALFClient.h"
#include "logging/ALFMessage.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>

#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <mutex>

using Mirrat::InternedName;
using Mirrat::LogInfo::FieldText;
using Mirrat::LogInfo::FieldValue;

namespace {

// Largest number accepted in a directive of a rendered template: item
// numbers, widths, precisions and tab columns. Larger ones would make
// boost::format allocate without bound (or overflow while reading them).
constexpr unsigned kMaxDirectiveNumber = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at i; false when its value exceeds the cap.
bool ReadBoundedNumber(const std::string& text, size_t& i)
{
    unsigned value = 0;
    bool bounded = true;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        if (bounded) {
            value = value * 10 + unsigned(text[i] - '0');
            if (value > kMaxDirectiveNumber)
                bounded = false;
        }
    }
    return bounded;
}

// Checks every directive of a boost::format text before boost::format parses
// it: numbers must stay within the cap, and a fill tabulation ("%20T") must not
// take "%" as its fill character, which makes boost::format count fewer items
// than it then parses and write past its item table; left alignment ("-")
// must not be combined with internal alignment ("_"), and "%n" must not
// occur: both trip assertions inside boost::format.
bool DirectivesSafe(const std::string& text)
{
    static constexpr const char* kDirectiveChars = "0123456789$'-=_ +#.*hljzLwI";
    size_t i = 0;
    while ((i = text.find('%', i)) != std::string::npos) {
        ++i;
        if (i < text.size() && text[i] == '%') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '|')
            ++i;
        if (i < text.size() && IsDigit(text[i])) {
            if (!ReadBoundedNumber(text, i))
                return false;
            if (i < text.size() && text[i] == '%') { // "%N%" ends here
                ++i;
                continue;
            }
        }
        bool left = false;
        bool internal = false;
        while (i < text.size() && text[i] != '\0' && std::strchr(kDirectiveChars, text[i])) {
            left = left || text[i] == '-';
            internal = internal || text[i] == '_';
            if (left && internal)
                return false;
            if (IsDigit(text[i])) {
                if (!ReadBoundedNumber(text, i))
                    return false;
            } else {
                ++i;
            }
        }
        // "%n" is skipped by boost::format without resetting its item, whose
        // flags then leak into the next directive and trip an assertion.
        if (i < text.size() && text[i] == 'n')
            return false;
        if (i < text.size() && text[i] == 'T') {
            ++i;
            if (i < text.size() && text[i] == '%')
                return false;
        }
        if (i < text.size())
            ++i; // the conversion character, or the fill character after "T"
    }
    return true;
}

std::string TimeText(const boost::posix_time::ptime& time)
{
    if (time.is_special())
        return boost::posix_time::to_simple_string(time);
    std::tm tm = boost::posix_time::to_tm(time);
    char buffer[64];
    size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%MZ", &tm);
    return std::string(buffer, length);
}

std::string FieldTextString(const FieldText& text)
{
    const char* chars = text.c_str();
    return chars ? std::string(chars, text.size()) : std::string();
}

// Feeds the value by kind; kinds without a number or text of their own are
// fed as their plain text.
struct FeedVisitor {
    boost::format& format;
    const FieldValue* value;

    void operator()(const boost::blank&) const { format % std::string(); }
    void operator()(std::int64_t v) const { format % v; }
    void operator()(std::uint64_t v) const { format % v; }
    void operator()(double v) const { format % v; }
    void operator()(const FieldText& v) const { format % FieldTextString(v); }
    void operator()(const Mirrat::Quantity&) const { Plain(); }
    void operator()(const Mirrat::Dimension&) const { Plain(); }
    void operator()(const boost::posix_time::ptime& v) const { format % TimeText(v); }
    void operator()(const boost::posix_time::time_duration& v) const
    {
        format % boost::posix_time::to_simple_string(v);
    }
    void operator()(const Mirrat::LogInfo::FieldBuffer& v) const
    {
        format % ("Buffer of size " + std::to_string(v.count));
    }

    void Plain() const { format % FieldTextString(value->ToText()); }
};

} // namespace

void FeedFormat(const FieldValue& value, boost::format& format)
{
    std::visit(FeedVisitor{format, &value}, value.Value());
}

CALFFancyFormatter::CALFFancyFormatter() : CALFFormatter(FancyFormatterName()) {}

bool CALFFancyFormatter::RewriteTemplate(const std::string& templateText, std::string& rewritten,
                                         std::vector<InternedName>& names)
{
    // One pass over the template, appending to the result: text after an
    // inserted item is never searched again, so the item's own "%" characters
    // cannot open a reference.
    const std::string& in = templateText;
    std::string out;
    out.reserve(in.size());
    size_t copied = 0; // everything before this position of in is in out
    for (;;) {
        const size_t p = in.find('%', copied);
        if (p == std::string::npos || p + 3 >= in.size())
            break;
        if (in[p + 1] == '%') {
            // A literal percent sign; its second half must not open a reference.
            out.append(in, copied, p + 2 - copied);
            copied = p + 2;
            continue;
        }
        if (in[p + 1] != '[') {
            out.append(in, copied, p + 1 - copied);
            copied = p + 1;
            continue;
        }
        const size_t q = in.find(']', p + 2);
        if (q == std::string::npos)
            break; // no later reference can be closed either
        const auto nameBegin = in.begin() + static_cast<std::ptrdiff_t>(p + 2);
        const auto close = in.begin() + static_cast<std::ptrdiff_t>(q);
        const auto bar = std::find(nameBegin, close, '|');
        const std::string name(nameBegin, bar);
        std::string spec;
        // The character after the bar is the spec's own "%"; "%[name|]" has no spec.
        if (bar != close && bar + 1 != close)
            spec.assign(bar + 2, close);
        if (names.size() >= kMaxDirectiveNumber)
            return false;
        names.emplace_back(name.c_str());
        const std::string number = std::to_string(names.size());
        out.append(in, copied, p - copied);
        out += spec.empty() ? "%" + number + "%" : "%" + number + "$" + spec;
        copied = q + 1;
    }
    out.append(in, copied, std::string::npos);
    rewritten.swap(out);
    return true;
}

bool CALFFancyFormatter::Format(CALFClient&, CALFMessage& record, std::string& text)
{
    try {
        auto format = record.find(ALFField::Format());
        if (format != record.end()) {
            const std::string templateText = FieldTextString(format->second.Text());
            std::vector<InternedName> names;
            std::string rewritten;
            if (!RewriteTemplate(templateText, rewritten, names) || !DirectivesSafe(rewritten))
                return false;
            boost::format formatter(rewritten, std::locale::classic());
            for (const InternedName& name : names) {
                auto field = record.find(name);
                if (field != record.end()) {
                    FeedFormat(field->second.value, formatter);
                } else {
                    const char* chars = name.c_str();
                    formatter % ("[\"" + std::string(chars ? chars : "") + "\" not found]");
                }
            }
            std::string result = formatter.str();
            text.swap(result);
            return true;
        }
        auto message = record.find(ALFField::Message());
        if (message != record.end()) {
            text = FieldTextString(message->second.Text());
            return true;
        }
    } catch (...) {}
    return false;
}

bool FancyFormatterCallback(CALFClient* client, CALFMessage* message, char* buffer, size_t* size, void*)
{
    if (!buffer || !size || *size == 0)
        return false;
    const size_t capacity = *size;
    buffer[0] = '\0';
    if (!message)
        return false;
    try {
        static std::once_flag once;
        static boost::shared_ptr<CALFFancyFormatter> formatter;
        std::call_once(once, [] { formatter.reset(new CALFFancyFormatter); });
        CALFClient* target = client ? client : CALFClient::Current();
        std::string text;
        if (!formatter->Format(*target, *message, text))
            return false;
        const size_t length = std::min(text.size(), capacity - 1);
        std::memcpy(buffer, text.data(), length);
        buffer[length] = '\0';
        return true;
    } catch (...) {
        buffer[0] = '\0';
        return false;
    }
}
