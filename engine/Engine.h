#pragma once

// The engine's public entry points: shrink a PDF file (ProcessDocument) and probe whether a file
// opens and may be changed (CheckDocumentAccess). Results are the EngineResult codes of
// engine/EngineSettings.h; no exception leaves these functions.

#include <string>

#include "engine/EngineSettings.h"

#include "engine/options/etsopt.h"
class XRef;

// Shrinks inputPath into outputPath with the options of the set. The user password may be null
// (the empty password); the owner password may be null (not given to the PDF library).
int ProcessDocument(const char *inputPath, const char *outputPath, const char *userPassword,
                    const char *ownerPassword, ETSopt_handle options);

// ProcessDocument with both passwords null.
int ProcessDocumentWithoutPasswords(const char *inputPath, const char *outputPath, ETSopt_handle options);

// 0 the document opens and is unencrypted or may be changed; 5 a password is needed (or the one
// given does not allow changes); 6 it does not open; 1 for a null path.
int CheckDocumentAccess(const char *path, const char *userPassword, const char *ownerPassword);

// The engine's version number.
int EngineVersion();

// One ImageUsage record per object number of the table, initialised from its entries. The caller
// frees the array with delete[]. The settings record receives the array and its count.
ImageUsage *NewImageUsageArray(XRef *xref, EngineSettings *settings);
// The same for the first `count` entries only (those the file really lists).
ImageUsage *NewImageUsageArray(XRef *xref, EngineSettings *settings, int count);

// Reads and checks the options into the settings record (the record is first reset to the
// engine's defaults). Answers 0, or 1 with the error text in *error when a value is invalid.
int ReadEngineSettings(ETSopt_handle options, EngineSettings *settings, std::string *error);

// True when both paths name the same existing file (also through links).
bool SameFile(const char *a, const char *b);
