/*
 * Encodes and decodes Base64 under the 72-column line rule; the size estimates set the room both
 * converters demand before writing.
 */
#include "crashreporter/Source/Toolkit/Base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 72;

int decodedValue(unsigned char c)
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
    // Characters outside the alphabet, such as the CR LF the encoder adds, answer -1, and the
    // decoder skips them.
    return -1;
}

// Writes one character and the line break that follows every 72nd.
class LineWriter {
public:
    explicit LineWriter(char *out) : m_out(out) {}
    // Writes without checking room; Base64EncodeData checks the exact size before it creates the
    // writer.
    void put(char c)
    {
        *m_out++ = c;
        if (++m_column == kLineLength) {
            *m_out++ = '\r';
            *m_out++ = '\n';
            m_column = 0;
        }
    }

private:
    char *m_out;
    size_t m_column = 0;
};

} // namespace

size_t EstimateBas64EncodedDataSize(size_t n)
{
    if (n > SIZE_MAX / 2)
        return SIZE_MAX;
    const size_t q = 4 * (n / 3 + (n % 3 != 0));
    // Example: 54 bytes give q = 72, so 0 + 1 * 74 = 74 characters, with the break after the full
    // line; 3 bytes give 4.
    return q % kLineLength + (q / kLineLength) * (kLineLength + 2);
}

size_t EstimateBas64DecodedDataSize(size_t n) { return 3 * (n / 4 + (n % 4 != 0)); }

bool Base64EncodeData(const uint8_t *input, size_t length, char *output, size_t *outputLength)
{
    const size_t needed = EstimateBas64EncodedDataSize(length);
    if (needed == SIZE_MAX || *outputLength < needed)
        return false;
    LineWriter writer(output);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
        writer.put(kAlphabet[(group >> 18) & 63]);
        writer.put(kAlphabet[(group >> 12) & 63]);
        writer.put(kAlphabet[(group >> 6) & 63]);
        writer.put(kAlphabet[group & 63]);
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // Example: one byte 0x4D gives group 0x4D0000 and "TQ==". With two bytes, the third
        // character carries the low four bits of the second byte.
        const uint32_t group = (uint32_t(input[i]) << 16) | (rest == 2 ? uint32_t(input[i + 1]) << 8 : 0);
        writer.put(kAlphabet[(group >> 18) & 63]);
        writer.put(kAlphabet[(group >> 12) & 63]);
        writer.put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
        writer.put('=');
    }
    *outputLength = needed;
    return true;
}

bool Base64DecodeData(const char *input, size_t length, uint8_t *output, size_t *outputLength)
{
    std::memset(output, '.', *outputLength);
    if (*outputLength < EstimateBas64DecodedDataSize(length))
        return false;
    uint32_t group = 0;
    int count = 0;
    size_t written = 0;
    for (size_t i = 0; i < length && input[i] != '='; ++i) {
        const int value = decodedValue(static_cast<unsigned char>(input[i]));
        if (value < 0)
            continue;
        group = (group << 6) | uint32_t(value);
        if (++count == 4) {
            output[written++] = uint8_t(group >> 16);
            output[written++] = uint8_t(group >> 8);
            output[written++] = uint8_t(group);
            group = 0;
            count = 0;
        }
    }
    // A leftover of two characters carries one byte, and three carry two. The shift places them as
    // if the group were full: "TQ" gives 0x4D0, shifted by 12 to 0x4D0000, and the byte 0x4D. A
    // single leftover character is dropped.
    if (count >= 2) {
        group <<= 6 * (4 - count);
        output[written++] = uint8_t(group >> 16);
        if (count == 3)
            output[written++] = uint8_t(group >> 8);
    }
    *outputLength = written;
    return true;
}
