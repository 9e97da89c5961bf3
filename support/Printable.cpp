/*
 * Printable walks the text one UTF-8 sequence at a time, using Utf8Sequence to tell well-formed
 * sequences from stray bytes, and copies or escapes each so the result fits one printable line.
 */
#include "support/Printable.h"

int Utf8Sequence(const unsigned char *bytes, size_t available, char32_t *codePoint)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // For these leads the second byte's range is narrowed: E0 needs A0 or more and F0 needs 90
        // or more, barring overlong forms; ED stops at 9F, barring surrogates; F4 stops at 8F,
        // staying at or below U+10FFFF.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (available < static_cast<size_t>(length) || bytes[1] < low || bytes[1] > high)
        return 0;
    for (int i = 1; i < length; ++i) {
        // Later bytes only need the plain 80 to BF range, since the second byte was checked
        // against its narrowed range above.
        if (i > 1 && (bytes[i] < 0x80 || bytes[i] > 0xBF))
            return 0;
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    *codePoint = value;
    return length;
}

namespace {

void AppendEscapedByte(std::string &out, unsigned char byte)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

} // namespace

std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const int length = Utf8Sequence(data + i, text.size() - i, &c);
        // A control character that is well-formed UTF-8 still has each of its bytes escaped, so
        // U+0085 comes out as \xc2\x85; a byte that starts no sequence is escaped alone and the
        // next byte is tried afresh.
        if (length == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            const int count = length == 0 ? 1 : length;
            for (int k = 0; k < count; ++k) {
                const unsigned char byte = data[i + k];
                if (byte == '\n')
                    out += "\\n";
                else if (byte == '\t')
                    out += "\\t";
                else
                    AppendEscapedByte(out, byte);
            }
            i += count;
            continue;
        }
        if (c == '\\')
            out += "\\\\";
        else
            out.append(text.data() + i, length);
        i += length;
    }
    return out;
}
