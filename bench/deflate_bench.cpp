// Whole-buffer compression with zlib (compress2) against libdeflate on the data of real documents.
//
//   bench_deflate [file or folder ...]      default: ../shared/corpus
//
// Two kinds of input are collected from every PDF: "streams", each stream that is not an image,
// decoded (what recompression deflates), and "objects", per document the text of its objects that
// are not streams, one after another (what an object stream holds). Each buffer is compressed whole
// at levels 1, 6 and 9 by both libraries, in zlib format; every libdeflate result is checked to
// decode to its input. Reports per level and kind: compressed bytes, MB/s of input, and the ratios
// libdeflate / zlib.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include <poppler/GlobalParams.h>
#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/pdflib/PopplerSetup.h"

namespace {

using Buffer = std::vector<unsigned char>;
// Decoded streams are capped at 64 MiB (67,108,864 bytes), which limits the memory taken by huge
// streams.
constexpr size_t kMaxStream = size_t(64) << 20;

struct Inputs {
    std::vector<Buffer> streams;
    std::vector<Buffer> objects;
};

// Reads in 64 KiB chunks until the stream ends or the cap is reached. The size is checked after
// each read, so a buffer can pass the cap by less than one chunk, for example up to 64 MiB +
// 65,535 bytes.
Buffer DecodedStream(Stream *stream)
{
    Buffer data;
    unsigned char chunk[65536];
    stream->reset();
    int got;
    while ((got = stream->doGetChars(sizeof chunk, chunk)) > 0 && data.size() < kMaxStream)
        data.insert(data.end(), chunk, chunk + got);
    stream->close();
    return data;
}

void Collect(const std::filesystem::path &file, Inputs *inputs)
{
    // A document that does not open is reported and adds nothing to either kind of input.
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(file.string()));
    if (!doc->isOk()) {
        std::fprintf(stderr, "bench_deflate: skipping %s (cannot open)\n", file.c_str());
        return;
    }
    XRef *xref = doc->getXRef();
    char *text = nullptr;
    size_t textSize = 0;
    // open_memstream gives a growing in-memory FILE whose text and textSize are valid only after
    // fclose. If it fails, objects is null and this document adds no object text.
    FILE *objects = open_memstream(&text, &textSize);
    // Object 0 heads the free list in PDF, so numbering starts at 1; free and missing entries are
    // skipped.
    for (int num = 1; num < xref->getNumObjects(); ++num) {
        const XRefEntry *entry = xref->getEntry(num);
        if (entry == nullptr || entry->type == xrefEntryFree)
            continue;
        Object obj = xref->fetch(num, entry->gen);
        if (obj.isStream()) {
            // Image streams are left out, and decoded streams under 100 bytes are dropped.
            if (obj.streamGetDict()->lookup("Subtype").isName("Image"))
                continue;
            Buffer data = DecodedStream(obj.getStream());
            if (data.size() >= 100)
                inputs->streams.push_back(std::move(data));
        } else if (objects != nullptr && !obj.isNull()) {
            // Each object is written as its number and 0, then its printed text, one object per
            // line.
            std::fprintf(objects, "%d 0 ", num);
            obj.print(objects);
            std::fputc('\n', objects);
        }
    }
    // The text is read and freed only after a successful fclose. A document whose objects come to
    // under 100 bytes adds no buffer.
    if (objects != nullptr && std::fclose(objects) == 0) {
        if (textSize >= 100)
            inputs->objects.emplace_back(text, text + textSize);
        std::free(text);
    }
}

// bytes is the compressed total of one round over all buffers, and seconds is the average time per
// round.
struct Result {
    size_t bytes = 0;
    double seconds = 0;
};

