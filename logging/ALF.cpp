/*
 * A C-callable logging interface over CALFClient, where a null client argument means the thread's
 * current client. Records are CALFMessage objects holding named fields. The logging calls set the
 * Level and Message fields and hand the record to the client's Log. Destinations and formatters
 * are built from caller callbacks and adopted by the client. The standard-set functions add or
 * remove fixed named built-ins, together with a filter to the console. Most functions catch every
 * exception and answer null, false or 0 instead.
 */
#include "logging/ALF.h"

#include "logging/ALFClient.h"
#include "logging/ALFDestination.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"
#include "logging/FancyFormatter.h"

#include <cstdio>
#include <iterator>
#include <memory>

using Mirrat::InternedName;

namespace {

// Null maps to CALFClient::Current(). Callers use this inside their try blocks, so a throw here
// becomes their failure answer.
CALFClient* Resolve(CALFClient* client) { return client ? client : CALFClient::Current(); }

const InternedName& EverythingFilterName()
{
    // A function-local static, built on first use, so adding and removing the standard set name
    // the same filter without depending on initialization order across files.
    static const InternedName name("-EVERYTHING-");
    return name;
}

// The Message text of a logging call and its level go into the record (a
// temporary one when none is given), which is then logged on the client.
void LogWithText(CALFClient* client, CALFMessage* message, int level, const char* text)
{
    // A caller's record keeps the Level and Message written here after the call. With no record, a
    // temporary one is made and freed on return.
    std::unique_ptr<CALFMessage> temporary;
    if (!message) {
        temporary.reset(new CALFMessage);
        message = temporary.get();
    }
    message->Field(ALFField::Level()) = static_cast<std::int64_t>(level);
    // Null text is logged as an empty message.
    message->Field(ALFField::Message()) = text ? text : "";
    Resolve(client)->Log(*message);
}

} // namespace

// ------------------------------------------------------------------ clients

CALFClient* ALF_GetCurrentClient(void)
{
    try {
        return CALFClient::Current();
    } catch (...) {
        return nullptr;
    }
}

CALFClient* ALF_CreateClient(const char* name, int64_t data)
{
    try {
        // The caller owns the new client and frees it with ALF_FreeClient; the answer is null when
        // construction throws.
        return new CALFClient(InternedName(name), data);
    } catch (...) {
        return nullptr;
    }
}

void ALF_FreeClient(CALFClient* client)
{
    // A client owned by this thread's stack (its default client, or one pushed
    // by shared pointer) is released by the stack, never here.
    if (!client || CALFClient::IsOwnedByThreadStack(client))
        return;
    delete client;
}

CALFClient* ALF_CopyClient(CALFClient* client)
{
    if (!client)
        return nullptr;
    try {
        // The copy is a new client owned by the caller, like one from ALF_CreateClient; a null
        // source gives null.
        return new CALFClient(*client);
    } catch (...) {
        return nullptr;
    }
}

const char* ALF_GetClientName(CALFClient* client)
{
    try {
        return Resolve(client)->Name().c_str();
    } catch (...) {
        return nullptr;
    }
}

void ALF_SetClientName(CALFClient* client, const char* name)
{
    try {
        Resolve(client)->SetName(InternedName(name));
    } catch (...) {}
}

int64_t ALF_GetClientData(CALFClient* client)
{
    try {
        return Resolve(client)->Data();
    } catch (...) {
        return 0;
    }
}

void ALF_SetClientData(CALFClient* client, int64_t data)
{
    try {
        Resolve(client)->SetData(data);
    } catch (...) {}
}

CALFMessage* ALF_GetClientMessage(CALFClient* client)
{
    try {
        // The pointer stays owned by the client. ALF_SetClientMessage compares against it and does
        // not take it over.
        return Resolve(client)->Message().get();
    } catch (...) {
        return nullptr;
    }
}

