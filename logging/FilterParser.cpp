// Tokenizer and operator-precedence parser of filter expressions.
//
// The grammar is ambiguous (expression: expression OP expression) and is
// disambiguated by operator precedence, with one twist: the operators
// "contains", "begins with" and "ends with" have no rank, and every choice
// between reducing and shifting that involves one of them shifts.  The parser
// below keeps an explicit stack of open parentheses, operators and reduced
// expressions and makes exactly those choices, so it emits the same postfix
// program a table-driven LALR(1) parser of the grammar would.

#include "logging/FilterParser.h"

#include "logging/StackMachine.h"

#include <climits>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- CharSet

void CharSet::clear() noexcept { bits_[0] = bits_[1] = bits_[2] = bits_[3] = 0; }

void CharSet::assign(const char* text)
{
    clear();
    add(text);
}

// A null text adds nothing; byte c sets bit c & 63 of word c >> 6, and the walk stops at the first
// NUL, so NUL can never enter the set.
void CharSet::add(const char* text)
{
    if (!text)
        return;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        bits_[*p >> 6] |= std::uint64_t(1) << (*p & 63);
}

void CharSet::remove(const char* text)
{
    if (!text)
        return;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        bits_[*p >> 6] &= ~(std::uint64_t(1) << (*p & 63));
}

void CharSet::invert() noexcept
{
    for (auto& w : bits_)
        w = ~w;
}

// The members in ascending byte order.
std::string CharSet::text() const
{
    std::string out;
    for (int c = 0; c < 256; ++c)
        if (contains(static_cast<unsigned char>(c)))
            out.push_back(static_cast<char>(c));
    return out;
}

// ---------------------------------------------------------------- TextScanner

void TextScanner::SetText(const char* text)
{
    // A null text scans as the empty text; the position always restarts at 0.
    text_ = text ? text : "";
    pos_ = 0;
}

// True only when at least one of the six C whitespace characters was consumed.
bool TextScanner::SkipSpace() noexcept
{
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            break;
        ++pos_;
    }
    return pos_ != start;
}

// An empty literal never matches, so a match always advances the position.
bool TextScanner::MatchLiteral(const std::string& literal) noexcept
{
    if (literal.empty() || text_.compare(pos_, literal.size(), literal) != 0)
        return false;
    pos_ += literal.size();
    return true;
}

// The first literal in array order that matches wins, so longer literals must come before their
// prefixes; null and empty entries are skipped. Answers the index, or -1 with the position
// unchanged.
int TextScanner::MatchAnyLiteral(const char* const* literals, int count) noexcept
{
    for (int i = 0; i < count; ++i) {
        const char* lit = literals[i];
        if (!lit)
            continue;
        const std::size_t len = std::strlen(lit);
        if (len != 0 && text_.compare(pos_, len, lit, len) == 0) {
            pos_ += len;
            return i;
        }
    }
    return -1;
}

bool TextScanner::MatchChar(char c) noexcept
{
    if (pos_ < text_.size() && text_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

bool TextScanner::ReadCharIn(const CharSet& set, std::string* out)
{
    if (pos_ >= text_.size() || !set.contains(static_cast<unsigned char>(text_[pos_])))
        return false;
    if (out)
        out->assign(1, text_[pos_]);
    ++pos_;
    return true;
}

// Takes the longest run; an empty run answers false and leaves out and the position untouched.
bool TextScanner::ReadRunIn(const CharSet& set, std::string* out)
{
    std::size_t end = pos_;
    while (end < text_.size() && set.contains(static_cast<unsigned char>(text_[end])))
        ++end;
    if (end == pos_)
        return false;
    if (out)
        out->assign(text_, pos_, end - pos_);
    pos_ = end;
    return true;
}

// Stops in front of the first member without consuming it; false, with nothing moved, when no
// member follows.
bool TextScanner::ReadUntilCharIn(const CharSet& set, std::string* out)
{
    for (std::size_t i = pos_; i < text_.size(); ++i) {
        if (set.contains(static_cast<unsigned char>(text_[i]))) {
            if (out)
                out->assign(text_, pos_, i - pos_);
            pos_ = i;
            return true;
        }
    }
    return false;
}

// Leaves the position on the delimiter, not past it, so the caller must consume it (Compile does
// so for the closing quote).
bool TextScanner::ReadUpTo(const std::string& delimiter, std::string* out)
{
    if (delimiter.empty())
        return false;
    const std::size_t at = text_.find(delimiter, pos_);
    if (at == std::string::npos)
        return false;
    if (out)
        out->assign(text_, pos_, at - pos_);
    pos_ = at;
    return true;
}

// Unsigned digits only: "-5" reaches the parser as FT_MINUS followed by 5. The range is checked
// after every digit, so "2147483648" throws with the position restored to its first digit, before
// any digit is fed on.
bool TextScanner::ReadInteger(int* out)
{
    static const CharSet digits("0123456789");
    const std::size_t start = pos_;
    std::string run;
    if (!ReadRunIn(digits, &run))
        return false;
    long long value = 0;
    for (char c : run) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) {
            pos_ = start;
            throw CStackMachineException("Integer literal out of range. (" + run + ")");
        }
    }
    if (out)
        *out = static_cast<int>(value);
    return true;
}

