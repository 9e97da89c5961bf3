#include "engine/pdflib/DocumentOpen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

namespace {

// Entries every file may claim whatever its size (a small file may name a few more objects than it
// holds).
constexpr long long kClaimAllowance = 1024;
// Values are read up to this; anything larger is a claim to cut anyway.
constexpr long long kReadCap = 1000000000000000LL;
constexpr size_t kReadPiece = 1 << 20;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWith(const char *data, size_t size, size_t at, const char *word)
{
    const size_t length = std::strlen(word);
    return at + length <= size && std::memcmp(data + at, word, length) == 0;
}

// An unsigned integer token in the bytes.
struct Number {
    size_t begin = 0;
    size_t end = 0;
    long long value = 0;
};

// Reads the unsigned integer that follows white space from *at; false (with *at unchanged) when
// the next token is something else.
bool ReadNumber(const char *data, size_t size, size_t *at, Number *number)
{
    size_t i = *at;
    while (i < size && IsWhite(data[i]))
        ++i;
    if (i >= size || !IsDigit(data[i]))
        return false;
    number->begin = i;
    number->value = 0;
    for (; i < size && IsDigit(data[i]); ++i) {
        if (number->value < kReadCap)
            number->value = number->value * 10 + (data[i] - '0');
    }
    if (i < size && !IsWhite(data[i]) && data[i] != '/' && data[i] != ']' && data[i] != '>')
        return false; // a real number or a word that starts with digits
    number->end = i;
    *at = i;
    return true;
}

// Skips one white-space separated token.
void SkipToken(const char *data, size_t size, size_t *at)
{
    size_t i = *at;
    while (i < size && IsWhite(data[i]))
        ++i;
    while (i < size && !IsWhite(data[i]))
        ++i;
    *at = i;
}

// Writes value over the number's digits, padded with leading zeros; the value never needs more
// digits than the claim it replaces.
bool Overwrite(char *data, const Number &number, long long value)
{
    if (number.value <= value)
        return false;
    const int width = static_cast<int>(number.end - number.begin);
    char text[32];
    if (width >= static_cast<int>(sizeof text) || std::snprintf(text, sizeof text, "%0*lld", width, value) != width)
        return false;
    std::memcpy(data + number.begin, text, static_cast<size_t>(width));
    return true;
}

// A pair "first count" names the entries first to first + count - 1.
int ClampPair(char *data, Number *first, Number *count, long long limit)
{
    int cut = Overwrite(data, *first, limit) ? 1 : 0;
    if (cut)
        first->value = limit;
    if (Overwrite(data, *count, limit - first->value)) {
        count->value = limit - first->value;
        ++cut;
    }
    return cut;
}

// "xref" and its section headers, each followed by its entries of three tokens.
int ClampTable(char *data, size_t size, size_t at, long long limit)
{
    int cut = 0;
    Number first;
    Number count;
    while (ReadNumber(data, size, &at, &first) && ReadNumber(data, size, &at, &count)) {
        cut += ClampPair(data, &first, &count, limit);
        for (long long entry = 0; entry < count.value * 3 && at < size; ++entry)
            SkipToken(data, size, &at);
    }
    return cut;
}

// "/Index [first count ...]".
int ClampIndex(char *data, size_t size, size_t at, long long limit)
{
    while (at < size && IsWhite(data[at]))
        ++at;
    if (at >= size || data[at] != '[')
        return 0;
    ++at;
    int cut = 0;
    Number first;
    Number count;
    while (ReadNumber(data, size, &at, &first) && ReadNumber(data, size, &at, &count))
        cut += ClampPair(data, &first, &count, limit);
    return cut;
}

// The bytes of a file held in memory for the document that reads them.
class OwnedMemStream : public MemStream {
public:
    OwnedMemStream(std::unique_ptr<char[]> bytes, size_t size)
        : MemStream(bytes.get(), 0, static_cast<Goffset>(size), Object(objNull)), bytes_(std::move(bytes))
    {}

private:
    std::unique_ptr<char[]> bytes_;
};

bool RefuseNonRegular(const char *path, std::string *problem)
{
    struct stat info;
    if (stat(path, &info) != 0)
        return false; // the library says that it does not open
    if (S_ISREG(info.st_mode))
        return false;
    if (problem)
        *problem = std::string(path) + " is not a regular file";
    return true;
}

// True when some run of digits in the file is a number above the limit: only such a file can claim
// more entries than it could list. Read in pieces, so that the check costs no memory. Such a number
// has at least as many digits as the limit: outside a run, when the byte that many places on is no
// digit, no long enough run can start before it, and the scan jumps past it.
bool HasNumberAbove(int fd, long long limit)
{
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    const ssize_t digits = static_cast<ssize_t>(std::to_string(std::max(limit, 1LL)).size());
    long long value = -1; // the run of digits being read, -1 outside one
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), kReadPiece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i < got; ++i) {
            if (value < 0) {
                while (i + digits - 1 < got && !IsDigit(buffer[i + digits - 1]))
                    i += digits;
                if (i >= got)
                    break;
            }
            if (!IsDigit(buffer[i])) {
                value = -1;
                continue;
            }
            value = value < 0 ? 0 : value;
            if (value < kReadCap)
                value = value * 10 + (buffer[i] - '0');
            if (value > limit)
                return true;
        }
    }
}

