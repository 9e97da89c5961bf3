#pragma once

// Where the data of a stream ends.
//
// The library takes a stream's length from its /Length; in a table it rebuilt from a scan of the
// file it takes it instead from the next line that starts with "endstream". When "endstream"
// follows the data without a line break, that line belongs to a later stream, and the data runs
// over every object in between. A /Length that does not reach "endstream" makes the library look
// for it token by token, and the data then ends at the next object. The functions here find the
// data's own end, so that no stream read from the file carries another object's bytes.

#include <poppler/Object.h>

class BaseStream;
class Dict;

// Where the data of a stream that starts at `start` ends: before the first "endstream" and the
// end of line in front of it. -1 when there is no "endstream" before `limit` (-1: the end of the
// file). Data that must be a whole number of `blockSize` bytes (AES) keeps the bytes of a line end
// that belong to it: its last byte may well be a carriage return or a line feed.
Goffset FindStreamEnd(BaseStream *file, Goffset start, Goffset limit, Goffset blockSize);

// The length of the data of a stream whose dictionary is `dict` and whose data starts at `start`
// of the file, where the library took `length`:
// - the direct /Length, when "endstream" follows it (and, for data encrypted with AES, it is a
//   whole number of blocks);
// - the library's length, when it did not come from a rebuilt table's "endstream" lines and
//   "endstream" follows it (the same);
// - otherwise the data up to the first "endstream" that begins no later than the library's length
//   ends;
// - the library's length when there is none.
Goffset StreamDataLength(BaseStream *file, Goffset start, Goffset length, Dict *dict);
