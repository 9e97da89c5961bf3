#include "engine/imaging/FlateReader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>
#include <poppler/Stream.h>

namespace {

std::atomic<bool> g_useZlib{true};

// Compressed bytes read from the source at a time.
constexpr int kInputChunk = 64 * 1024;
// The library refuses predictors over more components than its colours can have.
constexpr int kMaxPredictorComponents = 32;
// Predicted rows longer than this are left to the library.
constexpr int kMaxRowBytes = 1 << 26;

bool IsFlateName(const Object &name)
{
    return name.isName("FlateDecode") || name.isName("Fl");
}

int IntEntry(const Object &params, const char *key, int fallback)
{
    Object value = params.dictLookup(key);
    return value.isInt() ? value.getInt() : fallback;
}

// The decoding parameters the library hands to the outermost filter, when that filter is Flate.
bool OutermostFlateParams(Dict *dict, Object *params)
{
    Object filter = dict->lookup("Filter");
    if (filter.isNull())
        filter = dict->lookup("F");
    Object all = dict->lookup("DecodeParms");
    if (all.isNull())
        all = dict->lookup("DP");
    if (filter.isName()) {
        if (!IsFlateName(filter))
            return false;
        *params = std::move(all);
        return true;
    }
    if (!filter.isArray() || filter.arrayGetLength() < 1)
        return false;
    const int last = filter.arrayGetLength() - 1;
    if (!IsFlateName(filter.arrayGet(last)))
        return false;
    *params = all.isArray() ? all.arrayGet(last) : Object(objNull);
    return true;
}

} // namespace

void UseZlibForFlateImages(bool on) { g_useZlib = on; }

bool ZlibForFlateImages() { return g_useZlib; }

bool FindFlateLayout(Stream *stream, FlateLayout *layout)
{
    if (!stream || stream->getKind() != strFlate || !stream->getNextStream() || !stream->getDict())
        return false;
    Object params;
    if (!OutermostFlateParams(stream->getDict(), &params))
        return false;
    int predictor = 1, columns = 1, colors = 1, bits = 8;
    if (params.isDict()) {
        predictor = IntEntry(params, "Predictor", predictor);
        columns = IntEntry(params, "Columns", columns);
        colors = IntEntry(params, "Colors", colors);
        bits = IntEntry(params, "BitsPerComponent", bits);
    }
    *layout = FlateLayout();
    if (predictor == 1)
        return true;
    // The library drops a predictor whose rows it cannot size and then reads the data unpredicted.
    if (columns <= 0 || colors <= 0 || bits <= 0 || colors > kMaxPredictorComponents || bits > 16 ||
        columns >= INT_MAX / colors || columns * colors >= (INT_MAX - 7) / bits)
        return true;
    const int pixelBytes = (colors * bits + 7) >> 3;
    const int rowBytes = ((columns * colors * bits + 7) >> 3);
    if (rowBytes > kMaxRowBytes)
        return false;
    if (predictor >= 10) {
        layout->predictor = FlateLayout::Predictor::Png;
    } else if (predictor == 2) {
        if (bits != 8)
            return false; // TIFF prediction of other widths is left to the library
        layout->predictor = FlateLayout::Predictor::Tiff8;
    } else {
        // Any other number chops the data into rows without changing a byte.
        return true;
    }
    layout->rowBytes = rowBytes;
    layout->pixelBytes = pixelBytes;
    return true;
}

FlateReader::~FlateReader()
{
    if (open_)
        inflateEnd(&zlib_);
}

bool FlateReader::Start(Stream *stream, const FlateLayout &layout, ReadStop *stop)
{
    if (open_ || !stream || !stream->getNextStream())
        return false;
    source_ = stream->getNextStream();
    count_ = DecodeCount(stop);
    layout_ = layout;
    // Raw deflate after a header checked as the library checks it: the checksum at the end is
    // never needed (the library does not look at it either), and computing it would cost as much
    // as a fifth of the inflating.
    if (inflateInit2(&zlib_, -MAX_WBITS) != Z_OK)
        return false;
    open_ = true;
    source_->reset();
    if (!input_) // every byte is written before it is read
        input_.reset(new unsigned char[kInputChunk]);
    unsigned char header[2];
    if (source_->doGetChars(2, header) != 2 || (header[0] & 0x0f) != 8 || ((header[0] << 8) + header[1]) % 31 != 0 ||
        (header[1] & 0x20) != 0) {
        failed_ = true; // the library reads no data from such a stream
        return true;
    }
    if (layout_.predictor != FlateLayout::Predictor::None) {
        const size_t size = static_cast<size_t>(layout_.pixelBytes) + layout_.rowBytes;
        row_.assign(size, 0);
        above_.assign(size, 0);
        rowUsed_ = layout_.rowBytes; // nothing left of a row yet
    }
    return true;
}

