#pragma once

// Tiny one-page PDF files that claim a huge number of objects, each in one of the places where a
// number makes a PDF reader size its tables: the trailer's /Size, a table section's count, the
// first object of a later section, a cross-reference stream's /Size and /Index, the page count of
// a linearized file, an object header (with and without a usable table) and a reference. Each is a
// few hundred bytes and opens as one empty page once its impossible claim is cut.

#include <string>
#include <vector>

namespace testpdf {

struct ClaimFile {
    std::string name; // a file name without spaces: "object-header-no-table"
    std::string what; // where the claim stands
    std::string bytes;
};

// The claimed number is at least ten million and below 2^25 (the most objects the library
// agrees to make room for).
std::vector<ClaimFile> claimFiles(long long claim = 33554431);

} // namespace testpdf
