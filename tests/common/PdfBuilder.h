#pragma once

// A tiny PDF builder for tests: small files made in memory from object bodies given as PDF text,
// with pages, content streams, image XObjects with chosen filters, incremental updates and free
// entries, and a correct classic cross-reference table for every section.
//
//   testpdf::PdfBuilder b;
//   int img = b.addImage(testpdf::imageSpec(4, 2, "/DeviceGray", 8, "", std::string(8, '\x80')));
//   b.addPage(testpdf::drawXObject("Im1", 100, 50), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
//   std::string pdf = b.build();
//
// Object 1 is always the catalog and object 2 the page tree; both are written by build() unless
// the test replaced them with setObject().

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testpdf {

// "12 0 R"
std::string ref(int num, int gen = 0);

// Encoders for stream data (each returns the encoded bytes).
std::string flate(const std::string& data);
// A zlib stream of `count` zero bytes, made without compressing them all: the compressed form of
// a run of zeros is repeated, so that gigabytes cost a few megabytes and milliseconds.
std::string flateOfZeros(unsigned long long count);
std::string ascii85(const std::string& data);   // ends with "~>"
std::string asciiHex(const std::string& data);  // ends with ">"
std::string runLength(const std::string& data); // ends with the EOD byte 128
// JBIG2 data (without globals) of one page of one row that decodes to `data`: a generic region of
// data.size() * 8 pixels coded with MMR.
std::string jbig2(const std::string& data);
// JBIG2 segments that declare a blank page of width x height pixels and end it.
std::string jbig2BlankPage(std::uint32_t width, std::uint32_t height);
// JBIG2 data of a page of width x height pixels covered by one generic region coded arithmetically
// in a few bytes: the library decodes every pixel of it, one by one (a minute for 40000 x 40000).
std::string jbig2SlowPage(std::uint32_t width, std::uint32_t height);

// How a JPEG's scans are laid out: one interleaved scan, progressive scans, or (colour only) a
// sequential scan of each component in turn.
enum class JpegScans { Baseline, Progressive, ComponentByComponent };
// A JPEG made with libjpeg at the given quality (1..100, force-baseline tables).
// components 1 (gray) or 3 (colour, YCbCr with a luminance and a chrominance table).
// pixels: width*height*components bytes; empty gives a smooth generated pattern.
std::string jpeg(int width, int height, int components, int quality, const std::string& pixels = {},
                 JpegScans scans = JpegScans::Baseline);

// Content-stream snippets.
// "q a b c d e f cm /Name Do Q\n"
std::string drawXObject(const std::string& name, double a, double b, double c, double d, double e = 0, double f = 0);
// Draws the named XObject at w x h points with its lower left corner at (x, y).
std::string drawXObject(const std::string& name, double w, double h);

struct ImageSpec {
    int width = 1;
    int height = 1;
    std::string colorSpace =
        "/DeviceGray";       // any PDF text: "/DeviceRGB", "[/Indexed /DeviceRGB 1 <000000ffffff>]", "5 0 R"
    int bits = 8;            // /BitsPerComponent; 0 leaves it out
    bool imageMask = false;  // writes /ImageMask true and no /ColorSpace
    std::string filter;      // PDF text for /Filter: "", "/FlateDecode", "[/ASCII85Decode /DCTDecode]"
    std::string decodeParms; // PDF text for /DecodeParms, or empty
    std::string extra;       // more dictionary entries, e.g. "/SMask 9 0 R"
    std::string data;        // stream data exactly as stored (already encoded)
};

// Shorthand for the common fields of an image.
ImageSpec imageSpec(int width, int height, const std::string& colorSpace, int bits, const std::string& filter,
                    const std::string& data, const std::string& extra = "");
// A stencil mask (/ImageMask true, 1 bit).
ImageSpec maskSpec(int width, int height, const std::string& filter, const std::string& data,
                   const std::string& extra = "");

struct PageSpec {
    std::string content;             // content stream data (not compressed)
    std::string resources = "<< >>"; // PDF text for /Resources
    std::string mediaBox = "[0 0 612 792]";
    std::string extra;       // more page entries: "/Rotate 90", "/CropBox [...]"
    bool noContents = false; // write no /Contents entry at all
};

// How a trailer of an update section names the previous section.
enum class PrevStyle {
    Integer,       // /Prev 1234
    Reference,     // /Prev 1234 0 R
    SelfInteger,   // /Prev <offset of this very section>
    SelfReference, // /Prev <offset of this very section> 0 R
    Raw,           // /Prev followed by the text given with the section
};

class PdfBuilder {
public:
    PdfBuilder();

    // Objects. Bodies are PDF text ("<< /Type /Foo >>", "42", "[1 2 3]").
    int reserve(); // a fresh object number, no body yet
    int addObject(const std::string& body);
    void setObject(int num, const std::string& body, int gen = 0);
    // A stream: dictEntries are the entries without the enclosing << >> and without /Length.
    int addStream(const std::string& dictEntries, const std::string& data);
    void setStream(int num, const std::string& dictEntries, const std::string& data, int gen = 0);
    // Like setStream, but /Length is written exactly as given ("5 0 R", "/Foo", "12").
    void setStreamRawLength(int num, const std::string& dictEntries, const std::string& data,
                            const std::string& lengthText, int gen = 0);
    // Marks the object free in the current section; its entry gets generation nextGen.
    void freeObject(int num, int nextGen = 1);
    // Stores the object (which must be no stream) inside an object stream. A file with such
    // objects is written with a cross-reference stream instead of a classic table, and has only
    // one section.
    void compress(int num) { compressed_.insert(num); }
    // Stores the object stream's data (or the cross-reference stream's entries) as `code` makes it
    // of the plain data, with `entries` ("/Filter /JBIG2Decode") added to the stream's dictionary.
    using Coding = std::function<std::string(const std::string&)>;
    void codeObjectStream(const std::string& entries, Coding code) { objectStreamCoding_ = {entries, std::move(code)}; }
    void codeXRefStream(const std::string& entries, Coding code) { xrefStreamCoding_ = {entries, std::move(code)}; }

    // Pages, in order. The content stream and the page object are added as new objects.
    int addPage(const PageSpec& page);
    int addPage(const std::string& content, const std::string& resources = "<< >>", const std::string& extra = "");
    int addImage(const ImageSpec& image);
    void setImage(int num, const ImageSpec& image, int gen = 0);

    // Entries added to every trailer, e.g. "/Info 7 0 R".
    void setTrailerExtra(const std::string& entries);
    void setHeader(const std::string& version) { header_ = version; } // default "1.4"
    // Writes these objects of the first section, in this order, before all others (which follow in
    // the order of their numbers).
    void writeFirst(const std::vector<int>& nums) { writeFirst_ = nums; }

    // Starts an incremental update: everything set, added or freed afterwards goes into a new
    // section appended to the file, whose trailer points back with /Prev in the given style.
    void startUpdate(PrevStyle style = PrevStyle::Integer, const std::string& rawPrev = "");

    // The whole file. Byte offsets of every section's "xref" are available afterwards.
    std::string build();
    const std::vector<std::uint64_t>& xrefOffsets() const { return xrefOffsets_; }
    const std::map<int, std::uint64_t>& objectOffsets() const
    {
        return objectOffsets_;
    } // of the last build, per object's newest body

    // Writes build() to a file; false when writing fails.
    bool writeTo(const std::string& path);

    int catalogNumber() const { return 1; }
    int pagesNumber() const { return 2; }
    int pageCount() const { return static_cast<int>(pages_.size()); }

private:
    struct Entry {
        bool free = false;
        int gen = 0;
        std::string body; // full text between "N G obj\n" and "\nendobj"
    };
    struct Section {
        std::map<int, Entry> entries;
        PrevStyle style = PrevStyle::Integer;
        std::string rawPrev;
    };

    Section& current() { return sections_.back(); }
    // The object stream and the cross-reference stream that end a file with compressed objects.
    void appendObjectStreamSection(const std::map<int, Entry>& entries, int size, std::string* out);

    std::vector<Section> sections_;
    std::vector<int> pages_;
    std::map<int, bool> userSet_; // catalog/pages replaced by the test
    std::set<int> compressed_;    // objects kept in the object stream
    std::pair<std::string, Coding> objectStreamCoding_, xrefStreamCoding_;
    int next_ = 3;
    std::string trailerExtra_;
    std::string header_ = "1.4";
    std::vector<int> writeFirst_;
    std::vector<std::uint64_t> xrefOffsets_;
    std::map<int, std::uint64_t> objectOffsets_;
    std::vector<std::size_t> sectionPages_; // page count at the end of every finished section
};

} // namespace testpdf
