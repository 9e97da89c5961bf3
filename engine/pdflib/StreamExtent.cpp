#include "engine/pdflib/StreamExtent.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <poppler/Dict.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

namespace {

constexpr char kKeyword[] = "endstream";
constexpr Goffset kKeywordLength = sizeof kKeyword - 1;
// White space between the data and "endstream" that still counts as "endstream following": more
// than any writer puts there.
constexpr int kMostWhiteSpace = 256;

bool IsWhiteSpace(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Data that the library decrypts with AES is a whole number of 16-byte blocks.
Goffset BlockSize(XRef *xref)
{
    if (!xref || !xref->isEncrypted())
        return 0;
    unsigned char *fileKey = nullptr;
    CryptAlgorithm algorithm = cryptRC4;
    int keyLength = 0;
    xref->getEncryptionParameters(&fileKey, &algorithm, &keyLength);
    return algorithm == cryptAES || algorithm == cryptAES256 ? 16 : 0;
}

// Whether "endstream" follows the position `at` of the file, after optional white space.
bool EndstreamFollows(BaseStream *file, Goffset at)
{
    if (at < 0)
        return false;
    unsigned char bytes[kMostWhiteSpace + kKeywordLength];
    std::unique_ptr<Stream> after(file->makeSubStream(at, true, sizeof bytes, Object(objNull)));
    after->reset();
    const int got = after->doGetChars(static_cast<int>(sizeof bytes), bytes);
    int i = 0;
    while (i < got && IsWhiteSpace(bytes[i]))
        ++i;
    return got - i >= kKeywordLength && std::equal(kKeyword, kKeyword + kKeywordLength, bytes + i);
}

} // namespace

Goffset FindStreamEnd(BaseStream *file, Goffset start, Goffset limit, Goffset blockSize)
{
    std::unique_ptr<Stream> data(
        file->makeSubStream(start, limit >= 0, limit >= 0 ? limit - start : 0, Object(objNull)));
    data->reset();
    std::string window; // the unsearched bytes, with the tail of the previous chunk in front
    Goffset windowStart = start;
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        const int got = data->doGetChars(static_cast<int>(chunk.size()), chunk.data());
        if (got <= 0) {
            return -1;
        }
        window.append(reinterpret_cast<const char *>(chunk.data()), static_cast<size_t>(got));
        const size_t found = window.find(kKeyword);
        if (found != std::string::npos) {
            size_t eol = 0;
            const Goffset keyword = windowStart + static_cast<Goffset>(found);
            if (found >= 2 && window.compare(found - 2, 2, "\r\n") == 0) {
                eol = 2;
            } else if (found >= 1 && (window[found - 1] == '\n' || window[found - 1] == '\r')) {
                eol = 1;
            }
            for (size_t strip = eol; blockSize > 1 && strip > 0; --strip) {
                if ((keyword - static_cast<Goffset>(strip) - start) % blockSize == 0) {
                    return keyword - static_cast<Goffset>(strip);
                }
            }
            if (blockSize > 1 && (keyword - start) % blockSize == 0) {
                return keyword;
            }
            return keyword - static_cast<Goffset>(eol);
        }
        // Keep what could be the start of a keyword cut by the chunk's end, and the line end that
        // could stand in front of it.
        const size_t keep = std::min(window.size(), static_cast<size_t>(kKeywordLength - 1 + 2));
        windowStart += static_cast<Goffset>(window.size() - keep);
        window.erase(0, window.size() - keep);
    }
}

Goffset StreamDataLength(BaseStream *file, Goffset start, Goffset length, Dict *dict)
{
    if (!file || !dict || start < 0 || length < 0)
        return length;
    XRef *xref = dict->getXRef();
    const Goffset blockSize = BlockSize(xref);
    // Encrypted data is a whole number of blocks: a length that is not cannot be the data's.
    auto ends = [&](Goffset n) {
        return n >= 0 && n <= LLONG_MAX - start && (blockSize <= 1 || n % blockSize == 0) &&
               EndstreamFollows(file, start + n);
    };
    const Object &declared = dict->lookupNF("Length");
    if ((declared.isInt() || declared.isInt64()) && ends(declared.isInt() ? declared.getInt() : declared.getInt64()))
        return declared.isInt() ? declared.getInt() : declared.getInt64();
    // In a rebuilt table the library lists where lines start with "endstream", and the data of
    // every stream runs up to the next of them, whatever its /Length says.
    Goffset listedEnd = 0;
    const bool listed = xref && xref->getStreamEnd(start, &listedEnd);
    if (!listed && ends(length))
        return length;
    const Goffset limit = length <= LLONG_MAX - start - kKeywordLength ? start + length + kKeywordLength : -1;
    const Goffset end = FindStreamEnd(file, start, limit, blockSize);
    return end >= start ? end - start : length;
}