// Runs whole rounds over every buffer until at least 0.5 s has passed, then divides by the number
// of rounds. For example, rounds of 0.2 s each stop after 3 rounds at 0.6 s, and 0.2 s is
// reported. bytes is reset each round, so it holds one round's total.
template <typename Compress>
Result Measure(const std::vector<Buffer> &buffers, Compress compress)
{
    Result result;
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    do {
        result.bytes = 0;
        for (const Buffer &b : buffers)
            result.bytes += compress(b);
        ++rounds;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (result.seconds < 0.5);
    result.seconds /= rounds;
    return result;
}

size_t WithZlib(const Buffer &in, int level, Buffer *out)
{
    // compressBound is zlib's worst-case size, so compress2 has room. compress2 then writes the
    // actual length into size, and that length is returned while out keeps its larger size.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out->resize(size);
    if (compress2(out->data(), &size, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) {
        std::fprintf(stderr, "bench_deflate: zlib failed\n");
        std::exit(1);
    }
    return size;
}

size_t WithLibdeflate(libdeflate_compressor *c, const Buffer &in, Buffer *out)
{
    // libdeflate returns 0 when the output does not fit; with the bound as capacity, a 0 is
    // treated as failure and ends the program.
    out->resize(libdeflate_zlib_compress_bound(c, in.size()));
    const size_t size = libdeflate_zlib_compress(c, in.data(), in.size(), out->data(), out->size());
    if (size == 0) {
        std::fprintf(stderr, "bench_deflate: libdeflate failed\n");
        std::exit(1);
    }
    out->resize(size);
    return size;
}

// Every libdeflate result must come back whole through zlib.
void CheckRoundTrip(libdeflate_compressor *c, const std::vector<Buffer> &buffers)
{
    Buffer packed, unpacked;
    for (const Buffer &b : buffers) {
        WithLibdeflate(c, b, &packed);
        uLongf size = static_cast<uLongf>(b.size());
        // One spare byte lets a result that decodes longer than the input show up as a size
        // mismatch.
        unpacked.resize(b.size() + 1);
        if (uncompress(unpacked.data(), &size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
            size != b.size() || !std::equal(b.begin(), b.end(), unpacked.begin())) {
            std::fprintf(stderr, "bench_deflate: libdeflate output does not decode to its input\n");
            std::exit(1);
        }
    }
}

size_t TotalBytes(const std::vector<Buffer> &buffers)
{
    size_t n = 0;
    for (const Buffer &b : buffers)
        n += b.size();
    return n;
}

// For each level, the round trip is checked first and then both libraries are timed on the same
// buffers, sharing one scratch buffer. The size ratio is libdeflate bytes over zlib bytes, and the
// speed ratio is zlib time over libdeflate time, so 0.4 s against 0.1 s prints 4.00, meaning
// libdeflate is four times faster.
void Report(const char *kind, const std::vector<Buffer> &buffers)
{
    const size_t input = TotalBytes(buffers);
    Buffer scratch;
    for (int level : {1, 6, 9}) {
        libdeflate_compressor *c = libdeflate_alloc_compressor(level);
        if (c == nullptr) {
            std::fprintf(stderr, "bench_deflate: no libdeflate compressor\n");
            std::exit(1);
        }
        CheckRoundTrip(c, buffers);
        const Result z = Measure(buffers, [&](const Buffer &b) { return WithZlib(b, level, &scratch); });
        const Result d = Measure(buffers, [&](const Buffer &b) { return WithLibdeflate(c, b, &scratch); });
        libdeflate_free_compressor(c);
        // MB/s divides the input in millions of bytes, not compressed bytes, by the time per
        // round.
        const double mb = double(input) / 1e6;
        std::printf("%-8s %5zu %11zu %5d | %11zu %8.1f | %11zu %8.1f | %6.4f %6.2f\n", kind, buffers.size(), input,
                    level, z.bytes, mb / z.seconds, d.bytes, mb / d.seconds, double(d.bytes) / double(z.bytes),
                    z.seconds / d.seconds);
    }
}

} // namespace

int main(int argc, char **argv)
{
    PopplerSetup poppler;
    std::vector<std::filesystem::path> files;
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments, the default corpus folder is used.
    if (args.empty())
        args.push_back("../shared/corpus");
    for (const std::string &arg : args) {
        // Only .pdf files directly inside a folder are taken, without recursion. Any other
        // argument is taken as a file whatever its extension.
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg))
                if (entry.path().extension() == ".pdf")
                    files.push_back(entry.path());
        } else {
            files.emplace_back(arg);
        }
    }
    // Sorting keeps the collection order, and so the buffer order, the same from run to run.
    std::sort(files.begin(), files.end());
    Inputs inputs;
    for (const auto &file : files)
        Collect(file, &inputs);

    // The column widths match the row format in Report.
    std::printf("%-8s %5s %11s %5s | %11s %8s | %11s %8s | %6s %6s\n", "kind", "count", "input", "level", "zlib",
                "MB/s", "libdeflate", "MB/s", "size", "speed");
    Report("streams", inputs.streams);
    Report("objects", inputs.objects);
    return 0;
}
