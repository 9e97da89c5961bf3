#pragma once

// The JPEG 2000 layer: turns the rows the image encoder collected into a JPEG 2000 file in memory
// (a lossy, irreversible, single-layer encoding of 8-bit components with a byte budget), built on
// OpenJPEG. OpenJPEG produces the codestream; the file boxes around it (signature, file type, image
// header, colour specification, codestream) are written here so that every colour space gets its
// proper enumerated colour specification.

#include <cstdint>

// A compressed-data target that grows a memory buffer (allocated with array new). The caller's
// buffer pointer and size are attached on construction; while writing the size holds the capacity,
// after close() the number of bytes written.
class kdu_simple_memory_target {
public:
    kdu_simple_memory_target(unsigned char **buffer, int *size);
    virtual ~kdu_simple_memory_target();
    kdu_simple_memory_target(const kdu_simple_memory_target &) = delete;
    kdu_simple_memory_target &operator=(const kdu_simple_memory_target &) = delete;

    // Stores the number of bytes written through the size holder and detaches.
    virtual bool close();
    // Moves the write position back by `backtrack` bytes until end_rewrite().
    virtual bool start_rewrite(int64_t backtrack);
    // Returns the write position to the end saved by start_rewrite().
    virtual bool end_rewrite();
    // Appends (or, during a rewrite, overwrites) bytes; false when the buffer cannot grow.
    virtual bool write(const unsigned char *bytes, int count);

    int64_t written() const { return written_; }
    int64_t capacity() const { return capacity_; }
    bool attached() const { return buffer_ != nullptr; }

private:
    unsigned char **buffer_;
    int *size_;
    int64_t capacity_ = 0;
    int64_t written_ = 0;
    int64_t rewriteMark_ = -1;
};

// Byte budget of the single quality layer: trunc(height * width * ratio / 8) in single precision,
// that is `ratio` bits per pixel whatever the number of components; 0 (no budget) for a ratio of
// exactly 1, or not above 0.
int64_t JpxLayerBudget(int width, int height, float ratio);

// Encodes the rows (8 bits per component; one byte per pixel for 1 component, four bytes per pixel
// for 3 and 4 components; rows `rowBytes` apart) into a JPEG 2000 file. On success answers 0 and
// *data holds a buffer allocated with array new (the caller frees it with delete[]) of *dataSize
// bytes. Nonzero when the image cannot be encoded (*data is then null).
int EncodeJPX(int components, int width, int height, int bitsPerComponent, int64_t rowBytes, int bitsPerPixel,
              float qualityRatio, const unsigned char *rows, int64_t bufferSize, unsigned char **data, int *dataSize,
              const char *colorSpaceName);
