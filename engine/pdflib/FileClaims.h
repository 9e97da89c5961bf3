#pragma once

// What a file claims about the number of its objects, read where the PDF library reads it.
//
// The PDF library sizes its cross-reference table by numbers it reads before what they count: the
// section headers of a table, the /Size and the pairs of /Index of a cross-reference stream, the
// /Size of the trailer it reads first and, when it rebuilds the table of a damaged file, the number
// of every object header ("N G obj") it finds and the /Size of the trailer it finds; a linearized
// file's page count (/N) sizes its page tables. A file of a few hundred bytes could so make it
// allocate gigabytes. (The page count is allocated for only after the file is open, so it is read
// from the open document: DocumentOpen.h.) No PDF file may hold more than kMaxPdfObjects indirect
// objects, so a file that claims more is refused before the library allocates for the claim; a file
// at or below the limit is read as it is, whatever its numbers.
//
// The claims are read with the library's own parser and with copies of its own rules where it
// reads without one (where the file's data starts, whether it is linearized, where its last table
// starts, the line rules of its rebuild), so the same bytes are claims to both: comments, escaped
// names, every blank the library accepts and tokens glued to keywords read alike, and a number in a
// string, a page's text or a stream is never taken for a claim. Nothing here changes a byte of the
// file.
//
// The library decodes every cross-reference stream it reads while it reads its table. JBIG2 data is
// decoded into whole page bitmaps of the sizes its segments declare, so a cross-reference stream
// coded with JBIG2 that declares more than the memory budget (DeclaredMemory.h) refuses the file
// too, before the library decodes it.

#include <string>

#include "engine/pdflib/DeclaredMemory.h"

class BaseStream;
class ReadStop;

// The most indirect objects a PDF file may hold (numbered 1 to kMaxPdfObjects); its
// cross-reference table then has kMaxPdfObjects + 1 entries, entry 0 being always free.
constexpr long long kMaxPdfObjects = 8388607;

enum class ClaimCheck {
    Fine,       // no claim above the limit
    TooMany,    // the file claims more objects than a PDF file may hold
    OverBudget, // a cross-reference stream declares more memory than its decoding may be given
    Stopped,    // the stop came first
};

// The messages that refuse the file at path: for TooMany, and for OverBudget with what the
// cross-reference stream declares.
std::string TooManyObjectsMessage(const char *path);
std::string OverBudgetMessage(const char *path, const DeclaredMemory &declared);

// Reads the claims of every cross-reference section the library may read when it opens the file
// and fetches its objects. It starts at the end of the first object of a file it takes as
// linearized (whose first object's /L is the file's length), else at the position the last
// "startxref" names, and follows /Prev from section to section, and from each table the chain of
// sections that /XRefStm names (whose /Prev it does not follow), until a section it cannot read.
// Offsets count from the file's "%PDF-" header. `file` is the whole file, from position 0; the stop
// is asked between sections and entries, and while JBIG2 data is read for its declarations (null
// for none). For OverBudget, *declared (when given) receives what the stream declares.
ClaimCheck CheckTableClaims(BaseStream *file, ReadStop *stop, DeclaredMemory *declared = nullptr);

// Reads the object headers and trailers that the library finds when it rebuilds the table of a
// damaged file, by its own line rules: lines of at most 255 bytes from the file's header on, split
// after every "endobj", a header being digits, blanks (as isspace() knows them, a line end
// included), digits, blanks and "obj". When such a rebuild finds no trailer that names a root while
// the file opens (`opening`), the library reads the table again from the end of the first object
// of a file whose first object gives any length in /L: those sections are read too. Reads the
// whole file; the stop is asked every few lines (null for none). *declared as for CheckTableClaims.
ClaimCheck CheckRebuildClaims(BaseStream *file, ReadStop *stop, bool opening, DeclaredMemory *declared = nullptr);
