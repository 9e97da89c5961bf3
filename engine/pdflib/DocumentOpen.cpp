#include "engine/pdflib/DocumentOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "engine/pdflib/FileSource.h"

namespace {

std::string NotRegular(const char *path) { return std::string(path) + " is not a regular file"; }

} // namespace

std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem, ReadStop *stop)
{
    // Looked at before opening, since opening a device or FIFO may block or have effects; then
    // again on what was opened.
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        if (problem)
            *problem = NotRegular(path);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) // the library says that it does not open
        return std::make_unique<PDFDoc>(std::make_unique<GooString>(path), ownerPassword, userPassword);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        if (problem)
            *problem = NotRegular(path);
        return nullptr;
    }

    ClaimCuts cuts;
    switch (ScanClaims(fd, info.st_size, stop, &cuts)) {
    case ClaimScan::Done:
        break;
    case ClaimScan::TooMany:
        close(fd);
        if (problem)
            *problem = std::string(path) + " names far more objects than a file of its size can hold";
        return nullptr;
    case ClaimScan::Stopped:
        close(fd);
        return nullptr;
    }
    auto source = std::make_shared<FileSource>(path, fd, info.st_size, std::move(cuts), stop);
    const Goffset size = info.st_size;
    return std::make_unique<PDFDoc>(new FileSourceStream(std::move(source), 0, false, size, Object(objNull)),
                                    ownerPassword, userPassword);
}

std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc)
{
    BaseStream *bytes = doc ? doc->getBaseStream() : nullptr;
    // A copy reads the same open file with the same cuts.
    return std::unique_ptr<BaseStream>(bytes ? bytes->copy() : nullptr);
}
