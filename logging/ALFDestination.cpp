/*
 * Delivers rendered log records to their outputs. A function destination looks up its formatter on
 * the client and hands the record, that formatter's callback and its user data to its own
 * callback. The standard callbacks share one path: Render fills a fixed 1024-byte buffer, through
 * the formatter or from the record's Message field. Each callback then writes that text to a
 * stream, a file, the debug sink or the syslog sink. The two sinks are process-wide atomic
 * function pointers that the setters swap, so a sink can be replaced while other threads log.
 */
#include "logging/ALFDestination.h"

#include "logging/ALFClient.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using Mirrat::InternedName;

// A format callback is supplied only when the client has a formatter under this destination's
// formatter name and that formatter is built from a function callback. Any other formatter, or
// none, leaves it null, and the callback renders without one. The callback's own answer is
// ignored: true means only that a callback was called.
bool CALFFuncDestination::Write(CALFClient& client, const boost::shared_ptr<CALFMessage>& record)
{
    if (!callback_)
        return false;
    ALF_FormatterCallback format = nullptr;
    if (boost::shared_ptr<CALFFormatter> formatter = client.FindFormatter(FormatterName())) {
        if (auto* func = dynamic_cast<CALFFuncFormatter*>(formatter.get()))
            format = func->Callback();
    }
    callback_(&client, record.get(), format, userData_);
    return true;
}

const InternedName& NullDestinationName()
{
    // Built on the first call and shared by every later one; the same holds for each standard name
    // below.
    static const InternedName name("__null");
    return name;
}

const InternedName& ConsoleDestinationName()
{
    static const InternedName name("__console");
    return name;
}

const InternedName& StdoutDestinationName()
{
    static const InternedName name("__stdout");
    return name;
}

const InternedName& StderrDestinationName()
{
    static const InternedName name("__stderr");
    return name;
}

const InternedName& DebugDestinationName()
{
    static const InternedName name("__debug");
    return name;
}

const InternedName& SyslogDestinationName()
{
    static const InternedName name("__syslog");
    return name;
}

namespace {

constexpr size_t kTextBufferSize = 1024;
constexpr size_t kDebugPieceLength = 250;

// The length comes from the first byte, so a piece carries at most 255 characters after it.
void DefaultDebugSink(const unsigned char* lengthPrefixed)
{
    size_t length = lengthPrefixed[0];
    const char* text = reinterpret_cast<const char*>(lengthPrefixed + 1);
    // The trailing ";g" is a command for a debugger; standard error gets the text.
    if (length >= 2 && text[length - 2] == ';' && text[length - 1] == 'g')
        length -= 2;
    std::fwrite(text, 1, length, stderr);
}

void DefaultSyslogSink(int priority, const char* text) { syslog(priority, "%s", text); }

// The destinations load these once per record, and the setters exchange them atomically, so a sink
// swap never tears a load.
std::atomic<ALFDebugSink> gDebugSink{&DefaultDebugSink};
std::atomic<ALFSyslogSink> gSyslogSink{&DefaultSyslogSink};

// Renders the record into buffer: through the formatter when there is one,
// else as the plain "Message" text. False when there is nothing to write; the
// buffer always holds a terminated text afterwards.
bool Render(ALF_FormatterCallback format, CALFClient* client, CALFMessage* message, char (&buffer)[kTextBufferSize])
{
    // Cleared first so the buffer is terminated even on the early return for a null record.
    buffer[0] = '\0';
    if (!message)
        return false;
    bool rendered = false;
    if (format) {
        size_t size = sizeof buffer;
        // The callback gets the full 1024 bytes and no user data; its answer alone decides whether
        // the text is used.
        rendered = format(client, message, buffer, &size, nullptr);
    } else {
        // Exceptions from reading or converting the field turn into a skipped record instead of
        // leaving the destination.
        try {
            const char* text = message->GetFieldText(ALFField::Message());
            // A longer message is truncated to 1023 characters plus the terminator.
            std::snprintf(buffer, sizeof buffer, "%s", text ? text : "");
            rendered = true;
        } catch (...) {
            rendered = false;
        }
    }
    // A formatter that ran past its terminator must not make us read further.
    buffer[sizeof buffer - 1] = '\0';
    // A failed formatter may have left partial text; clearing it keeps the rule that false means
    // an empty buffer.
    if (!rendered)
        buffer[0] = '\0';
    return rendered;
}

// False for the empty text, so a rendered empty text is written as a lone newline.
bool EndsWith(const char* text, char c)
{
    size_t length = std::strlen(text);
    return length > 0 && text[length - 1] == c;
}

// Answers 0 whether or not anything was written; a record that fails to render produces no output,
// not even a newline.
int WriteLine(FILE* stream, ALF_FormatterCallback format, CALFClient* client, CALFMessage* message)
{
    char buffer[kTextBufferSize];
    if (!Render(format, client, message, buffer))
        return 0;
    std::fputs(buffer, stream);
    if (!EndsWith(buffer, '\n'))
        std::fputc('\n', stream);
    return 0;
}

// The record's level for syslog: its "Level" read as an integer and clamped to
// the syslog range. A record without a numeric level gets the level every
// record starts with, not the most severe one.
int SyslogPriority(CALFMessage& message)
{
    const char* text = message.GetFieldText(ALFField::Level());
    if (!text)
        return ALF_LEVEL_DEBUG;
    char* end = nullptr;
    errno = 0;
    long level = std::strtol(text, &end, 10);
    // No digits parsed, as for "warn" or the empty text, falls back to the debug level. Trailing
    // characters after the digits are ignored, so "3x" gives 3.
    if (end == text)
        return ALF_LEVEL_DEBUG;
    // For example "12" becomes 7 and "-2" becomes 0. Clamping in long before the cast keeps huge
    // values from overflowing int.
    return static_cast<int>(std::clamp(level, long(ALF_LEVEL_EMERGENCY), long(ALF_LEVEL_DEBUG)));
}

} // namespace

