#pragma once

// Opening a PDF file for the engine.
//
// A file that is not regular (a FIFO, a device, a folder) is refused with the reason, since reading
// it could block or never end. The library sizes its cross-reference table by the largest count a
// file claims (a trailer's or cross-reference stream's /Size, an /Index pair, a table's section
// header) before it reads a single entry, so a file of a few hundred bytes could make it allocate
// gigabytes. Claims beyond what the file could list are cut down to that before the library reads
// the file; memory then follows the file's size. The library still grows its table for entries
// that are really there.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <poppler/goo/GooString.h>

class BaseStream;
class PDFDoc;

// Opens path with the passwords as the library takes them; null with *problem set when the file
// is refused. A document that does not open is answered as the library gives it (not ok).
std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem);

// A stream over the bytes the document reads (its file, or the in-memory copy with cut claims that
// OpenPdfFile made), so that another thread can open a document of its own that sees exactly what
// this one sees. The stream shares the bytes: it must not outlive the document.
std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc);

// The most cross-reference entries a file of the given size is taken to list.
long long ListableEntries(long long fileSize);

// Cuts every claim above `limit` in the file's bytes down to it, in place and keeping the number
// of bytes (the digits are replaced by the smaller number with leading zeros). Answers the
// number of claims cut.
int ClampTableClaims(char *data, size_t size, long long limit);
