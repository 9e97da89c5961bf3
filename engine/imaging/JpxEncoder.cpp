/*
 * Builds a JPEG 2000 file in a growing memory buffer from interleaved 8-bit rows. EncodeJPX checks
 * the row layout, writes the signature, file type and header boxes itself, then opens a codestream
 * box whose length starts as zero. EncodeCodestream copies the samples into an OpenJPEG image and
 * lets OpenJPEG write a raw codestream through the StreamSink callbacks, which turn its positions
 * into the target's. Seeks back become the target's rewrite mode and seeks forward are padded with
 * zeros. When the codestream ends, the box length is patched through one more rewrite, and closing
 * the target leaves the byte count in the caller's size.
 */
#include "engine/imaging/JpxEncoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openjpeg.h>

#include "engine/imaging/ImageCompress.h"

// ---------------------------------------------------------------------------------------------
// Memory target

namespace {

// Size of the first buffer; the caller's size reports it as the capacity until close().
constexpr int64_t kFirstCapacity = 10000;
// Extra room added on each growth, so a run of small writes does not reallocate every time.
constexpr int64_t kGrowthSlack = 10000;

} // namespace

kdu_simple_memory_target::kdu_simple_memory_target(unsigned char **buffer, int *size) : buffer_(buffer), size_(size)
{
    // With no holders, or when the first buffer cannot be allocated, the target stays detached:
    // write and start_rewrite then fail, and EncodeJPX reports failure.
    if (buffer_ == nullptr || size_ == nullptr) {
        buffer_ = nullptr;
        size_ = nullptr;
        return;
    }
    *buffer_ = new (std::nothrow) unsigned char[kFirstCapacity];
    if (*buffer_ == nullptr) {
        *size_ = 0;
        buffer_ = nullptr;
        size_ = nullptr;
        return;
    }
    capacity_ = kFirstCapacity;
    *size_ = static_cast<int>(capacity_);
}

kdu_simple_memory_target::~kdu_simple_memory_target()
{
    // When close() was never called, the written count still reaches the caller's size.
    if (attached())
        *size_ = static_cast<int>(written_);
}

bool kdu_simple_memory_target::close()
{
    if (attached())
        *size_ = static_cast<int>(written_);
    // Detaching makes the destructor leave the size stored here untouched.
    buffer_ = nullptr;
    size_ = nullptr;
    return true;
}

bool kdu_simple_memory_target::start_rewrite(int64_t backtrack)
{
    // Only one rewrite at a time, and it cannot back up past the buffer's start. Example: written
    // 500, backtrack 100 resumes writing at 400 and saves 500 as the end.
    if (backtrack < 0 || !attached() || backtrack > written_ || rewriteMark_ >= 0)
        return false;
    rewriteMark_ = written_;
    written_ -= backtrack;
    return true;
}

bool kdu_simple_memory_target::end_rewrite()
{
    // With no open rewrite the mark is -1 and the call fails; bytes overwritten meanwhile stay,
    // and writing resumes at the saved end.
    if (rewriteMark_ < 1)
        return false;
    written_ = rewriteMark_;
    rewriteMark_ = -1;
    return true;
}

