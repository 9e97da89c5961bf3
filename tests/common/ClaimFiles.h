#pragma once

// Tiny one-page PDF files that claim a huge number of objects, each in one of the places where a
// number makes a PDF reader size its tables, or spelled in one of the ways its lexer and the line
// rules of its table rebuild accept: the trailer's /Size (plain, after a comment, as an escaped
// name, in a file whose header follows other bytes), a table section's count, the first object of
// a later section, a cross-reference stream's /Size (with entries of any width) and /Index, the
// section before one that the last table names both by /XRefStm and by /Prev (a stream, a table,
// or named by /Prev through another table), the page count of a linearized file, the first table
// of a linearized file, the section after the first object of a file whose /L is wrong and whose
// table cannot be rebuilt, an object header of a file without a usable table (plain, glued to the
// "endobj" before it, with vertical tabs as blanks, past the 255th byte of a long line), an object
// header the table does not list, and a reference to an object no table lists (which claims
// nothing). Each is a few hundred bytes.

#include <string>
#include <vector>

namespace testpdf {

struct ClaimFile {
    std::string name; // a file name without spaces: "object-header-no-table"
    std::string what; // where the claim stands
    std::string bytes;
    bool claims = true; // false: the file claims no object beyond those it holds
};

// The claimed number is at least ten million and below 2^25 (the most objects the library
// agrees to make room for).
std::vector<ClaimFile> claimFiles(long long claim = 33554431);

// A valid one-page file whose objects are numbered from `first` on, the page showing `text`.
std::string numberedFrom(long long first, const std::string &text);
// A valid one-page file whose page content, showing `text`, is object `contents` (the others are
// numbered from 1).
std::string contentsNumbered(long long contents, const std::string &text);

} // namespace testpdf
