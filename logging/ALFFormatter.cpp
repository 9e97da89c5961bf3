/*
 * Turns log records into text. A function formatter wraps a C callback, gives it growing buffers
 * until it succeeds, and copies the result into a std::string; the overload without a client uses
 * the calling thread's current client. BasicFormatter writes the time, level and quoted message,
 * then every other field, truncating at the buffer's end. DebugFormatter is the same without a
 * client.
 */
#include "logging/ALFFormatter.h"

#include "logging/ALFClient.h"
#include "logging/ALFMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

using Mirrat::InternedName;

bool CALFFormatter::Format(CALFMessage& record, std::string& text)
{
    return Format(*CALFClient::Current(), record, text);
}

bool CALFFuncFormatter::Format(CALFClient& client, CALFMessage& record, std::string& text)
{
    if (!callback_)
        return false;
    // Each attempt gets a fresh buffer. A callback that needs 600 bytes fails at 256 and 512 and
    // succeeds at 1024. One that needs more fails all three, leaving text unchanged.
    for (size_t length : {size_t(256), size_t(512), size_t(1024)}) {
        std::unique_ptr<char[]> buffer(new char[length]);
        buffer[0] = '\0';
        size_t size = length;
        if (callback_(&client, &record, buffer.get(), &size, userData_)) {
            // strnlen bounds the copy by the buffer length, so an unterminated result still yields
            // at most that many characters; the size the callback writes back is not used.
            text.assign(buffer.get(), strnlen(buffer.get(), length));
            return true;
        }
    }
    return false;
}

const InternedName& BasicFormatterName()
{
    static const InternedName name("formatter:basic");
    return name;
}

const InternedName& DebugFormatterName()
{
    static const InternedName name("formatter:debug");
    return name;
}

const InternedName& FancyFormatterName()
{
    static const InternedName name("formatter:fancy");
    return name;
}

namespace {

const char* PlainText(CALFMessage& record, const InternedName& name)
{
    const char* text = record.GetFieldText(name);
    return text ? text : "";
}

} // namespace

bool BasicFormatter(CALFClient*, CALFMessage* message, char* buffer, size_t* size, void*)
{
    // A zero size leaves no room even for the terminator, so nothing is written.
    if (!message || !buffer || !size || *size == 0)
        return false;
    const size_t capacity = *size;
    buffer[0] = '\0';
    try {
        const InternedName& timeName = ALFField::Time();
        const InternedName& levelName = ALFField::Level();
        const InternedName& messageName = ALFField::Message();
        // Each text stays valid while its own field is unchanged.
        const char* time = PlainText(*message, timeName);
        const char* level = PlainText(*message, levelName);
        const char* text = PlainText(*message, messageName);
        int written = std::snprintf(buffer, capacity, "%s, L%s: \"%s\"", time, level, text);
        if (written < 0) {
            buffer[0] = '\0';
            return false;
        }
        // snprintf answers what it would have written; advance only by what fits.
        size_t used = std::min(static_cast<size_t>(written), capacity - 1);
        for (auto& [name, field] : *message) {
            if (name == timeName || name == levelName || name == messageName)
                continue;
            // Stops once only the terminator's byte is left; the result is still true, so a
            // truncated line counts as rendered.
            if (used + 1 >= capacity)
                break;
            const char* fieldName = name.c_str();
            // Text() renders the field in its default form and caches it on the field, which is
            // why the record is not const here.
            const char* value = field.Text().c_str();
            written = std::snprintf(buffer + used, capacity - used, " %s = %s", fieldName ? fieldName : "",
                                    value ? value : "");
            if (written < 0) {
                buffer[used] = '\0';
                break;
            }
            // The same clamp as above keeps used at or below capacity - 1, so buffer + used stays
            // inside the buffer.
            used += std::min(static_cast<size_t>(written), capacity - used - 1);
        }
        return true;
    } catch (...) {
        buffer[0] = '\0';
        return false;
    }
}

bool DebugFormatter(CALFClient*, CALFMessage* message, char* buffer, size_t* size, void* userData)
{
    return BasicFormatter(nullptr, message, buffer, size, userData);
}
