// Flat function interface of the logging framework.
//
// Code that does not use the framework's classes creates clients, builds and
// sends records and plugs in destinations, formatters and filters as plain
// function callbacks. A NULL client argument always means the calling
// thread's current client. No function of this interface lets an exception
// escape; failures answer NULL, false or nothing.
#ifndef VANTRIM_LOGGING_ALF_H
#define VANTRIM_LOGGING_ALF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
class CALFClient;
class CALFMessage;
#else
#include <stdbool.h>
typedef struct CALFClient CALFClient;
typedef struct CALFMessage CALFMessage;
#endif

#if defined(__GNUC__) || defined(__clang__)
#define ALF_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ALF_PRINTF_LIKE(fmt, args)
#endif

// Severity of a record, numbered like syslog levels (0 is the most severe).
enum {
    ALF_LEVEL_EMERGENCY = 0,
    ALF_LEVEL_ALERT = 1,
    ALF_LEVEL_CRITICAL = 2,
    ALF_LEVEL_ERROR = 3,
    ALF_LEVEL_WARNING = 4,
    ALF_LEVEL_NOTICE = 5,
    ALF_LEVEL_INFORMATION = 6,
    ALF_LEVEL_DEBUG = 7
};

// Renders a record into buffer. On entry *size is the buffer's size in bytes;
// the callback leaves a NUL-terminated text of at most that many bytes
// (terminator included) and answers true, or answers false when it produced
// no text.
typedef bool (*ALF_FormatterCallback)(CALFClient* client, CALFMessage* message, char* buffer, size_t* size,
                                      void* userData);

// Receives one record. format is the callback of the destination's formatter,
// or NULL when the destination names no function formatter. The result is
// not used.
typedef int (*ALF_DestinationCallback)(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format,
                                       void* userData);

#ifdef __cplusplus
extern "C" {
#endif

// Clients
CALFClient* ALF_GetCurrentClient(void);
CALFClient* ALF_CreateClient(const char* name, int64_t data);
void ALF_FreeClient(CALFClient* client);
CALFClient* ALF_CopyClient(CALFClient* client);
const char* ALF_GetClientName(CALFClient* client);
void ALF_SetClientName(CALFClient* client, const char* name);
int64_t ALF_GetClientData(CALFClient* client);
void ALF_SetClientData(CALFClient* client, int64_t data);
CALFMessage* ALF_GetClientMessage(CALFClient* client);
void ALF_SetClientMessage(CALFClient* client, CALFMessage* message);

// Records
CALFMessage* ALF_NewMessage(void);
void ALF_FreeMessage(CALFMessage* message);
void ALF_SetMessageField(CALFMessage* message, const char* name, const char* value);
void ALF_SetMessageLevel(CALFMessage* message, int level);
const char* ALF_GetMessageField(CALFMessage* message, const char* name);
// NULL when the spec cannot shape the field's value.
const char* ALF_GetMessageFieldFormatted(CALFMessage* message, const char* name, const char* spec);
void ALF_RemoveMessageField(CALFMessage* message, const char* name);
int ALF_GetMessageFieldCount(CALFMessage* message);
const char* ALF_GetMessageFieldName(CALFMessage* message, unsigned int index);

// Logging
void ALF_LogMessage(CALFClient* client, CALFMessage* message);
void ALF_LogFormat(CALFClient* client, CALFMessage* message, int level, const char* format, ...) ALF_PRINTF_LIKE(4, 5);
void ALF_LogFormatV(CALFClient* client, CALFMessage* message, int level, const char* format, va_list args)
    ALF_PRINTF_LIKE(4, 0);
void ALF_LogError(CALFClient* client, const char* format, ...) ALF_PRINTF_LIKE(2, 3);
void ALF_LogWarning(CALFClient* client, const char* format, ...) ALF_PRINTF_LIKE(2, 3);
void ALF_LogInformation(CALFClient* client, const char* format, ...) ALF_PRINTF_LIKE(2, 3);
void ALF_LogDebug(CALFClient* client, const char* format, ...) ALF_PRINTF_LIKE(2, 3);

// Destinations, formatters, filters
bool ALF_AddFuncDestination(CALFClient* client, const char* name, const char* formatterName,
                            ALF_DestinationCallback callback, void* userData);
bool ALF_RemoveDestination(CALFClient* client, const char* name);
const char* ALF_GetDestinationFormatter(CALFClient* client, const char* name);
ALF_DestinationCallback ALF_GetDestinationCallback(CALFClient* client, const char* name);
bool ALF_AddFuncFormatter(CALFClient* client, const char* name, ALF_FormatterCallback callback, void* userData);
bool ALF_RemoveFormatter(CALFClient* client, const char* name);
ALF_FormatterCallback ALF_GetFormatterCallback(CALFClient* client, const char* name);
bool ALF_AddFilter(CALFClient* client, const char* name, const char* expression, const char* destinationName);
bool ALF_RemoveFilter(CALFClient* client, const char* name);
const char* ALF_GetFilterExpression(CALFClient* client, const char* name);
const char* ALF_GetFilterDestination(CALFClient* client, const char* name);

// Standard sets
bool ALF_AddStandardDestinations(CALFClient* client);
bool ALF_RemoveStandardDestinations(CALFClient* client);
bool ALF_AddStandardFormatters(CALFClient* client);
bool ALF_RemoveStandardFormatters(CALFClient* client);

#ifdef __cplusplus
} // extern "C"

// Like ALF_LogFormatV, with "Message" a copy of text of any length.
void ALF_LogText(CALFClient* client, CALFMessage* message, int level, const std::string& text);
#endif

#endif
