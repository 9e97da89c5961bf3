#pragma once

// Decoded bytes of a Flate image stream, inflated by zlib instead of the PDF library's own
// inflater (which is several times slower), with the stream's row predictor applied as the library
// applies it.
//
// The reader only answers whole requests: the first time zlib reports any error, or the data ends
// before a request is filled, Read fails and the caller decodes the image with the library from the
// start, as it always did. Since zlib decodes every intact stream exactly as the library does and
// stops at the first flaw, a damaged stream reads exactly as before.
//
// The bytes it inflates and the bytes it reads from the layers below are counted against a stop
// (ReadStop.h): once it was requested, Read fails and Stopped() says why.

#include <cstddef>
#include <memory>
#include <vector>

#include <zlib.h>

#include "engine/pdflib/ReadStop.h"

class Stream;

// How the outermost Flate layer of a stream predicts its rows, read from the stream's dictionary
// the way the library reads it.
struct FlateLayout {
    enum class Predictor { None, Png, Tiff8 };
    Predictor predictor = Predictor::None;
    int rowBytes = 0;   // bytes of one predicted row, without the PNG tag byte
    int pixelBytes = 0; // bytes of the pixel to the left that a PNG or TIFF predictor looks at
};

// True when the stream's outermost filter is Flate with a predictor this reader applies exactly as
// the library does (none, PNG, or TIFF with 8-bit components); *layout then describes it.
bool FindFlateLayout(Stream *stream, FlateLayout *layout);

// Off makes every image go through the library's own inflater; for tests that compare the two.
void UseZlibForFlateImages(bool on);
bool ZlibForFlateImages();

class FlateReader {
public:
    FlateReader() = default;
    ~FlateReader();
    FlateReader(const FlateReader &) = delete;
    FlateReader &operator=(const FlateReader &) = delete;

    // Starts reading the data below the stream's outermost (Flate) layer from its beginning; a
    // header the library refuses makes every Read fail. The stop may be null.
    bool Start(Stream *stream, const FlateLayout &layout, ReadStop *stop = nullptr);
    // The next n decoded bytes; false when they cannot all be had. Fails from then on.
    bool Read(unsigned char *buffer, size_t n);
    // True when reading failed because a stop was requested, not because of the data.
    bool Stopped() const { return count_.Stopped(); }

private:
    bool Inflate(unsigned char *out, size_t n);
    bool NextRow();

    Stream *source_ = nullptr;
    DecodeCount count_{nullptr};
    z_stream zlib_{};
    bool open_ = false;
    bool failed_ = false;
    bool sourceEnded_ = false;
    std::unique_ptr<unsigned char[]> input_;
    FlateLayout layout_;
    // Predicted rows: pixelBytes zeros, then the row (the zeros stand for the pixels left of the
    // first one). `row_` is the current row, `above_` the one before it.
    std::vector<unsigned char> row_;
    std::vector<unsigned char> above_;
    size_t rowUsed_ = 0; // bytes of row_ handed out, counted from pixelBytes
};
