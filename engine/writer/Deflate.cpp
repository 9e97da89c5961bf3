#include "engine/writer/Deflate.h"

#include <algorithm>
#include <memory>

#include <libdeflate.h>

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

} // namespace

bool DeflateWhole(const unsigned char *data, size_t size, int level, std::vector<unsigned char> *out)
{
    // libdeflate packs faster than zlib and no larger at every level from 1 to 9 (bench_deflate).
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
