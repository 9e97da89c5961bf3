#pragma once

// Compression into the zlib format that FlateDecode reads.

#include <cstddef>
#include <memory>
#include <vector>

// Deflates `size` bytes at `level` (0 to 9, as zlib counts them: 0 stores, 9 packs hardest) into
// `out`, replacing what it held. Answers false when the compressor fails (no memory for it).
bool DeflateWhole(const unsigned char *data, size_t size, int level, std::vector<unsigned char> *out);

// Deflates data that arrives in pieces, appending the result to `out`. Pieces are gathered and
// packed at once by DeflateWhole (faster, and no larger) while they stay within `wholeLimit` bytes;
// past that the gathered bytes and every later piece go through zlib's streaming compressor, so
// memory stays bounded by the limit whatever the size of the input.
class PieceDeflater {
public:
    static constexpr size_t kDefaultWholeLimit = size_t(8) << 20;

    PieceDeflater(int level, std::vector<unsigned char> *out, size_t wholeLimit = kDefaultWholeLimit);
    ~PieceDeflater();
    PieceDeflater(const PieceDeflater &) = delete;
    PieceDeflater &operator=(const PieceDeflater &) = delete;

    // Both answer false once the compressor has failed; nothing more is added to `out` then.
    bool Add(const unsigned char *data, size_t size);
    bool Finish();

private:
    struct Streaming;
    bool StartStreaming();
    bool Stream(const unsigned char *data, size_t size, bool finish);

    int level_;
    std::vector<unsigned char> *out_;
    size_t wholeLimit_;
    std::vector<unsigned char> gathered_;
    std::unique_ptr<Streaming> streaming_;
    bool failed_ = false;
};