void ALF_SetClientMessage(CALFClient* client, CALFMessage* message)
{
    if (!message)
        return;
    CALFClient* target = nullptr;
    // If resolving the client throws, target stays null and the record is still deleted below.
    try {
        target = Resolve(client);
    } catch (...) {}
    // The client's own stored record is already where it belongs; it must not
    // be taken over a second time.
    if (target && target->Message().get() == message)
        return;
    // The call takes the record over, whatever happens.
    std::unique_ptr<CALFMessage> owned(message);
    if (!target)
        return;
    try {
        // The client receives the record by reference, and owned deletes it on return, so the
        // caller must not use or free the pointer after this call.
        target->SetMessage(*owned);
    } catch (...) {}
}

// ------------------------------------------------------------------ records

CALFMessage* ALF_NewMessage(void)
{
    try {
        return new CALFMessage;
    } catch (...) {
        return nullptr;
    }
}

// Deleting null does nothing, so a null record is accepted.
void ALF_FreeMessage(CALFMessage* message) { delete message; }

void ALF_SetMessageField(CALFMessage* message, const char* name, const char* value)
{
    if (!message || !name)
        return;
    try {
        // A null value is stored as empty text, replacing whatever the field held.
        message->Field(InternedName(name)) = value ? value : "";
    } catch (...) {}
}

void ALF_SetMessageLevel(CALFMessage* message, int level)
{
    if (!message)
        return;
    try {
        // The level is stored as a 64-bit integer, the same form the logging calls write.
        message->Field(ALFField::Level()) = static_cast<std::int64_t>(level);
    } catch (...) {}
}

const char* ALF_GetMessageField(CALFMessage* message, const char* name)
{
    if (!message || !name)
        return nullptr;
    try {
        return message->GetFieldText(InternedName(name));
    } catch (...) {
        return nullptr;
    }
}

const char* ALF_GetMessageFieldFormatted(CALFMessage* message, const char* name, const char* spec)
{
    if (!message || !name)
        return nullptr;
    try {
        return message->GetFieldText(InternedName(name), spec);
    } catch (...) {
        return nullptr;
    }
}

void ALF_RemoveMessageField(CALFMessage* message, const char* name)
{
    if (!message || !name)
        return;
    try {
        message->erase(InternedName(name));
    } catch (...) {}
}

// A null record counts as having no fields.
int ALF_GetMessageFieldCount(CALFMessage* message) { return message ? static_cast<int>(message->size()) : 0; }

const char* ALF_GetMessageFieldName(CALFMessage* message, unsigned int index)
{
    if (!message || index >= message->size())
        return nullptr;
    // std::next walks from the start, so one lookup costs index steps and reading all names by
    // index takes quadratic time. Names come in the record's iteration order.
    return std::next(message->begin(), index)->first.c_str();
}

// ------------------------------------------------------------------ logging

void ALF_LogMessage(CALFClient* client, CALFMessage* message)
{
    // A null record logs nothing; unlike the formatted calls, no temporary record is made here.
    if (!message)
        return;
    try {
        Resolve(client)->Log(*message);
    } catch (...) {}
}

void ALF_LogFormatV(CALFClient* client, CALFMessage* message, int level, const char* format, va_list args)
{
    try {
        // At most 4094 characters are kept.
        char buffer[4096];
        // Starting empty makes a null format log an empty message.
        buffer[0] = '\0';
        // vsnprintf gets 4095 bytes, so it keeps at most 4094 characters plus the terminator. A
        // 5000-character result is cut to its first 4094, and an encoding error resets the text to
        // empty.
        if (format && std::vsnprintf(buffer, sizeof buffer - 1, format, args) < 0)
            buffer[0] = '\0';
        // Set unconditionally, as a terminator vsnprintf never writes there because its limit
        // stops one byte short.
        buffer[sizeof buffer - 1] = '\0';
        // A throw from making the temporary record or from Log is swallowed by the catch below.
        LogWithText(client, message, level, buffer);
    } catch (...) {}
}

void ALF_LogFormat(CALFClient* client, CALFMessage* message, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ALF_LogFormatV(client, message, level, format, args);
    va_end(args);
}

