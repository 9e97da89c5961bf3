// Fuzz target: compile a filter expression and run it against a record.
//
// The input up to its first line feed is the expression; the rest becomes the
// text of the record's "Message" and "Text" fields, so comparisons and
// integer conversions see arbitrary texts too.  The whole input is also used
// as a time and a duration format.  Only CStackMachineException may leave
// compiling or evaluation; anything else (or a sanitizer report) is a fault.

#include "logging/ALFMessage.h"
#include "logging/FilterParser.h"
#include "logging/StackMachine.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

CALFMessage MakeRecord(const std::string& text)
{
    CALFMessage record;
    record.Field(ALFField::Level()) = 3;
    record.Field(ALFField::Message()) = text;
    record.Field(Mirrat::InternedName("Text")) = text;
    record.Field(Mirrat::InternedName("Count")).value.AssignUnsignedLong(18446744073709551615ull);
    record.Field(Mirrat::InternedName("Ratio")) = -0.125;
    record.Field(Mirrat::InternedName("Resolution")) = Mirrat::Quantity(300.0, 2, 7);
    record.Field(Mirrat::InternedName("Size")) = Mirrat::Dimension(7, 0, 8.5, 11.0);
    record.Field(Mirrat::InternedName("Elapsed")) = boost::posix_time::seconds(3725);
    record.Field(Mirrat::InternedName("Never")).value.AssignTime(boost::posix_time::ptime());
    Mirrat::LogInfo::FieldBuffer buffer;
    buffer.count = 12;
    record.Field(Mirrat::InternedName("Data")) = buffer;
    return record;
}

bool Negates(const COperand& a, const COperand& b)
{
    return a.kind() == COperand::kBool && b.kind() == COperand::kBool && a.boolValue() != b.boolValue();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string expression = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    CALFMessage record = MakeRecord(text);
    CStackMachine machine;
    bool compiled = false;
    try {
        compiled = machine.Compile(expression.c_str());
    } catch (const CStackMachineException&) {
        compiled = false;
    }

    if (compiled) {
        bool evaluated = false;
        COperand result;
        try {
            result = machine.Evaluate(record);
            evaluated = true;
            std::ostringstream out;
            out << result;
        } catch (const CStackMachineException&) {}

        // "!=" must always be the negation of "==".
        const CStackMachine::Program& program = machine.program();
        if (evaluated && !program.empty() && program.back().kind() == COperand::kOperator &&
            (program.back().text() == "EQUALS" || program.back().text() == "NOT_EQUALS")) {
            CStackMachine flipped;
            for (std::size_t i = 0; i + 1 < program.size(); ++i)
                flipped.Append(program[i]);
            flipped.Append(COperand(COperand::kOperator, program.back().text() == "EQUALS" ? "NOT_EQUALS" : "EQUALS"));
            COperand other;
            try {
                other = flipped.Evaluate(record);
            } catch (const CStackMachineException&) {
                std::abort(); // the same operands compared without error a moment ago
            }
            if (!Negates(result, other))
                std::abort();
        }
    }

    // Time and duration formats never fail and never overrun.
    Mirrat::LogInfo::FieldValue value;
    value.AssignTime(boost::posix_time::ptime(boost::gregorian::date(2012, 3, 4), boost::posix_time::seconds(3)));
    (void)value.ToTextWithSpec(input);
    value = boost::posix_time::seconds(3725) + boost::posix_time::microseconds(5);
    (void)value.ToTextWithSpec(input);

    // The scanner on the raw bytes, NULs and high bytes included; every
    // round moves forward by at least one byte.
    static const CharSet word("abcdefghijklmnopqrstuvwxyz_\xE9\xFF");
    static const CharSet stops("\"(");
    TextScanner scanner(input);
    std::string piece;
    while (!scanner.AtEnd()) {
        const std::size_t before = scanner.Position();
        int number = 0;
        try {
            scanner.ReadInteger(&number);
        } catch (const CStackMachineException&) {}
        scanner.ReadRunIn(word, &piece);
        scanner.SkipSpace();
        if (scanner.MatchChar('\'') && !scanner.ReadUpTo("'", &piece))
            scanner.ReadUntilCharIn(stops, &piece);
        if (scanner.Position() == before)
            scanner.SetPosition(before + 1);
    }
    return 0;
}
