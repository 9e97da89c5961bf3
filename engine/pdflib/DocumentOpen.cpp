#include "engine/pdflib/DocumentOpen.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "engine/pdflib/FileClaims.h"
#include "engine/pdflib/FileSource.h"
#include "engine/pdflib/ReadStop.h"

namespace {

std::string NotRegular(const char *path) { return std::string(path) + " is not a regular file"; }

// What the library's rebuilds of one document's table share: the file is read for the claims of a
// rebuild once, at the first rebuild (the bytes do not change, and most files are never rebuilt).
struct RebuildWatch {
    std::shared_ptr<FileSource> source;
    ReadStop *stop = nullptr;
    std::string path;
    bool read = false;
    bool opened = false; // the document was handed to the caller
    std::string refusal;

    // Called by the library when it starts to rebuild the table, before it reads the file: a file
    // that claims too many objects in its object headers is refused, so the rebuild reads nothing.
    void Rebuilding()
    {
        if (read)
            return;
        read = true;
        FileSourceStream lines(source, 0, false, source->Size(), Object(objNull));
        if (CheckRebuildClaims(&lines, stop) != ClaimCheck::TooMany)
            return;
        refusal = TooManyObjectsMessage(path.c_str());
        source->Refuse();
        // While the document opens the refusal is answered by OpenPdfFile; later, through the stop.
        if (opened && stop)
            stop->Refuse(refusal);
    }
};

// OpenPdfFile, or OpenPdfDescriptor when callerFd is not -1.
std::unique_ptr<PDFDoc> OpenFile(int callerFd, const char *path, const std::optional<GooString> &ownerPassword,
                                 const std::optional<GooString> &userPassword, std::string *problem, ReadStop *stop)
{
    // Looked at before opening, since opening a device or FIFO may block or have effects; then
    // again on what was opened. The caller's own descriptor is read through a duplicate.
    struct stat info;
    if (callerFd < 0 && stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        if (problem)
            *problem = NotRegular(path);
        return nullptr;
    }
    const int fd = callerFd < 0 ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : fcntl(callerFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 && callerFd >= 0) {
        if (problem)
            *problem = std::string(path) + ": " + strerrordesc_np(errno);
        return nullptr;
    }
    if (fd < 0) // the library says that it does not open
        return std::make_unique<PDFDoc>(std::make_unique<GooString>(path), ownerPassword, userPassword);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        if (problem)
            *problem = NotRegular(path);
        return nullptr;
    }

    auto watch = std::make_shared<RebuildWatch>();
    watch->source = std::make_shared<FileSource>(path, fd, info.st_size, stop);
    watch->stop = stop;
    watch->path = path;
    const Goffset size = info.st_size;
    auto file = std::make_unique<FileSourceStream>(watch->source, 0, false, size, Object(objNull));
    switch (CheckTableClaims(file.get(), stop)) {
    case ClaimCheck::Fine:
        break;
    case ClaimCheck::TooMany:
        if (problem)
            *problem = TooManyObjectsMessage(path);
        return nullptr;
    case ClaimCheck::Stopped:
        return nullptr;
    }
    // The document owns its stream; the callback keeps what it needs for as long as the library
    // keeps the callback.
    auto doc = std::make_unique<PDFDoc>(file.release(), ownerPassword, userPassword, nullptr,
                                        [watch] { watch->Rebuilding(); });
    // A file the library takes as linearized gives its page count in its first object, and pages
    // are objects: the library makes room for that many pages when the first page is asked for.
    if (!watch->source->Refused() && doc->isOk() && doc->isLinearized() && doc->getNumPages() > kMaxPdfObjects)
        watch->refusal = TooManyObjectsMessage(path);
    if (!watch->refusal.empty()) {
        if (problem)
            *problem = watch->refusal;
        return nullptr;
    }
    watch->opened = true;
    return doc;
}

} // namespace

std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem, ReadStop *stop)
{
    return OpenFile(-1, path, ownerPassword, userPassword, problem, stop);
}

std::unique_ptr<PDFDoc> OpenPdfDescriptor(int fd, const char *path, const std::optional<GooString> &ownerPassword,
                                          const std::optional<GooString> &userPassword, std::string *problem,
                                          ReadStop *stop)
{
    return OpenFile(fd, path, ownerPassword, userPassword, problem, stop);
}

std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc)
{
    BaseStream *bytes = doc ? doc->getBaseStream() : nullptr;
    // A copy reads the same open file, refused with it.
    return std::unique_ptr<BaseStream>(bytes ? bytes->copy() : nullptr);
}
