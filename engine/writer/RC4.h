#pragma once

// RC4 (ARCFOUR) stream cipher state.

#include <cstddef>

struct RC4State {
    unsigned char i = 0;
    unsigned char j = 0;
    unsigned char s[256] = {};
};

// Sets up the permutation from a key of 1 to 256 bytes.
void RC4Init(RC4State *state, const unsigned char *key, size_t keyLength);
// Encrypts (or decrypts) the buffer in place, continuing the key stream.
void RC4Apply(RC4State *state, unsigned char *buffer, size_t length);
