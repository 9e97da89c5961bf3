#pragma once

// Compression of a whole buffer at once into the zlib format that FlateDecode reads.

#include <cstddef>
#include <vector>

// Deflates `size` bytes at `level` (0 to 9, as zlib counts them: 0 stores, 9 packs hardest) into
// `out`, replacing what it held. Answers false when the compressor fails (no memory for it).
bool DeflateWhole(const unsigned char *data, size_t size, int level, std::vector<unsigned char> *out);
