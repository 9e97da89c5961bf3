/*
 * Turns image rows handed over one at a time into compressed image data, which goes either into a
 * PDF writer's stream for one object or into a byte vector. Open picks the encoder: libjpeg for
 * DCT, a gathered buffer for JPX, an own zlib deflater for most Flate images, and libtiff for the
 * other codecs, driven through client callbacks that route its output into Append. The call order
 * is Open, then the optional quality or level setters, then WriteScanline for each row, then
 * Close, which finishes the codec and fails unless every row arrived. The second part reads an
 * image's dictionary into an ImageDictInfo and computes an MD5 digest of a stream's decoded bytes,
 * through zlib where FlateReader can deliver them and through the library otherwise.
 */
#include "engine/imaging/ImageCompress.h"

#include "engine/imaging/FlateReader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <cstddef>
#include <jpeglib.h>
#include <jerror.h>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/GfxState.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>

#include "engine/EngineSettings.h"
#include "engine/imaging/JpxEncoder.h"
#include "engine/pdflib/StopStream.h"
#include "engine/writer/Deflate.h"
#include "engine/writer/MD5.h"
#include "engine/writer/PdfWriter.h"

// ---------------------------------------------------------------------------------------------
// libtiff over client procedures

namespace {

// Forwards to the client's read procedure only while it is enabled; otherwise it answers 0 bytes,
// which libtiff takes as the end of the data.
tmsize_t SubvertRead(thandle_t handle, void *data, tmsize_t size)
{
    auto *client = static_cast<TIFFSubvertClient *>(handle);
    if (client->read != nullptr && client->enabled)
        return client->read(client->context, data, size);
    return 0;
}

// The position advances even when nothing is forwarded, and a disabled client reports every byte
// as written, so whatever libtiff writes while the client is disabled is swallowed without an
// error.
tmsize_t SubvertWrite(thandle_t handle, void *data, tmsize_t size)
{
    auto *client = static_cast<TIFFSubvertClient *>(handle);
    client->position += size;
    if (client->write != nullptr && client->enabled)
        return client->write(client->context, data, size);
    return size;
}

// With a seek procedure the offset is recorded as the position whatever whence is. Without one the
// position is tracked here: at 100, a SEEK_CUR of 20 gives 120, and SEEK_END leaves it where it
// is.
toff_t SubvertSeek(thandle_t handle, toff_t offset, int whence)
{
    auto *client = static_cast<TIFFSubvertClient *>(handle);
    if (client->seek != nullptr) {
        client->position = static_cast<int64_t>(offset);
        return client->enabled ? client->seek(client->context, offset, whence) : offset;
    }
    switch (whence) {
    case SEEK_SET:
        client->position = static_cast<int64_t>(offset);
        break;
    case SEEK_CUR:
        client->position += static_cast<int64_t>(offset);
        break;
    default: // the end is wherever writing has got to
        break;
    }
    return static_cast<toff_t>(client->position);
}

int SubvertClose(thandle_t) { return 0; }

// Size 0 and a refused mapping make libtiff use the read and write procedures for all of its I/O.
toff_t SubvertSize(thandle_t) { return 0; }

int SubvertMap(thandle_t, void **, toff_t *) { return 0; }

void SubvertUnmap(thandle_t, void *, toff_t) {}

// A nonzero answer tells libtiff that the message was handled, so its global handlers print
// nothing.
int QuietHandler(TIFF *, void *, const char *, const char *, va_list)
{
    return 1; // handled: nothing is printed
}

} // namespace

TIFF *TIFFSubvertOpen(TIFFSubvertClient *client, const char *mode)
{
    if (client == nullptr)
        return nullptr;
    // The position is reset before the mode is checked, so even a refused open leaves it at 0.
    client->position = 0;
    if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a'))
        return nullptr;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, QuietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, QuietHandler, nullptr);
    TIFF *tif = TIFFClientOpenExt("subversion", mode, static_cast<thandle_t>(client), SubvertRead, SubvertWrite,
                                  SubvertSeek, SubvertClose, SubvertSize, SubvertMap, SubvertUnmap, options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr)
        return nullptr;
    // A null buffer lets libtiff allocate the 64 KiB write buffer itself; if that fails, the
    // handle is closed and the open fails.
    if (mode[0] == 'w' && !TIFFWriteBufferSetup(tif, nullptr, 65536)) {
        TIFFClose(tif);
        return nullptr;
    }
    return tif;
}

