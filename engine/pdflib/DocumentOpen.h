#pragma once

// Opening a PDF file for the engine.
//
// A file that is not regular (a FIFO, a device, a folder) is refused with the reason, since reading
// it could block or never end. Claims of more objects than the file could hold are cut before the
// library reads the file (FileClaims.h), so that memory follows the file's size whatever numbers it
// holds; the library reads the file itself with the cuts laid over it (FileSource.h), and every
// read obeys the stop given, so that even opening a huge or damaged file ends soon after a stop.

#include <memory>
#include <optional>
#include <string>

#include <poppler/goo/GooString.h>

#include "engine/pdflib/FileClaims.h"

class BaseStream;
class PDFDoc;
class ReadStop;

// Opens path with the passwords as the library takes them. Null when the file is refused (with
// *problem set) or when the stop came before the library read it; the stop (null for none) must
// outlive the document. A document that does not open is answered as the library gives it (not ok).
std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem,
                                    ReadStop *stop = nullptr);

// A stream over the bytes the document reads (its file with the cuts OpenPdfFile laid over it), so
// that another thread can open a document of its own that sees exactly what this one sees, and
// whose reads obey the same stop.
std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc);
