// The template formatter: renders the record's "Format" template, in which
// "%[name]" stands for the value of the field called name and "%[name|%spec]"
// for that value shaped by a printf-style spec.
#pragma once

#include "logging/ALFFormatter.h"
#include "support/StringRegistry.h"

#include <boost/format.hpp>

#include <string>
#include <vector>

namespace Mirrat::LogInfo {
class FieldValue;
}

class CALFFancyFormatter : public CALFFormatter {
public:
    CALFFancyFormatter();

    using CALFFormatter::Format;
    // The rendered template; a record without "Format" gives its "Message"
    // text. False (text unchanged) when the record has neither or the template
    // cannot be rendered.
    bool Format(CALFClient& client, CALFMessage& record, std::string& text) override;

    // Rewrites the template into a boost::format text with numbered items and
    // appends the referenced field names, in reference order, to names.
    // "%%" stays a literal percent sign; "%[name|]" is a reference without a
    // spec. False when the template holds more references than a record can
    // sensibly feed (4096).
    static bool RewriteTemplate(const std::string& templateText, std::string& rewritten,
                                std::vector<Mirrat::InternedName>& names);
};

// Feeds one field value as the next argument of the format.
void FeedFormat(const Mirrat::LogInfo::FieldValue& value, boost::format& format);

// The formatter callback registered as "formatter:fancy". The text is cut to
// fit the buffer and always terminated; on failure the buffer holds the empty
// text and the answer is false.
bool FancyFormatterCallback(CALFClient* client, CALFMessage* message, char* buffer, size_t* size, void* userData);
