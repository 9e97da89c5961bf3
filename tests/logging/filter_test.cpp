// Filter expressions: tokenizer, parser (postfix programs) and evaluation.

#include "logging/ALFMessage.h"
#include "logging/FilterParser.h"
#include "logging/StackMachine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A compact form of a program: integers as numbers, texts quoted, field
// references as v:name, constants as c:name, bools and operators by name.
std::string Render(const CStackMachine::Program& program)
{
    // Each operand kind gets a distinct printed form, so a whole program compares as one string.
    // Any kind outside the six handled prints "?", so it shows up in a failing expectation instead
    // of vanishing.
    std::string out;
    for (const COperand& op : program) {
        if (!out.empty())
            out += ' ';
        switch (op.kind()) {
        case COperand::kBool:
            out += op.boolValue() ? "true" : "false";
            break;
        case COperand::kInteger:
            out += std::to_string(op.intValue());
            break;
        case COperand::kString:
            out += "'" + op.text() + "'";
            break;
        case COperand::kVariableRef:
            out += "v:" + op.text();
            break;
        case COperand::kConstantRef:
            out += "c:" + op.text();
            break;
        case COperand::kOperator:
            out += op.text();
            break;
        default:
            out += "?";
            break;
        }
    }
    return out;
}

// The program, or "error: " and the exception's text.
std::string CompileToText(const std::string& expression)
{
    // A fresh machine per call keeps programs from carrying over between cases. Catching the
    // exception lets error cases and program cases share one table and one comparison.
    CStackMachine machine;
    try {
        machine.Compile(expression.c_str());
    } catch (const CStackMachineException& e) {
        return std::string("error: ") + e.what();
    }
    return Render(machine.program());
}

struct CompileCase {
    const char* expression;
    const char* program;
};

TEST(FilterCompile, ExpressionsCompileToPostfixPrograms)
{
    // Constant names are recognised in any letter case but only as whole words, so
    // ALF_LEVEL_ERRORS is a field. Lowercase true is a bool, while TRUE is a field. Integer
    // literals drop leading zeros. Either quote type delimits a text and may hold the other type
    // literally. Parentheses leave no trace in the program.
    const CompileCase cases[] = {
        {"Level == ALF_LEVEL_ERROR", "v:Level c:ALF_LEVEL_ERROR EQUALS"},
        {"   Level==3   ", "v:Level 3 EQUALS"},
        {"\tLevel\n==\r\v\f3", "v:Level 3 EQUALS"},
        {"alf_level_error", "c:alf_level_error"},
        {"Alf_Level_Error", "c:Alf_Level_Error"},
        {"ALF_LEVEL_ERRORS", "v:ALF_LEVEL_ERRORS"},
        {"a_b__", "v:a_b__"},
        {"true", "true"},
        {"TRUE", "v:TRUE"},
        {"AND or Contains", "v:AND v:Contains OR"},
        {"007", "7"},
        {"2147483647", "2147483647"},
        {"''", "''"},
        {"\"it's\"", "'it's'"},
        {"'say \"hi\"'", "'say \"hi\"'"},
        {"((a))", "v:a"},
        // precedence, loosest first: + -, and/or, * /, in, relational, == !=
        {"Level + 1 == 4", "v:Level 1 4 EQUALS PLUS"},
        {"a or b and c", "v:a v:b OR v:c AND"},
        {"a && b || c", "v:a v:b AND v:c OR"},
        {"a == b and c == d", "v:a v:b EQUALS v:c v:d EQUALS AND"},
        {"a - b - c", "v:a v:b MINUS v:c MINUS"},
        {"a - (b - c)", "v:a v:b v:c MINUS MINUS"},
        {"a < b == c", "v:a v:b v:c EQUALS LESS"},
        {"a == b < c", "v:a v:b EQUALS v:c LESS"},
        {"a + b * c", "v:a v:b v:c TIMES PLUS"},
        {"a * b + c * d", "v:a v:b TIMES v:c v:d TIMES PLUS"},
        {"a /b*c", "v:a v:b DIVIDE v:c TIMES"},
        {"a * b and c", "v:a v:b TIMES v:c AND"},
        {"a in b > c", "v:a v:b v:c GREATER IN"},
        {"a > b in c", "v:a v:b GREATER v:c IN"},
        {"a<=b>=c", "v:a v:b LESS_OR_EQUAL v:c GREATER_OR_EQUAL"},
        {"a<b>c", "v:a v:b LESS v:c GREATER"},
        {"a != b == c", "v:a v:b NOT_EQUALS v:c EQUALS"},
        // the unranked text operators always shift
        {"a contains b and c", "v:a v:b v:c AND CONTAINS"},
        {"a and b contains c or d", "v:a v:b v:c v:d OR CONTAINS AND"},
        {"a contains b contains c", "v:a v:b v:c CONTAINS CONTAINS"},
        {"(a contains b) and c", "v:a v:b CONTAINS v:c AND"},
        {"a == b contains c", "v:a v:b v:c CONTAINS EQUALS"},
        {"x begins with 'ab' ends with 'c'", "v:x 'ab' 'c' ENDS_WITH BEGINS_WITH"},
        {"(a contains b + c * d - e) == f", "v:a v:b v:c v:d TIMES PLUS v:e MINUS CONTAINS v:f EQUALS"},
        // keywords are recognised at the start of longer words
        {"a orb", "v:a v:b OR"},
        {"a ==inx", "error: Syntax error."},
    };
    // In "Level + 1 == 4" the looser + takes (1 == 4) as its right side, giving v:Level 1 4 EQUALS
    // PLUS. In "a orb", "or" is read from the start of "orb", leaving b. In "a ==inx", "in" is
    // read the same way, and the missing operand after == is a syntax error.
    for (const auto& c : cases)
        EXPECT_EQ(CompileToText(c.expression), c.program) << c.expression;
}