// ---------------------------------------------------------------------------------------------
// libjpeg with an error manager that makes the failing call answer false instead of ending the
// process. Every libjpeg call sits in a small function whose frame holds only trivial objects, so
// the jump back skips no destructor.

namespace {

// Because pub comes first, the cinfo->err pointer that libjpeg holds can be cast back to the whole
// manager, which is how JpegErrorExit finds the jump buffer.
struct JpegErrorManager {
    jpeg_error_mgr pub; // first member: libjpeg sees only this part
    std::jmp_buf jump;
};

// Replaces libjpeg's default exit: control returns to the setjmp of the wrapper method whose call
// failed, and that method answers false.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo)
{
    auto *manager = reinterpret_cast<JpegErrorManager *>(cinfo->err);
    std::longjmp(manager->jump, 1);
}

// libjpeg's warnings and traces are dropped.
void JpegSilentMessage(j_common_ptr) {}

constexpr size_t kJpegChunk = 65536;

// Destination that appends libjpeg's output to a byte vector.
struct JpegDestination {
    jpeg_destination_mgr pub; // first member
    std::vector<unsigned char> *out;
    unsigned char chunk[kJpegChunk];
};

// False when the vector would grow beyond kImageMaxBufferBytes or memory runs out; both callers
// turn that into a libjpeg out-of-memory error.
bool AppendChunk(JpegDestination *dest, size_t length)
{
    if (static_cast<int64_t>(dest->out->size() + length) > kImageMaxBufferBytes)
        return false;
    try {
        dest->out->insert(dest->out->end(), dest->chunk, dest->chunk + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void JpegInitDestination(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<JpegDestination *>(cinfo->dest);
    dest->pub.next_output_byte = dest->chunk;
    dest->pub.free_in_buffer = kJpegChunk;
}

// libjpeg calls this only when the chunk is full, so the whole chunk is appended. On failure
// error_exit jumps away and never returns; TRUE tells libjpeg that the chunk is free again.
boolean JpegEmptyBuffer(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<JpegDestination *>(cinfo->dest);
    if (!AppendChunk(dest, kJpegChunk)) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    dest->pub.next_output_byte = dest->chunk;
    dest->pub.free_in_buffer = kJpegChunk;
    return TRUE;
}

// Appends only the filled part of the last chunk: with 1000 bytes still free, 64536 bytes are
// appended.
void JpegTermDestination(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<JpegDestination *>(cinfo->dest);
    if (!AppendChunk(dest, kJpegChunk - dest->pub.free_in_buffer)) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
}

} // namespace

// Keeps the compressor, its error manager and its destination together so that their addresses
// stay fixed while libjpeg holds them. created says whether jpeg_destroy_compress is owed, and
// started says whether jpeg_start_compress has run, which happens only at the first row so that a
// quality set after Create still applies.
struct ImageCompress::Jpeg {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    JpegDestination dest;
    bool created = false;
    bool started = false;

    Jpeg()
    {
        std::memset(&cinfo, 0, sizeof cinfo);
        std::memset(&err, 0, sizeof err);
        std::memset(&dest.pub, 0, sizeof dest.pub); // the chunk is written before it is read
        dest.out = nullptr;
    }
    ~Jpeg() { Destroy(); }
    void Destroy()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
        created = false;
    }

    // The error routing is installed before jpeg_create_compress so that a failure inside it also
    // lands on this setjmp. Components choose the colour space (4 CMYK, 3 RGB, 1 gray, anything
    // else such as 2 unknown), and jpeg_set_defaults comes after in_color_space because it reads
    // it. Optimized coding builds Huffman tables for each image.
    bool Create(int width, int height, int components, std::vector<unsigned char> *out)
    {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = JpegErrorExit;
        err.pub.output_message = JpegSilentMessage;
        // Each method sets its own jump target, because a longjmp may only land in a frame that is
        // still live.
        if (setjmp(err.jump))
            return false;
        jpeg_create_compress(&cinfo);
        created = true;
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = components;
        cinfo.in_color_space = components == 4   ? JCS_CMYK
                               : components == 3 ? JCS_RGB
                               : components == 1 ? JCS_GRAYSCALE
                                                 : JCS_UNKNOWN;
        jpeg_set_defaults(&cinfo);
        dest.out = out;
        dest.pub.init_destination = JpegInitDestination;
        dest.pub.empty_output_buffer = JpegEmptyBuffer;
        dest.pub.term_destination = JpegTermDestination;
        cinfo.dest = &dest.pub;
        cinfo.optimize_coding = TRUE;
        return true;
    }

    // TRUE forces baseline, so the quantization values stay within 1..255.
    bool SetQuality(int quality)
    {
        if (setjmp(err.jump))
            return false;
        jpeg_set_quality(&cinfo, quality, TRUE);
        return true;
    }

    // Compression starts with the first row, so rows only ever follow Create and SetQuality; fewer
    // than one accepted line counts as a failure.
    bool WriteRow(unsigned char *row)
    {
        if (setjmp(err.jump))
            return false;
        if (!started) {
            jpeg_start_compress(&cinfo, TRUE);
            started = true;
        }
        JSAMPROW rows[1] = {row};
        return jpeg_write_scanlines(&cinfo, rows, 1) == 1;
    }

    // Refuses an image that never received a row; jpeg_finish_compress flushes the last chunk into
    // the vector through JpegTermDestination.
    bool Finish()
    {
        if (setjmp(err.jump))
            return false;
        if (!started)
            return false;
        jpeg_finish_compress(&cinfo);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// The encoder

namespace {
// Flate rows up to this many bytes are packed at once; a larger image streams through zlib, so that
// an image worker never gathers more than this.
constexpr size_t kFlateWholeLimit = size_t(4) << 20;
} // namespace

ImageCompress::ImageCompress() = default;

ImageCompress::~ImageCompress() { Reset(); }

// The client is disabled before TIFFClose so that whatever libtiff writes while closing never
// reaches the output. Every encoder is released and the buffer's memory is freed, so a reused
// object starts clean.
void ImageCompress::Reset()
{
    if (tiff_ != nullptr) {
        if (client_)
            client_->enabled = 0;
        TIFFClose(tiff_);
        tiff_ = nullptr;
    }
    client_.reset();
    jpeg_.reset();
    deflater_.reset();
    ownFlate_ = false;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

// outputLength counts every byte offered, even on failure. failed_ is sticky: once one append has
// failed, every later call answers false, even one that succeeds.
bool ImageCompress::Append(unsigned char *data, size_t length)
{
    outputLength += static_cast<int64_t>(length);
    if (out_ != nullptr) {
        try {
            if (static_cast<int64_t>(out_->size() + length) > kImageMaxBufferBytes)
                failed_ = true;
            else
                out_->insert(out_->end(), data, data + length);
        } catch (const std::bad_alloc &) {
            failed_ = true;
        }
    } else if (writer_ == nullptr || !writer_->WriteStreamData(objNum_, data, length, 1)) {
        failed_ = true;
    }
    return !failed_;
}

// Hands on what the deflater has packed so far (it appends to buffer_): the image's data reaches
// the output as it is made, as with the other codecs.
bool ImageCompress::AppendDeflated()
{
    if (buffer_.empty())
        return !failed_;
    const bool ok = Append(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

// -1 tells libtiff that the write failed; a size of zero or less is passed back unchanged.
tmsize_t ImageCompress::TIFFWriteProc(void *context, void *data, tmsize_t size)
{
    auto *self = static_cast<ImageCompress *>(context);
    if (size <= 0)
        return size;
    if (!self->Append(static_cast<unsigned char *>(data), static_cast<size_t>(size)))
        return -1;
    return size;
}

// The encoder is set up before the writer hears about the stream, so a refused image leaves no
// stream data behind; Open's answer is that of the writer's first, empty call.
bool ImageCompress::Open(PdfWriter *writer, int objNum, int code, int width, int height, int bitsPerComponent,
                         int components, bool predictor, bool colorTransform)
{
    Reset();
    writer_ = writer;
    out_ = nullptr;
    objNum_ = objNum;
    (void)colorTransform; // the image writer decides /ColorTransform; the coding is libjpeg's
    if (writer == nullptr || !OpenEncoder(code, width, height, bitsPerComponent, components, predictor))
        return false;
    return writer_->WriteStreamData(objNum_, nullptr, 0, 0);
}

bool ImageCompress::Open(std::vector<unsigned char> *out, int code, int width, int height, int bitsPerComponent,
                         int components, bool predictor, bool colorTransform)
{
    Reset();
    writer_ = nullptr;
    out_ = out;
    objNum_ = 0;
    (void)colorTransform;
    return out != nullptr && OpenEncoder(code, width, height, bitsPerComponent, components, predictor);
}

// Checks the shape, works out the row sizes and sets up the codec; on false, Close and
// WriteScanline have no encoder to work with.
bool ImageCompress::OpenEncoder(int code, int width, int height, int bitsPerComponent, int components, bool predictor)
{
    code_ = code;
    width_ = width;
    height_ = height;
    bits_ = bitsPerComponent;
    components_ = components;
    rowIndex_ = 0;
    outputLength = 0;
    failed_ = false;
    closed_ = false;
    predictor_ = 0;
    flateLevel_ = 0;
    if (width < 1 || height < 1 || components < 1 || components > 32 ||
        (bitsPerComponent != 1 && bitsPerComponent != 2 && bitsPerComponent != 4 && bitsPerComponent != 8 &&
         bitsPerComponent != 16))
        return false;

    // Rows as in PDF: ceil(components x width x bits / 8) bytes; JPX keeps four bytes per pixel
    // for more than one component.
    const int64_t packed = (static_cast<int64_t>(components) * width * bitsPerComponent + 7) / 8;
    // Example: 3 components of 4 bits, 10 pixels wide, give (120 + 7) / 8 = 15 bytes per row.
    inputRowBytes_ = packed;
    rowBytes_ = packed;
    // Example: an RGB JPX image 10 pixels wide has 30-byte input rows but 40 bytes per row in the
    // buffer.
    if (code == kCompressionJPX && components != 1)
        rowBytes_ = static_cast<int64_t>(width) * (bitsPerComponent / 8) * 4;
    if (rowBytes_ > kImageMaxRowBytes || inputRowBytes_ > kImageMaxRowBytes)
        return false;
    try {
        // Every codec gets a copy of the row, sized as it arrives, because some of them change it
        // in place.
        rowCopy_.assign(static_cast<size_t>(inputRowBytes_), 0);
    } catch (const std::bad_alloc &) {
        return false;
    }

    switch (code) {
    case kCompressionDCT: {
        // The reserve is only a guess at the output's size, at most 16 MiB; the JPEG grows past it
        // in chunks if it needs to.
        if (bitsPerComponent != 8 || width > kJpegMaxDimension || height > kJpegMaxDimension || components > 4)
            return false;
        try {
            jpeg_ = std::make_unique<Jpeg>();
            buffer_.reserve(
                static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(width) * height, int64_t(1) << 24)));
        } catch (const std::bad_alloc &) {
            return false;
        }
        if (!jpeg_->Create(width, height, components, &buffer_)) {
            jpeg_.reset();
            return false;
        }
        break;
    }
    case kCompressionNone:
        break;
    case kCompressionJPX: {
        if (bitsPerComponent != 8 || (components != 1 && components != 3 && components != 4))
            return false;
        // The division finds a product that overflowed; rowBytes_ is positive here because the
        // width is at least 1 and the bits are 8.
        const int64_t total = rowBytes_ * height;
        if (rowBytes_ > 0 && total / rowBytes_ != height)
            return false;
        if (total > kImageMaxBufferBytes)
            return false;
        try {
            // The whole image is gathered here and only encoded in Close.
            buffer_.assign(static_cast<size_t>(total), 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        break;
    }
    case kCompressionFlate:
        // Example: RGB at 8 bits with a predictor asked gets 2 and the own deflater; RGB at 4 bits
        // gets 2 but falls through to libtiff; gray always gets 1 and the own deflater.
        predictor_ = (bitsPerComponent >= 2 && predictor && (components == 3 || components == 4)) ? 2 : 1;
        if (predictor_ == 1 || bitsPerComponent == 8 || bitsPerComponent == 16) {
            ownFlate_ = true;
            break;
        }
        [[fallthrough]];
    case kCompressionRunLength:
    case kCompressionCCITTGroup3:
    case kCompressionCCITTGroup4:
    case kCompressionLZW: {
        client_ = std::make_unique<TIFFSubvertClient>();
        client_->enabled = 0;
        client_->write = &ImageCompress::TIFFWriteProc;
        client_->context = this;
        tiff_ = TIFFSubvertOpen(client_.get(), "w");
        if (tiff_ == nullptr) {
            client_.reset();
            return false;
        }
        // Run-length becomes libtiff's PackBits; every other code is passed to libtiff as it
        // stands, as its compression scheme number.
        const int scheme = code == kCompressionRunLength ? COMPRESSION_PACKBITS : code;
        bool ok = TIFFSetField(tiff_, TIFFTAG_COMPRESSION, scheme) == 1;
        if (code == kCompressionFlate)
            ok = ok && TIFFSetField(tiff_, TIFFTAG_PREDICTOR, predictor_) == 1;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) == 1;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) == 1;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
        // 1 component is black-is-zero gray, 3 is RGB, and any other count, 2 or 4 included, is
        // separated.
        const int photometric = components == 1   ? PHOTOMETRIC_MINISBLACK
                                : components == 3 ? PHOTOMETRIC_RGB
                                                  : PHOTOMETRIC_SEPARATED;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric) == 1;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, bitsPerComponent) == 1;
        ok = ok && TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, components) == 1;
        // libtiff must read exactly the rows we hand it.
        ok = ok && static_cast<int64_t>(TIFFScanlineSize64(tiff_)) == rowBytes_;
        if (!ok) {
            // Reset closes the half-configured handle with the client disabled, so nothing reaches
            // the output.
            Reset();
            return false;
        }
        break;
    }
    default:
        return false;
    }
    return true;
}

bool ImageCompress::SetJPEGQuality(int quality)
{
    if (code_ != kCompressionDCT || !jpeg_)
        return false;
    // Clamped: 0 becomes 1, and 150 becomes 100.
    return jpeg_->SetQuality(std::clamp(quality, 1, 100));
}

bool ImageCompress::SetFlateLevel(int level)
{
    // Only an open Flate encoder accepts a level, and only before the first row creates the
    // deflater; a level outside 1..9, such as 0, becomes 9.
    if (code_ != kCompressionFlate || (tiff_ == nullptr && !ownFlate_) || deflater_)
        return false;
    flateLevel_ = (level >= 1 && level <= 9) ? level : 9;
    return ownFlate_ || TIFFSetField(tiff_, TIFFTAG_ZIPQUALITY, flateLevel_) == 1;
}

bool ImageCompress::SetJPXQuality(int percent)
{
    // Used only by Close, as a fraction: 75 becomes 0.75.
    jpxQuality_ = percent;
    return true;
}

bool ImageCompress::WriteScanline(const unsigned char *row)
{
    // rowIndex_ advances only when a row succeeds; a row past the height, or any row after a
    // failure or Close, is refused.
    if (row == nullptr || closed_ || failed_ || rowIndex_ >= height_)
        return false;
    switch (code_) {
    case kCompressionDCT:
        if (!jpeg_)
            return false;
        // libjpeg takes a non-const row, so it gets the copy.
        std::memcpy(rowCopy_.data(), row, rowCopy_.size());
        if (!jpeg_->WriteRow(rowCopy_.data()))
            return false;
        break;
    case kCompressionNone:
        // The writer encrypts in place: hand it our copy.
        std::memcpy(rowCopy_.data(), row, rowCopy_.size());
        if (!Append(rowCopy_.data(), rowCopy_.size()))
            return false;
        break;
    case kCompressionJPX: {
        // Rows land at rowIndex_ times rowBytes_; RGB pixels are widened to four bytes with 255 as
        // the fourth, so (10, 20, 30) becomes 10, 20, 30, 255.
        unsigned char *dst = buffer_.data() + static_cast<int64_t>(rowIndex_) * rowBytes_;
        if (components_ == 1) {
            std::memcpy(dst, row, static_cast<size_t>(width_));
        } else if (components_ == 3) {
            for (int x = 0; x < width_; ++x, dst += 4, row += 3) {
                dst[0] = row[0];
                dst[1] = row[1];
                dst[2] = row[2];
                dst[3] = 255;
            }
        } else {
            std::memcpy(dst, row, static_cast<size_t>(width_) * 4);
        }
        break;
    }
    case kCompressionFlate:
        if (ownFlate_) {
            // The deflater is made at the first row, after any SetFlateLevel, and kFlateWholeLimit
            // bounds what it gathers at once.
            if (!deflater_) {
                // zlib's default level when none was set, as libtiff's Flate codec has it.
                deflater_ =
                    std::make_unique<PieceDeflater>(flateLevel_ > 0 ? flateLevel_ : 6, &buffer_, kFlateWholeLimit);
            }
            unsigned char *copy = rowCopy_.data();
            std::memcpy(copy, row, rowCopy_.size());
            if (predictor_ == 2 && bits_ == 8) {
                // TIFF predictor 2: each sample less the same component of the pixel before it,
                // the row's first pixel as it is.
                for (size_t i = rowCopy_.size(); i-- > static_cast<size_t>(components_);)
                    copy[i] = static_cast<unsigned char>(copy[i] - copy[i - components_]);
            } else if (predictor_ == 2) {
                // 16-bit samples are big-endian in PDF, and so are their differences.
                const size_t samples = rowCopy_.size() / 2;
                const auto sample = [copy](size_t k) { return (copy[2 * k] << 8) | copy[2 * k + 1]; };
                for (size_t k = samples; k-- > static_cast<size_t>(components_);) {
                    // Example: 0x0100 after 0x0001 becomes 0x00FF, and 0x0001 after 0x0002 wraps
                    // to 0xFFFF.
                    const int difference = (sample(k) - sample(k - components_)) & 0xFFFF;
                    copy[2 * k] = static_cast<unsigned char>(difference >> 8);
                    copy[2 * k + 1] = static_cast<unsigned char>(difference);
                }
            }
            // Whatever the deflater has packed for this row is handed on at once, which empties
            // buffer_ again.
            if (!deflater_->Add(copy, rowCopy_.size()) || !AppendDeflated())
                return false;
            break;
        }
        [[fallthrough]];
    default: {
        if (tiff_ == nullptr)
            return false;
        // Predictors difference the row in place: libtiff gets our copy.
        std::memcpy(rowCopy_.data(), row, rowCopy_.size());
        // From the first row on, libtiff's writes reach Append; failed_ is also checked because an
        // append can fail inside a call that libtiff still reports as written.
        client_->enabled = 1;
        if (TIFFWriteScanline(tiff_, rowCopy_.data(), static_cast<uint32_t>(rowIndex_), 0) != 1 || failed_)
            return false;
        break;
    }
    }
    ++rowIndex_;
    return true;
}

bool ImageCompress::Close()
{
    // Close works only once; complete needs every row and no failed append.
    if (closed_)
        return false;
    closed_ = true;
    const bool complete = rowIndex_ == height_ && !failed_;
    switch (code_) {
    case kCompressionDCT: {
        if (!jpeg_)
            return false;
        // libjpeg itself refuses an image that is short of rows.
        const bool finished = jpeg_->Finish() && complete;
        jpeg_.reset();
        if (!finished) {
            buffer_.clear();
            return false;
        }
        // outputLength is zeroed first so that it ends up equal to the JPEG's size rather than
        // adding to what was counted before.
        outputLength = 0;
        const bool ok = Append(buffer_.data(), buffer_.size());
        outputLength = static_cast<int64_t>(buffer_.size());
        buffer_.clear();
        buffer_.shrink_to_fit();
        return ok;
    }
    case kCompressionNone:
        return complete;
    case kCompressionJPX: {
        if (!complete)
            return false;
        unsigned char *data = nullptr;
        int size = 0;
        // One component packs 8 bits per pixel; more get 32, which matches the four-byte pixels in
        // the buffer.
        const int bitsPerPixel = components_ == 1 ? bits_ : 4 * bits_;
        const int rc = EncodeJPX(components_, width_, height_, bits_, rowBytes_, bitsPerPixel,
                                 static_cast<float>(jpxQuality_) / 100.0f, buffer_.data(),
                                 static_cast<int64_t>(buffer_.size()), &data, &size, colorSpaceName.c_str());
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (rc != 0 || data == nullptr) {
            // data is freed even when the encoder failed, since it may have been allocated anyway.
            delete[] data;
            return false;
        }
        const bool ok = Append(data, static_cast<size_t>(size));
        outputLength = size;
        delete[] data;
        return ok;
    }
    case kCompressionFlate:
        if (ownFlate_) {
            // Finishing appends the deflater's last bytes to buffer_, and AppendDeflated hands
            // them on; any failure along the way makes the whole image fail.
            const bool finished = deflater_ && deflater_->Finish();
            deflater_.reset();
            const bool ok = finished && complete && AppendDeflated();
            buffer_.clear();
            buffer_.shrink_to_fit();
            return ok;
        }
        [[fallthrough]];
    default: {
        if (tiff_ == nullptr)
            return false;
        // The client stays enabled while the last strip is flushed, and is disabled before
        // TIFFClose, so what libtiff writes while closing is withheld.
        client_->enabled = 1;
        const bool flushed = TIFFFlushData(tiff_) == 1;
        client_->enabled = 0;
        TIFFClose(tiff_);
        tiff_ = nullptr;
        client_.reset();
        bool ok = flushed && complete;
        if (ok && code_ == kCompressionRunLength) {
            // Run-length data ends with the end-of-data byte 128.
            unsigned char eod = 128;
            ok = Append(&eod, 1);
        }
        return ok && !failed_;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// Image dictionary reader and digest

namespace {

// A missing or non-integer entry gives the fallback.
int IntOr(const Object &obj, int fallback) { return obj.isInt() ? obj.getInt() : fallback; }

} // namespace

namespace {

// The colour space of an image that is no mask: its name (for a palette the name of its base
// space), its number of components, and for a palette the base's number of components.
void ReadColorSpace(Dict *dict, ImageDictInfo *info)
{
    // Array spaces are named by their first element. ICCBased takes its component count from N,
    // Separation always has one, and a missing ColorSpace is taken as 8-bit DeviceRGB, overriding
    // the bits already read.
    Object cs = dict->lookup("ColorSpace");
    std::string &name = info->colorSpace;
    if (cs.isName()) {
        name = cs.getName();
    } else if (cs.isArray() && cs.arrayGetLength() > 0) {
        Object first = cs.arrayGet(0);
        if (first.isName()) {
            name = first.getName();
            if (name == "ICCBased" && cs.arrayGetLength() > 1) {
                Object icc = cs.arrayGet(1);
                if (icc.isArray() && icc.arrayGetLength() > 1)
                    icc = icc.arrayGet(1);
                if (icc.isStream())
                    info->components = IntOr(icc.streamGetDict()->lookup("N"), 0);
                else if (icc.isDict())
                    info->components = IntOr(icc.dictLookup("N"), 0);
            } else if (name == "Separation") {
                info->components = 1;
            }
        }
    } else if (cs.isNull()) {
        name = "DeviceRGB";
        info->bits = 8;
    }

    if (name == "DeviceGray" || name == "CalGray")
        info->components = 1;
    else if (name == "DeviceRGB" || name == "CalRGB" || name == "Lab")
        info->components = 3;
    else if (name == "DeviceCMYK")
        info->components = 4;
    else if (name == "DeviceN" && cs.isArray() && cs.arrayGetLength() > 1) {
        Object names = cs.arrayGet(1);
        if (names.isArray())
            info->components = names.arrayGetLength();
    } else if (name == "Indexed") {
        info->declared = ColorSpaceMemory(cs);
        if (!info->declared.Exceeds() && (cs.isName() || cs.isArray())) {
            // The parser takes the default device spaces from a graphics state.
            PDFRectangle box(0, 0, 1, 1);
            GfxState state(72.0, 72.0, &box, 0, false);
            std::unique_ptr<GfxColorSpace> parsed(GfxColorSpace::parse(nullptr, &cs, nullptr, &state, 0));
            // The palette's base space is the array's second element; it parsed as part of the
            // whole, so parsing it alone gives the same space.
            if (parsed && parsed->getMode() == csIndexed && cs.isArray() && cs.arrayGetLength() > 1) {
                Object baseObj = cs.arrayGet(1);
                std::unique_ptr<GfxColorSpace> base(GfxColorSpace::parse(nullptr, &baseObj, nullptr, &state, 1));
                if (base) {
                    name = GfxColorSpace::getColorSpaceModeName(base->getMode());
                    info->paletteBase = base->getNComps();
                }
            }
        }
        info->indexed = true;
        info->components = 1;
    }
}

} // namespace

bool ReadImageDict(const Object &image, ImageDictInfo *info)
{
    *info = ImageDictInfo{};
    if (!image.isStream())
        return false;
    Dict *dict = image.streamGetDict();

    info->width = IntOr(dict->lookup("Width"), 0);
    info->height = IntOr(dict->lookup("Height"), 0);
    Object bpc = dict->lookup("BitsPerComponent");
    if (bpc.isNull())
        bpc = dict->lookup("BPC");
    info->bits = IntOr(bpc, 1);
    info->declaredBits = IntOr(bpc, 0);
    Object mask = dict->lookup("ImageMask");
    info->imageMask = mask.isBool() && mask.getBool();

    // When both entries are references, Mask wins, because it is read second.
    const Object &smaskRef = dict->lookupNF("SMask");
    if (smaskRef.isRef())
        info->maskNum = smaskRef.getRef().num;
    const Object &maskRef = dict->lookupNF("Mask");
    if (maskRef.isRef())
        info->maskNum = maskRef.getRef().num;

    Object filter = dict->lookup("Filter");
    // In a filter array the last name is the one recorded.
    if (filter.isArray() && filter.arrayGetLength() > 0) {
        Object last = filter.arrayGet(filter.arrayGetLength() - 1);
        if (last.isName())
            info->filter = last.getName();
    } else if (filter.isName()) {
        info->filter = filter.getName();
    }

    Object len = dict->lookup("Length");
    if (len.isInt())
        info->length = len.getInt();
    else if (len.isInt64())
        info->length = len.getInt64();

    // An image mask is one-component DeviceGray whatever its ColorSpace says.
    if (info->imageMask) {
        info->colorSpace = "DeviceGray";
        info->components = 1;
        return true;
    }
    ReadColorSpace(dict, info);
    return true;
}

// Every output is filled even when the read fails, then with ImageDictInfo's defaults; 0 means
// read, -1 means not a stream; every pointer must be non-null.
int ReadImageInfo(Object *image, int *width, int *height, int *bitsPerComponent, int *components, bool *imageMask,
                  bool *indexed, int *maskObjNum, std::string *colorSpaceName, std::string *filterName,
                  long long *length)
{
    ImageDictInfo info;
    const bool read = image != nullptr && ReadImageDict(*image, &info);
    *width = info.width;
    *height = info.height;
    *bitsPerComponent = info.bits;
    *components = info.components;
    *imageMask = info.imageMask;
    *indexed = info.indexed;
    *maskObjNum = info.maskNum;
    *colorSpaceName = info.colorSpace;
    *filterName = info.filter;
    *length = info.length;
    return read ? 0 : -1;
}

bool ComputeStreamDigest(Object *image, unsigned char digest[16])
{
    if (image == nullptr || !image->isStream())
        return false;
    // The largest count means the whole stream, which FlateDigest declines, so the library reads
    // it to its end.
    return ComputeStreamDigest(image->getStream(), std::numeric_limits<long long>::max(), digest);
}

namespace {

// The digest of the first `bytes` decoded bytes of an intact Flate stream, read by zlib; false when
// the stream is no such stream or zlib cannot deliver them all (the library then reads it).
bool FlateDigest(Stream *stream, long long bytes, unsigned char *buffer, size_t bufferSize, unsigned char digest[16],
                 ReadStop *stop)
{
    FlateLayout layout;
    // The reader answers only whole requests, so it cannot serve "up to the end"; that case, a
    // non-positive count, or zlib being switched off leaves the digest to the library.
    if (bytes <= 0 || bytes == std::numeric_limits<long long>::max() || !ZlibForFlateImages() ||
        !FindFlateLayout(stream, &layout))
        return false;
    FlateReader reader;
    if (!reader.Start(stream, layout, stop))
        return false;
    MD5Context context;
    MD5Init(&context);
    // The bytes come in buffer-sized pieces: 150000 bytes with a 65536-byte buffer are read as
    // 65536, 65536 and 18928.
    for (long long total = 0; total < bytes;) {
        const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(bufferSize), bytes - total));
        if (!reader.Read(buffer, want))
            return false;
        MD5Update(&context, buffer, want);
        total += static_cast<long long>(want);
    }
    MD5Final(digest, &context);
    return true;
}

} // namespace

bool ComputeStreamDigest(Stream *stream, long long maxBytes, unsigned char digest[16], ReadStop *stop)
{
    if (stream == nullptr)
        return false;
    // Kept for the thread's next digests; every byte is written before it is read, so none is
    // cleared (and a small image touches only the pages it fills).
    constexpr size_t kBufferSize = 65536;
    thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    // Intact Flate data that holds all the bytes asked for is read by zlib, which gives the
    // library's bytes several times faster.
    // After a stop, zlib gives up and the library's reading below ends at once.
    const bool flate = FlateDigest(stream, maxBytes, buffer.get(), kBufferSize, digest, stop);
    // The stream is closed whatever happened, so the library's reading below starts fresh.
    stream->close();
    if (flate)
        return true;
    MD5Context context;
    MD5Init(&context);
    // The wrapped stream is reset to the start, since the zlib attempt may already have read part
    // of it.
    StopStream checked(stream, stop);
    checked.reset();
    long long total = 0;
    while (total < maxBytes) {
        const int want = static_cast<int>(std::min<long long>(static_cast<long long>(kBufferSize), maxBytes - total));
        const int got = checked.doGetChars(want, buffer.get());
        // A stream that ends early is digested as far as it goes, so its digest still comes back.
        if (got <= 0)
            break;
        MD5Update(&context, buffer.get(), static_cast<size_t>(got));
        total += got;
    }
    MD5Final(digest, &context);
    checked.close();
    // Short data still counts as success; only a requested stop makes the digest fail.
    return !checked.Stopped();
}
