#pragma once

// Where the data of a stream ends.
//
// The library takes a stream's length from its /Length; in a table it rebuilt from a scan of the
// file it takes it instead from the next line that starts with "endstream". When "endstream"
// follows the data without a line break, that line belongs to a later stream, and the data runs
// over every object in between. A /Length that does not reach "endstream" makes the library look
// for it token by token, and the data then ends at the next object; one after which its lexer
// reads only a comment (a "%" in binary data and no line break up to "endstream") it takes as
// right, short as it is. The functions here find the data's own end, so that no stream read from
// the file carries another object's bytes or loses its own.
//
// "endstream" ends the data only as a token: followed by white space, a delimiter or the end of
// the file, and, where it is searched for, preceded by white space or a delimiter or standing
// right at the data's start. So "eendstream", "endstream." or a string "(xendstreamx)" in the data
// end nothing. One glued to the data before it (qpdf writes binary data so) ends the data where
// "endobj" follows it, after optional white space.

#include <poppler/Object.h>

class BaseStream;
class Dict;

// Where the data of a stream that starts at `start` ends: before the first "endstream" token and
// the end of line in front of it. -1 when there is none that ends by `limit` (-1: the end of the
// file; the byte after `limit` is read to tell a token). Data that must be a whole number of
// `blockSize` bytes (AES) keeps the bytes of a line end that belong to it: its last byte may well
// be a carriage return or a line feed.
Goffset FindStreamEnd(BaseStream *file, Goffset start, Goffset limit, Goffset blockSize);

// The length of the data of a stream whose dictionary is `dict` and whose data starts at `start`
// of the file, where the library took `length`; the offsets of the document's table count from
// `origin` (the file's header, after any bytes in front of it):
// - the /Length, when a whole "endstream" follows it after optional white space (and, for data
//   encrypted with AES, it is a whole number of blocks): a direct one, and an indirect one in a
//   sound table (the library's length then) and in a rebuilt one (read again here);
// - the library's length, when it did not come from a rebuilt table's "endstream" lines and
//   "endstream" follows it (the same);
// - otherwise the data up to the first "endstream" token that ends no later than the "endstream"
//   the library found after its length (or than its length with one, when it found none there);
//   in a file with bytes in front of its header, where the library's search stops short, the
//   search here goes on at least up to the next object's start (and an "endstream" there);
// - the library's length when there is none.
Goffset StreamDataLength(BaseStream *file, Goffset start, Goffset length, Dict *dict, Goffset origin);