// A null sink installs the default, so the global never holds null and the destinations call it
// unchecked.
ALFDebugSink SetDebugSink(ALFDebugSink sink) { return gDebugSink.exchange(sink ? sink : &DefaultDebugSink); }

ALFSyslogSink SetSyslogSink(ALFSyslogSink sink) { return gSyslogSink.exchange(sink ? sink : &DefaultSyslogSink); }

int NullDestination(CALFClient*, CALFMessage*, ALF_FormatterCallback, void*) { return 0; }

int ConsoleDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void*)
{
    return WriteLine(stdout, format, client, message);
}

int StdoutDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void*)
{
    return WriteLine(stdout, format, client, message);
}

int StderrDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void*)
{
    return WriteLine(stderr, format, client, message);
}

// The file is opened in append mode and closed for every record, so each line is flushed on return
// and no handle is kept between records. A null path or a file that cannot be opened drops the
// record silently.
int FileDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData)
{
    const char* path = static_cast<const char*>(userData);
    if (!path)
        return 0;
    char buffer[kTextBufferSize];
    if (!Render(format, client, message, buffer))
        return 0;
    FILE* file = std::fopen(path, "a");
    if (!file)
        return 0;
    std::fputs(buffer, file);
    if (!EndsWith(buffer, '\n'))
        std::fputc('\n', file);
    std::fclose(file);
    return 0;
}

int DebugDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void*)
{
    char buffer[kTextBufferSize];
    if (!Render(format, client, message, buffer))
        return 0;
    const size_t length = std::strlen(buffer);
    if (length == 0)
        return 0;
    // Decided once from the whole text, so when it does not end in a line break every piece, not
    // only the last, gets its own newline.
    const bool addNewline = buffer[length - 1] != '\n' && buffer[length - 1] != '\r';
    ALFDebugSink sink = gDebugSink.load();
    // A 600-character text gives pieces of 250, 250 and 100 characters; with the newline and ";g"
    // appended, their length bytes are 253, 253 and 103.
    for (size_t start = 0; start < length; start += kDebugPieceLength) {
        const size_t count = std::min(kDebugPieceLength, length - start);
        // At most 1 length byte + 250 characters + newline + 2 = 254 bytes, so the piece fits and
        // its length stays below 256.
        unsigned char piece[256];
        size_t used = 1;
        std::memcpy(piece + used, buffer + start, count);
        used += count;
        if (addNewline)
            piece[used++] = '\n';
        piece[used++] = ';';
        piece[used++] = 'g';
        // The length excludes the length byte itself and is written last, once used is known.
        piece[0] = static_cast<unsigned char>(used - 1);
        sink(piece);
    }
    return 0;
}

int SyslogDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void*)
{
    if (!message)
        return 0;
    // The priority is read before rendering. An exception while reading Level keeps the debug
    // level instead of dropping the record.
    int priority = ALF_LEVEL_DEBUG;
    try {
        priority = SyslogPriority(*message);
    } catch (...) {}
    char buffer[kTextBufferSize];
    if (!Render(format, client, message, buffer))
        return 0;
    gSyslogSink.load()(priority, buffer);
    return 0;
}
