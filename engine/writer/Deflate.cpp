#include "engine/writer/Deflate.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

constexpr size_t kStreamChunk = 256 * 1024;

} // namespace

bool DeflateWhole(const unsigned char *data, size_t size, int level, std::vector<unsigned char> *out)
{
    // libdeflate packs faster than zlib and no larger at every level from 1 to 9 (bench_deflate).
    // The compressor is made for each call: freeing its few hundred KiB is what lets glibc raise its
    // thresholds for mapping and trimming memory, so that the images' large buffers are reused
    // rather than mapped afresh (keeping compressors per thread made bench/run's manual 40 % slower).
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(std::clamp(level, 0, 9)));
    if (!compressor)
        return false;
    out->resize(libdeflate_zlib_compress_bound(compressor.get(), size));
    const size_t packed = libdeflate_zlib_compress(compressor.get(), data, size, out->data(), out->size());
    if (packed == 0)
        return false;
    out->resize(packed);
    return true;
}

struct PieceDeflater::Streaming {
    z_stream z{};
    bool initialised = false;
    std::unique_ptr<unsigned char[]> chunk{new unsigned char[kStreamChunk]};
    ~Streaming()
    {
        if (initialised)
            deflateEnd(&z);
    }
};

PieceDeflater::PieceDeflater(int level, std::vector<unsigned char> *out, size_t wholeLimit)
    : level_(std::clamp(level, 0, 9)), out_(out), wholeLimit_(wholeLimit)
{}

PieceDeflater::~PieceDeflater() = default;

bool PieceDeflater::Add(const unsigned char *data, size_t size)
{
    if (failed_)
        return false;
    if (streaming_)
        return Stream(data, size, false);
    if (gathered_.size() + size <= wholeLimit_) {
        gathered_.insert(gathered_.end(), data, data + size);
        return true;
    }
    if (!StartStreaming() || !Stream(gathered_.data(), gathered_.size(), false))
        return false;
    gathered_ = std::vector<unsigned char>();
    return Stream(data, size, false);
}

bool PieceDeflater::Finish()
{
    if (failed_)
        return false;
    if (streaming_)
        return Stream(nullptr, 0, true);
    std::vector<unsigned char> packed;
    if (!DeflateWhole(gathered_.data(), gathered_.size(), level_, &packed)) {
        failed_ = true;
        return false;
    }
    out_->insert(out_->end(), packed.begin(), packed.end());
    gathered_ = std::vector<unsigned char>();
    return true;
}

bool PieceDeflater::StartStreaming()
{
    streaming_ = std::make_unique<Streaming>();
    if (deflateInit2(&streaming_->z, level_, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        failed_ = true;
        return false;
    }
    streaming_->initialised = true;
    return true;
}

bool PieceDeflater::Stream(const unsigned char *data, size_t size, bool finish)
{
    z_stream &z = streaming_->z;
    unsigned char *chunk = streaming_->chunk.get();
    do {
        // zlib counts input in 32-bit units: larger pieces are fed in parts.
        const size_t part = std::min<size_t>(size, UINT_MAX);
        z.next_in = const_cast<unsigned char *>(data);
        z.avail_in = static_cast<uInt>(part);
        data += part;
        size -= part;
        const int flush = finish && size == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = chunk;
            z.avail_out = static_cast<uInt>(kStreamChunk);
            rc = deflate(&z, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                failed_ = true;
                return false;
            }
            out_->insert(out_->end(), chunk, chunk + (kStreamChunk - z.avail_out));
            if (rc == Z_BUF_ERROR) { // no progress was possible: all input taken, nothing pending
                if (flush == Z_FINISH) {
                    failed_ = true;
                    return false;
                }
                break;
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (size > 0);
    return true;
}