// Each generated function logs at a fixed level with no caller record, so every call goes through
// a temporary record.
#define ALF_DEFINE_LEVEL_LOGGER(function, level)                                                                       \
    void function(CALFClient* client, const char* format, ...)                                                         \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        ALF_LogFormatV(client, nullptr, level, format, args);                                                          \
        va_end(args);                                                                                                  \
    }

ALF_DEFINE_LEVEL_LOGGER(ALF_LogError, ALF_LEVEL_ERROR)
ALF_DEFINE_LEVEL_LOGGER(ALF_LogWarning, ALF_LEVEL_WARNING)
ALF_DEFINE_LEVEL_LOGGER(ALF_LogInformation, ALF_LEVEL_INFORMATION)
ALF_DEFINE_LEVEL_LOGGER(ALF_LogDebug, ALF_LEVEL_DEBUG)

#undef ALF_DEFINE_LEVEL_LOGGER

void ALF_LogText(CALFClient* client, CALFMessage* message, int level, const std::string& text)
{
    try {
        // Same path as LogWithText, but the text is stored whole, without the 4094-character limit
        // of the formatted calls.
        std::unique_ptr<CALFMessage> temporary;
        if (!message) {
            temporary.reset(new CALFMessage);
            message = temporary.get();
        }
        message->Field(ALFField::Level()) = static_cast<std::int64_t>(level);
        message->Field(ALFField::Message()) = text;
        Resolve(client)->Log(*message);
    } catch (...) {}
}

// ------------------------------------------- destinations, formatters, filters

bool ALF_AddFuncDestination(CALFClient* client, const char* name, const char* formatterName,
                            ALF_DestinationCallback callback, void* userData)
{
    // A null name is refused before anything is allocated.
    if (!name)
        return false;
    try {
        // The client decides whether to adopt the destination and its answer is returned. The
        // formatter is referred to by name only.
        return Resolve(client)->AdoptDestination(
            new CALFFuncDestination(InternedName(name), InternedName(formatterName), callback, userData));
    } catch (...) {
        return false;
    }
}

bool ALF_RemoveDestination(CALFClient* client, const char* name)
{
    try {
        return Resolve(client)->RemoveDestination(InternedName(name));
    } catch (...) {
        return false;
    }
}