// Exactly n inflated bytes into out, or false.
bool FlateReader::Inflate(unsigned char *out, size_t n)
{
    while (n > 0) {
        if (zlib_.avail_in == 0 && !sourceEnded_) {
            const int got = source_->doGetChars(kInputChunk, input_.get());
            if (got <= 0) {
                sourceEnded_ = true;
            } else {
                zlib_.next_in = input_.get();
                zlib_.avail_in = static_cast<uInt>(got);
            }
            if (count_.Stopped(got > 0 ? static_cast<size_t>(got) : 0))
                return false;
        }
        // At most a counted piece at a time, so that a long request asks the stop on the way.
        const uInt ask = static_cast<uInt>(std::min<size_t>(n, DecodeCount::kAskEvery));
        zlib_.next_out = out;
        zlib_.avail_out = ask;
        const int rc = inflate(&zlib_, Z_NO_FLUSH);
        const size_t produced = ask - zlib_.avail_out;
        out += produced;
        n -= produced;
        if (count_.Stopped(produced))
            return false;
        if (rc == Z_STREAM_END)
            return n == 0;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return false; // damaged data, a preset dictionary, no memory
        if (produced == 0 && zlib_.avail_in == 0 && sourceEnded_)
            return false; // the data ends before the stream does
    }
    return true;
}

// The next predicted row into row_, decoded as the library decodes it.
bool FlateReader::NextRow()
{
    const int pixel = layout_.pixelBytes;
    const size_t end = static_cast<size_t>(pixel) + layout_.rowBytes;
    std::swap(row_, above_);
    unsigned char *cur = row_.data();
    const unsigned char *up = above_.data();
    if (layout_.predictor == FlateLayout::Predictor::Tiff8) {
        if (!Inflate(cur + pixel, layout_.rowBytes))
            return false;
        // 8-bit components: each adds the same component of the pixel to its left.
        for (size_t i = pixel; i < end; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + cur[i - pixel]);
        rowUsed_ = 0;
        return true;
    }
    unsigned char tag = 0;
    if (!Inflate(&tag, 1) || !Inflate(cur + pixel, layout_.rowBytes))
        return false;
    switch (tag) {
    case 1: // Sub
        for (size_t i = pixel; i < end; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + cur[i - pixel]);
        break;
    case 2: // Up
        for (size_t i = pixel; i < end; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + up[i]);
        break;
    case 3: // Average
        for (size_t i = pixel; i < end; ++i)
            cur[i] = static_cast<unsigned char>(cur[i] + ((cur[i - pixel] + up[i]) >> 1));
        break;
    case 4: // Paeth
        for (size_t i = pixel; i < end; ++i) {
            const int left = cur[i - pixel], above = up[i], upLeft = up[i - pixel];
            const int p = left + above - upLeft;
            const int pa = std::abs(p - left), pb = std::abs(p - above), pc = std::abs(p - upLeft);
            const int predicted = pa <= pb && pa <= pc ? left : pb <= pc ? above : upLeft;
            cur[i] = static_cast<unsigned char>(cur[i] + predicted);
        }
        break;
    default: // None, and tags no predictor has, which the library takes as None
        break;
    }
    rowUsed_ = 0;
    return true;
}

bool FlateReader::Read(unsigned char *buffer, size_t n)
{
    if (!open_ || failed_)
        return false;
    if (layout_.predictor == FlateLayout::Predictor::None) {
        failed_ = !Inflate(buffer, n);
        return !failed_;
    }
    const size_t rowBytes = static_cast<size_t>(layout_.rowBytes);
    while (n > 0) {
        if (rowUsed_ == rowBytes && !NextRow()) {
            failed_ = true;
            return false;
        }
        const size_t take = std::min(n, rowBytes - rowUsed_);
        std::memcpy(buffer, row_.data() + layout_.pixelBytes + rowUsed_, take);
        rowUsed_ += take;
        buffer += take;
        n -= take;
    }
    return true;
}
