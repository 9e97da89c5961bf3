/*
 * Implements the RC4 cipher: RC4Init builds the 256-byte permutation from the key and zeroes both
 * indices. Each RC4Apply call then continues the key stream from where the previous call stopped.
 */
#include "engine/writer/RC4.h"

#include <utility>

void RC4Init(RC4State *state, const unsigned char *key, size_t keyLength)
{
    for (int k = 0; k < 256; ++k) {
        state->s[k] = static_cast<unsigned char>(k);
    }
    unsigned char j = 0;
    for (int k = 0; k < 256; ++k) {
        // A zero key length is guarded so the modulo never divides by zero; each step then adds 0.
        j = static_cast<unsigned char>(j + state->s[k] + (keyLength ? key[k % keyLength] : 0));
        std::swap(state->s[k], state->s[j]);
    }
    state->i = 0;
    state->j = 0;
}

void RC4Apply(RC4State *state, unsigned char *buffer, size_t length)
{
    unsigned char i = state->i, j = state->j;
    for (size_t k = 0; k < length; ++k) {
        i = static_cast<unsigned char>(i + 1);
        j = static_cast<unsigned char>(j + state->s[i]);
        std::swap(state->s[i], state->s[j]);
        buffer[k] ^= state->s[static_cast<unsigned char>(state->s[i] + state->s[j])];
    }
    state->i = i;
    state->j = j;
}