TEST(FilterCompile, ErrorsReportTheExactTexts)
{
    // Identifiers hold no digits, so "Level2" is a field followed by an integer. "index" starts
    // with the keyword "in". There is no unary minus and no doubled-quote escape. Parser failures
    // say "Syntax error.", while a byte that starts no token, including a lone =, !, & or |,
    // reports the rest of the text. Literals above 2147483647 fail with the literal itself.
    const CompileCase cases[] = {
        {"Level2 == 3", "error: Syntax error."},
        {"index == 1", "error: Syntax error."},
        {"Level == -1", "error: Syntax error."},
        {"'it''s'", "error: Syntax error."},
        {"a b", "error: Syntax error."},
        {"a ) b", "error: Syntax error."},
        {"(a", "error: Syntax error."},
        {"()", "error: Syntax error."},
        {"a ==", "error: Syntax error."},
        {"== a", "error: Syntax error."},
        {"true false", "error: Syntax error."},
        {"a contains", "error: Syntax error."},
        {"'abc", "error: Could not match token. ('abc) remaining."},
        {"a = b", "error: Could not match token. (= b) remaining."},
        {"a ! b", "error: Could not match token. (! b) remaining."},
        {"a & b", "error: Could not match token. (& b) remaining."},
        {"a | b", "error: Could not match token. (| b) remaining."},
        {"Level == #", "error: Could not match token. (#) remaining."},
        {"a == \xC3\xA9t\xC3\xA9", "error: Could not match token. (\xC3\xA9t\xC3\xA9) remaining."},
        {"a \x7F", "error: Could not match token. (\x7F) remaining."},
        {"2147483648", "error: Integer literal out of range. (2147483648)"},
        {"a == 99999999999999999999999", "error: Integer literal out of range. (99999999999999999999999)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompileToText(c.expression), c.program) << c.expression;
}

TEST(FilterCompile, NestingIsLimitedWithoutExhaustingTheStack)
{
    // Builds depth opening parentheses, "a", and depth closing ones. 40 levels compile to just
    // v:a.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '(') + "a" +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    EXPECT_EQ(CompileToText(nested(40)), "v:a");
    // Deep nesting, whether by 100000 parentheses here or by a chain of right-nested "contains"
    // below, ends in the depth error instead of overflowing the native stack.
    EXPECT_EQ(CompileToText(nested(100000)), "error: Expression is nested too deeply.");

    std::string chain;
    for (int i = 0; i < 100000; ++i)
        chain += "a contains ";
    chain += "b";
    EXPECT_EQ(CompileToText(chain), "error: Expression is nested too deeply.");

    // Left-associative chains reduce as they go and need no depth.
    std::string sum = "1";
    // 1 plus 10000 ones evaluates to 10001. An empty record is enough because the sum names no
    // fields.
    for (int i = 0; i < 10000; ++i)
        sum += " + 1";
    CStackMachine machine;
    ASSERT_TRUE(machine.Compile(sum.c_str()));
    CALFMessage record;
    EXPECT_EQ(machine.Evaluate(record).intValue(), 10001);
}

TEST(FilterCompile, NullOrEmptyTextLeavesTheProgram)
{
    // A null or empty text returns false and leaves the program as it was: empty here, and v:a
    // after the later compile of "a".
    CStackMachine machine;
    EXPECT_FALSE(machine.Compile(nullptr));
    EXPECT_FALSE(machine.Compile(""));
    EXPECT_TRUE(machine.program().empty());

    ASSERT_TRUE(machine.Compile("a"));
    EXPECT_FALSE(machine.Compile(""));
    EXPECT_EQ(Render(machine.program()), "v:a");

    // A new compile starts from an empty program; blanks alone compile to
    // nothing and the end then has no expression.
    ASSERT_TRUE(machine.Compile("b"));
    EXPECT_EQ(Render(machine.program()), "v:b");
    // Blanks, unlike an empty text, reach the parser. The end token then arrives with no
    // expression before it, so the compile throws instead of returning false.
    EXPECT_THROW(machine.Compile("   "), CStackMachineException);
}

TEST(FilterParser, PushInterfaceAndTokenAfterAcceptance)
{
    // Drives the parser token by token, passing operand pointers and the machine that receives the
    // program. FT_END completes the program "1 2 PLUS". Each parser from FilterParseAlloc is
    // released with FilterParseFree.
    void* parser = FilterParseAlloc(nullptr);
    ASSERT_NE(parser, nullptr);
    CStackMachine machine;
    const COperand one(1), two(2);
    FilterParse(parser, FT_INTEGER, &one, &machine);
    FilterParse(parser, FT_PLUS, nullptr, &machine);
    FilterParse(parser, FT_INTEGER, &two, &machine);
    FilterParse(parser, FT_END, nullptr, &machine);
    EXPECT_EQ(Render(machine.program()), "1 2 PLUS");
    // Once FT_END has been accepted, the parser takes no further token, and feeding one throws.
    EXPECT_THROW(FilterParse(parser, FT_INTEGER, &one, &machine), CStackMachineException);
    // A text token without its operand cannot be parsed.
    void* other = FilterParseAlloc(nullptr);
    EXPECT_THROW(FilterParse(other, FT_TEXT, nullptr, &machine), CStackMachineException);
    FilterParseFree(other, nullptr);
    FilterParseFree(parser, nullptr);
}

// ---------------------------------------------------------------- scanner

TEST(FilterScanner, CharSetTakesBytesUnsigned)
{
    // The literal is split so that "\xFF" ends before "a"; written as one literal, the hex escape
    // would swallow the a. Bytes are stored as unsigned values, so 0xE9 is found only as 0xE9.
    // text lists the members in ascending byte order.
    CharSet set("\xE9\xFF"
                "a");
    EXPECT_TRUE(set.contains(0xE9));
    EXPECT_TRUE(set.contains(0xFF));
    EXPECT_TRUE(set.contains('a'));
    EXPECT_FALSE(set.contains(0x69)); // 0xE9 without its high bit
    EXPECT_FALSE(set.contains(0x7F));
    EXPECT_EQ(set.text(), "a\xE9\xFF");

    set.remove("\xFF");
    EXPECT_FALSE(set.contains(0xFF));
    // After 0xFF is removed, the set holds a and 0xE9. Inverting yields the other 254 of the 256
    // byte values, which now include 0 and 0xFF.
    set.invert();
    EXPECT_TRUE(set.contains(0));
    EXPECT_TRUE(set.contains(0xFF));
    EXPECT_FALSE(set.contains(0xE9));
    EXPECT_EQ(set.text().size(), 254u);
    set.clear();
    EXPECT_EQ(set.text(), "");
}

TEST(FilterScanner, TextWithNulAndHighBytes)
{
    const CharSet letters("ab");
    // The explicit length 5 keeps the embedded NUL. The scanner works on the string's length, so
    // Remaining still shows the NUL and the bytes after it.
    TextScanner scanner(std::string("ab\0\xE9z", 5));
    std::string out;
    ASSERT_TRUE(scanner.ReadRunIn(letters, &out));
    EXPECT_EQ(out, "ab");
    EXPECT_FALSE(scanner.AtEnd());
    EXPECT_FALSE(scanner.SkipSpace()); // NUL is not white space
    EXPECT_EQ(scanner.Remaining(), std::string("\0\xE9z", 3));
    EXPECT_TRUE(scanner.MatchChar('\0'));
    EXPECT_FALSE(scanner.ReadCharIn(letters, &out));
    // ReadUpTo stores the bytes before the stop text and stops in front of it. A failed search, as
    // for "q", leaves the position unchanged.
    ASSERT_TRUE(scanner.ReadUpTo("z", &out));
    EXPECT_EQ(out, "\xE9");
    EXPECT_FALSE(scanner.ReadUpTo("q", &out));
    EXPECT_EQ(scanner.Remaining(), "z");
    EXPECT_TRUE(scanner.MatchLiteral("z"));
    EXPECT_TRUE(scanner.AtEnd());
    EXPECT_FALSE(scanner.MatchLiteral("z"));
}

TEST(FilterScanner, LiteralsIntegersAndPositions)
{
    // MatchAnyLiteral returns the index of the first listed literal that stands at the position,
    // not the longest. So ">" wins over ">=" and the "=" is left for MatchChar.
    TextScanner scanner("  >= 0042x, 'q");
    EXPECT_TRUE(scanner.SkipSpace());
    const char* const literals[] = {">", ">="};
    EXPECT_EQ(scanner.MatchAnyLiteral(literals, 2), 0); // first listed that stands here wins
    EXPECT_TRUE(scanner.MatchChar('='));
    scanner.SkipSpace();
    int value = -1;
    ASSERT_TRUE(scanner.ReadInteger(&value));
    EXPECT_EQ(value, 42);
    // "0042" was read as 42, stopping at "x". A second read fails because "x" is not a digit.
    EXPECT_FALSE(scanner.ReadInteger(&value));
    std::string out;
    ASSERT_TRUE(scanner.ReadUntilCharIn(CharSet("'"), &out));
    EXPECT_EQ(out, "x, ");
    const std::size_t at = scanner.Position();
    // ReadUntilCharIn stops before the quote and stores "x, ". A search for a byte that never
    // occurs fails and leaves the position where it was.
    EXPECT_FALSE(scanner.ReadUntilCharIn(CharSet("#"), &out));
    EXPECT_EQ(scanner.Position(), at);
    // A position past the end counts as the end. Rewind returns to the start, and SetText(nullptr)
    // leaves an empty text.
    scanner.SetPosition(1000);
    EXPECT_TRUE(scanner.AtEnd());
    scanner.Rewind();
    EXPECT_EQ(scanner.Remaining(), "  >= 0042x, 'q");
    scanner.SetText(nullptr);
    EXPECT_TRUE(scanner.AtEnd());
}

// ---------------------------------------------------------------- operands

TEST(FilterOperand, StreamFormAndConversions)
{
    // The stream form names the kind and the value, and quotes only strings. An operand built from
    // 42 and "x" prints as unknown with an empty value.
    const auto streamed = [](const COperand& o) {
        std::ostringstream out;
        out << o;
        return out.str();
    };
    EXPECT_EQ(streamed(COperand()), "COperand{ type = unknown, value =  }");
    EXPECT_EQ(streamed(COperand(true)), "COperand{ type = bool, value = true }");
    EXPECT_EQ(streamed(COperand(false)), "COperand{ type = bool, value = false }");
    EXPECT_EQ(streamed(COperand(5)), "COperand{ type = integer, value = 5 }");
    EXPECT_EQ(streamed(COperand("ab")), "COperand{ type = string, value = 'ab' }");
    EXPECT_EQ(streamed(COperand(COperand::kOperator, "PLUS")), "COperand{ type = operator, value = PLUS }");
    EXPECT_EQ(streamed(COperand(COperand::kVariableRef, "Level")), "COperand{ type = variable_ref, value = Level }");
    EXPECT_EQ(streamed(COperand(COperand::kConstantRef, "alf_level_debug")),
              "COperand{ type = constant_ref, value = alf_level_debug }");
    EXPECT_EQ(streamed(COperand(42, std::string("x"))), "COperand{ type = unknown, value =  }");

    // StringValue turns integers and bools into text, with true as "1". A text starting with a
    // blank stays a string kind.
    EXPECT_EQ(COperand(-12).StringValue(), "-12");
    EXPECT_EQ(COperand(true).StringValue(), "1");
    EXPECT_EQ(COperand(" 7").kind(), COperand::kString);

    const auto error = [](auto f) {
        try {
            f();
        } catch (const CStackMachineException& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Conversions that do not apply throw CStackMachineException. A text is read as an integer
    // only when it is a whole number within int range, so "12abc" and "99999999999" fail while
    // "-17" gives −17.
    EXPECT_EQ(error([] { COperand().StringValue(); }), "COperand::StringValue() cannot get a string.");
    EXPECT_EQ(error([] { COperand(COperand::kOperator, "PLUS").intValue(); }),
              "COperand::StringValue() cannot get an integer.");
    EXPECT_EQ(error([] { COperand("1").boolValue(); }), "COperand::boolValue() cannot get a bool.");
    EXPECT_EQ(error([] { COperand("12abc").intValue(); }), "COperand::intValue() cannot read the text as an integer.");
    EXPECT_EQ(error([] { COperand("99999999999").intValue(); }),
              "COperand::intValue() cannot read the text as an integer.");
    EXPECT_EQ(COperand("-17").intValue(), -17);
}

// ---------------------------------------------------------------- evaluation

// Compiles and runs the expression against the record: "true", "false", the
// integer, the quoted text, or "error: " and the exception's text.
std::string Evaluated(const std::string& expression, const CALFMessage& record)
{
    // Texts are quoted in the result, so the field text '3' and the integer 3 stay apart. The
    // fixture's record is only read.
    CStackMachine machine;
    try {
        machine.Compile(expression.c_str());
        const COperand result = machine.Evaluate(record);
        switch (result.kind()) {
        case COperand::kBool:
            return result.boolValue() ? "true" : "false";
        case COperand::kInteger:
            return std::to_string(result.intValue());
        case COperand::kString:
            return "'" + result.text() + "'";
        default:
            return "?";
        }
    } catch (const CStackMachineException& e) {
        return std::string("error: ") + e.what();
    }
}

struct RunCase {
    const char* expression;
    const char* result;
};

class FilterEvaluate : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Covers one field of each kind. Binary is built with an explicit length so that its
        // embedded NUL is kept.
        record.Field(ALFField::Level()) = 3;
        record.Field(ALFField::Message()) = "disk full on /dev/sda";
        record.Field(ALFField::Domain()) = Mirrat::InternedName("engine");
        record.Field(Mirrat::InternedName("Elapsed")) = boost::posix_time::seconds(125);
        record.Field(Mirrat::InternedName("Ratio")) = 0.5;
        record.Field(Mirrat::InternedName("Binary")) = std::string("ab\0cd", 5);
    }
    CALFMessage record;
};

TEST_F(FilterEvaluate, ResultsAndErrorsAgainstARecord)
{
    // Fields enter the program as texts. == and != compare the integer side as text, so "3"
    // matches 3 but '03' does not. < reads the text as an integer, so 10 < '9' is false. A missing
    // field is the empty text. Field names are case sensitive. and/or evaluate the right side only
    // when the left does not decide, and a bool compared with an integer behaves as 1 or 0.
    const RunCase cases[] = {
        // fields arrive as texts; the other side picks the comparison
        {"Level == ALF_LEVEL_ERROR", "true"},
        {"Level == 3", "true"},
        {"Level != 3", "false"},
        {"3 != Level", "false"},
        {"Level < ALF_LEVEL_WARNING", "true"},
        {"Level <= alf_level_error", "true"},
        {"Level > ALF_LEVEL_ERROR", "false"},
        {"Level + 1", "4"},
        {"Level", "'3'"},
        {"Message", "'disk full on /dev/sda'"},
        {"Missing == 0", "false"},
        {"Missing == ''", "true"},
        {"Domain == 'engine'", "true"},
        {"domain == 'engine'", "false"},
        {"Elapsed == '2:05'", "true"},
        {"Ratio == '0.5'", "true"},
        {"Binary == 'ab'", "true"},
        {"ALF_LEVEL_DEBUG", "7"},
        {"alf_level_emergency", "0"},
        // bools and short-circuits
        {"Level == true", "error: COperand::boolValue() cannot get a bool."},
        {"false and Message", "false"},
        {"true and Message", "error: COperand::boolValue() cannot get a bool."},
        {"true or Message", "true"},
        {"false or Message", "error: COperand::boolValue() cannot get a bool."},
        {"2 == true", "true"},
        {"0 == false", "true"},
        // != is the negation of == for every pair of kinds
        {"2 != true", "false"},
        {"'03' == 3", "false"},
        {"'03' != 3", "true"},
        {"'a' != 'a'", "false"},
        {"'a' != 'b'", "true"},
        // arithmetic on 32-bit integers
        {"1 + 2", "3"},
        {"7 / 2", "3"},
        {"(0 - 7) / 2", "-3"},
        {"2147483647 + 1", "-2147483648"},
        {"0 - 2147483647 - 1 - 1", "2147483647"},
        {"65536 * 65536", "0"},
        {"65537 * 65537", "131073"},
        {"1 / 0", "error: Division by zero."},
        {"Level / (Level - 3)", "error: Division by zero."},
        {"(0 - 2147483647 - 1) / (0 - 1)", "error: Integer overflow in division."},
        {"(0 - 2147483647 - 1) / 1", "-2147483648"},
        // texts compare byte-wise, unsigned
        {"'abc' < 'abd'", "true"},
        {"'ab' < 'abc'", "true"},
        {"'B' < 'a'", "true"},
        {"'10' < '9'", "true"},
        {"10 < '9'", "false"},
        {"'\xC3\xA9' > 'z'", "true"},
        {"'' >= ''", "true"},
        // texts that are not numbers
        {"Message < 3", "error: COperand::intValue() cannot read the text as an integer."},
        {"Missing < 3", "error: COperand::intValue() cannot read the text as an integer."},
        {"Message + 1", "error: COperand::intValue() cannot read the text as an integer."},
        // text operators
        {"Message contains 'disk'", "true"},
        {"'disk' in Message", "true"},
        {"Message contains ''", "true"},
        {"Message contains 'tape'", "false"},
        {"'tape' in Message", "false"},
        {"Message begins with 'disk'", "true"},
        {"Message begins with 'full'", "false"},
        {"Message ends with 'sda'", "true"},
        {"'ab' ends with 'abc'", "false"},
        {"'ab' begins with ''", "true"},
        {"Level contains 3", "true"},
        // the right operand of "contains" is the whole rest: 'disk' and (Level == 3)
        {"Message contains 'disk' and Level == 3", "error: COperand::boolValue() cannot get a bool."},
        {"(Message contains 'disk') and Level == 3", "true"},
    };
    // Arithmetic wraps at 32 bits: 65537 × 65537 is 2^32 + 2^17 + 1, which leaves 131073. Division
    // truncates toward zero and rejects both zero divisors and INT_MIN / −1. Texts order by
    // unsigned bytes, so 'B' (0x42) < 'a' (0x61) and the first byte 0xC3 exceeds 'z'.
    for (const auto& c : cases)
        EXPECT_EQ(Evaluated(c.expression, record), c.result) << c.expression;
}

TEST_F(FilterEvaluate, UnknownFieldNamesAreNotInterned)
{
    const char* name = "NoSuchFieldNameAnywhereQz";
    // An unknown name evaluates as the empty text, and the check that follows shows that
    // evaluating it added nothing to registry 1.
    EXPECT_EQ(Evaluated(std::string(name) + " == ''", record), "true");
    EXPECT_EQ(Mirrat::StringRegistry::Get(1)->Find(name), nullptr);
}

TEST_F(FilterEvaluate, HandMadeProgramsFailCleanly)
{
    // Append builds programs without the parser, so the evaluator meets malformed ones directly.
    // An empty program, an operator with one value, and an unknown operator name each throw.
    CStackMachine empty;
    try {
        empty.Evaluate(record);
        FAIL() << "no error";
    } catch (const CStackMachineException& e) {
        EXPECT_STREQ(e.what(), "Stack was empty");
    }

    CStackMachine lone;
    lone.Append(COperand(1));
    lone.Append(COperand(COperand::kOperator, "PLUS"));
    try {
        lone.Evaluate(record);
        FAIL() << "no error";
    } catch (const CStackMachineException& e) {
        EXPECT_STREQ(e.what(), "Not enough values on the stack to perform operation.");
    }

    CStackMachine unknown;
    unknown.Append(COperand(1));
    unknown.Append(COperand(2));
    unknown.Append(COperand(COperand::kOperator, "XOR"));
    EXPECT_THROW(unknown.Evaluate(record), CStackMachineException);

    // Only the top operand is the result.
    CStackMachine two;
    two.Append(COperand(1));
    two.Append(COperand("x"));
    // The values below the top are left over, and the result is still the last one pushed, "x".
    EXPECT_EQ(two.Evaluate(record).text(), "x");
}

} // namespace