// ---------------------------------------------------------------- KeywordTable

const KeywordTable& KeywordTable::Get()
{
    // Tried in descending byte order of the texts, so that ">=" wins over ">"
    // and "<=" over "<".
    static const Entry kEntries[] = {
        {"||", FT_OR},
        {"true", FT_TRUE},
        {"or", FT_OR},
        {"in", FT_IN},
        {"false", FT_FALSE},
        {"ends with", FT_ENDS_WITH},
        {"contains", FT_CONTAINS},
        {"begins with", FT_BEGINS_WITH},
        {"and", FT_AND},
        {">=", FT_GREATER_OR_EQUAL},
        {">", FT_GREATER},
        {"==", FT_EQUALS},
        {"<=", FT_LESS_OR_EQUAL},
        {"<", FT_LESS},
        {"/", FT_DIVIDE},
        {"-", FT_MINUS},
        {"+", FT_PLUS},
        {"*", FT_TIMES},
        {")", FT_RPAREN},
        {"(", FT_LPAREN},
        {"&&", FT_AND},
        {"!=", FT_NOT_EQUALS},
    };
    // The count comes from the array itself, so entries can be added without touching it.
    static const KeywordTable table{kEntries, static_cast<int>(sizeof kEntries / sizeof kEntries[0])};
    return table;
}

// ---------------------------------------------------------------- parser

namespace {

// Push throws past this many entries, so 99 nested "(" plus one operand still fit while a 100th
// "(" then fails at its operand.
constexpr int kParserStackSize = 100;

// Rank of a binary operator; 0 for the unranked text operators.
int Rank(int token)
{
    // Higher ranks bind tighter and equal ranks reduce left to right: in "a == b and c" EQUALS (6)
    // reduces before "and" (2) is shifted, and "a - b - c" yields (a - b) - c.
    switch (token) {
    case FT_PLUS:
    case FT_MINUS:
        return 1;
    case FT_AND:
    case FT_OR:
        return 2;
    case FT_TIMES:
    case FT_DIVIDE:
        return 3;
    case FT_IN:
        return 4;
    case FT_GREATER:
    case FT_GREATER_OR_EQUAL:
    case FT_LESS:
    case FT_LESS_OR_EQUAL:
        return 5;
    case FT_EQUALS:
    case FT_NOT_EQUALS:
        return 6;
    default:
        return 0;
    }
}

// Every token numbered from FT_AND to FT_IN counts as a binary operator, so the order of the token
// constants decides this set.
bool IsBinaryOperator(int token) { return token >= FT_AND && token <= FT_IN; }

const char* OperationName(int token)
{
    switch (token) {
    case FT_AND:
        return "AND";
    case FT_OR:
        return "OR";
    case FT_PLUS:
        return "PLUS";
    case FT_MINUS:
        return "MINUS";
    case FT_TIMES:
        return "TIMES";
    case FT_DIVIDE:
        return "DIVIDE";
    case FT_EQUALS:
        return "EQUALS";
    case FT_NOT_EQUALS:
        return "NOT_EQUALS";
    case FT_GREATER:
        return "GREATER";
    case FT_GREATER_OR_EQUAL:
        return "GREATER_OR_EQUAL";
    case FT_LESS:
        return "LESS";
    case FT_LESS_OR_EQUAL:
        return "LESS_OR_EQUAL";
    case FT_BEGINS_WITH:
        return "BEGINS_WITH";
    case FT_ENDS_WITH:
        return "ENDS_WITH";
    case FT_CONTAINS:
        return "CONTAINS";
    case FT_IN:
        return "IN";
    default:
        return nullptr;
    }
}

// The stack never holds two expressions in a row: an expression is pushed only when the top is not
// one, which is how FilterParse tells an operand position from an operator position.
struct ParserState {
    enum EntryKind { kOpen, kOperator, kExpression };
    struct Entry {
        EntryKind kind;
        int token;
    };
    Entry stack[kParserStackSize];
    int depth = 0;
    // Once FT_END has been accepted, every further token is a syntax error.
    bool accepted = false;

