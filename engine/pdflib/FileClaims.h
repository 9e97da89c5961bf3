#pragma once

// What a file claims about the number of its objects, read where the PDF library reads it.
//
// The PDF library sizes its cross-reference table by numbers it reads before what they count: the
// /Size of a trailer or of a cross-reference stream, the section headers of a table, the pairs of
// a stream's /Index and, when it rebuilds the table of a damaged file, the number of every object
// header ("N G obj") it finds; a linearized file's page count (/N) sizes its page tables. A file of
// a few hundred bytes could so make it allocate gigabytes. (The page count is allocated for only
// after the file is open, so it is read from the open document: DocumentOpen.h.) No PDF file may
// hold more than
// kMaxPdfObjects indirect objects, so a file that claims more is refused before the library
// allocates for the claim; a file at or below the limit is read as it is, whatever its numbers.
//
// The claims are read with the library's own parser and with copies of its own rules where it
// reads without one (finding the last cross-reference section, the line rules of its rebuild), so
// the same bytes are claims to both: comments, escaped names, every blank the library accepts and
// tokens glued to keywords read alike, and a number in a string, a page's text or a stream is
// never taken for a claim. Nothing here changes a byte of the file.

#include <string>

class BaseStream;
class ReadStop;

// The most indirect objects a PDF file may hold (numbered 1 to kMaxPdfObjects); its
// cross-reference table then has kMaxPdfObjects + 1 entries, entry 0 being always free.
constexpr long long kMaxPdfObjects = 8388607;

enum class ClaimCheck {
    Fine,    // no claim above the limit
    TooMany, // the file claims more objects than a PDF file may hold
    Stopped, // the stop came first
};

// The message that refuses the file at path.
std::string TooManyObjectsMessage(const char *path);

// Reads the claims of the chain of cross-reference sections the library reads when it opens a
// file, from either place it may start: the position its last "startxref" names, and the end of
// the first object (where it starts for a file it takes as linearized). Every table's section
// headers and trailer and every cross-reference stream's dictionary are read. `file` is the whole
// file, from position 0; the stop is asked between sections and entries (null for none).
ClaimCheck CheckTableClaims(BaseStream *file, ReadStop *stop);

// Reads the object headers and trailers that the library finds when it rebuilds the table of a
// damaged file, by its own line rules: lines of at most 255 bytes, split after every "endobj", a
// header being digits, blanks (as isspace() knows them, a line end included), digits, blanks and
// "obj". Reads the whole file; the stop is asked every few lines (null for none).
ClaimCheck CheckRebuildClaims(BaseStream *file, ReadStop *stop);
