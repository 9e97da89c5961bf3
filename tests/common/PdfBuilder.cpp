/*
 * Makes PDF bytes and stream encodings for tests: deflate, ASCII85, hex, run length, JPEG through
 * libjpeg, and JBIG2 pages whose MMR data is libtiff's Group 4 coding of one row. PdfBuilder
 * gathers numbered objects into sections: setObject, freeObject and the add helpers fill the
 * current one, and startUpdate opens another for an incremental update. build writes each
 * section's objects, a table with a free chain and a trailer chained by /Prev, adding a catalog
 * (object 1) and page tree (object 2) unless the caller set them. Objects marked compressed make
 * build write, for a single-section file only, an object stream and a cross-reference stream
 * instead.
 */
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testpdf {

namespace {

// The classic locale keeps a dot as decimal point; ten significant digits print 1.0/3 as
// 0.3333333333.
std::string num(double v)
{
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s.precision(10);
    s << v;
    return s.str();
}

// pad(1234, 10) is 0000001234; a value with more digits is written in full.
std::string pad(std::uint64_t v, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
    return buf;
}

// The length comes as text so a caller can write a /Length that differs from the data; the newline
// before endstream is not counted.
std::string streamBody(const std::string& dictEntries, const std::string& data, const std::string& lengthText)
{
    return "<< " + dictEntries + " /Length " + lengthText + " >>\nstream\n" + data + "\nendstream";
}

// mgr must stay first: libjpeg passes back a pointer to it, which jpegErrorExit casts to the whole
// struct to reach jump.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Replaces libjpeg's default exit, which ends the process, with a jump to the setjmp in jpeg().
void jpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

} // namespace

std::string ref(int n, int gen) { return std::to_string(n) + " " + std::to_string(gen) + " R"; }

// compressBound is the worst case, so one compress2 call takes all the data before the string is
// cut to the bytes written.
std::string flate(const std::string& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

namespace {

// Deflates data into out with the given flush, on a raw stream.
void deflateInto(z_stream& stream, const std::string& data, int flush, std::string* out)
{
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buffer[65536];
    // A full output buffer may mean more output is waiting, so the loop runs until deflate leaves
    // room and has taken all input.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        if (deflate(&stream, flush) == Z_STREAM_ERROR)
            throw std::runtime_error("deflate failed");
        out->append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || stream.avail_in > 0);
}

} // namespace

// For 20 MiB of zeros: the 8 MiB piece is copied twice, the tail holds the last 4 MiB, and the
// checksum's high half is 20971520 mod 65521 = 4800.
std::string flateOfZeros(unsigned long long count)
{
    // A full flush ends the compressed run on a byte boundary with nothing referring back past
    // it, so the run can follow itself any number of times in one stream.
    const unsigned long long run = 8ULL << 20;
    z_stream stream{};
    // Negative window bits give raw deflate without a wrapper, so pieces can be concatenated and
    // wrapped once.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string piece, tail;
    deflateInto(stream, std::string(run, '\0'), Z_FULL_FLUSH, &piece);
    // The tail continues after the full flush, so it refers to nothing in the piece; with a count
    // that is a multiple of the run it holds no data and only ends the stream.
    deflateInto(stream, std::string(count % run, '\0'), Z_FINISH, &tail);
    deflateEnd(&stream);
    // Two header bytes before the pieces and the checksum after give the zlib form that compress2
    // also makes.
    std::string out = "\x78\xda";
    for (unsigned long long i = 0; i < count / run; ++i)
        out += piece;
    out += tail;
    // Adler-32 of zeros: the byte sum stays 1, the sum of sums is the count.
    const std::uint32_t adler = static_cast<std::uint32_t>(count % 65521) << 16 | 1;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((adler >> shift) & 0xff);
    return out;
}

// Four bytes become five base-85 digits from '!', a full group of zeros the letter z; a final
// group of n bytes is zero-padded and keeps n + 1 digits, so one zero byte gives "!!".
std::string ascii85(const std::string& data)
{
    std::string out;
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t n = std::min<std::size_t>(4, data.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        if (n == 4 && v == 0) {
            out += 'z';
        } else {
            char c[5];
            for (int k = 4; k >= 0; --k) {
                c[k] = static_cast<char>('!' + v % 85);
                v /= 85;
            }
            out.append(c, n + 1);
        }
        i += n;
    }
    return out + "~>";
}

// Two lower-case digits per byte with no blanks; empty input gives just ">".
std::string asciiHex(const std::string& data)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + ">";
}