const char* ALF_GetDestinationFormatter(CALFClient* client, const char* name)
{
    try {
        boost::shared_ptr<CALFDestination> destination = Resolve(client)->FindDestination(InternedName(name));
        // Null when no destination has that name.
        return destination ? destination->FormatterName().c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

ALF_DestinationCallback ALF_GetDestinationCallback(CALFClient* client, const char* name)
{
    try {
        boost::shared_ptr<CALFDestination> destination = Resolve(client)->FindDestination(InternedName(name));
        // A destination not built from a callback answers null, the same as a missing one.
        auto* func = dynamic_cast<CALFFuncDestination*>(destination.get());
        return func ? func->Callback() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool ALF_AddFuncFormatter(CALFClient* client, const char* name, ALF_FormatterCallback callback, void* userData)
{
    if (!name)
        return false;
    try {
        return Resolve(client)->AdoptFormatter(new CALFFuncFormatter(InternedName(name), callback, userData));
    } catch (...) {
        return false;
    }
}

bool ALF_RemoveFormatter(CALFClient* client, const char* name)
{
    try {
        return Resolve(client)->RemoveFormatter(InternedName(name));
    } catch (...) {
        return false;
    }
}

ALF_FormatterCallback ALF_GetFormatterCallback(CALFClient* client, const char* name)
{
    try {
        boost::shared_ptr<CALFFormatter> formatter = Resolve(client)->FindFormatter(InternedName(name));
        auto* func = dynamic_cast<CALFFuncFormatter*>(formatter.get());
        // As with destinations, a formatter not built from a callback answers null.
        return func ? func->Callback() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool ALF_AddFilter(CALFClient* client, const char* name, const char* expression, const char* destinationName)
{
    if (!name)
        return false;
    try {
        // The filter is assembled from interned names and passed to AddFilter, whose answer is
        // returned.
        FilterEntry filter;
        filter.SetName(InternedName(name));
        filter.SetDestination(InternedName(destinationName));
        filter.SetExpression(InternedName(expression));
        return Resolve(client)->AddFilter(filter);
    } catch (...) {
        return false;
    }
}

bool ALF_RemoveFilter(CALFClient* client, const char* name)
{
    try {
        return Resolve(client)->RemoveFilter(InternedName(name));
    } catch (...) {
        return false;
    }
}

const char* ALF_GetFilterExpression(CALFClient* client, const char* name)
{
    try {
        const FilterEntry* filter = Resolve(client)->FindFilter(InternedName(name));
        return filter ? filter->Expression().c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const char* ALF_GetFilterDestination(CALFClient* client, const char* name)
{
    try {
        const FilterEntry* filter = Resolve(client)->FindFilter(InternedName(name));
        return filter ? filter->Destination().c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// ------------------------------------------------------------- standard sets

bool ALF_AddStandardDestinations(CALFClient* client)
{
    try {
        // Six destinations are added. Console, stdout and stderr use the fancy formatter, debug
        // uses the debug formatter, and null and syslog get an empty formatter name. Only the
        // filter's result is returned, so a refused destination goes unreported.
        CALFClient* target = Resolve(client);
        const InternedName none;
        target->AdoptDestination(new CALFFuncDestination(NullDestinationName(), none, NullDestination, nullptr));
        target->AdoptDestination(
            new CALFFuncDestination(ConsoleDestinationName(), FancyFormatterName(), ConsoleDestination, nullptr));
        target->AdoptDestination(
            new CALFFuncDestination(StdoutDestinationName(), FancyFormatterName(), StdoutDestination, nullptr));
        target->AdoptDestination(
            new CALFFuncDestination(StderrDestinationName(), FancyFormatterName(), StderrDestination, nullptr));
        target->AdoptDestination(
            new CALFFuncDestination(DebugDestinationName(), DebugFormatterName(), DebugDestination, nullptr));
        target->AdoptDestination(new CALFFuncDestination(SyslogDestinationName(), none, SyslogDestination, nullptr));
        // The filter, under the fixed name that ALF_RemoveStandardDestinations removes, sends to
        // the console destination.
        return target->AddFilter(FilterEntry(EverythingFilterName(), InternedName(""), ConsoleDestinationName()));
    } catch (...) {
        return false;
    }
}

bool ALF_RemoveStandardDestinations(CALFClient* client)
{
    try {
        CALFClient* target = Resolve(client);
        // Removes the same six names. Their results are ignored, and only the filter removal
        // decides the answer.
        target->RemoveDestination(NullDestinationName());
        target->RemoveDestination(ConsoleDestinationName());
        target->RemoveDestination(StdoutDestinationName());
        target->RemoveDestination(StderrDestinationName());
        target->RemoveDestination(DebugDestinationName());
        target->RemoveDestination(SyslogDestinationName());
        return target->RemoveFilter(EverythingFilterName());
    } catch (...) {
        return false;
    }
}

bool ALF_AddStandardFormatters(CALFClient* client)
{
    try {
        CALFClient* target = Resolve(client);
        // Only the fancy formatter's adoption decides the answer; the basic and debug results are
        // ignored.
        target->AdoptFormatter(new CALFFuncFormatter(BasicFormatterName(), BasicFormatter, nullptr));
        target->AdoptFormatter(new CALFFuncFormatter(DebugFormatterName(), DebugFormatter, nullptr));
        return target->AdoptFormatter(new CALFFuncFormatter(FancyFormatterName(), FancyFormatterCallback, nullptr));
    } catch (...) {
        return false;
    }
}

bool ALF_RemoveStandardFormatters(CALFClient* client)
{
    try {
        CALFClient* target = Resolve(client);
        // Removes the three standard formatters; only the fancy one's result is returned.
        target->RemoveFormatter(BasicFormatterName());
        target->RemoveFormatter(DebugFormatterName());
        return target->RemoveFormatter(FancyFormatterName());
    } catch (...) {
        return false;
    }
}