bool kdu_simple_memory_target::write(const unsigned char *bytes, int count)
{
    if (!attached() || count < 0)
        return false;
    // Grows when the write would reach the capacity, to capacity + count + slack: capacity 10000,
    // written 9990 and count 20 give 20020. The new size must fit the caller's int and the image
    // buffer limit.
    if (written_ + count >= capacity_) {
        const int64_t grown = capacity_ + count + kGrowthSlack;
        if (grown > kImageMaxBufferBytes || grown > INT_MAX)
            return false;
        auto *fresh = new (std::nothrow) unsigned char[static_cast<size_t>(grown)];
        // On any failure up to here the old buffer is left intact and attached.
        if (fresh == nullptr)
            return false;
        // During a rewrite the data runs on to the saved end.
        const int64_t keep = std::max(written_, rewriteMark_);
        std::memcpy(fresh, *buffer_, static_cast<size_t>(keep));
        delete[] * buffer_;
        *buffer_ = fresh;
        capacity_ = grown;
        *size_ = static_cast<int>(capacity_);
    }
    if (count > 0)
        std::memcpy(*buffer_ + written_, bytes, static_cast<size_t>(count));
    // During a rewrite this advances from the backed-up position, not from the saved end.
    written_ += count;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Encoding

int64_t JpxLayerBudget(int width, int height, float ratio)
{
    // A ratio of exactly 1, zero, negative or NaN (the negated test catches NaN) means no budget.
    // Example: 1000 × 1000 at 0.5 gives 1e6 × 0.5 × 0.125 = 62500 bytes.
    if (ratio == 1.0f || !(ratio > 0.0f) || width <= 0 || height <= 0)
        return 0;
    const float pixels = static_cast<float>(static_cast<int64_t>(height) * width);
    const float bytes = pixels * ratio * 0.125f;
    // Also refuses infinite products; larger values would not fit int64_t.
    if (!(bytes < 9.0e18f))
        return 0;
    return static_cast<int64_t>(bytes);
}

namespace {

// Enumerated colour specifications of the colour box.
enum : uint32_t {
    kEnumCMYK = 12,
    kEnumLab = 14,
    kEnumSRGB = 16,
    kEnumGray = 17,
};

// A name's enumeration is kept only when its component count matches; otherwise the count alone
// decides: 1 gray, 3 sRGB, anything else CMYK. "Lab" with 3 components stays kEnumLab;
// "DeviceCMYK" with 3 becomes kEnumSRGB.
uint32_t ColourFor(const char *name, int components)
{
    const std::string n = name ? name : "";
    uint32_t byName = 0;
    int nameComponents = 0;
    if (n == "DeviceCMYK") {
        byName = kEnumCMYK;
        nameComponents = 4;
    } else if (n == "DeviceRGB" || n == "CalRGB") {
        byName = kEnumSRGB;
        nameComponents = 3;
    } else if (n == "Lab") {
        byName = kEnumLab;
        nameComponents = 3;
    } else if (n == "DeviceGray" || n == "CalGray") {
        byName = kEnumGray;
        nameComponents = 1;
    }
    if (byName != 0 && nameComponents == components)
        return byName;
    return components == 1 ? kEnumGray : components == 3 ? kEnumSRGB : kEnumCMYK;
}

void Put32(std::string *s, uint32_t v)
{
    // Most significant byte first, as box lengths and fields are stored.
    s->push_back(static_cast<char>(v >> 24));
    s->push_back(static_cast<char>(v >> 16));
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}

void Put16(std::string *s, uint32_t v)
{
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}

// Signature, file type and header boxes, up to the codestream box's header.
std::string FileBoxes(int width, int height, int components, int bits, uint32_t colour)
{
    // The result is 77 bytes: a 12-byte signature box, a 20-byte file type box, and a 45-byte
    // header box holding the 22-byte image header and the 15-byte colour box; each length counts
    // its own 8-byte length-and-type header.
    std::string s;
    Put32(&s, 12);
    s += "jP  \r\n\x87\n";
    // JP2 readers know only sRGB and greyscale; the other enumerations belong to the extended format.
    const bool extended = colour != kEnumSRGB && colour != kEnumGray;
    Put32(&s, 20);
    s += "ftyp";
    // The brand is written twice: as the major brand, then after minor version 0 as the only
    // compatible brand.
    s += extended ? "jpx " : "jp2 ";
    Put32(&s, 0);
    s += extended ? "jpx " : "jp2 ";
    Put32(&s, 8 + 22 + 15);
    s += "jp2h";
    Put32(&s, 22);
    s += "ihdr";
    Put32(&s, static_cast<uint32_t>(height));
    Put32(&s, static_cast<uint32_t>(width));
    Put16(&s, static_cast<uint32_t>(components));
    s.push_back(static_cast<char>(bits - 1)); // unsigned, precision - 1
    s.push_back(7);                           // wavelet compression
    s.push_back(0);                           // colour space known
    s.push_back(0);                           // no intellectual property box
    Put32(&s, 15);
    s += "colr";
    s.push_back(1); // enumerated
    s.push_back(0); // precedence
    s.push_back(0); // approximation
    Put32(&s, colour);
    return s;
}

// The codestream goes into the target after the file boxes; OpenJPEG's positions count from its
// start.
struct StreamSink {
    kdu_simple_memory_target *target;
    int64_t base; // target position of the codestream's first byte
    int64_t end;  // end of the data written so far (target position)
    // `failed` is set by any write or move the target refuses, so EncodeCodestream rejects the
    // result even when OpenJPEG's calls report success.
    bool rewriting;
    bool failed;
};

bool MoveTo(StreamSink *sink, int64_t position)
{
    // The target allows one rewrite at a time, so an open one is ended first. Then a position
    // before `end` starts a rewrite backing up end − position bytes; a later one appends zeros 256
    // at a time. Example: end 1000, position 1200 appends 200 zeros; position exactly `end` only
    // closes the rewrite.
    if (sink->rewriting) {
        if (!sink->target->end_rewrite())
            return false;
        sink->rewriting = false;
    }
    if (position < sink->end) {
        if (!sink->target->start_rewrite(sink->end - position))
            return false;
        sink->rewriting = true;
        return true;
    }
    static const unsigned char zeros[256] = {};
    while (sink->end < position) {
        const int n = static_cast<int>(std::min<int64_t>(sizeof zeros, position - sink->end));
        if (!sink->target->write(zeros, n))
            return false;
        sink->end += n;
    }
    return true;
}

OPJ_SIZE_T SinkWrite(void *buffer, OPJ_SIZE_T count, void *user)
{
    auto *sink = static_cast<StreamSink *>(user);
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    OPJ_SIZE_T done = 0;
    while (done < count) {
        // Chunks of at most 1 MiB keep each count within the int that the target's write takes.
        const int n = static_cast<int>(std::min<OPJ_SIZE_T>(count - done, 1 << 20));
        if (!sink->target->write(bytes + done, n)) {
            sink->failed = true;
            return static_cast<OPJ_SIZE_T>(-1);
        }
        done += static_cast<OPJ_SIZE_T>(n);
    }
    // `end` only grows: overwriting earlier bytes during a rewrite does not move the data's end
    // back.
    sink->end = std::max(sink->end, sink->target->written());
    return count;
}

OPJ_BOOL SinkSeek(OPJ_OFF_T position, void *user)
{
    auto *sink = static_cast<StreamSink *>(user);
    // OpenJPEG's offsets count from the codestream's first byte, hence base is added.
    if (position < 0 || !MoveTo(sink, sink->base + position)) {
        sink->failed = true;
        return OPJ_FALSE;
    }
    return OPJ_TRUE;
}

OPJ_OFF_T SinkSkip(OPJ_OFF_T count, void *user)
{
    auto *sink = static_cast<StreamSink *>(user);
    // The current write position, which during a rewrite lies before `end`; read before MoveTo
    // closes the rewrite. A skip landing before the codestream's start is refused.
    const int64_t here = sink->target->written();
    if (here + count < sink->base || !MoveTo(sink, here + count)) {
        sink->failed = true;
        return -1;
    }
    return count;
}

// Drops OpenJPEG's messages; failures are learned from return values and the sink's flag.
void QuietMessage(const char *, void *) {}

struct ImageDeleter {
    void operator()(opj_image_t *image) const { opj_image_destroy(image); }
};
struct CodecDeleter {
    void operator()(opj_codec_t *codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
    void operator()(opj_stream_t *stream) const { opj_stream_destroy(stream); }
};

bool EncodeCodestream(kdu_simple_memory_target *target, int components, int width, int height, int bits,
                      int64_t rowBytes, float ratio, const unsigned char *rows, uint32_t colour)
{
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    params.irreversible = 1;
    params.tcp_numlayers = 1;
    params.cp_disto_alloc = 1;
    // A rate of 0 puts no size limit on the layer; it stays so when there is no budget.
    params.tcp_rates[0] = 0.0f;
    const int64_t budget = JpxLayerBudget(width, height, ratio);
    if (budget > 0) {
        const double raw = static_cast<double>(components) * bits * width * height / 8.0;
        // Example: 1000 × 1000, 3 components, ratio 0.5: raw 3,000,000 bytes over a 62500-byte
        // budget gives rate 48. A rate of 1 or less would ask for no compression, so the limit is
        // dropped.
        const double rate = raw / static_cast<double>(budget);
        params.tcp_rates[0] = rate > 1.0 ? static_cast<float>(rate) : 0.0f;
    }
    params.tcp_mct = components >= 3 ? 1 : 0;
    // As many resolution levels as the image allows, up to the usual five decompositions.
    int levels = 1;
    // Example: a shortest side of 20 stays above 0 when shifted by 1 to 4 but not by 5, giving 5
    // levels; a 1-pixel side gives 1; never more than 6.
    while (levels < 6 && (std::min(width, height) >> levels) > 0)
        ++levels;
    params.numresolution = levels;
    params.cblockw_init = 64;
    params.cblockh_init = 64;

    opj_image_cmptparm_t cmpt[4];
    std::memset(cmpt, 0, sizeof cmpt);
    for (int i = 0; i < components; ++i) {
        cmpt[i].dx = 1;
        cmpt[i].dy = 1;
        cmpt[i].w = static_cast<OPJ_UINT32>(width);
        cmpt[i].h = static_cast<OPJ_UINT32>(height);
        cmpt[i].prec = static_cast<OPJ_UINT32>(bits);
        cmpt[i].sgnd = 0;
    }
    const OPJ_COLOR_SPACE space = colour == kEnumGray   ? OPJ_CLRSPC_GRAY
                                  : colour == kEnumSRGB ? OPJ_CLRSPC_SRGB
                                  : colour == kEnumCMYK ? OPJ_CLRSPC_CMYK
                                                        : OPJ_CLRSPC_UNKNOWN;
    std::unique_ptr<opj_image_t, ImageDeleter> image(
        opj_image_create(static_cast<OPJ_UINT32>(components), cmpt, space));
    if (!image)
        return false;
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(width);
    image->y1 = static_cast<OPJ_UINT32>(height);
    // One byte per pixel for gray, four otherwise; component i is byte i of the pixel, so with 3
    // components the fourth byte is never read.
    const int gap = components == 1 ? 1 : 4;
    for (int i = 0; i < components; ++i) {
        OPJ_INT32 *out = image->comps[i].data;
        for (int y = 0; y < height; ++y) {
            const unsigned char *in = rows + y * rowBytes + i;
            for (int x = 0; x < width; ++x, in += gap)
                *out++ = *in;
        }
    }

    // A raw codestream only; EncodeJPX writes the boxes around it.
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec)
        return false;
    opj_set_info_handler(codec.get(), QuietMessage, nullptr);
    opj_set_warning_handler(codec.get(), QuietMessage, nullptr);
    opj_set_error_handler(codec.get(), QuietMessage, nullptr);
    if (!opj_setup_encoder(codec.get(), &params, image.get()))
        return false;

    // Both start at the target's position just after the codestream box header.
    StreamSink sink{target, target->written(), target->written(), false, false};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(1 << 16, OPJ_FALSE));
    if (!stream)
        return false;
    // No free function: the sink lives on this stack frame and outlives the stream, which is reset
    // below.
    opj_stream_set_user_data(stream.get(), &sink, nullptr);
    opj_stream_set_write_function(stream.get(), SinkWrite);
    opj_stream_set_seek_function(stream.get(), SinkSeek);
    opj_stream_set_skip_function(stream.get(), SinkSkip);
    const bool ok = opj_start_compress(codec.get(), image.get(), stream.get()) &&
                    opj_encode(codec.get(), stream.get()) && opj_end_compress(codec.get(), stream.get());
    stream.reset(); // flushes what OpenJPEG still buffers
    // The flag is read after the reset, so writes made while the stream is destroyed are included.
    if (!ok || sink.failed)
        return false;
    // Closes any rewrite OpenJPEG left open, returning the target's position to the data's end,
    // which EncodeJPX takes as the codestream's end.
    return MoveTo(&sink, sink.end);
}

} // namespace

