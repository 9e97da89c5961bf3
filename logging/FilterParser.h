// Tokenizer and parser of filter expressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class COperand;
class CStackMachine;

// A set of the 256 byte values; characters are taken as unsigned bytes.
class CharSet {
public:
    CharSet() = default;
    explicit CharSet(const char* text) { assign(text); }

    void clear() noexcept;
    void assign(const char* text);
    void add(const char* text);
    void remove(const char* text);
    void invert() noexcept;
    bool contains(unsigned char c) const noexcept { return (bits_[c >> 6] >> (c & 63)) & 1u; }
    // The members in ascending byte order.
    std::string text() const;

private:
    std::uint64_t bits_[4] = {0, 0, 0, 0};
};

// A private copy of a text and a position in it.  The text may hold NUL bytes.
class TextScanner {
public:
    TextScanner() = default;
    explicit TextScanner(const char* text) : text_(text ? text : "") {}
    explicit TextScanner(std::string text) : text_(std::move(text)) {}

    void SetText(const char* text);
    void Rewind() noexcept { pos_ = 0; }
    std::size_t Position() const noexcept { return pos_; }
    void SetPosition(std::size_t pos) noexcept { pos_ = pos < text_.size() ? pos : text_.size(); }
    bool AtEnd() const noexcept { return pos_ >= text_.size(); }
    std::string Remaining() const { return text_.substr(pos_); }

    // Skips white space (blank, \t, \n, \v, \f, \r); true when it moved.
    bool SkipSpace() noexcept;
    // Consumes the text when it stands at the position.
    bool MatchLiteral(const std::string& literal) noexcept;
    // The same for the first of count texts that stands here; its index, or -1.
    int MatchAnyLiteral(const char* const* literals, int count) noexcept;
    bool MatchChar(char c) noexcept;
    // One character of the set, consumed.
    bool ReadCharIn(const CharSet& set, std::string* out);
    // The longest non-empty run of characters of the set, consumed.
    bool ReadRunIn(const CharSet& set, std::string* out);
    // The text up to the next character of the set; moves to that character.
    // False, position unchanged, when none follows.
    bool ReadUntilCharIn(const CharSet& set, std::string* out);
    // The text up to the next occurrence of the delimiter; moves to the
    // delimiter.  False, position unchanged, when it does not follow.
    bool ReadUpTo(const std::string& delimiter, std::string* out);
    // A run of digits as a non-negative int.  False, position unchanged, when
    // no digit stands here; throws CStackMachineException when it does not fit.
    bool ReadInteger(int* out);

private:
    std::string text_;
    std::size_t pos_ = 0;
};

// Tokens of the filter language.
enum FilterToken {
    FT_END = 0,
    FT_LPAREN,
    FT_RPAREN,
    FT_AND,
    FT_OR,
    FT_PLUS,
    FT_MINUS,
    FT_TIMES,
    FT_DIVIDE,
    FT_EQUALS,
    FT_NOT_EQUALS,
    FT_GREATER,
    FT_GREATER_OR_EQUAL,
    FT_LESS,
    FT_LESS_OR_EQUAL,
    FT_BEGINS_WITH,
    FT_ENDS_WITH,
    FT_CONTAINS,
    FT_IN,
    FT_TRUE,
    FT_FALSE,
    FT_INTEGER,
    FT_TEXT,
};

// The keyword texts with their tokens, in the order the tokenizer tries them.
struct KeywordTable {
    struct Entry {
        const char* text;
        FilterToken token;
    };
    static const KeywordTable& Get();
    const Entry* entries;
    int count;
};

// Push parser: one call per token, the end token last.  Reductions append the
// postfix program to the machine.  FilterParse throws CStackMachineException
// with "Syntax error." for a token that cannot continue the expression.
void* FilterParseAlloc(void* (*allocate)(std::size_t));
void FilterParse(void* parser, int token, const COperand* operand, CStackMachine* machine);
void FilterParseFree(void* parser, void (*release)(void*));
