// Fuzz target: template rendering into small buffers.
//
// The first input byte chooses the buffer size, the rest is the template.
// The record holds one field of every kind under short names the fuzzer can
// guess. The buffer is allocated with exactly the chosen size, so any write
// past it is caught by AddressSanitizer; the text left in it must be
// terminated within the buffer.
#include "logging/ALFClient.h"
#include "logging/ALFFormatter.h"
#include "logging/ALFMessage.h"
#include "logging/FancyFormatter.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

CALFMessage MakeRecord()
{
    CALFMessage record;
    record.Field("i") = std::int64_t(-42);
    record.Field("u") = std::uint64_t(7);
    record.Field("r") = 72.5;
    record.Field("s") = "text";
    record.Field("e");
    record.Field("t") =
        boost::posix_time::ptime(boost::gregorian::date(2012, 3, 4), boost::posix_time::time_duration(5, 6, 7));
    record.Field("d") = boost::posix_time::time_duration(1, 2, 3);
    record.Field("n") = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    Mirrat::LogInfo::FieldBuffer buffer;
    buffer.count = 12;
    record.Field("b") = buffer;
    record.Field("q") = Mirrat::Quantity(3.5, 7, 0);
    return record;
}

void CheckTerminated(const char* buffer, size_t size)
{
    if (size > 0 && std::memchr(buffer, '\0', size) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t bufferSize = data[0] % 64;
    const std::string templateText(reinterpret_cast<const char*>(data + 1), size - 1);

    static const CALFMessage base = MakeRecord();
    CALFMessage record = base;
    record.Field(ALFField::Format()) = templateText;

    std::unique_ptr<char[]> buffer(new char[bufferSize ? bufferSize : 1]);
    size_t capacity = bufferSize;
    FancyFormatterCallback(nullptr, &record, buffer.get(), &capacity, nullptr);
    CheckTerminated(buffer.get(), bufferSize);

    // The same text as the basic formatter's message.
    record.erase(ALFField::Format());
    record.Field(ALFField::Message()) = templateText;
    capacity = bufferSize;
    BasicFormatter(nullptr, &record, buffer.get(), &capacity, nullptr);
    CheckTerminated(buffer.get(), bufferSize);
    return 0;
}