// Each chunk is a length byte n - 1 and n bytes: 300 bytes make chunks of 128, 128 and 44 with
// length bytes 127, 127 and 43; 128 marks the end.
std::string runLength(const std::string& data)
{
    // Literal runs only: simple and always valid.
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 128) {
        std::size_t n = std::min<std::size_t>(128, data.size() - i);
        out += static_cast<char>(n - 1);
        out.append(data, i, n);
    }
    out += static_cast<char>(128);
    return out;
}

namespace {

// A TIFF file in memory, for libtiff's client procedures.
struct MemoryTiff {
    std::string bytes;
    toff_t at = 0;

    static tmsize_t read(thandle_t h, void* data, tmsize_t size)
    {
        auto* f = static_cast<MemoryTiff*>(h);
        const tmsize_t n =
            std::max<tmsize_t>(0, std::min<tmsize_t>(size, static_cast<tmsize_t>(f->bytes.size()) - f->at));
        std::copy_n(f->bytes.data() + f->at, n, static_cast<char*>(data));
        f->at += n;
        return n;
    }
    static tmsize_t write(thandle_t h, void* data, tmsize_t size)
    {
        auto* f = static_cast<MemoryTiff*>(h);
        if (f->bytes.size() < f->at + size)
            f->bytes.resize(f->at + size);
        std::copy_n(static_cast<const char*>(data), size, f->bytes.data() + f->at);
        f->at += size;
        return size;
    }
    static toff_t seek(thandle_t h, toff_t offset, int whence)
    {
        auto* f = static_cast<MemoryTiff*>(h);
        f->at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : f->bytes.size()) + offset;
        return f->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    // Rewinds before each open, so bytes just written can be reopened for reading, as jbig2 does.
    TIFF* open(const char* mode)
    {
        at = 0;
        return TIFFClientOpen("memory", mode, this, read, write, seek, close, size, map, unmap);
    }
};

std::string u32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A segment associated with page 1 that refers to no other segment.
std::string jbig2Segment(std::uint32_t number, int type, const std::string& data)
{
    // Header: segment number, type, a zero byte (no referred segments), page 1, then the data
    // length.
    return u32(number) + static_cast<char>(type) + '\0' + '\1' + u32(static_cast<std::uint32_t>(data.size())) + data;
}

std::string jbig2PageInfo(std::uint32_t width, std::uint32_t height)
{
    return jbig2Segment(0, 48, u32(width) + u32(height) + u32(0) + u32(0) + std::string(3, '\0'));
}

} // namespace

std::string jbig2BlankPage(std::uint32_t width, std::uint32_t height)
{
    return jbig2PageInfo(width, height) + jbig2Segment(1, 49, "");
}

// The region spans the whole page however few coded bytes follow, so decoding covers width ×
// height pixels.
std::string jbig2SlowPage(std::uint32_t width, std::uint32_t height)
{
    // An immediate lossless generic region placed with OR: arithmetic coding with template 0 and
    // its usual adaptive pixels, without typical prediction, then a few bytes of coded data.
    const std::string flags = std::string(1, '\0');
    const std::string adaptive = {3, -1, -3, -1, 2, -2, -2, -2};
    // Width, height, x and y of 0, the combination byte 0 (OR), generic flags 0, the adaptive
    // pixel pairs, then the data.
    const std::string region = u32(width) + u32(height) + u32(0) + u32(0) + '\0' + flags + adaptive + "\x12\x34\x56";
    return jbig2PageInfo(width, height) + jbig2Segment(1, 38, region);
}

