// The zlib reader of Flate image data: every byte it hands out is the byte the PDF library's own
// decoding gives, for every predictor it takes on, and it refuses the rest of a stream it cannot
// read instead of guessing.

#include "engine/imaging/FlateReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>

#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"

namespace {

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Image-like bytes: runs and gradients that deflate into matches as well as literals.
std::string Picture(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i / 7 + (i % 97 < 50 ? 0 : gen() % 5)) & 0xff);
    return s;
}

// Rows of `rowBytes` random bytes, each after a tag byte taken in turn from `tags`.
std::string TaggedRows(int rows, int rowBytes, const std::vector<int> &tags, unsigned seed)
{
    const std::string body = RandomBytes(size_t(rows) * rowBytes, seed);
    std::string out;
    for (int r = 0; r < rows; ++r) {
        out += static_cast<char>(tags[r % tags.size()]);
        out += body.substr(size_t(r) * rowBytes, rowBytes);
    }
    return out;
}

class FlateReaderTest : public testing::Test {
protected:
    // Opens a document holding one stream with the given dictionary entries and stored data.
    Object Load(const std::string &entries, const std::string &data)
    {
        testpdf::PdfBuilder b;
        b.addPage("");
        const int num = b.addStream(entries, data);
        file_ = b.build();
        doc_ = std::make_unique<PDFDoc>(new MemStream(file_.data(), 0, Goffset(file_.size()), Object(objNull)));
        EXPECT_TRUE(doc_->isOk());
        return doc_->getXRef()->fetch(num, 0);
    }

    // The first `need` bytes as the library decodes them (fewer when its data ends).
    static std::string LibraryBytes(Stream *stream, size_t need)
    {
        std::string out(need, '\0');
        stream->reset();
        const int got = stream->doGetChars(int(need), reinterpret_cast<unsigned char *>(out.data()));
        stream->close();
        out.resize(size_t(std::max(got, 0)));
        return out;
    }

    // The first `need` bytes through the zlib reader, in reads of `piece` bytes; empty when a
    // read failed.
    static std::string ReaderBytes(Stream *stream, const FlateLayout &layout, size_t need, size_t piece)
    {
        FlateReader reader;
        if (!reader.Start(stream, layout))
            return {};
        std::string out(need, '\0');
        for (size_t at = 0; at < need; at += piece) {
            const size_t n = std::min(piece, need - at);
            if (!reader.Read(reinterpret_cast<unsigned char *>(out.data()) + at, n))
                return {};
        }
        stream->close();
        return out;
    }

    PopplerSetup setup_;
    std::string file_;
    std::unique_ptr<PDFDoc> doc_;
};

