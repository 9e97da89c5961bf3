#include "engine/pdflib/DocumentOpen.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <poppler/ErrorCodes.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/pdflib/FileClaims.h"
#include "engine/pdflib/FileSource.h"
#include "engine/pdflib/ReadStop.h"

namespace {

// The file and the reason, as for every other input that cannot be opened.
std::string NotRegular(const char *path, mode_t mode)
{
    return std::string(path) + ": " + (S_ISDIR(mode) ? strerrordesc_np(EISDIR) : "it is not a regular file");
}

// Handlers of version 4 and 5 name a crypt filter for streams and one for strings; where both are
// the identity filter (the default when none is named) the file holds no encrypted data.
bool HoldsNoEncryptedData(const Object &encrypt)
{
    const Object version = encrypt.dictLookup("V");
    if (!version.isInt() || (version.getInt() != 4 && version.getInt() != 5))
        return false;
    for (const char *key : {"StmF", "StrF"}) {
        const Object filter = encrypt.dictLookup(key);
        if (!filter.isNull() && !filter.isName("Identity"))
            return false;
    }
    return true;
}

// The library cannot decrypt the file: it has no handler of the file's kind (and then does not
// open it, as though a password were missing), or its standard handler refuses the file's values
// (an unknown version or revision, a malformed owner or user value), and then the library reads
// the file as if it were not encrypted, handing out data that is still encrypted.
bool EncryptionUnsupported(PDFDoc &doc)
{
    if (!doc.isOk() && doc.getErrorCode() != errEncrypted)
        return false;
    XRef *xref = doc.getXRef();
    Object *trailer = xref ? xref->getTrailerDict() : nullptr;
    if (!trailer || !trailer->isDict())
        return false;
    const Object encrypt = trailer->dictLookup("Encrypt");
    if (!encrypt.isDict())
        return false;
    if (!doc.isOk())
        return !encrypt.dictLookup("Filter").isName("Standard");
    return !xref->isEncrypted() && !HoldsNoEncryptedData(encrypt);
}

// A string as PDF writes it in hexadecimal.
std::string Hex(const GooString &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "<";
    for (int i = 0; i < bytes.getLength(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes.getChar(i));
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text + ">";
}

// A document of nothing but the security values of a standard handler of version 2 or 3 and the
// file identifier, with a key length of the given bits.
std::string SecurityProbe(const Object &encrypt, const Object &fileId, int bits)
{
    std::string security = "<< /Filter /Standard /Length " + std::to_string(bits);
    for (const char *key : {"V", "R", "P", "O", "U", "EncryptMetadata"}) {
        const Object value = encrypt.dictLookup(key);
        if (value.isInt() || value.isInt64())
            security += std::string(" /") + key + " " + std::to_string(value.getIntOrInt64());
        else if (value.isString())
            security += std::string(" /") + key + " " + Hex(*value.getString());
        else if (value.isBool())
            security += std::string(" /") + key + (value.getBool() ? " true" : " false");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (const std::string &body : {std::string("<< /Type /Catalog /Pages 2 0 R >>"),
                                    std::string("<< /Type /Pages /Kids [] /Count 0 >>"), security + " >>"}) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t table = pdf.size();
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 4 /Root 1 0 R /Encrypt 3 0 R";
    if (fileId.isString())
        pdf += " /ID [" + Hex(*fileId.getString()) + " " + Hex(*fileId.getString()) + "]";
    return pdf + " >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
}

// Whether the library refused the passwords of a file only because it took a key length that is
// not the file's. For an RC4 key of version 2 or 3 the library takes the length from the security
// dictionary's /Length, and 40 bits, the standard's default, when that is missing or no number; a
// file whose /Length is misspelt or wrong then opens with no password whatever. The library is asked
// about every other length the handler allows (40 to 128 bits), each time on a document made of
// nothing but the file's security values, with the passwords given (and the empty owner password,
// as the file itself was tried).
bool KeyLengthMisread(PDFDoc &doc, const std::optional<GooString> &ownerPassword,
                      const std::optional<GooString> &userPassword)
{
    XRef *xref = doc.getXRef();
    Object *trailer = xref ? xref->getTrailerDict() : nullptr;
    if (doc.isOk() || doc.getErrorCode() != errEncrypted || !trailer || !trailer->isDict())
        return false;
    const Object encrypt = trailer->dictLookup("Encrypt");
    if (!encrypt.isDict() || !encrypt.dictLookup("Filter").isName("Standard"))
        return false;
    const Object version = encrypt.dictLookup("V");
    const Object revision = encrypt.dictLookup("R");
    if (!version.isInt() || (version.getInt() != 2 && version.getInt() != 3) || !revision.isInt() ||
        revision.getInt() < 3)
        return false;
    const Object ids = trailer->dictLookup("ID");
    const Object fileId = ids.isArray() ? ids.arrayGet(0) : Object(objNull);
    const Object length = encrypt.dictLookup("Length");
    const int taken = length.isInt() ? length.getInt() : 40;
    const std::optional<GooString> emptyOwner(std::in_place);
    for (int bits = 40; bits <= 128; bits += 8) {
        if (bits == taken)
            continue;
        const std::string probe = SecurityProbe(encrypt, fileId, bits);
        for (const std::optional<GooString> *owner : {&ownerPassword, &emptyOwner}) {
            PDFDoc opened(new MemStream(probe.data(), 0, static_cast<Goffset>(probe.size()), Object(objNull)), *owner,
                          userPassword);
            if (opened.isOk())
                return true;
        }
    }
    return false;
}

// Whether a document that did not give the right to change it might give it with the empty owner
// password: it is encrypted and opened without the right to change, or did not open for a password.
bool DeniedByPassword(PDFDoc &doc) { return doc.isOk() ? !doc.okToChange() : doc.getErrorCode() == errEncrypted; }

// What the library's rebuilds of one document's table share: the file is read for the claims of a
// rebuild once, at the first rebuild (the bytes do not change, and most files are never rebuilt).
// It also looks at the streams the library reads while the document opens.
struct RebuildWatch {
    std::shared_ptr<FileSource> source;
    ReadStop *stop = nullptr;
    std::string path;
    bool read = false;
    bool opened = false;    // the document was handed to the caller
    bool checking = false;  // the claims of a rebuild are being read (streams included)
    bool measuring = false; // a stream's declarations are being read (its globals fetched)
    std::string refusal;

    // Called by the library when it starts to rebuild the table, before it reads the file: a file
    // that claims too many objects in its object headers, or in the table the library reads when
    // a rebuild fails while the file opens (or whose cross-reference stream there declares more
    // memory than may be given), is refused, so the rebuild reads nothing.
    void Rebuilding()
    {
        if (read)
            return;
        read = true;
        FileSourceStream lines(source, 0, false, source->Size(), Object(objNull));
        DeclaredMemory declared;
        checking = true;
        const ClaimCheck found = CheckRebuildClaims(&lines, stop, !opened, &declared);
        checking = false;
        switch (found) {
        case ClaimCheck::TooMany:
            refusal = TooManyObjectsMessage(path.c_str());
            break;
        case ClaimCheck::OverBudget:
            refusal = OverBudgetMessage(path.c_str(), declared);
            break;
        default:
            return;
        }
        source->Refuse();
        // While the document opens the refusal is answered by OpenPdfFile; later, through the stop.
        if (opened && stop)
            stop->Refuse(refusal);
    }

    // Called with the data of each stream the library makes while the document opens, before it
    // adds the stream's decoders. The object streams that hold what it reads first (the catalog,
    // the security dictionary, the document information) are decoded right after, before the
    // engine could keep the library from their objects (ObjectEdit.h): a file whose JBIG2 data
    // there declares more than the budget is refused, so nothing more is read.
    void Decoding(BaseStream *data)
    {
        if (checking || measuring || !refusal.empty())
            return;
        // The decoders take over the copy of the data they read. Making them fetches the globals of
        // JBIG2 data, which the measure counts with the data (even when they name the stream
        // itself).
        measuring = true;
        std::unique_ptr<Stream> decoded(data->copy()->addFilters(data->getDict()));
        const DeclaredMemory declared = Jbig2Memory(decoded.get(), stop);
        decoded.reset();
        measuring = false;
        if (!declared.Exceeds() || (stop && stop->Requested()))
            return;
        refusal = path + ": JBIG2 data read while it opens (at byte " + std::to_string(data->getStart()) + "), " +
                  declared.Describe();
        source->Refuse();
    }
};

// OpenPdfFile, or OpenPdfDescriptor when callerFd is not -1.
std::unique_ptr<PDFDoc> OpenFile(int callerFd, const char *path, const std::optional<GooString> &ownerPassword,
                                 const std::optional<GooString> &userPassword, std::string *problem, ReadStop *stop,
                                 bool *emptyOwnerPassword)
{
    if (emptyOwnerPassword)
        *emptyOwnerPassword = false;
    // Looked at before opening, since opening a device or FIFO may block or have effects; then
    // again on what was opened. The caller's own descriptor is read through a duplicate.
    struct stat info {};
    if (callerFd < 0 && stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        if (problem)
            *problem = NotRegular(path, info.st_mode);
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
            *problem = NotRegular(path, info.st_mode);
        return nullptr;
    }

    auto watch = std::make_shared<RebuildWatch>();
    watch->source = std::make_shared<FileSource>(path, fd, info.st_size, stop);
    watch->stop = stop;
    watch->path = path;
    const Goffset size = info.st_size;
    {
        FileSourceStream file(watch->source, 0, false, size, Object(objNull));
        DeclaredMemory declared;
        switch (CheckTableClaims(&file, stop, &declared)) {
        case ClaimCheck::Fine:
            break;
        case ClaimCheck::TooMany:
            if (problem)
                *problem = TooManyObjectsMessage(path);
            return nullptr;
        case ClaimCheck::OverBudget:
            if (problem)
                *problem = OverBudgetMessage(path, declared);
            return nullptr;
        case ClaimCheck::Stopped:
            return nullptr;
        }
    }
    // Only while the library opens the document: afterwards its streams are read on other threads.
    watch->source->WatchStreams([w = watch.get()](BaseStream *data) { w->Decoding(data); });
    struct Unwatch {
        FileSource &source;
        ~Unwatch() { source.WatchStreams(nullptr); }
    } unwatch{*watch->source};
    // The document owns its stream; the callback keeps what it needs for as long as the library
    // keeps the callback.
    auto open = [&](const std::optional<GooString> &owner) {
        return std::make_unique<PDFDoc>(new FileSourceStream(watch->source, 0, false, size, Object(objNull)), owner,
                                        userPassword, nullptr, [watch] { watch->Rebuilding(); });
    };
    const std::string unsupported = std::string(path) + ": it is encrypted in a way this program does not support";
    auto doc = open(ownerPassword);
    if (watch->refusal.empty() && !watch->source->Refused() && EncryptionUnsupported(*doc))
        watch->refusal = unsupported;
    // Readers try the empty owner password too: a file whose owner password is empty may be
    // changed by anyone.
    const bool ownerEmpty = ownerPassword && ownerPassword->getLength() == 0;
    if (watch->refusal.empty() && !watch->source->Refused() && !ownerEmpty && DeniedByPassword(*doc) &&
        !(stop && stop->Requested())) {
        auto withEmptyOwner = open(GooString());
        if (withEmptyOwner->isOk() && withEmptyOwner->okToChange()) {
            doc = std::move(withEmptyOwner);
            if (emptyOwnerPassword)
                *emptyOwnerPassword = true;
        }
    }
    if (watch->refusal.empty() && !watch->source->Refused() && !(stop && stop->Requested()) &&
        KeyLengthMisread(*doc, ownerPassword, userPassword))
        watch->refusal = unsupported;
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
                                    const std::optional<GooString> &userPassword, std::string *problem, ReadStop *stop,
                                    bool *emptyOwnerPassword)
{
    return OpenFile(-1, path, ownerPassword, userPassword, problem, stop, emptyOwnerPassword);
}

std::unique_ptr<PDFDoc> OpenPdfDescriptor(int fd, const char *path, const std::optional<GooString> &ownerPassword,
                                          const std::optional<GooString> &userPassword, std::string *problem,
                                          ReadStop *stop, bool *emptyOwnerPassword)
{
    return OpenFile(fd, path, ownerPassword, userPassword, problem, stop, emptyOwnerPassword);
}

std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc)
{
    BaseStream *bytes = doc ? doc->getBaseStream() : nullptr;
    // A copy reads the same open file, refused with it.
    return std::unique_ptr<BaseStream>(bytes ? bytes->copy() : nullptr);
}
