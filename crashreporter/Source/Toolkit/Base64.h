#pragma once
// Base64 text as the crash reporter writes it: the RFC 4648 alphabet, "=" padding and a CR LF after
// every 72 characters of output (also after a last line of exactly 72).

#include <cstddef>
#include <cstdint>

// The exact length of the encoding of n bytes, line breaks included. Inputs so large that the
// length would not fit answer SIZE_MAX, which no buffer can hold, so the encoder refuses them.
size_t EstimateBas64EncodedDataSize(size_t n);

// The room the decoder demands for n characters: 3 * ceil(n / 4).
size_t EstimateBas64DecodedDataSize(size_t n);

// Encodes length bytes into output. outputLength holds the room on entry and the characters
// written on success; too little room answers false and writes nothing.
bool Base64EncodeData(const uint8_t *input, size_t length, char *output, size_t *outputLength);

// Decodes up to length characters or the first "=", skipping every character outside the
// alphabet. The whole output buffer is first filled with "."; too little room answers false.
bool Base64DecodeData(const char *input, size_t length, uint8_t *output, size_t *outputLength);
