// The filter language's value type and its postfix evaluation machine.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

class CALFMessage;

// Every error of the filter language, at compile time and at run time.
class CStackMachineException : public std::exception {
public:
    explicit CStackMachineException(std::string message) : message_(std::move(message)) {}
    ~CStackMachineException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One value of the filter language: a bool, an integer, a text, or (in a
// program) an operator, a field reference or a level-constant reference.
class COperand {
public:
    enum Kind {
        kUnknown = 0,
        kBool = 1,
        kInteger = 2,
        kString = 3,
        kOperator = 4,
        kVariableRef = 5,
        kConstantRef = 6,
    };

    COperand() = default;
    explicit COperand(bool value) : kind_(kBool), int_(value ? 1 : 0) {}
    explicit COperand(int value) : kind_(kInteger), int_(value) {}
    explicit COperand(const std::string& text) : kind_(kString), text_(text) {}
    explicit COperand(const char* text) : kind_(kString), text_(text ? text : "") {}
    // Kinds kOperator, kVariableRef and kConstantRef.
    COperand(int kind, const std::string& text) : kind_(kind), text_(text) {}

    int kind() const noexcept { return kind_; }
    // The operand's text as stored (operators, references, strings).
    const std::string& text() const noexcept { return text_; }

    // bool and integer: value != 0.
    bool boolValue() const;
    // bool and integer: the value; string: the whole text read as a decimal int.
    int intValue() const;
    // Integers in decimal, texts as they are.
    std::string StringValue() const;
    // "unknown", "bool", "integer", "string", "operator", "variable_ref", "constant_ref".
    const char* TypeName() const noexcept;

private:
    int kind_ = kUnknown;
    int int_ = 0;
    std::string text_;
};

// "COperand{ type = integer, value = 5 }"
std::ostream& operator<<(std::ostream& out, const COperand& operand);

// The value of a level-constant name (ALF_LEVEL_EMERGENCY 0 ... ALF_LEVEL_DEBUG 7),
// compared ignoring letter case; false when the name is not a constant.
bool LevelConstantValue(const char* name, int* value);

// A compiled filter expression: a postfix program of operands.
class CStackMachine {
public:
    using Program = std::vector<COperand>;

    // Compiles the expression into the program.  False, program untouched, for
    // a null or empty text; true when it compiled; throws CStackMachineException
    // when it does not tokenize or parse.
    bool Compile(const char* expression);

    // Runs the program against the record and returns the operand left on top.
    // Every error raises CStackMachineException.
    COperand Evaluate(const CALFMessage& record) const;

    const Program& program() const noexcept { return program_; }
    // Appends one operand to the program (used by the parser).
    void Append(const COperand& operand) { program_.push_back(operand); }
    void Clear() { program_.clear(); }

private:
    Program program_;
};
