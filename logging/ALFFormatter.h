// Formatters turn a log record into text.
#pragma once

#include "logging/ALF.h"
#include "support/StringRegistry.h"

#include <string>

class CALFClient;
class CALFMessage;

// Base of every formatter; registered on a client under its name.
class CALFFormatter {
public:
    explicit CALFFormatter(const Mirrat::InternedName& name) : name_(name) {}
    virtual ~CALFFormatter() = default;
    CALFFormatter(const CALFFormatter&) = delete;
    CALFFormatter& operator=(const CALFFormatter&) = delete;

    const Mirrat::InternedName& Name() const noexcept { return name_; }

    // Renders the record; true with text set, false with text unchanged.
    virtual bool Format(CALFClient& client, CALFMessage& record, std::string& text) = 0;
    // The same with the calling thread's current client.
    bool Format(CALFMessage& record, std::string& text);

private:
    Mirrat::InternedName name_;
};

// A formatter made of a plain function callback.
class CALFFuncFormatter : public CALFFormatter {
public:
    CALFFuncFormatter(const Mirrat::InternedName& name, ALF_FormatterCallback callback, void* userData)
        : CALFFormatter(name), callback_(callback), userData_(userData)
    {}

    using CALFFormatter::Format;
    // Tries buffers of 256, 512 and 1024 bytes until the callback answers true.
    bool Format(CALFClient& client, CALFMessage& record, std::string& text) override;

    ALF_FormatterCallback Callback() const noexcept { return callback_; }
    void* UserData() const noexcept { return userData_; }

private:
    ALF_FormatterCallback callback_;
    void* userData_;
};

// Names of the standard formatters.
const Mirrat::InternedName& BasicFormatterName(); // "formatter:basic"
const Mirrat::InternedName& DebugFormatterName(); // "formatter:debug"
const Mirrat::InternedName& FancyFormatterName(); // "formatter:fancy"

// One line: time, level and quoted message, then " name = value" for every
// other field. The text is cut to fit the buffer and always terminated.
bool BasicFormatter(CALFClient* client, CALFMessage* message, char* buffer, size_t* size, void* userData);
// BasicFormatter without a client.
bool DebugFormatter(CALFClient* client, CALFMessage* message, char* buffer, size_t* size, void* userData);
