#pragma once

// The engine's two forms of log records: plain error texts (a "Message" field) and template
// records (a "Format" field naming other fields). Both go to the calling thread's current log
// client. The helpers are inline so that every engine library (the image writer included) can use
// them without depending on the engine library itself.

#include <cstdint>
#include <new>
#include <string>

#include "logging/ALF.h"
#include "logging/ALFClient.h"
#include "logging/ALFMessage.h"

// Makes a record in the given storage (room for a CALFMessage): the default fields and the time,
// "Level" as a signed integer and "Message" as a private copy of the text.
inline CALFMessage *MakeEngineMessage(void *storage, int level, const char *text)
{
    CALFMessage *message = new (storage) CALFMessage();
    message->clear();
    message->SetDefaults();
    message->Field(ALFField::Level()) = static_cast<std::int64_t>(level);
    message->Field(ALFField::Message()).value.AssignText(text ? text : "");
    message->Field(ALFField::Message()).ClearText();
    return message;
}

// Sends a record to the current client. A failing destination or filter never reaches the engine's
// caller: logging is best effort.
inline void SendEngineRecord(const CALFMessage &message) noexcept
{
    try {
        CALFClient *client = CALFClient::Current();
        if (client)
            client->Log(message);
    } catch (...) {}
}

// A plain text record at the given level (level 3 for the engine's error texts).
inline void LogEnginePlain(int level, const char *text) noexcept
{
    try {
        alignas(CALFMessage) unsigned char storage[sizeof(CALFMessage)];
        CALFMessage *message = MakeEngineMessage(storage, level, text);
        SendEngineRecord(*message);
        message->~CALFMessage();
    } catch (...) {}
}

inline void LogEngineError(const char *text) noexcept { LogEnginePlain(ALF_LEVEL_ERROR, text); }

// A template record: "Format" holds the template, the named fields its values.
class EngineRecord {
public:
    EngineRecord(int level, const char *format)
    {
        try {
            message_.Field(ALFField::Level()) = static_cast<std::int64_t>(level);
            message_.Field(ALFField::Format()).value.AssignText(format);
            message_.Field(ALFField::Format()).ClearText();
        } catch (...) {
            ok_ = false;
        }
    }
    EngineRecord &Int(const char *name, long long value) noexcept
    {
        try {
            message_.Field(Mirrat::InternedName(name)) = static_cast<std::int64_t>(value);
        } catch (...) {
            ok_ = false;
        }
        return *this;
    }
    EngineRecord &Real(const char *name, double value) noexcept
    {
        try {
            message_.Field(Mirrat::InternedName(name)) = value;
        } catch (...) {
            ok_ = false;
        }
        return *this;
    }
    EngineRecord &Text(const char *name, const char *value) noexcept
    {
        try {
            message_.Field(Mirrat::InternedName(name)).value.AssignText(value ? value : "");
            message_.Field(Mirrat::InternedName(name)).ClearText();
        } catch (...) {
            ok_ = false;
        }
        return *this;
    }
    void Send() noexcept
    {
        if (ok_)
            SendEngineRecord(message_);
    }

private:
    CALFMessage message_;
    bool ok_ = true;
};
