#pragma once

// Editing helpers over poppler's object model that the rewrite and the writer share.
//
// Objects fetched from object streams share their Dict with poppler's cache, so edits are always
// made on a deepCopy(). Poppler's Dict::remove moves the last entry into the hole; the helpers
// here keep the remaining entries in their original order so that rewritten dictionaries read as
// their sources did.

#include <map>
#include <string>
#include <vector>

#include <poppler/Object.h>

#include "engine/pdflib/DeclaredMemory.h"
#include "engine/pdflib/FileClaims.h"

class Dict;
class PDFDoc;
class ReadStop;
class XRef;

// Removes `key` while the other entries keep their order. Nothing happens when it is absent.
void DictRemoveKeepOrder(Dict *dict, const char *key);

// Replace-or-add: an existing key keeps its position, a new key goes to the end. A null value
// removes the key (a null entry means the same as an absent one).
void DictSetKeepOrder(Dict *dict, const char *key, Object &&value);

// An empty array that belongs to no cross-reference table: references stored in it stay
// references when its elements are read.
Object MakeDetachedArray();

// An empty dictionary that belongs to no cross-reference table.
Object MakeDetachedDict();

// The highest object number the engine reads, reserves or writes: the most objects a PDF file
// may hold.
inline constexpr int kMaxObjectNumber = static_cast<int>(kMaxPdfObjects);

// Reserves the next object number of the document's table (a free entry, so that poppler never
// tries to read it from the file) and answers it. Answers -1 when the table cannot grow, that is
// when it already reaches kMaxObjectNumber.
int ReserveObjectNumber(XRef *xref);

// The kind of a cross-reference entry as the file states it, without fetching anything.
enum class EntryKind { Missing, Free, Uncompressed, Compressed };
EntryKind GetEntryKind(XRef *xref, int num);

// Fetches objects of a document without ever making poppler rebuild its cross-reference table.
// poppler answers a fetch that fails (free entry, wrong generation, an offset that does not hold
// "num gen obj", a broken object stream, a stream whose indirect /Length fails the same way) by
// reconstructing the whole table from a scan of the file, which would change the document under
// a caller that already decided what to do with every object number. This fetcher checks first
// and answers null for anything a fetch could not read cleanly.
//
// A stream whose indirect /Length names an object that cannot be fetched (missing, free or
// unreadable) is still read: like poppler, the fetcher then takes the data up to "endstream",
// without ever asking poppler for the length object.
class SafeFetcher {
public:
    explicit SafeFetcher(PDFDoc *doc);
    SafeFetcher(const SafeFetcher &) = delete;
    SafeFetcher &operator=(const SafeFetcher &) = delete;

    // True when (num, gen) can be fetched cleanly.
    bool CanFetch(int num, int gen);
    // The object, or null when CanFetch answers false.
    Object Fetch(int num, int gen);
    // Whether an uncompressed object is a stream, and its /Type, read from the object's header
    // without parsing the whole object. False when that cannot be told this way (compressed or
    // in-memory entries, a /Type that is not a direct name): fetch the object then.
    bool StreamType(int num, int gen, bool *isStream, std::string *type);

private:
    // How an object can be read: not at all, by poppler, or only by finding "endstream".
    enum class Readable { No, Yes, ScanToEnd };

    Readable Check(int num, int gen);
    Readable CheckUncompressed(int num, int gen, int depth);
    bool CheckLengthObject(const Ref &ref, int self, int depth);
    bool CheckContainer(int num);
    bool LocateDataEnd(int num, Goffset *dataEnd);
    Object FetchScanningToEnd(int num, int gen);
    Goffset NextObjectStart(Goffset offset);

    PDFDoc *doc_;
    std::map<int, bool> containers_; // object streams already checked (false while being checked)
    int containerDepth_ = 0;         // object streams being checked, one inside the other
    // Uncompressed objects whose header was already checked, with what the check saw.
    struct Verdict {
        Readable readable = Readable::No;
        bool isStream = false;
        bool typeKnown = true;
        std::string type;
        Goffset dataEnd = -1; // for ScanToEnd: the file position where the data ends
    };
    std::map<int, Verdict> objects_;
    std::vector<Goffset> objectStarts_; // file positions of the uncompressed objects, sorted
};

// An object stream whose JBIG2 data declares more than its decoding may be given (DeclaredMemory.h).
struct OversizedObjectStream {
    int num = 0;
    DeclaredMemory declared;
};

// The library decodes an object stream whenever one of its objects is asked for, by the engine or
// by the library itself (drawing a page, resolving a dictionary's entry), without a word to the
// engine. Finds the object streams that the document's table names whose JBIG2 data declares more
// than the budget (reading their declarations in bounded work that asks the stop) and leaves each
// out of the table, as though its entry were free: every object it holds then reads as null, to
// the library as to SafeFetcher, as in an object stream that cannot be read, and nothing decodes
// it. Call before anything else reads the document's objects.
std::vector<OversizedObjectStream> LeaveOutOversizedObjectStreams(PDFDoc *doc, ReadStop *stop);

// Leaves the given object streams out of the table of another document over the same file.
void LeaveOutObjectStreams(PDFDoc *doc, const std::vector<int> &streams);