int EncodeJPX(int components, int width, int height, int bitsPerComponent, int64_t rowBytes, int bitsPerPixel,
              float qualityRatio, const unsigned char *rows, int64_t bufferSize, unsigned char **data, int *dataSize,
              const char *colorSpaceName)
{
    if (data == nullptr || dataSize == nullptr)
        return 1;
    *data = nullptr;
    *dataSize = 0;
    if ((components != 1 && components != 3 && components != 4) || bitsPerComponent != 8 || width < 1 || height < 1 ||
        rows == nullptr)
        return 1;
    const int gap = components == 1 ? 1 : 4;
    // bitsPerPixel must be 8 for one component and 32 for three or four.
    if (bitsPerPixel != gap * bitsPerComponent || rowBytes < static_cast<int64_t>(width) * gap)
        return 1;
    // Every sample read lies inside the buffer.
    const int64_t needed = rowBytes * (height - 1) + static_cast<int64_t>(width) * gap;
    // Example: width 100, height 50, gap 4, rowBytes 400: needed = 400 × 49 + 100 × 4 = 20000
    // bytes. rowBytes is also held so the rows' span stays within the image buffer limit.
    if ((height > 1 && rowBytes > (kImageMaxBufferBytes / (height - 1))) || needed > bufferSize)
        return 1;

    const uint32_t colour = ColourFor(colorSpaceName, components);
    bool ok = false;
    {
        // The block runs the target's destructor before the cleanup below; close() has already
        // detached it, so the size it stored stands.
        kdu_simple_memory_target target(data, dataSize);
        if (!target.attached())
            return 1;
        const std::string boxes = FileBoxes(width, height, components, bitsPerComponent, colour);
        ok = target.write(reinterpret_cast<const unsigned char *>(boxes.data()), static_cast<int>(boxes.size()));
        // Codestream box: its length is filled in once the codestream is complete.
        const int64_t boxStart = target.written();
        // Length zero until the codestream is complete.
        static const unsigned char header[8] = {0, 0, 0, 0, 'j', 'p', '2', 'c'};
        ok = ok && target.write(header, 8);
        ok = ok && EncodeCodestream(&target, components, width, height, bitsPerComponent, rowBytes, qualityRatio, rows,
                                    colour);
        if (ok) {
            // The length counts from the box header, so a 5000-byte codestream gives 5008, and
            // start_rewrite(length) backs up exactly to boxStart.
            const int64_t length = target.written() - boxStart;
            const unsigned char field[4] = {
                static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
            ok = length <= UINT32_MAX && target.start_rewrite(length) && target.write(field, 4) && target.end_rewrite();
        }
        // From here *dataSize holds the bytes written rather than the capacity.
        target.close();
    }
    if (!ok) {
        // Any failure frees the partial buffer, so the caller never receives one.
        delete[] * data;
        *data = nullptr;
        *dataSize = 0;
        return 1;
    }
    return 0;
}
