/*
 * Encodes bytes as base64 text and decodes it back, in buffers the caller sizes with the two
 * estimates. The encoder turns three bytes into four characters and pads a short last group with
 * '='. The decoder packs 6-bit values into 24-bit groups and flushes a partial group at the end.
 * The QByteArray and QString wrappers size a buffer from the estimate, call the buffer function
 * and keep only what was written.
 */
#include "Application/Source/Foundation/Base64.h"

#include <cstring>
#include <limits>

namespace {

constexpr char kBase64EncodeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Characters per line. The encoded estimate reserves room for the CR LF pairs even when the flag
// is off.
constexpr std::size_t kLine = 72;
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The value of a base64 character, or -1 for any other byte.
int decodeValue(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::optional<std::size_t> EstimateBas64EncodedDataSize(std::size_t length)
{
    // For example, 100 bytes make 34 groups and 136 characters, which is one full line. The size
    // is then 1 * 74 + 64 + 1 = 139, where the final 1 is the NUL.
    const std::size_t groups = length / 3 + (length % 3 ? 1 : 0);
    if (groups > kMax / 4)
        return std::nullopt;
    const std::size_t characters = groups * 4;
    const std::size_t lines = characters / kLine;
    // Each check keeps the next multiplication or addition from wrapping past the size_t maximum.
    if (lines > (kMax - characters % kLine - 1) / (kLine + 2))
        return std::nullopt;
    return lines * (kLine + 2) + characters % kLine + 1;
}

std::optional<std::size_t> EstimateBas64DecodedDataSize(std::size_t length)
{
    const std::size_t groups = length / 4 + (length % 4 ? 1 : 0);
    if (groups > kMax / 3)
        return std::nullopt;
    return groups * 3;
}

bool Base64EncodeData(const void* input, std::size_t length, char* output, std::size_t* outputSize, unsigned flags)
{
    const std::optional<std::size_t> estimate = EstimateBas64EncodedDataSize(length);
    if (!estimate || !outputSize || *outputSize < *estimate)
        return false;
    const auto* in = static_cast<const unsigned char*>(input);
    char* out = output;
    std::size_t onLine = 0;
    const auto put = [&](char c) {
        *out++ = c;
        // A break also follows a last line of exactly 72 characters, which the estimate counts: 54
        // bytes give 72 characters, a CR LF and a NUL, 75 in all.
        if (++onLine == kLine && (flags & kBase64LineBreaks)) {
            *out++ = '\r';
            *out++ = '\n';
            onLine = 0;
        }
    };
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t rest = length - i;
        const unsigned b0 = in[i];
        const unsigned b1 = rest > 1 ? in[i + 1] : 0;
        const unsigned b2 = rest > 2 ? in[i + 2] : 0;
        put(kBase64EncodeTable[b0 >> 2]);
        put(kBase64EncodeTable[((b0 & 0x03) << 4) | (b1 >> 4)]);
        // With one byte left, the missing bytes read as zero and two '=' close the group; with two
        // bytes left, one '=' closes it.
        put(rest > 1 ? kBase64EncodeTable[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=');
        put(rest > 2 ? kBase64EncodeTable[b2 & 0x3F] : '=');
    }
    *out = '\0';
    *outputSize = *estimate;
    return true;
}

bool Base64DecodeData(const char* input, std::size_t length, void* output, std::size_t* outputSize, unsigned)
{
    if (!outputSize)
        return false;
    auto* out = static_cast<unsigned char*>(output);
    std::memset(out, '.', *outputSize);
    const std::optional<std::size_t> estimate = EstimateBas64DecodedDataSize(length);
    // The estimate counts every input character, skipped ones and padding included, so it is an
    // upper bound on the bytes produced.
    if (!estimate || *outputSize < *estimate)
        return false;
    std::size_t produced = 0;
    unsigned group = 0; // the bits of the characters read so far in this group
    int count = 0;
    for (std::size_t i = 0; i < length && input[i] != '='; ++i) {
        const int value = decodeValue(static_cast<unsigned char>(input[i]));
        if (value < 0)
            continue;
        group = (group << 6) | unsigned(value);
        if (++count == 4) {
            out[produced++] = static_cast<unsigned char>(group >> 16);
            out[produced++] = static_cast<unsigned char>(group >> 8);
            out[produced++] = static_cast<unsigned char>(group);
            group = 0;
            count = 0;
        }
    }
    // Two characters complete one byte, three complete two; one alone completes none.
    if (count >= 2) {
        // Shifting as if the missing characters were zero puts the bits at the top of 24. Three
        // characters (18 bits) fill two bytes and two characters (12 bits) fill one; the leftover
        // bits are dropped.
        group <<= 6 * (4 - count);
        out[produced++] = static_cast<unsigned char>(group >> 16);
        if (count == 3)
            out[produced++] = static_cast<unsigned char>(group >> 8);
    }
    *outputSize = produced;
    return true;
}

std::optional<QByteArray> dataWithBase64EncodedString(const QString& text)
{
    const QByteArray ascii = text.toLatin1();
    const std::optional<std::size_t> estimate = EstimateBas64DecodedDataSize(std::size_t(ascii.size()));
    // The estimate must also fit qsizetype, the size type QByteArray takes.
    if (!estimate || *estimate > std::size_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    QByteArray bytes(qsizetype(*estimate), Qt::Uninitialized);
    std::size_t size = std::size_t(bytes.size());
    if (!Base64DecodeData(ascii.constData(), std::size_t(ascii.size()), bytes.data(), &size, 0))
        return std::nullopt;
    bytes.truncate(qsizetype(size));
    return bytes;
}

std::optional<QString> asBase64EncodedString(const QByteArray& data, unsigned flags)
{
    const std::optional<std::size_t> estimate = EstimateBas64EncodedDataSize(std::size_t(data.size()));
    if (!estimate || *estimate > std::size_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    QByteArray text(qsizetype(*estimate), Qt::Uninitialized);
    std::size_t size = std::size_t(text.size());
    if (!Base64EncodeData(data.constData(), std::size_t(data.size()), text.data(), &size, flags))
        return std::nullopt;
    // The encoder reports the estimate as its size, which is more than it wrote when there are no
    // line breaks. fromLatin1 of a bare pointer stops at the NUL, so the unused room is left out.
    return QString::fromLatin1(text.constData()); // up to the NUL
}
