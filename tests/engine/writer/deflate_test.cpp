// Deflate, whole and in pieces: what it packs comes back unchanged through zlib, at every level.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/writer/Deflate.h"

namespace {

std::vector<unsigned char> Inflate(const std::vector<unsigned char> &packed, size_t expected)
{
    std::vector<unsigned char> out(expected + 1);
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(Z_OK, uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())));
    out.resize(size);
    return out;
}

TEST(DeflateWhole, RoundTripsThroughZlibAtEveryLevel)
{
    std::vector<std::vector<unsigned char>> inputs;
    inputs.emplace_back();
    inputs.push_back({'x'});
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "1 0 0 1 " + std::to_string(i % 97) + " 720 Tm (line) Tj\n";
    inputs.emplace_back(text.begin(), text.end());
    std::vector<unsigned char> noise(300000);
    std::mt19937 gen(3);
    for (auto &b : noise)
        b = static_cast<unsigned char>(gen());
    inputs.push_back(noise);

    for (int level : {0, 1, 6, 9}) {
        for (const auto &in : inputs) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << in.size() << " bytes");
            std::vector<unsigned char> packed{1, 2, 3};
            ASSERT_TRUE(DeflateWhole(in.data(), in.size(), level, &packed));
            EXPECT_EQ(in, Inflate(packed, in.size()));
            // Incompressible data grows only by the block and wrapper overhead.
            EXPECT_LE(packed.size(), in.size() + in.size() / 1000 + 64);
        }
    }
    // Text packs well at the highest level.
    std::vector<unsigned char> packed;
    ASSERT_TRUE(DeflateWhole(inputs[2].data(), inputs[2].size(), 9, &packed));
    EXPECT_LT(packed.size(), inputs[2].size() / 10);
}

TEST(PieceDeflater, GathersUpToTheLimitThenStreams)
{
    // A content-like text of 120000 bytes handed over in uneven pieces (some empty), packed with a
    // whole-buffer limit below, at and above its size: the gathered path, the switch to streaming
    // in the middle of a piece, and streaming from the first piece on.
    std::string text;
    for (int i = 0; text.size() < 120000; ++i)
        text += "BT /F1 12 Tf 72 " + std::to_string(700 - i % 600) + " Td (Zeile " + std::to_string(i) + ") Tj ET\n";
    text.resize(120000);
    const std::vector<unsigned char> in(text.begin(), text.end());
    const size_t pieces[] = {0, 1, 4095, 0, 70000, 3, 30000, 15901};
    const size_t limits[] = {0, 1000, 70000, 119999, 120000, size_t(1) << 30};
    for (int level : {0, 1, 9}) {
        for (size_t limit : limits) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", limit " << limit);
            std::vector<unsigned char> out{'%', '%'}; // what the caller already holds stays first
            PieceDeflater deflater(level, &out, limit);
            size_t at = 0;
            for (size_t n : pieces) {
                ASSERT_TRUE(deflater.Add(in.data() + at, n));
                at += n;
            }
            ASSERT_EQ(in.size(), at);
            ASSERT_TRUE(deflater.Finish());
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ('%', out[0]);
            EXPECT_EQ('%', out[1]);
            EXPECT_EQ(in, Inflate(std::vector<unsigned char>(out.begin() + 2, out.end()), in.size()));
            if (level == 9) {
                EXPECT_LT(out.size(), in.size() / 4);
            }
        }
    }
}

TEST(PieceDeflater, NothingAddedGivesAnEmptyStream)
{
    for (size_t limit : {size_t(0), size_t(100)}) {
        std::vector<unsigned char> out;
        PieceDeflater deflater(6, &out, limit);
        ASSERT_TRUE(deflater.Finish());
        EXPECT_TRUE(Inflate(out, 0).empty());
    }
}

} // namespace