TEST_F(FlateReaderTest, GivesTheLibrarysBytesForEveryPredictorItTakes)
{
    const std::vector<int> allTags = {0, 1, 2, 3, 4, 7, 1, 4, 4, 3, 2, 0, 255};
    const struct {
        const char *what;
        std::string entries;
        std::string data;
        size_t need;
        FlateLayout::Predictor predictor;
    } cases[] = {
        {"no predictor", "/Filter /FlateDecode", testpdf::flate(Picture(30000, 1)), 30000,
         FlateLayout::Predictor::None},
        {"PNG, RGB 8 bits, every tag",
         "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 50 >>",
         testpdf::flate(TaggedRows(40, 150, allTags, 2)), 40 * 150, FlateLayout::Predictor::Png},
        {"PNG, gray 16 bits (two-byte pixels)",
         "/Filter /Fl /DecodeParms << /Predictor 12 /Colors 1 /BitsPerComponent 16 /Columns 33 >>",
         testpdf::flate(TaggedRows(20, 66, allTags, 3)), 20 * 66, FlateLayout::Predictor::Png},
        {"PNG, 4-bit gray (a row ends in half a byte)",
         "/Filter /FlateDecode /DecodeParms << /Predictor 14 /Colors 1 /BitsPerComponent 4 /Columns 25 >>",
         testpdf::flate(TaggedRows(30, 13, allTags, 4)), 30 * 13, FlateLayout::Predictor::Png},
        {"PNG, CMYK, rows of the predictor shorter than the image's",
         "/Filter /FlateDecode /DecodeParms << /Predictor 11 /Colors 4 /Columns 7 >>",
         testpdf::flate(TaggedRows(60, 28, allTags, 5)), 60 * 28 - 5, FlateLayout::Predictor::Png},
        {"TIFF, RGB 8 bits", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 3 /Columns 40 >>",
         testpdf::flate(RandomBytes(25 * 120, 6)), 25 * 120, FlateLayout::Predictor::Tiff8},
        {"a predictor number without a transform", "/Filter /FlateDecode /DecodeParms << /Predictor 3 /Columns 9 >>",
         testpdf::flate(RandomBytes(900, 7)), 900, FlateLayout::Predictor::None},
        {"a predictor the library cannot size is dropped",
         "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 0 /Columns 9 >>",
         testpdf::flate(RandomBytes(500, 8)), 500, FlateLayout::Predictor::None},
        {"parameters of a filter array's last filter",
         "/Filter [/ASCIIHexDecode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 16 >>]",
         testpdf::asciiHex(testpdf::flate(TaggedRows(12, 16, allTags, 9))), 12 * 16, FlateLayout::Predictor::Png},
        {"one filter name with a parameter array takes no predictor",
         "/Filter /FlateDecode /DecodeParms [<< /Predictor 12 /Columns 16 >>]", testpdf::flate(RandomBytes(700, 10)),
         700, FlateLayout::Predictor::None},
        {"data longer than the image", "/Filter /FlateDecode", testpdf::flate(Picture(5000, 11)), 3000,
         FlateLayout::Predictor::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Object obj = Load(c.entries, c.data);
        ASSERT_TRUE(obj.isStream());
        FlateLayout layout;
        ASSERT_TRUE(FindFlateLayout(obj.getStream(), &layout));
        EXPECT_EQ(layout.predictor, c.predictor);
        const std::string expected = LibraryBytes(obj.getStream(), c.need);
        ASSERT_EQ(expected.size(), c.need);
        for (size_t piece : {c.need, size_t(17), size_t(1)})
            EXPECT_EQ(ReaderBytes(obj.getStream(), layout, c.need, piece), expected) << "reads of " << piece;
    }
}

TEST_F(FlateReaderTest, LeavesOtherStreamsToTheLibrary)
{
    const char *const entries[] = {
        "",
        "/Filter /ASCIIHexDecode",
        "/Filter [/FlateDecode /ASCIIHexDecode]",
        "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 1 /BitsPerComponent 4 /Columns 8 >>",
    };
    for (const char *e : entries) {
        SCOPED_TRACE(e);
        Object obj = Load(e, testpdf::asciiHex(testpdf::flate("abc")));
        FlateLayout layout;
        EXPECT_FALSE(FindFlateLayout(obj.getStream(), &layout));
    }
}

TEST_F(FlateReaderTest, ADamagedStreamFailsOrReadsAsTheLibraryReadsIt)
{
    // Damage at many places of a compressed picture: wherever zlib hands out every byte asked for,
    // they are the library's; where it cannot, it says so, and no byte it gave differs.
    const std::string picture = Picture(40000, 12);
    const std::string good = testpdf::flate(picture);
    int failures = 0;
    for (size_t at = 2; at < good.size(); at += good.size() / 23) {
        for (const bool cut : {false, true}) {
            std::string bad = good;
            if (cut)
                bad.resize(at);
            else
                bad.replace(at, 3, "\xff\x00\xff", 3);
            SCOPED_TRACE(testing::Message() << (cut ? "cut at " : "damaged at ") << at);
            Object obj = Load("/Filter /FlateDecode", bad);
            FlateLayout layout;
            ASSERT_TRUE(FindFlateLayout(obj.getStream(), &layout));
            const std::string read = ReaderBytes(obj.getStream(), layout, picture.size(), 4096);
            if (read.empty())
                ++failures;
            else
                EXPECT_EQ(read, LibraryBytes(obj.getStream(), picture.size()));
        }
    }
    EXPECT_GT(failures, 10);
}

} // namespace
