#pragma once

// Pieces of the engine entry that only the engine's libraries and tests use.

#include <string>

#include "engine/EngineSettings.h"
#include "engine/options/etsopt.h"

class XRef;

// The ImageUsage records of the table's object numbers, their entries read (asking the settings'
// stop while it reads them). The caller deletes the table. The settings record receives the table
// and its count.
ImageUsageTable *NewImageUsageTable(XRef *xref, EngineSettings *settings);
// The same for the first `count` entries only (those the file really lists).
ImageUsageTable *NewImageUsageTable(XRef *xref, EngineSettings *settings, int count);

// Reads and checks the options into the settings record (the record is first reset to the
// engine's defaults). Answers 0, or 1 with the error text in *error when a value is invalid.
int ReadEngineSettings(ETSopt_handle options, EngineSettings *settings, std::string *error);

// True when both paths name the same existing file (also through links); a is the file open at
// aFd when that is not -1.
bool SameFile(const char *a, int aFd, const char *b);
