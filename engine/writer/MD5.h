#pragma once

// MD5 message digest (RFC 1321), in the reference implementation's layout.

#include <array>
#include <cstddef>
#include <cstdint>

struct MD5Context {
    uint32_t state[4]; // chaining values A, B, C, D
    uint32_t count[2]; // number of bits hashed, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const unsigned char *input, size_t length);
// Writes the digest and clears the context.
void MD5Final(unsigned char digest[16], MD5Context *context);
// Compresses one 64-byte block into the chaining values.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// Finishes the context and answers the digest by value.
std::array<unsigned char, 16> MD5FinalDigest(MD5Context *context);

// One-shot digest of a byte range.
std::array<unsigned char, 16> MD5Digest(const void *data, size_t length);
