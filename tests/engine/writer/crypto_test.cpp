// MD5 against the RFC 1321 test suite and RC4 against published ARCFOUR vectors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/writer/MD5.h"
#include "engine/writer/RC4.h"
#include "tests/engine/writer/WriterTestSupport.h"

namespace {

// Adapts a raw buffer to writertest::Hex so digests and ciphertexts compare against lowercase hex
// literals.
std::string Hex(const unsigned char *bytes, size_t length)
{
    return writertest::Hex(std::string(reinterpret_cast<const char *>(bytes), length));
}

struct Md5Case {
    const char *input;
    const char *digest;
};

TEST(MD5, Rfc1321Vectors)
{
    // The empty string is among the cases, so a zero-length input is checked as well.
    const Md5Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Md5Case &c : cases) {
        const std::string in = c.input;
        const auto digest = MD5Digest(in.data(), in.size());
        EXPECT_EQ(Hex(digest.data(), 16), c.digest) << '"' << c.input << '"';
    }
}

TEST(MD5, PiecewiseUpdatesMatchOneShotAcrossBlockBoundaries)
{
    // The multiplier 7 is odd, so the pattern runs through all 256 byte values before it repeats.
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    const auto whole = MD5Digest(data.data(), data.size());
    // The steps straddle 56 and 64 bytes, the MD5 block size and the point past which the length
    // no longer fits in the same final block, so updates are split at and across block boundaries.
    for (size_t step : {1u, 55u, 56u, 63u, 64u, 65u, 127u}) {
        MD5Context context;
        MD5Init(&context);
        for (size_t at = 0; at < data.size(); at += step) {
            // min trims the last piece; with step 127, seven full pieces reach 889 and the last
            // piece is 111 bytes.
            MD5Update(&context, data.data() + at, std::min(step, data.size() - at));
        }
        unsigned char digest[16];
        MD5Final(digest, &context);
        EXPECT_EQ(Hex(digest, 16), Hex(whole.data(), 16)) << "step " << step;
        // Only the first state word is checked as evidence that MD5Final wiped the context.
        EXPECT_EQ(context.state[0], 0u) << "MD5Final clears the context";
    }
}

struct Rc4Case {
    std::vector<unsigned char> key;
    std::string plain;
    const char *cipher;
};

TEST(RC4, KnownVectors)
{
    const Rc4Case cases[] = {
        {{'K', 'e', 'y'}, "Plaintext", "bbf316e8d940af0ad3"},
        {{'W', 'i', 'k', 'i'}, "pedia", "1021bf0420"},
        {{'S', 'e', 'c', 'r', 'e', 't'}, "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
         std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8),
         "75b7878099e0c596"},
    };
    for (const Rc4Case &c : cases) {
        RC4State state;
        RC4Init(&state, c.key.data(), c.key.size());
        // RC4Apply works in place, so the plaintext is copied into a buffer it may overwrite.
        std::string buffer = c.plain;
        RC4Apply(&state, reinterpret_cast<unsigned char *>(buffer.data()), buffer.size());
        EXPECT_EQ(Hex(reinterpret_cast<const unsigned char *>(buffer.data()), buffer.size()), c.cipher);
    }
}

TEST(RC4, KeyStreamRunsOnAcrossCalls)
{
    const unsigned char key[] = {1, 2, 3, 4, 5};
    // Both buffers start as zeros, so after RC4Apply they hold the raw key stream.
    std::vector<unsigned char> once(300, 0), pieces(300, 0);
    RC4State a, b;
    RC4Init(&a, key, 5);
    RC4Apply(&a, once.data(), once.size());
    RC4Init(&b, key, 5);
    // 7 and then 293 bytes make up the same 300, so equality shows the state carries the
    // key-stream position from one call to the next.
    RC4Apply(&b, pieces.data(), 7);
    RC4Apply(&b, pieces.data() + 7, 293);
    EXPECT_EQ(once, pieces);
}

} // namespace
