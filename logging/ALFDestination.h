// Destinations: where rendered log records end up.
#pragma once

#include "logging/ALF.h"
#include "support/StringRegistry.h"

#include <boost/shared_ptr.hpp>

class CALFClient;
class CALFMessage;

// Base of every destination; registered on a client under its name. The
// formatter name says which of the client's formatters renders its records.
class CALFDestination {
public:
    CALFDestination(const Mirrat::InternedName& name, const Mirrat::InternedName& formatterName)
        : name_(name), formatterName_(formatterName)
    {}
    virtual ~CALFDestination() = default;
    CALFDestination(const CALFDestination&) = delete;
    CALFDestination& operator=(const CALFDestination&) = delete;

    const Mirrat::InternedName& Name() const noexcept { return name_; }
    const Mirrat::InternedName& FormatterName() const noexcept { return formatterName_; }

    virtual bool Write(CALFClient& client, const boost::shared_ptr<CALFMessage>& record) = 0;

private:
    Mirrat::InternedName name_;
    Mirrat::InternedName formatterName_;
};

// A destination made of a plain function callback.
class CALFFuncDestination : public CALFDestination {
public:
    CALFFuncDestination(const Mirrat::InternedName& name, const Mirrat::InternedName& formatterName,
                        ALF_DestinationCallback callback, void* userData)
        : CALFDestination(name, formatterName), callback_(callback), userData_(userData)
    {}

    // Calls the callback with the callback of the destination's formatter when
    // that is a function formatter of the client (NULL otherwise); false
    // without a callback.
    bool Write(CALFClient& client, const boost::shared_ptr<CALFMessage>& record) override;

    ALF_DestinationCallback Callback() const noexcept { return callback_; }
    void* UserData() const noexcept { return userData_; }

private:
    ALF_DestinationCallback callback_;
    void* userData_;
};

// Names of the standard destinations.
const Mirrat::InternedName& NullDestinationName();    // "__null"
const Mirrat::InternedName& ConsoleDestinationName(); // "__console"
const Mirrat::InternedName& StdoutDestinationName();  // "__stdout"
const Mirrat::InternedName& StderrDestinationName();  // "__stderr"
const Mirrat::InternedName& DebugDestinationName();   // "__debug"
const Mirrat::InternedName& SyslogDestinationName();  // "__syslog"

// Standard destination callbacks. Each renders into a 1024-byte buffer with
// the formatter it is given; without a formatter the text is the record's
// "Message". A record the formatter cannot render is not written.
int NullDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
// Standard output; a newline is added unless the text ends with one.
int ConsoleDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
int StdoutDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
// Standard error, like ConsoleDestination.
int StderrDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
// Appends the text and a newline (unless it ends with one) to the file whose
// path is the user data; nothing happens when the file cannot be opened.
int FileDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
// Cuts the text into pieces of 250 characters, each followed by "\n" when the
// text does not end with a line break and by ";g", and hands every piece as a
// length-prefixed string to the debug sink.
int DebugDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);
// Sends the text to the syslog sink with the record's level (clamped to 0..7;
// a record without a numeric level is sent at ALF_LEVEL_DEBUG).
int SyslogDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData);

// Where the debug destination's pieces go: a length byte followed by that many
// characters. The default sink writes each piece, without its ";g", to
// standard error.
using ALFDebugSink = void (*)(const unsigned char* lengthPrefixed);
// Where the syslog destination's texts go. The default sink calls syslog.
using ALFSyslogSink = void (*)(int priority, const char* text);

// Install a sink (NULL restores the default); answer the previous one.
ALFDebugSink SetDebugSink(ALFDebugSink sink);
ALFSyslogSink SetSyslogSink(ALFSyslogSink sink);
