// Whole-buffer deflate: what it packs comes back unchanged through zlib, at every level.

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

} // namespace