// The inverted bytes are coded as a one-row Group 4 TIFF in memory and the raw strip becomes MMR
// region data; three bytes give a row of 24 pixels.
std::string jbig2(const std::string& data)
{
    // The filter hands out the bitmap inverted (its black pixels, 1 bits, as 0 bits): the row coded
    // is the inverse of the data.
    std::string row = data;
    for (char& c : row)
        c = static_cast<char>(~c);
    const auto width = static_cast<std::uint32_t>(row.size() * 8);
    MemoryTiff file;
    TIFF* tiff = file.open("w");
    if (!tiff)
        throw std::runtime_error("jbig2: libtiff");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    const bool written = TIFFWriteScanline(tiff, row.data(), 0, 0) == 1;
    TIFFClose(tiff);
    // The strip is complete only once TIFFClose has written it, so reading needs a fresh open,
    // made only after the write succeeded.
    tiff = written ? file.open("r") : nullptr;
    if (!tiff)
        throw std::runtime_error("jbig2: libtiff");
    // TIFFRawStripSize is the coded byte count of strip 0, which holds the one row.
    std::string mmr(static_cast<std::size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    const bool read =
        TIFFReadRawStrip(tiff, 0, mmr.data(), static_cast<tmsize_t>(mmr.size())) == static_cast<tmsize_t>(mmr.size());
    TIFFClose(tiff);
    if (!read)
        throw std::runtime_error("jbig2: libtiff");
    // An immediate lossless generic region over the whole page, placed with OR, coded with MMR. No
    // end-of-page segment follows, which the library would report as a segment it does not know.
    const std::string region = u32(width) + u32(1) + u32(0) + u32(0) + '\0' + '\1' + mmr;
    // Flag byte 1 after the combination byte selects MMR, so the raw strip is used unchanged; the
    // page is one row high.
    return jbig2PageInfo(width, 1) + jbig2Segment(1, 38, region);
}

// Given pixels must be exactly width × height × components bytes, row by row with components
// interleaved: 4 × 2 RGB takes 24.
std::string jpeg(int width, int height, int components, int quality, const std::string& pixels, JpegScans scans)
{
    std::string px = pixels;
    if (px.empty()) {
        px.resize(static_cast<std::size_t>(width) * height * components);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < components; ++c)
                    px[(static_cast<std::size_t>(y) * width + x) * components + c] = static_cast<char>(
                        (x * 255 / std::max(1, width - 1) + y * 7 * (c + 1) + ((x * 13 + y * 29) % 17)) & 255);
    }
    if (px.size() != static_cast<std::size_t>(width) * height * components)
        throw std::invalid_argument("jpeg: pixel buffer size");

    jpeg_compress_struct cinfo{};
    JpegError err{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    // Every libjpeg error lands here; the compressor and output buffer are freed before throwing.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        throw std::runtime_error("libjpeg failed");
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space and resets quality and scans, so it sits between
    // them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Outside the branch because cinfo.scan_info points into it until compression finishes.
    jpeg_scan_info separate[3] = {};
    if (scans == JpegScans::Progressive) {
        jpeg_simple_progression(&cinfo);
    } else if (scans == JpegScans::ComponentByComponent && components == 3) {
        for (int c = 0; c < 3; ++c) {
            separate[c].comps_in_scan = 1;
            separate[c].component_index[0] = c;
            separate[c].Se = 63;
        }
        cinfo.scan_info = separate;
        cinfo.num_scans = 3;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row =
            reinterpret_cast<JSAMPROW>(px.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

// q and Q keep the cm to this drawing: drawXObject("Im1", 200, 100) gives q 200 0 0 100 0 0 cm
// /Im1 Do Q, stretching the unit square to 200 by 100.
std::string drawXObject(const std::string& name, double a, double b, double c, double d, double e, double f)
{
    return "q " + num(a) + " " + num(b) + " " + num(c) + " " + num(d) + " " + num(e) + " " + num(f) + " cm /" + name +
           " Do Q\n";
}

std::string drawXObject(const std::string& name, double w, double h) { return drawXObject(name, w, 0, 0, h, 0, 0); }

ImageSpec imageSpec(int width, int height, const std::string& colorSpace, int bits, const std::string& filter,
                    const std::string& data, const std::string& extra)
{
    ImageSpec s;
    s.width = width;
    s.height = height;
    s.colorSpace = colorSpace;
    s.bits = bits;
    s.filter = filter;
    s.data = data;
    s.extra = extra;
    return s;
}

// setImage writes /ImageMask true in place of /ColorSpace, so the empty color space is never
// written.
ImageSpec maskSpec(int width, int height, const std::string& filter, const std::string& data, const std::string& extra)
{
    ImageSpec s = imageSpec(width, height, "", 1, filter, data, extra);
    s.imageMask = true;
    return s;
}

PdfBuilder::PdfBuilder() { sections_.emplace_back(); }

// In a single-section file, a reserved number never set is listed as a free entry by build.
int PdfBuilder::reserve() { return next_++; }

int PdfBuilder::addObject(const std::string& body)
{
    int n = reserve();
    setObject(n, body);
    return n;
}

// Raising next_ past n keeps reserve from handing out n. Setting 1 or 2 lands in userSet_, after
// which build adds no default catalog or page tree; setting n twice in the same section keeps the
// later body.
void PdfBuilder::setObject(int n, const std::string& body, int gen)
{
    if (n <= 0)
        throw std::invalid_argument("object number must be positive");
    if (n >= next_)
        next_ = n + 1;
    if (n == 1 || n == 2)
        userSet_[n] = true;
    current().entries[n] = Entry{false, gen, body};
}

int PdfBuilder::addStream(const std::string& dictEntries, const std::string& data)
{
    int n = reserve();
    setStream(n, dictEntries, data);
    return n;
}

void PdfBuilder::setStream(int n, const std::string& dictEntries, const std::string& data, int gen)
{
    setObject(n, streamBody(dictEntries, data, std::to_string(data.size())), gen);
}

void PdfBuilder::setStreamRawLength(int n, const std::string& dictEntries, const std::string& data,
                                    const std::string& lengthText, int gen)
{
    setObject(n, streamBody(dictEntries, data, lengthText), gen);
}

// n stays free with generation nextGen; build links it into the free chain.
void PdfBuilder::freeObject(int n, int nextGen)
{
    if (n <= 0)
        throw std::invalid_argument("object number must be positive");
    if (n >= next_)
        next_ = n + 1;
    current().entries[n] = Entry{true, nextGen, {}};
}

// The content stream is added first, so it takes the lower number; pages_ order becomes the /Kids
// order.
int PdfBuilder::addPage(const PageSpec& page)
{
    std::string contents;
    if (!page.noContents) {
        int c = addStream("", page.content);
        contents = " /Contents " + ref(c);
    }
    int p = addObject("<< /Type /Page /Parent " + ref(pagesNumber()) + " /MediaBox " + page.mediaBox + " /Resources " +
                      page.resources + contents + (page.extra.empty() ? "" : " " + page.extra) + " >>");
    pages_.push_back(p);
    return p;
}

int PdfBuilder::addPage(const std::string& content, const std::string& resources, const std::string& extra)
{
    PageSpec spec;
    spec.content = content;
    spec.resources = resources;
    spec.extra = extra;
    return addPage(spec);
}

int PdfBuilder::addImage(const ImageSpec& image)
{
    int n = reserve();
    setImage(n, image);
    return n;
}

// bits of 0 or less leaves /BitsPerComponent out; extra is written last as raw dictionary text.
void PdfBuilder::setImage(int n, const ImageSpec& image, int gen)
{
    std::string d = "/Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height " +
                    std::to_string(image.height);
    if (image.imageMask)
        d += " /ImageMask true";
    else
        d += " /ColorSpace " + image.colorSpace;
    if (image.bits > 0)
        d += " /BitsPerComponent " + std::to_string(image.bits);
    if (!image.filter.empty())
        d += " /Filter " + image.filter;
    if (!image.decodeParms.empty())
        d += " /DecodeParms " + image.decodeParms;
    if (!image.extra.empty())
        d += " " + image.extra;
    setStream(n, d, image.data, gen);
}

void PdfBuilder::setTrailerExtra(const std::string& entries) { trailerExtra_ = entries; }

// sectionPages_ keeps the page count as the section opens, telling build which pages earlier page
// trees held.
void PdfBuilder::startUpdate(PrevStyle style, const std::string& rawPrev)
{
    Section s;
    s.style = style;
    s.rawPrev = rawPrev;
    sections_.push_back(std::move(s));
    sectionPages_.push_back(pages_.size());
}

std::string PdfBuilder::build()
{
    std::string out = "%PDF-" + header_ + "\n%\xE2\xE3\xCF\xD3\n";
    xrefOffsets_.clear();
    objectOffsets_.clear();

    // The page tree as of the end of each section: written in the first section and again in
    // every section that added pages.
    std::vector<std::size_t> pagesAt = sectionPages_;
    pagesAt.push_back(pages_.size());

    std::map<int, Entry> all; // newest entry of every object, for the free chain
    int size = 3;             // /Size of the section being written: highest object number so far plus one
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        std::map<int, Entry> entries = sections_[s].entries;
        if (!entries.empty())
            size = std::max(size, entries.rbegin()->first + 1);
        if (s + 1 == sections_.size())
            size = std::max(size, next_); // reserved numbers count as free entries of the last section
        std::vector<int> kids(pages_.begin(), pages_.begin() + static_cast<long>(pagesAt[s]));
        bool pagesChanged = s == 0 || pagesAt[s] != pagesAt[s - 1];
        // The default page tree is rewritten only where pages changed, and not when this section
        // holds object 2 or setObject was ever called on it.
        if (pagesChanged && !entries.count(2) && !userSet_.count(2)) {
            std::string k;
            for (int p : kids)
                k += ref(p) + " ";
            entries[2] =
                Entry{false, 0, "<< /Type /Pages /Kids [" + k + "] /Count " + std::to_string(kids.size()) + " >>"};
        }
        if (s == 0 && !entries.count(1) && !userSet_.count(1))
            entries[1] = Entry{false, 0, "<< /Type /Catalog /Pages " + ref(pagesNumber()) + " >>"};

        // This path writes the whole file from the first section and returns.
        if (!compressed_.empty()) {
            if (sections_.size() != 1)
                throw std::logic_error("object streams are only written in single-section files");
            appendObjectStreamSection(entries, size, &out);
            return out;
        }
        // writeFirst_ objects come first in section 0, in the order given, then the rest by
        // number; this moves offsets, not table rows.
        std::vector<int> order = s == 0 ? writeFirst_ : std::vector<int>();
        for (auto& [n, e] : entries)
            if (std::find(order.begin(), order.end(), n) == order.end())
                order.push_back(n);
        for (int n : order) {
            auto it = entries.find(n);
            if (it == entries.end() || it->second.free)
                continue;
            objectOffsets_[n] = out.size();
            out += std::to_string(n) + " " + std::to_string(it->second.gen) + " obj\n" + it->second.body + "\nendobj\n";
        }
        for (auto& [n, e] : entries)
            all[n] = e;

        // Free chain over everything free so far (object 0 heads it).
        std::vector<int> freeNums;
        // Section 0 frees each number below size it leaves unset or free; later sections chain
        // every number whose newest entry so far is free.
        if (s == 0) {
            for (int n = 1; n < size; ++n)
                if (!entries.count(n) || entries[n].free)
                    freeNums.push_back(n);
        } else {
            for (auto& [n, e] : all)
                if (e.free)
                    freeNums.push_back(n);
        }
        // Free {4, 7} gives head 4, then 4 → 7 and 7 → 0.
        std::map<int, int> nextFree;
        for (std::size_t i = 0; i < freeNums.size(); ++i)
            nextFree[freeNums[i]] = i + 1 < freeNums.size() ? freeNums[i + 1] : 0;
        int head = freeNums.empty() ? 0 : freeNums.front();

        // Rows of this section's table.
        std::map<int, std::string> rows;
        // Each row is 20 bytes, ending in CR LF; object 0 links to the head.
        auto freeRow = [&](int n, int gen) {
            int link = n == 0 ? head : nextFree.count(n) ? nextFree[n] : 0;
            return pad(static_cast<std::uint64_t>(link), 10) + " " + pad(static_cast<std::uint64_t>(gen), 5) + " f\r\n";
        };
        // Section 0 lists 0 to size - 1, so unset numbers appear free with generation 0.
        if (s == 0) {
            rows[0] = freeRow(0, 65535);
            for (int n = 1; n < size; ++n) {
                auto it = entries.find(n);
                if (it == entries.end())
                    rows[n] = freeRow(n, 0);
                else if (it->second.free)
                    rows[n] = freeRow(n, it->second.gen);
                else
                    rows[n] = pad(objectOffsets_[n], 10) + " " + pad(static_cast<std::uint64_t>(it->second.gen), 5) +
                              " n\r\n";
            }
        } else {
            // Later sections list only their own entries, plus object 0 when they free something.
            bool anyFree = false;
            for (auto& [n, e] : entries) {
                if (e.free) {
                    rows[n] = freeRow(n, e.gen);
                    anyFree = true;
                } else {
                    rows[n] = pad(objectOffsets_[n], 10) + " " + pad(static_cast<std::uint64_t>(e.gen), 5) + " n\r\n";
                }
            }
            if (anyFree)
                rows[0] = freeRow(0, 65535);
        }

        std::uint64_t xrefAt = out.size();
        xrefOffsets_.push_back(xrefAt);
        out += "xref\n";
        // Rows split at gaps: rows 0, 5, 6 and 9 give subsections "0 1", "5 2" and "9 1".
        for (auto it = rows.begin(); it != rows.end();) {
            auto end = it;
            int first = it->first, count = 0;
            while (end != rows.end() && end->first == first + count) {
                ++end;
                ++count;
            }
            out += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (; it != end; ++it)
                out += it->second;
        }

        out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + ref(catalogNumber());
        if (!trailerExtra_.empty())
            out += " " + trailerExtra_;
        // Integer and Reference give the previous table's offset as a number or as reference text,
        // the Self styles this section's own offset, Raw rawPrev as given.
        if (s > 0) {
            std::uint64_t prev = xrefOffsets_[s - 1];
            switch (sections_[s].style) {
            case PrevStyle::Integer:
                out += " /Prev " + std::to_string(prev);
                break;
            case PrevStyle::Reference:
                out += " /Prev " + std::to_string(prev) + " 0 R";
                break;
            case PrevStyle::SelfInteger:
                out += " /Prev " + std::to_string(xrefAt);
                break;
            case PrevStyle::SelfReference:
                out += " /Prev " + std::to_string(xrefAt) + " 0 R";
                break;
            case PrevStyle::Raw:
                out += " /Prev " + sections_[s].rawPrev;
                break;
            }
        }
        // Each section ends with its own startxref and %%EOF, the layout of incremental updates.
        out += " >>\nstartxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
    }
    return out;
}

// With size 6, object 6 is the object stream and 7 the cross-reference stream, whose /Size is 8.
void PdfBuilder::appendObjectStreamSection(const std::map<int, Entry>& entries, int size, std::string* out)
{
    // Object `size` is the object stream, `size + 1` the cross-reference stream.
    const int objStm = size;
    const int xrefNum = size + 1;
    std::string header, bodies;
    std::map<int, int> index; // compressed object -> its index in the object stream
    // Marked objects become "number offset" pairs, offsets counted from /First, others are written
    // plainly first, all in number order.
    for (auto& [n, e] : entries) {
        if (e.free)
            continue;
        if (compressed_.count(n)) {
            // Since C++17 the right side is evaluated first, so the first marked object gets index
            // 0.
            index[n] = static_cast<int>(index.size());
            header += std::to_string(n) + " " + std::to_string(bodies.size()) + " ";
            bodies += e.body + "\n";
            continue;
        }
        objectOffsets_[n] = out->size();
        *out += std::to_string(n) + " " + std::to_string(e.gen) + " obj\n" + e.body + "\nendobj\n";
    }
    // The plain data of a stream, or what its coding makes of it, and the coding's entries.
    auto coded = [](const std::pair<std::string, Coding>& coding, const std::string& dict, const std::string& data) {
        // An empty coding stores the data as is; nonempty coding text joins the dictionary.
        const std::string stored = coding.second ? coding.second(data) : data;
        return streamBody(dict + (coding.first.empty() ? "" : " " + coding.first), stored,
                          std::to_string(stored.size()));
    };
    objectOffsets_[objStm] = out->size();
    *out += std::to_string(objStm) + " 0 obj\n" +
            coded(objectStreamCoding_,
                  "/Type /ObjStm /N " + std::to_string(index.size()) + " /First " + std::to_string(header.size()),
                  header + bodies) +
            "\nendobj\n";

    // Entries of 1 + 4 + 2 bytes: type, offset or object stream, generation or index.
    std::string rows;
    auto put = [&rows](std::uint64_t value, int width) {
        for (int k = width - 1; k >= 0; --k)
            rows += static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    const std::uint64_t xrefAt = out->size();
    // Type 1 rows give offsets of plain objects, the object stream and this stream itself; type 2
    // rows the stream and index; type 0 the rest, object 0 with generation 65535.
    for (int n = 0; n <= xrefNum; ++n) {
        auto it = entries.find(n);
        if (n == xrefNum) {
            put(1, 1), put(xrefAt, 4), put(0, 2);
        } else if (index.count(n)) {
            put(2, 1), put(static_cast<std::uint64_t>(objStm), 4), put(static_cast<std::uint64_t>(index[n]), 2);
        } else if (n == objStm || (it != entries.end() && !it->second.free)) {
            put(1, 1), put(objectOffsets_[n], 4), put(n == objStm ? 0 : static_cast<std::uint64_t>(it->second.gen), 2);
        } else {
            put(0, 1), put(0, 4), put(n == 0 ? 65535 : 0, 2);
        }
    }
    xrefOffsets_.push_back(xrefAt);
    std::string dict = "/Type /XRef /Size " + std::to_string(xrefNum + 1) + " /W [1 4 2] /Root " + ref(catalogNumber());
    if (!trailerExtra_.empty())
        dict += " " + trailerExtra_;
    *out += std::to_string(xrefNum) + " 0 obj\n" + coded(xrefStreamCoding_, dict, rows) + "\nendobj\nstartxref\n" +
            std::to_string(xrefAt) + "\n%%EOF\n";
}

// Returns what writeFile returns for a fresh build.
bool PdfBuilder::writeTo(const std::string& path) { return writeFile(path, build()); }

} // namespace testpdf