    bool TopIs(EntryKind kind) const { return depth > 0 && stack[depth - 1].kind == kind; }

    void Push(EntryKind kind, int token)
    {
        if (depth >= kParserStackSize)
            throw CStackMachineException("Expression is nested too deeply.");
        stack[depth++] = Entry{kind, token};
    }

    // With an expression on top: while "expression op expression" stands on
    // top and the lookahead does not shift, reduce it.  A lookahead of 0
    // (")" or the end) reduces every operator down to the next "(".
    void Reduce(int lookahead, CStackMachine* machine)
    {
        // By the invariant of the stack, the entry below an operator is always an expression, so
        // three entries from the top always form "E op E".
        while (depth >= 3 && stack[depth - 2].kind == ParserState::kOperator) {
            const int op = stack[depth - 2].token;
            if (lookahead != 0) {
                const int left = Rank(op);
                const int right = Rank(lookahead);
                // Unranked on either side shifts; otherwise the tighter (or the
                // equal, left-associative) operator on the stack reduces first.
                if (left == 0 || right == 0 || left < right)
                    return;
            }
            // Operands were appended when they were shifted, so appending the operator on
            // reduction yields postfix order: "1 + 2 * 3" emits 1 2 3 TIMES PLUS.
            machine->Append(COperand(COperand::kOperator, OperationName(op)));
            depth -= 2; // "E op E" becomes the left E
        }
    }
};

[[noreturn]] void SyntaxError() { throw CStackMachineException("Syntax error."); }

} // namespace

// Uses the allocate callback, or a nothrow new when it is null, and answers null when memory runs
// out; the state starts empty and not accepted. It must be released with FilterParseFree using the
// matching release callback.
void* FilterParseAlloc(void* (*allocate)(std::size_t))
{
    void* memory = allocate ? allocate(sizeof(ParserState)) : ::operator new(sizeof(ParserState), std::nothrow);
    if (!memory)
        return nullptr;
    return new (memory) ParserState();
}

// Null is ignored; the state is destroyed before its memory goes back through release, or through
// operator delete when release is null.
void FilterParseFree(void* parser, void (*release)(void*))
{
    if (!parser)
        return;
    auto* state = static_cast<ParserState*>(parser);
    state->~ParserState();
    if (release)
        release(parser);
    else
        ::operator delete(parser);
}

// Feeds one token; any token that cannot stand where it arrives throws "Syntax error.", e.g. a
// leading "-", "()" or an operator directly after an operator.
void FilterParse(void* parser, int token, const COperand* operand, CStackMachine* machine)
{
    auto* state = static_cast<ParserState*>(parser);
    if (!state || !machine || state->accepted)
        SyntaxError();

    if (!state->TopIs(ParserState::kExpression)) {
        // An operand is expected: a literal, a text operand or "(".
        switch (token) {
        case FT_LPAREN:
            state->Push(ParserState::kOpen, token);
            return;
        case FT_TRUE:
        case FT_FALSE:
            state->Push(ParserState::kExpression, token);
            machine->Append(COperand(token == FT_TRUE));
            return;
        case FT_INTEGER:
        case FT_TEXT:
            // Integer and text tokens carry their value in operand, which is appended to the
            // program as it stands.
            if (!operand)
                SyntaxError();
            state->Push(ParserState::kExpression, token);
            machine->Append(*operand);
            return;
        default:
            SyntaxError();
        }
    }

    // An expression is on top: an operator, ")" or the end may follow.
    if (IsBinaryOperator(token)) {
        // Earlier operators that bind at least as tightly are emitted before this one is shifted.
        state->Reduce(token, machine);
        state->Push(ParserState::kOperator, token);
        return;
    }
    if (token == FT_RPAREN) {
        // ")" closes everything down to its "(", which must then lie directly under the single
        // expression: "1)" fails here because no "(" is left.
        state->Reduce(0, machine);
        if (state->depth < 2 || state->stack[state->depth - 2].kind != ParserState::kOpen)
            SyntaxError();
        // "( E )" becomes E
        state->stack[state->depth - 2] = state->stack[state->depth - 1];
        --state->depth;
        return;
    }
    if (token == FT_END) {
        // After the final reduction exactly one expression must remain: "(1" leaves "(" under it
        // and fails, and a text of only spaces leaves nothing and fails too.
        state->Reduce(0, machine);
        if (state->depth != 1)
            SyntaxError();
        state->accepted = true;
        return;
    }
    SyntaxError();
}