bool ReadWhole(int fd, char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, data + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The file's bytes in memory with its claims cut, or null when it claims nothing beyond itself
// (or cannot be read here: the library then reads it and reports).
std::unique_ptr<char[]> ClampedCopy(const char *path, size_t *size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    std::unique_ptr<char[]> copy;
    if (fstat(fd, &info) == 0 && info.st_size > 0 && HasNumberAbove(fd, ListableEntries(info.st_size))) {
        *size = static_cast<size_t>(info.st_size);
        copy.reset(new char[*size]);
        if (!ReadWhole(fd, copy.get(), *size) ||
            ClampTableClaims(copy.get(), *size, ListableEntries(info.st_size)) == 0)
            copy.reset();
    }
    close(fd);
    return copy;
}

} // namespace

long long ListableEntries(long long fileSize) { return (fileSize > 0 ? fileSize : 0) + kClaimAllowance; }

int ClampTableClaims(char *data, size_t size, long long limit)
{
    int cut = 0;
    Number number;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '/' && StartsWith(data, size, i, "/Size")) {
            size_t at = i + 5;
            if (ReadNumber(data, size, &at, &number))
                cut += Overwrite(data, number, limit) ? 1 : 0;
        } else if (data[i] == '/' && StartsWith(data, size, i, "/Index")) {
            cut += ClampIndex(data, size, i + 6, limit);
        } else if (data[i] == 'x' && StartsWith(data, size, i, "xref") && (i == 0 || IsWhite(data[i - 1])) &&
                   i + 4 < size && IsWhite(data[i + 4])) {
            cut += ClampTable(data, size, i + 4, limit);
        }
    }
    return cut;
}

std::unique_ptr<PDFDoc> OpenPdfFile(const char *path, const std::optional<GooString> &ownerPassword,
                                    const std::optional<GooString> &userPassword, std::string *problem)
{
    if (RefuseNonRegular(path, problem))
        return nullptr;
    size_t size = 0;
    if (std::unique_ptr<char[]> clamped = ClampedCopy(path, &size))
        return std::make_unique<PDFDoc>(new OwnedMemStream(std::move(clamped), size), ownerPassword, userPassword);
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path), ownerPassword, userPassword);
}

std::unique_ptr<BaseStream> SameBytesAs(PDFDoc *doc)
{
    BaseStream *bytes = doc ? doc->getBaseStream() : nullptr;
    // A file stream's copy reads the same open file (with positioned reads); a memory stream's copy
    // reads the same buffer.
    return std::unique_ptr<BaseStream>(bytes ? bytes->copy() : nullptr);
}
