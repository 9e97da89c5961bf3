// Internals shared by the option set core (etsopt.cpp) and its text forms (etsopt_text.cpp).
#pragma once

#include "engine/options/etsopt.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace etsopt_detail {

struct NodeDeleter {
    void operator()(ETSopt_node *node) const noexcept;
};
using NodePtr = std::unique_ptr<ETSopt_node, NodeDeleter>;

// Deepest chain of aliases whose expansions set further aliases.
constexpr int kMaxAliasDepth = 16;
// Longest value (blanks trimmed) compared against a choice list.
constexpr size_t kMaxChoiceValue = 127;
// Longest set-up text read by etsopt_init, and longest set-up file line.
constexpr size_t kMaxSetupText = 2047;
constexpr size_t kMaxSetupLine = 2046;

bool IsBlank(char c); // blank or tab
bool IsSpace(char c); // any C white space
bool EqualsNoCase(const char *a, const char *b);
bool IsTrueWord(const char *value); // "1" or "true" in any case

// Reads an integer option text: decimal, or hexadecimal when the decimal reading stops at
// "x"; only white space may follow. False for anything else, and on overflow.
bool ReadInteger(const char *text, bool *negative, uint64_t *magnitude);
bool ReadInt64(const char *text, int64_t *value);
// Reads a finite decimal number in the "C" form; only white space may surround it.
bool ReadDouble(const char *text, double *value);
// Reads the text of an address: decimal, "0x" hexadecimal or leading-zero octal.
bool ReadAddress(const char *text, uint64_t *value);

// Checks a value against an option's type and choices: 0, or 3 with the message in the set.
int CheckValue(ETSopt_handle set, const char *tag, int type, const char *choices, const char *value);

void SetError(ETSopt_handle set, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *SystemError();

ETSopt_node *Find(ETSopt_handle set, const char *tag);
std::map<std::string, NodePtr> &Tree(ETSopt_handle set);
std::vector<std::string> &KeptLines(ETSopt_handle set);

// etsopt_put for values that come from text: a pointer option then only accepts an address
// of 0, so that no text can choose where the program calls.
int PutFromText(ETSopt_handle set, const char *tag, const char *value);

char *CopyToMalloc(const std::string &text); // null when out of memory

// Splits a list value at commas not preceded by a backslash, turning "\," into ",".
std::vector<std::string> SplitItems(const char *value);

ETSopt_handle NewEmptySet(); // null when out of memory

// Runs `body`, turning any exception (out of memory) into `failure` with a message in the set.
template <class Result, class Body>
Result Guard(ETSopt_handle set, Result failure, const char *where, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        SetError(set, "error allocating in %s: '%s'", where, "Cannot allocate memory");
        return failure;
    }
}

} // namespace etsopt_detail
