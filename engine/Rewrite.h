#pragma once

// The second phase of a job: decides object by object what the output keeps, drops, merges or
// rebuilds, then lets the PDF writer write the file.

#include <set>
#include <string>

#include <poppler/Object.h>

#include "engine/EngineSettings.h"

class PDFDoc;
class PdfWriter;
class ReadStop;
struct ImageUsage;
class SafeFetcher;

// Writes outputPath from the document: 0 written, 2 cancelled, 4 writing failed, 6 when the
// document has no catalog left to write (its message names inputPath when given).
int RewriteDocument(const char *outputPath, PDFDoc *doc, EngineSettings *settings, const char *inputPath = nullptr);

// Why a document whose table holds no catalog cannot be written, after "PDF can't be opened".
inline constexpr const char *kNoCatalog = "it has no catalog (the file is damaged beyond repair)";

// Collects every object reachable from the value through indirect references (dictionary entries
// keyed skipKey1 or skipKey2 are not followed, at any level). Each object is followed once.
// The objects are only candidates for removal: the rewrite removes those that are no longer
// reachable from the trailer once all edits are made.
void MarkReferencedObjects(const Object &value, PDFDoc *doc, std::set<int> *marked, const char *skipKey1 = nullptr,
                           const char *skipKey2 = nullptr);
// With a stop, the walk asks it now and then and ends once it was requested.
void MarkReferencedObjects(const Object &value, SafeFetcher *fetcher, std::set<int> *marked,
                           const char *skipKey1 = nullptr, const char *skipKey2 = nullptr, ReadStop *stop = nullptr);

// True when an 8-bit DCT image may be copied as it is: no mask, its class encodes with DCT, it is
// not due for downsampling, and its estimated quality is at most the class's JPEG quality + 5.
bool KeepJpegUnchanged(const ImageUsage &usage, bool hasMask, const ImageClassSettings &cls);

// A text that is equal for two values exactly when they look the same: references are resolved,
// dictionaries are compared regardless of key order and streams by their decoded data.
std::string AppearanceKey(const Object &value, PDFDoc *doc);
