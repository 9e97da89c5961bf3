#pragma once

// The image encoder: turns the rows of one image into the data of a PDF image stream and appends
// that data to the output through PdfWriter::WriteStreamData while the image object is written,
// or to a byte vector.
// Encodes with libjpeg (DCT), the JPEG 2000 layer (JPX), the writer's deflater (Flate of 8- and
// 16-bit rows, and of any rows without the predictor), libtiff's codecs used as plain stream encoders
// (CCITT Group 3 and 4, LZW, Flate of other rows with the horizontal predictor, run-length), or
// copies the rows unchanged. Beside it: ReadImageInfo, the image dictionary reader, and ComputeStreamDigest.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>

#include "engine/pdflib/DeclaredMemory.h"

class Object;
class PdfWriter;
class PieceDeflater;
class ReadStop;
class Stream;

// Largest single row, and largest image buffer (JPX keeps the whole image), the encoder accepts.
constexpr int64_t kImageMaxRowBytes = int64_t(1) << 28;
constexpr int64_t kImageMaxBufferBytes = int64_t(1) << 28;
// Largest width or height libjpeg can encode.
constexpr int kJpegMaxDimension = 65500;

// The client record of TIFFSubvertOpen. Only bytes written while `enabled` is set reach the write
// procedure; a procedure is null when not wanted.
struct TIFFSubvertClient {
    int enabled = 0;
    tmsize_t (*write)(void *context, void *data, tmsize_t size) = nullptr;
    tmsize_t (*read)(void *context, void *data, tmsize_t size) = nullptr;
    toff_t (*seek)(void *context, toff_t offset, int whence) = nullptr;
    void *context = nullptr;
    int64_t position = 0;
};

// Opens a libtiff handle over the client's procedures; null for a null client, a bad mode, or when
// libtiff refuses. The handle reports nothing: its errors and warnings are swallowed.
TIFF *TIFFSubvertOpen(TIFFSubvertClient *client, const char *mode);

class ImageCompress {
public:
    ImageCompress();
    ~ImageCompress();
    ImageCompress(const ImageCompress &) = delete;
    ImageCompress &operator=(const ImageCompress &) = delete;

    // Sets up the encoder for a compression code (the TIFF Compression numbering) and tells the
    // writer that the object's stream data starts. False when the image cannot be encoded with that
    // code (the caller then keeps the original object).
    bool Open(PdfWriter *writer, int objNum, int code, int width, int height, int bitsPerComponent, int components,
              bool predictor, bool colorTransform);
    // The same, but the stream data is appended to `out` (at most kImageMaxBufferBytes of it) and
    // no writer is involved: what an image worker thread uses.
    bool Open(std::vector<unsigned char> *out, int code, int width, int height, int bitsPerComponent, int components,
              bool predictor, bool colorTransform);
    // DCT only: quality 1..100.
    bool SetJPEGQuality(int quality);
    // Flate only: level 1..9, anything else means 9.
    bool SetFlateLevel(int level);
    // JPX quality in percent (kept for every code).
    bool SetJPXQuality(int percent);
    // Consumes one row (InputRowBytes() bytes), top to bottom. The caller's row is never modified.
    bool WriteScanline(const unsigned char *row);
    // Ends the encoding and appends the remaining bytes; outputLength then holds the stream length.
    bool Close();

    // libtiff client write procedure: appends the bytes to the stream (context is the encoder).
    static tmsize_t TIFFWriteProc(void *context, void *data, tmsize_t size);

    int Code() const { return code_; }
    // Bytes of one row as the encoder keeps it, and as WriteScanline consumes it.
    int64_t RowBytes() const { return rowBytes_; }
    int64_t InputRowBytes() const { return inputRowBytes_; }
    int RowIndex() const { return rowIndex_; }
    int FlateLevel() const { return flateLevel_; }
    int Predictor() const { return predictor_; }

    int64_t outputLength = 0;
    // Colour space of the image, set by the caller after Open; used by JPX only.
    std::string colorSpaceName;

private:
    struct Jpeg;

    bool Append(unsigned char *data, size_t length);
    bool AppendDeflated();
    void Reset();
    bool OpenEncoder(int code, int width, int height, int bitsPerComponent, int components, bool predictor);

    PdfWriter *writer_ = nullptr;
    std::vector<unsigned char> *out_ = nullptr;
    int objNum_ = 0;
    TIFF *tiff_ = nullptr;
    std::unique_ptr<TIFFSubvertClient> client_;
    int width_ = 0;
    int height_ = 0;
    int components_ = 0;
    int bits_ = 0;
    int64_t rowBytes_ = 0;
    int64_t inputRowBytes_ = 0;
    int code_ = 1;
    int rowIndex_ = 0;
    std::vector<unsigned char> buffer_;  // DCT: JPEG output; JPX: the collected rows
    std::vector<unsigned char> rowCopy_; // the encoder's own copy of a row
    int jpxQuality_ = 80;
    int flateLevel_ = 0;
    int predictor_ = 0;
    // Flate of rows the deflater takes: libdeflate packs a whole image of moderate size at once,
    // several times faster than zlib row by row. Made at the first row, once the level is known.
    bool ownFlate_ = false;
    std::unique_ptr<PieceDeflater> deflater_;
    bool failed_ = false; // a write to the stream failed
    bool closed_ = false;
    std::unique_ptr<Jpeg> jpeg_;
};

// What the rewrite and the image writer need to know of an image dictionary.
struct ImageDictInfo {
    int width = 0;
    int height = 0;
    int bits = 1;
    int declaredBits = 0; // /BitsPerComponent as the dictionary gives it, 0 when absent
    int components = 0;
    bool imageMask = false;
    bool indexed = false;
    int paletteBase = 0;    // components of an indexed image's base space (0 when unknown)
    int maskNum = -1;       // object number of /Mask (or else /SMask) when a reference
    std::string colorSpace; // name; for an indexed image the name of its base space
    std::string filter;     // last filter name, empty when none
    long long length = -1;  // /Length when an integer
    // For a palette, whose base space is built to learn its components: what the functions of that
    // space declare (DeclaredMemory.h). A palette declaring more than the budget is not built, and
    // its base stays unknown.
    DeclaredMemory declared;
};

// Reads an image stream's dictionary. False when the object is not a stream.
bool ReadImageDict(const Object &image, ImageDictInfo *info);

// The same, field by field. Names are empty when absent; maskObjNum and length are -1
// when absent. Answers 0, or -1 when the object is not a stream.
int ReadImageInfo(Object *image, int *width, int *height, int *bitsPerComponent, int *components, bool *imageMask,
                  bool *indexed, int *maskObjNum, std::string *colorSpaceName, std::string *filterName,
                  long long *length);

// MD5 of the stream's decoded data; false when the object is not a stream.
bool ComputeStreamDigest(Object *image, unsigned char digest[16]);
// MD5 of at most maxBytes of a stream's decoded data; false when there is no stream, and when a
// stop ended the reading (the stop may be null).
bool ComputeStreamDigest(Stream *stream, long long maxBytes, unsigned char digest[16], ReadStop *stop = nullptr);
