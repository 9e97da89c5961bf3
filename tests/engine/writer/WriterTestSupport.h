#pragma once

// Helpers of the writer suite: opening documents with poppler, writing them back, and a fixture
// whose objects sit in an object stream.

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <poppler/PDFDoc.h>

#include "engine/EngineSettings.h"

namespace writertest {

// Creates poppler's process-wide settings once.
void EnsurePoppler();

// Opens a PDF file (null when poppler cannot open it at all).
std::unique_ptr<PDFDoc> OpenDocument(const std::string &path, const std::string &password = "");

// Settings with every engine default off (classic table, no recompression, no clean-up).
EngineSettings PlainSettings();

// Runs `qpdf` with the arguments (already quoted) and answers its exit status; output collects
// standard output and standard error.
int Qpdf(const std::string &arguments, std::string *output = nullptr);

// The object as poppler reads it from a file: its dictionary (or the value itself) in qpdf's
// notation, for checks on content.
std::string QpdfObject(const std::string &path, int num, const std::string &password = "");

// A file whose objects 5 .. 4 + count sit in one object stream (object 4) and whose table is a
// cross-reference stream. Object 1 is the catalog (its /Extra array names every member), 2 the
// page tree, 3 the page. Member bodies come from `body` (default "<< /N i >>"). The numbers in
// `free` are free entries instead of members.
std::string ObjectStreamFile(int count, const std::function<std::string(int)> &body = {},
                             const std::set<int> &free = {});

// Decoded data of a stream object of an open document ("" when it is no stream).
std::string StreamData(PDFDoc *doc, int num, int gen = 0);

// Lower-case hexadecimal digits of the bytes.
std::string Hex(const std::string &bytes);

} // namespace writertest
