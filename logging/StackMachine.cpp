// Operands of the filter language and the machine that runs compiled filters.

#include "logging/StackMachine.h"

#include "logging/ALFMessage.h"

#include <boost/lexical_cast.hpp>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <ostream>

// ---------------------------------------------------------------- COperand

bool COperand::boolValue() const
{
    // Bools store 0 or 1 in int_, so both kinds test the same field. A string operand throws even
    // when its text is a number, so AND or OR applied directly to a field's text raises an error.
    if (kind_ == kBool || kind_ == kInteger)
        return int_ != 0;
    throw CStackMachineException("COperand::boolValue() cannot get a bool.");
}

int COperand::intValue() const
{
    if (kind_ == kBool || kind_ == kInteger)
        return int_;
    if (kind_ == kString) {
        try {
            // The whole text must be a decimal int: "42" gives 42, while "42x", an empty text or a
            // value beyond int range raise bad_lexical_cast. That is rethrown as the filter
            // language's own exception.
            return boost::lexical_cast<int>(text_);
        } catch (const boost::bad_lexical_cast&) {
            throw CStackMachineException("COperand::intValue() cannot read the text as an integer.");
        }
    }
    throw CStackMachineException("COperand::StringValue() cannot get an integer.");
}

std::string COperand::StringValue() const
{
    // A bool becomes "1" or "0", not "true", so CONTAINS or text comparison against a bool sees a
    // digit. An integer -7 becomes "-7".
    switch (kind_) {
    case kBool:
    case kInteger:
        return std::to_string(int_);
    case kString:
    case kOperator:
    case kVariableRef:
    case kConstantRef:
        return text_;
    default:
        throw CStackMachineException("COperand::StringValue() cannot get a string.");
    }
}

const char* COperand::TypeName() const noexcept
{
    switch (kind_) {
    case kBool:
        return "bool";
    case kInteger:
        return "integer";
    case kString:
        return "string";
    case kOperator:
        return "operator";
    case kVariableRef:
        return "variable_ref";
    case kConstantRef:
        return "constant_ref";
    default:
        return "unknown";
    }
}

std::ostream& operator<<(std::ostream& out, const COperand& operand)
{
    // Each case calls a getter only on the kinds that getter accepts, so printing never throws; a
    // string prints as COperand{ type = string, value = 'abc' }.
    out << "COperand{ type = " << operand.TypeName() << ", value = ";
    switch (operand.kind()) {
    case COperand::kBool:
        out << (operand.boolValue() ? "true" : "false");
        break;
    case COperand::kInteger:
        out << operand.intValue();
        break;
    case COperand::kString:
        out << '\'' << operand.text() << '\'';
        break;
    case COperand::kOperator:
    case COperand::kVariableRef:
    case COperand::kConstantRef:
        out << operand.text();
        break;
    default:
        break;
    }
    return out << " }";
}

// ---------------------------------------------------------------- level constants

