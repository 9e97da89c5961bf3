#pragma once

// Opening a PDF file for the engine.
//
// A file that is not regular (a FIFO, a device, a folder) is refused with the reason, since reading
// it could block or never end. A file that claims more objects than a PDF file may hold is refused
// with the reason before the library allocates for the claim (FileClaims.h): the claims of its
// cross-reference chain before the library opens it, the object headers found by a rebuild of a
// damaged table (and the table the library reads again when that rebuild fails) when the library
// starts that rebuild (which then finds nothing). So is a file whose cross-reference stream is JBIG2
// data that declares more memory than the library may be given to decode it, and one that makes the
// library decode such data while it opens (an object stream that holds the catalog, say). A file encrypted in a way the library cannot
// decrypt is refused, since the library would read its encrypted data as plain data or not open it
// at all. The library reads the file as it is (FileSource.h), and every read obeys the stop given,
// so that even opening a huge or damaged file ends soon after a stop.

#include <memory>
#include <optional>
#include <string>

#include <poppler/goo/GooString.h>

class BaseStream;
class PDFDoc;
class ReadStop;

// Opens path with the passwords as the library takes them. Null when the file is refused (with
// *problem set) or when the stop came before the library read it; the stop (null for none) must
// outlive the document. A document that does not open is answered as the library gives it (not ok).
// When the library rebuilds the table of the open document later and the file is refused then, the
// document reads nothing more and the stop is refused with the reason (ReadStop::Refusal).
// A file encrypted in a way the library cannot decrypt is refused, and so is one that the passwords
// given would open but for a key length the library reads otherwise (a misspelt or wrong /Length
// of an RC4 key, which no password overcomes). When the passwords given do not give the right to
// change the document, the empty owner password is tried as well, as readers do;
// *emptyOwnerPassword (when given) tells whether the document answered was opened with it in place
// of the owner password given.
std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem,
                                    ReadStop *stop = nullptr, bool *emptyOwnerPassword = nullptr);

// OpenPdfFile for a file the caller opened itself: the document reads through a duplicate of fd
// (positioned reads, so fd's offset is left alone) and never opens path, which only names the
// file. fd stays the caller's.
std::unique_ptr<PDFDoc> OpenPdfDescriptor(int fd, const char *path, const std::optional<GooString> &ownerPassword,
                                          const std::optional<GooString> &userPassword, std::string *problem,
                                          ReadStop *stop = nullptr, bool *emptyOwnerPassword = nullptr);

// A stream over the bytes the document reads, so that another thread can open a document of its
// own that sees exactly what this one sees, and whose reads obey the same stop (and end when the
// file is refused).
std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc);
