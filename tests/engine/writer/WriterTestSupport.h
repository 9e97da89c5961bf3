#pragma once

// Helpers of the writer suite: opening documents with poppler and writing them back.

#include <memory>
#include <string>

#include <poppler/PDFDoc.h>

#include "engine/EngineSettings.h"

namespace writertest {

// Creates poppler's process-wide settings once.
void EnsurePoppler();

// Opens a PDF file (null when poppler cannot open it at all).
std::unique_ptr<PDFDoc> OpenDocument(const std::string &path, const std::string &password = "");

// Settings with every engine default off except the ones named by the caller.
EngineSettings PlainSettings();

// Runs `qpdf` with the arguments (already quoted) and answers its exit status; output collects
// standard output and standard error.
int Qpdf(const std::string &arguments, std::string *output = nullptr);

} // namespace writertest
