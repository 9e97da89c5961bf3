#include "engine/pdflib/JpegQuality.h"

#include <poppler/Object.h>
#include <poppler/Stream.h>

#include <array>
#include <functional>

#include "engine/pdflib/StopStream.h"

namespace {

// Luminance quantization table of ITU-T T.81, Annex K, Table K.1, natural order.
constexpr std::array<std::uint32_t, 64> kLuminance = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};

// Natural position of the k-th value of a table in zig-zag order.
constexpr std::array<int, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The header of a JPEG file is small; APPn segments can be large but are bounded at 64 KiB each.
// Data beyond this many bytes before the first scan is not a header worth reading.
constexpr std::size_t kMaxHeaderBytes = 8u << 20;

// Reads bytes one at a time from some source; -1 at the end.
using ByteSource = std::function<int()>;

class HeaderReader {
public:
    explicit HeaderReader(ByteSource src) : src_(std::move(src)) {}

    int run()
    {
        if (get() != 0xFF || get() != 0xD8)
            return 0;
        for (;;) {
            int c = get();
            if (c < 0)
                break;
            if (c != 0xFF)
                continue; // stray byte between segments: look for the next marker
            int m;
            do {
                m = get();
            } while (m == 0xFF);
            if (m < 0 || m == 0xDA || m == 0xD9) // start of scan, end of image
                break;
            if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7))
                continue; // markers without a segment
            int hi = get(), lo = get();
            if (hi < 0 || lo < 0)
                break;
            int length = (hi << 8) | lo;
            if (length < 2)
                break;
            int payload = length - 2;
            if (m == 0xDB) {
                if (!readQuantSegment(payload))
                    break;
                updateEstimate();
            } else if (!skip(payload)) {
                break;
            }
        }
        return estimate_;
    }

private:
    int get()
    {
        if (count_ >= kMaxHeaderBytes)
            return -1;
        int c = src_();
        if (c >= 0)
            ++count_;
        return c;
    }

    bool skip(int n)
    {
        for (int i = 0; i < n; ++i)
            if (get() < 0)
                return false;
        return true;
    }

    // One DQT segment: tables until the payload is used up. A table index above 3 or a precision
    // above 16 bits refuses the segment; a table cut short by the segment's end or the data's end
    // is not stored.
    bool readQuantSegment(int payload)
    {
        while (payload > 0) {
            int pt = get();
            if (pt < 0)
                return false;
            --payload;
            int precision = pt >> 4, index = pt & 15;
            if (index > 3 || precision > 1)
                return false;
            int bytes = precision ? 2 : 1;
            if (payload < 64 * bytes)
                return false;
            std::array<std::uint16_t, 64> table{};
            for (int k = 0; k < 64; ++k) {
                int v = get();
                if (v < 0)
                    return false;
                if (bytes == 2) {
                    int v2 = get();
                    if (v2 < 0)
                        return false;
                    v = (v << 8) | v2;
                }
                table[static_cast<std::size_t>(kZigZag[static_cast<std::size_t>(k)])] = static_cast<std::uint16_t>(v);
            }
            payload -= 64 * bytes;
            tables_[static_cast<std::size_t>(index)] = table;
            defined_[static_cast<std::size_t>(index)] = true;
        }
        return true;
    }

    void updateEstimate()
    {
        for (std::size_t t = 0; t < 4; ++t) {
            if (defined_[t]) {
                estimate_ = EstimateQualityOfTable(tables_[t].data());
                return;
            }
        }
    }

    ByteSource src_;
    std::size_t count_ = 0;
    std::array<std::array<std::uint16_t, 64>, 4> tables_{};
    std::array<bool, 4> defined_{};
    int estimate_ = 0;
};

} // namespace

int EstimateQualityOfTable(const std::uint16_t natural[64])
{
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < 64; ++k) {
        std::int64_t s = (static_cast<std::int64_t>(natural[k]) * 100 - 50) / static_cast<std::int64_t>(kLuminance[k]);
        if (s > 100)
            sum += 5000 / s;
        else
            sum += (200 - s) / 2;
    }
    return static_cast<int>(sum / 64);
}

int EstimateJpegQuality(const unsigned char *data, std::size_t size)
{
    if (!data)
        return 0;
    std::size_t pos = 0;
    HeaderReader reader([&]() -> int { return pos < size ? data[pos++] : -1; });
    return reader.run();
}

int EstimateDctStreamQuality(Stream *dctStream, ReadStop *stop)
{
    if (!dctStream || dctStream->getKind() != strDCT)
        return 0;
    Stream *below = dctStream->getNextStream();
    if (!below)
        return 0;
    // JPEG data that a decoder below makes whole (JBIG2, say) is made in a decoding process.
    StopStream data(below, stop);
    data.reset();
    HeaderReader reader([&data]() -> int {
        int c = data.getChar();
        return c == EOF ? -1 : c;
    });
    int q = reader.run();
    data.close();
    return q;
}