// ---------------------------------------------------------------- compile

namespace {

// Frees the parser on every way out of Compile, including the exceptions thrown by the scanner and
// by FilterParse.
struct ParserHolder {
    void* parser;
    ~ParserHolder() { FilterParseFree(parser, nullptr); }
};

} // namespace

// False only for a null or empty text; otherwise the answer is true or an exception is thrown. The
// program is cleared first, so after a throw it holds whatever had been appended up to that point.
bool CStackMachine::Compile(const char* expression)
{
    if (!expression || !*expression)
        return false;

    const KeywordTable& keywords = KeywordTable::Get();
    static const CharSet letters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    static const CharSet nameChars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_");
    static const CharSet quotes("\"'");

    program_.clear();
    TextScanner scanner(expression);
    ParserHolder holder{FilterParseAlloc(nullptr)};
    if (!holder.parser)
        throw std::bad_alloc();

    // Each token is tried as a keyword, then an integer, a quoted text and a name, and the first
    // that matches is taken, so "true" is never read as a name.
    while (!scanner.AtEnd()) {
        scanner.SkipSpace();
        if (scanner.AtEnd())
            break;

        bool matched = false;
        for (int i = 0; i < keywords.count; ++i) {
            if (scanner.MatchLiteral(keywords.entries[i].text)) {
                FilterParse(holder.parser, keywords.entries[i].token, nullptr, this);
                matched = true;
                break;
            }
        }
        if (matched)
            continue;

        int number = 0;
        if (scanner.ReadInteger(&number)) {
            const COperand literal(number);
            FilterParse(holder.parser, FT_INTEGER, &literal, this);
            continue;
        }

        const std::size_t start = scanner.Position();
        std::string quote;
        // The text runs to the next occurrence of the same quote character, with no escapes; an
        // unterminated quote restores the position, and since a quote is not a letter, the token
        // then ends in "Could not match token.".
        if (scanner.ReadCharIn(quotes, &quote)) {
            std::string content;
            if (scanner.ReadUpTo(quote, &content)) {
                scanner.MatchLiteral(quote);
                const COperand text(content);
                FilterParse(holder.parser, FT_TEXT, &text, this);
                continue;
            }
            scanner.SetPosition(start);
        }

        std::string name;
        // A name is a letter followed by letters and underscores; digits end it, so "a1" is the
        // name "a" followed by the integer 1.
        if (scanner.ReadCharIn(letters, &name)) {
            std::string rest;
            if (scanner.ReadRunIn(nameChars, &rest))
                name += rest;
            int ignored = 0;
            // Names that LevelConstantValue accepts become constant references, all others
            // variable references; both are fed as FT_TEXT operands.
            const int kind =
                LevelConstantValue(name.c_str(), &ignored) ? COperand::kConstantRef : COperand::kVariableRef;
            const COperand reference(kind, name);
            FilterParse(holder.parser, FT_TEXT, &reference, this);
            continue;
        }

        throw CStackMachineException("Could not match token. (" + scanner.Remaining() + ") remaining.");
    }
    // Ends the program; only this call can fail on an unclosed "(" or a trailing operator.
    FilterParse(holder.parser, FT_END, nullptr, this);
    return true;
}
