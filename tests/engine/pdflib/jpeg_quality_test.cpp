/*
 * Checks EstimateJpegQuality against JPEGs from the jpeg() fixture and against hand-built
 * quantization-table segments, and checks that it stays within truncated or corrupted input. It
 * also checks EstimateDctStreamQuality on image streams of a generated PDF. The helpers build the
 * byte cases: dqt serialises Table values into one DQT segment, filled makes a uniform table, and
 * kSoi and kSos are put around the segments. countMarkers checks the fixture's layout before its
 * estimate is trusted. Every case compares the returned quality, with 0 meaning no estimate could
 * be made.
 */
#include "engine/pdflib/JpegQuality.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace testpdf;

namespace {

int estimate(const std::string& bytes)
{
    // The string's bytes are passed as they are, with its size, so embedded zero bytes count.
    return EstimateJpegQuality(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int countMarkers(const std::string& jpg, unsigned char marker)
{
    int n = 0;
    // Stopping at i + 1 < size keeps the pair read in bounds; every 0xFF followed by the marker
    // anywhere in the data is counted.
    for (std::size_t i = 0; i + 1 < jpg.size(); ++i)
        if (static_cast<unsigned char>(jpg[i]) == 0xFF && static_cast<unsigned char>(jpg[i + 1]) == marker)
            ++n;
    return n;
}

// A DQT segment with the given tables (index, precision, 64 values in zig-zag order each).
struct Table {
    int index;
    int precision;
    std::array<int, 64> values;
};

std::string dqt(const std::vector<Table>& tables)
{
    std::string payload;
    for (const auto& t : tables) {
        // Precision goes in the high nibble and the index in the low one, so precision 1 with
        // index 0 gives 0x10.
        payload += static_cast<char>((t.precision << 4) | t.index);
        for (int v : t.values) {
            // Any nonzero precision writes two bytes per value, high byte first; precision 0
            // writes only the low byte.
            if (t.precision)
                payload += static_cast<char>(v >> 8);
            payload += static_cast<char>(v & 255);
        }
    }
    // The length counts its own two bytes but not the marker: one 8-bit table gives 1 + 64 + 2 =
    // 67.
    std::size_t len = payload.size() + 2;
    return std::string("\xFF\xDB", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 255) + payload;
}

Table filled(int index, int value, int precision = 0)
{
    Table t{index, precision, {}};
    // All 64 entries hold one value, so zig-zag order does not matter for these tables.
    t.values.fill(value);
    return t;
}

const std::string kSoi("\xFF\xD8", 2);
const std::string kSos("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);

} // namespace

// libjpeg's own tables at a given quality must read back as that quality (100 reads as 99 because
// every entry is clamped to 1). Colour files carry a second (chrominance) table in a second DQT
// segment; the estimate stays with the luminance table, so colour and gray agree.
TEST(JpegQuality, LibjpegTablesReadBackTheirQuality)
{
    struct Case {
        int quality;
        int expected;
    };
    // Quality 100 makes every entry 1, which reads back as 99.
    const Case cases[] = {{25, 25}, {50, 50}, {75, 75}, {90, 90}, {95, 95}, {100, 99}};
    for (const Case& c : cases) {
        for (int components : {1, 3}) {
            std::string jpg = jpeg(16, 16, components, c.quality);
            // Gray files must carry one DQT and colour files two, or the check that colour and
            // gray agree would not test a separate chrominance table.
            ASSERT_EQ(countMarkers(jpg, 0xDB), components == 1 ? 1 : 2) << "fixture layout";
            EXPECT_EQ(estimate(jpg), c.expected) << "quality " << c.quality << ", components " << components;
        }
    }
}

TEST(JpegQuality, HandMadeTables)
{
    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    };
    std::string q75 = jpeg(8, 8, 1, 75);
    std::string q30 = jpeg(8, 8, 1, 30);
    // Take libjpeg's quality 30 luminance table to use it as a chrominance table.
    std::size_t at = q30.find("\xFF\xDB");
    // 4 + 1 + 64 bytes are the marker, the length, the precision/index byte and 64 eight-bit
    // entries, so this expects the fixture's luminance table to be 8-bit and first in its segment.
    std::string lumaSegment = q75.substr(q75.find("\xFF\xDB"), 4 + 1 + 64);
    std::string q30as1 = q30.substr(at, 4 + 1 + 64);
    // Byte 4 is the precision/index byte; writing 1 keeps precision 0 and moves the quality-30
    // table to slot 1.
    q30as1[4] = 1; // table index 1

    // A uniform 255 table reads as 10, all zeros as 100, and 65535 entries as 0. Slot 0 decides
    // whenever it is present, and a later slot-0 table replaces an earlier one. Only segments
    // before the scan marker count, and a refused segment leaves any earlier estimate standing.
    const Case cases[] = {
        {"all zeros", kSoi + dqt({filled(0, 0)}) + kSos, 100},
        {"all 255", kSoi + dqt({filled(0, 255)}) + kSos, 10},
        {"16-bit all 255", kSoi + dqt({filled(0, 255, 1)}) + kSos, 10},
        {"16-bit large values", kSoi + dqt({filled(0, 65535, 1)}) + kSos, 0},
        {"two tables in one segment, luminance first", kSoi + dqt({filled(0, 0), filled(1, 255)}) + kSos, 100},
        {"chrominance defined before luminance", kSoi + dqt({filled(1, 255)}) + dqt({filled(0, 0)}) + kSos, 100},
        {"two segments, luminance then chrominance", kSoi + lumaSegment + q30as1 + kSos, 75},
        {"only table 1 defined", kSoi + dqt({filled(1, 255)}) + kSos, 10},
        {"luminance redefined by a later segment", kSoi + dqt({filled(0, 255)}) + dqt({filled(0, 0)}) + kSos, 100},
        {"tables after the first scan are not read", kSoi + dqt({filled(0, 255)}) + kSos + dqt({filled(0, 0)}), 10},
        {"no table", kSoi + kSos, 0},
        {"no start of image", dqt({filled(0, 0)}) + kSos, 0},
        {"empty", "", 0},
        {"table index 4 refuses the segment, earlier estimate kept",
         kSoi + dqt({filled(0, 255)}) + dqt({filled(4, 0)}) + kSos, 10},
        {"precision 2 refuses the segment", kSoi + dqt({filled(0, 0, 2)}) + kSos, 0},
        {"table cut short by the data's end", kSoi + dqt({filled(0, 0)}).substr(0, 40), 0},
        {"segment shorter than its table",
         kSoi + "\xFF\xDB" + std::string("\x00\x10\x00", 3) + std::string(64, '\x01') + kSos, 0},
        {"APP segment skipped", kSoi + std::string("\xFF\xE0\x00\x04zz", 6) + dqt({filled(0, 255)}) + kSos, 10},
        {"fill bytes before a marker", kSoi + std::string("\xFF\xFF\xFF", 3) + dqt({filled(0, 255)}).substr(1) + kSos,
         10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimate(c.bytes), c.expected) << c.what;
}

// Every prefix of a real file and some corrupted copies: the reader stays within the bytes given.
TEST(JpegQuality, DamagedDataIsReadSafely)
{
    std::string jpg = jpeg(16, 16, 3, 80);
    std::size_t sos = jpg.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    for (std::size_t n = 0; n <= sos + 2; ++n) {
        std::string prefix = jpg.substr(0, n);
        int q = EstimateJpegQuality(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
        // A prefix either ends before the luminance table is complete, giving 0, or holds it
        // whole, giving 80.
        EXPECT_TRUE(q == 0 || q == 80) << n;
    }
    for (std::size_t i = 2; i < sos; ++i) {
        std::string bad = jpg.substr(0, sos);
        // XOR with 0xA5 damages one byte at a time after the start marker; the result is not
        // checked, only that reading stays inside the buffer.
        bad[i] = static_cast<char>(bad[i] ^ 0xA5);
        std::vector<unsigned char> exact(bad.begin(), bad.end()); // heap copy of exact size for ASan
        EstimateJpegQuality(exact.data(), exact.size());
    }
    // A null pointer gives 0 even with a nonzero size.
    EXPECT_EQ(EstimateJpegQuality(nullptr, 10), 0);
}

// The estimate of an image stream is read below the DCT filter, through outer filters, and leaves
// the stream decodable afterwards.
TEST(JpegQuality, DctStreamOfADocument)
{
    PopplerSetup setup;
    TempDir dir;
    PdfBuilder b;
    // Three images: a bare DCT stream, a DCT stream under ASCII85 and Flate, and a Flate-only
    // image with no DCT stage.
    int plain = b.addImage(imageSpec(8, 8, "/DeviceRGB", 8, "/DCTDecode", jpeg(8, 8, 3, 90)));
    int chained = b.addImage(imageSpec(8, 8, "/DeviceGray", 8, "[/ASCII85Decode /FlateDecode /DCTDecode]",
                                       ascii85(flate(jpeg(8, 8, 1, 40)))));
    int flateOnly = b.addImage(imageSpec(2, 1, "/DeviceGray", 8, "/FlateDecode", flate("ab")));
    b.addPage("");
    ASSERT_TRUE(b.writeTo(dir.file("q.pdf")));

    PDFDoc doc(std::make_unique<GooString>(dir.file("q.pdf").c_str()));
    ASSERT_TRUE(doc.isOk());
    struct Case {
        int num;
        int expected;
        int decodedBytes;
    };
    // The decoded sizes are width × height × components: 8 × 8 × 3 = 192 for RGB, 64 for gray, and
    // the 2 bytes "ab".
    for (Case c : {Case{plain, 90, 8 * 8 * 3}, Case{chained, 40, 8 * 8}, Case{flateOnly, 0, 2}}) {
        Object obj = doc.getXRef()->fetch(c.num, 0);
        ASSERT_TRUE(obj.isStream());
        Stream* str = obj.getStream();
        EXPECT_EQ(EstimateDctStreamQuality(str), c.expected) << c.num;
        // Resetting and reading the whole stream after the estimate shows that the estimate left
        // the stream decodable.
        str->reset();
        int n = 0;
        while (str->getChar() != EOF)
            ++n;
        str->close();
        EXPECT_EQ(n, c.decodedBytes) << c.num;
    }
    EXPECT_EQ(EstimateDctStreamQuality(nullptr), 0);
}