namespace {

struct LevelConstant {
    const char* name;
    int value;
};

// Names map to 0 through 7; lookup is a linear scan of these eight entries.
const LevelConstant kLevelConstantTable[] = {
    {"ALF_LEVEL_EMERGENCY", 0}, {"ALF_LEVEL_ALERT", 1},  {"ALF_LEVEL_CRITICAL", 2},    {"ALF_LEVEL_ERROR", 3},
    {"ALF_LEVEL_WARNING", 4},   {"ALF_LEVEL_NOTICE", 5}, {"ALF_LEVEL_INFORMATION", 6}, {"ALF_LEVEL_DEBUG", 7},
};

// ASCII case-insensitive equality, independent of the process locale.
bool EqualIgnoringCase(const char* a, const char* b)
{
    // Only ASCII A-Z are folded. The NUL test comes after the mismatch test, so a shorter string
    // fails at its terminator and equality needs both to end together: "alf_level_debug" matches
    // "ALF_LEVEL_DEBUG".
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

} // namespace

// A null name is no constant; value may be null when only membership is wanted.
bool LevelConstantValue(const char* name, int* value)
{
    if (!name)
        return false;
    for (const auto& c : kLevelConstantTable) {
        if (EqualIgnoringCase(name, c.name)) {
            if (value)
                *value = c.value;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- operations

namespace {

using OperandStack = std::vector<COperand>;

// Pops the right operand, then the left one.
void PopTwo(OperandStack& stack, COperand* left, COperand* right)
{
    // The right operand was pushed last, so it is popped first. For example, the program 10 3
    // MINUS gives left 10 and right 3, so the result is 7.
    if (stack.size() < 2)
        throw CStackMachineException("Not enough values on the stack to perform operation.");
    *right = std::move(stack.back());
    stack.pop_back();
    *left = std::move(stack.back());
    stack.pop_back();
}

// 32-bit two's complement arithmetic that wraps instead of overflowing.
int Wrap(std::uint32_t v) { return static_cast<int>(v); }

bool Equals(const COperand& l, const COperand& r)
{
    // Precedence matters. A bool on either side compares truthiness, so 5 equals true, and a
    // string against a bool throws. Otherwise a string on either side compares texts, so 5 against
    // "05" is false. Only two numbers compare as integers.
    if (l.kind() == COperand::kBool || r.kind() == COperand::kBool)
        return l.boolValue() == r.boolValue();
    if (l.kind() == COperand::kString || r.kind() == COperand::kString)
        return l.StringValue() == r.StringValue();
    return l.intValue() == r.intValue();
}

// <0, 0, >0: integers when either side is a bool or an integer, else texts.
int Compare(const COperand& l, const COperand& r)
{
    const auto numeric = [](const COperand& o) {
        return o.kind() == COperand::kBool || o.kind() == COperand::kInteger;
    };
    // A number on either side forces integer comparison, so a field's text "10" against 9 gives 1,
    // whereas two texts "10" and "9" give -1 byte-wise.
    if (numeric(l) || numeric(r)) {
        const int a = l.intValue();
        const int b = r.intValue();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Byte-wise, unsigned; a proper prefix is the smaller.
    return l.StringValue().compare(r.StringValue());
}

void operation_function_and(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    // Both operands were already evaluated by the postfix program. Only the call on r is
    // conditional, so a non-bool right side throws only when the left side is true.
    s.emplace_back(l.boolValue() ? r.boolValue() : false);
}

void operation_function_or(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    // The mirror of AND: r.boolValue() runs, and can throw, only when the left side is false.
    s.emplace_back(l.boolValue() ? true : r.boolValue());
}

void operation_function_plus(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    // Adding as uint32 avoids signed overflow; 2147483647 PLUS 1 gives -2147483648.
    s.emplace_back(Wrap(static_cast<std::uint32_t>(l.intValue()) + static_cast<std::uint32_t>(r.intValue())));
}

void operation_function_minus(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Wrap(static_cast<std::uint32_t>(l.intValue()) - static_cast<std::uint32_t>(r.intValue())));
}

void operation_function_times(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Wrap(static_cast<std::uint32_t>(l.intValue()) * static_cast<std::uint32_t>(r.intValue())));
}

void operation_function_divide(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    const int a = l.intValue();
    const int b = r.intValue();
    // Both rejected cases are undefined for int division; other quotients truncate toward zero, so
    // -7 / 2 is -3.
    if (b == 0)
        throw CStackMachineException("Division by zero.");
    if (a == INT_MIN && b == -1)
        throw CStackMachineException("Integer overflow in division.");
    s.emplace_back(a / b);
}

void operation_function_equals(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Equals(l, r));
}

void operation_function_not_equals(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(!Equals(l, r));
}

void operation_function_greater(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Compare(l, r) > 0);
}

void operation_function_greater_or_equal(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Compare(l, r) >= 0);
}

void operation_function_less(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Compare(l, r) < 0);
}

void operation_function_less_or_equal(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    s.emplace_back(Compare(l, r) <= 0);
}

void operation_function_contains(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    // The left text must contain the right one; an empty right text is always found, so the result
    // is true.
    s.emplace_back(l.StringValue().find(r.StringValue()) != std::string::npos);
}

void operation_function_in(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    // The operands are reversed from CONTAINS: "err" IN "error" is true because the right text
    // contains the left.
    s.emplace_back(r.StringValue().find(l.StringValue()) != std::string::npos);
}

