#include "engine/imaging/JpxEncoder.h"

int64_t JpxLayerBudget(int width, int height, float ratio)
{
    return 0;
}

int EncodeJPX(int components, int width, int height, int bitsPerComponent, int64_t rowBytes,
              int bitsPerPixel, float qualityRatio, const unsigned char *rows, int64_t bufferSize,
              unsigned char **data, int *dataSize, const char *colorSpaceName)
{
    *data = nullptr;
    *dataSize = 0;
    return 1;
}

kdu_simple_memory_target::kdu_simple_memory_target(unsigned char **buffer, int *size) : buffer_(buffer), size_(size) { }
kdu_simple_memory_target::~kdu_simple_memory_target() { }
bool kdu_simple_memory_target::close() { return true; }
bool kdu_simple_memory_target::start_rewrite(int64_t) { return false; }
bool kdu_simple_memory_target::end_rewrite() { return false; }
bool kdu_simple_memory_target::write(const unsigned char *, int) { return false; }