// text(L) starts with text(R).
void operation_function_begins_with(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    const std::string text = l.StringValue();
    const std::string prefix = r.StringValue();
    s.emplace_back(text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0);
}

// text(L) ends with text(R).
void operation_function_ends_with(OperandStack& s)
{
    COperand l, r;
    PopTwo(s, &l, &r);
    const std::string text = l.StringValue();
    const std::string suffix = r.StringValue();
    // The size check must come first; otherwise the size difference would wrap to a huge position
    // and compare would throw out_of_range. An empty suffix gives true.
    s.emplace_back(text.size() >= suffix.size() &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
}

using OperationFunction = void (*)(OperandStack&);

const std::map<std::string, OperationFunction>& OperationTable()
{
    // Built once on first use. Keys are matched exactly, so operator texts must be these
    // upper-case names.
    static const std::map<std::string, OperationFunction> table = {
        {"AND", operation_function_and},
        {"OR", operation_function_or},
        {"PLUS", operation_function_plus},
        {"MINUS", operation_function_minus},
        {"TIMES", operation_function_times},
        {"DIVIDE", operation_function_divide},
        {"EQUALS", operation_function_equals},
        {"NOT_EQUALS", operation_function_not_equals},
        {"GREATER", operation_function_greater},
        {"GREATER_OR_EQUAL", operation_function_greater_or_equal},
        {"LESS", operation_function_less},
        {"LESS_OR_EQUAL", operation_function_less_or_equal},
        {"CONTAINS", operation_function_contains},
        {"IN", operation_function_in},
        {"BEGINS_WITH", operation_function_begins_with},
        {"ENDS_WITH", operation_function_ends_with},
    };
    return table;
}

// The plain text of the record's field of that name, up to its first NUL.
std::string FieldPlainText(const CALFMessage& record, const std::string& name)
{
    // Field names are interned; a name the registry does not hold names no
    // field, so looking it up never adds to the registry.
    const Mirrat::InternedName key = Mirrat::InternedName::Existing(name.c_str());
    // A name with no interned entry gives an empty text, so an unknown field behaves like an empty
    // one rather than raising an error.
    if (key.IsNull())
        return std::string();
    const Mirrat::LogInfo::FieldText text = record.GetField(key).value.ToText();
    const char* chars = text.c_str();
    return chars ? std::string(chars) : std::string();
}

} // namespace

// The program runs front to back against one stack. Constant names are resolved only here, so an
// unknown constant shows up at evaluation, not at compile time. For example, [field ref,
// ALF_LEVEL_WARNING, LESS_OR_EQUAL] pushes the field's text, pushes 4, then Compare reads the text
// as an int.
COperand CStackMachine::Evaluate(const CALFMessage& record) const
{
    try {
        OperandStack stack;
        for (const COperand& op : program_) {
            switch (op.kind()) {
            case COperand::kConstantRef: {
                int value = 0;
                if (!LevelConstantValue(op.text().c_str(), &value))
                    throw CStackMachineException("Unknown constant " + op.text() + ".");
                stack.emplace_back(value);
                break;
            }
            case COperand::kOperator: {
                const auto& table = OperationTable();
                const auto it = table.find(op.text());
                if (it == table.end())
                    throw CStackMachineException("Unknown operation " + op.text() + ".");
                it->second(stack);
                break;
            }
            case COperand::kVariableRef:
                stack.emplace_back(FieldPlainText(record, op.text()));
                break;
            default:
                // Literal bools, integers and strings are pushed as they are.
                stack.push_back(op);
                break;
            }
        }
        if (stack.empty())
            throw CStackMachineException("Stack was empty");
        // Only the top value is returned; anything left below it is dropped, so the program [1, 2]
        // yields 2.
        return stack.back();
    } catch (const CStackMachineException&) {
        // Already the language's exception, so it is rethrown unchanged to keep its message.
        throw;
    } catch (const std::exception& e) {
        // Reading a field's text or converting a value must not surface as
        // anything but an error of the filter language.
        throw CStackMachineException(e.what());
    }
}
