// Memory that objects declare before the library is given them: sampled functions of colour spaces,
// and the page and region bitmaps of JBIG2 data, read from the declarations alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include "engine/pdflib/DeclaredMemory.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/pdflib/ReadStop.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

using testpdf::ref;

// Writes the built file and opens it.
std::unique_ptr<PDFDoc> Open(testpdf::PdfBuilder &b, const testpdf::TempDir &dir)
{
    const std::string path = dir.file("declared.pdf");
    EXPECT_TRUE(b.writeTo(path));
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()), std::optional<GooString>(),
                                    std::optional<GooString>());
}

// Reads the one stream of a file made of `entries` and `data` with `read`, through a stop that
// answers `stopAtOnce` at its first question. The first question comes after the first megabyte;
// after a stop, none.
void ReadThroughStop(const std::string &entries, const std::string &data, bool stopAtOnce,
                     const std::function<void(Stream *, ReadStop *)> &read)
{
    testpdf::PdfBuilder b;
    const int stream = b.addStream(entries, data);
    b.addPage("BT ET\n");
    testpdf::TempDir dir;
    auto doc = Open(b, dir);
    ASSERT_TRUE(doc->isOk());
    Object object = doc->getXRef()->fetch(stream, 0);
    ASSERT_TRUE(object.isStream());
    int questions = 0;
    ReadStop stop([&] {
        ++questions;
        return stopAtOnce;
    });
    read(object.getStream(), &stop);
    if (stopAtOnce)
        EXPECT_EQ(questions, 1);
    else
        EXPECT_GE(questions, 1);
}

// A sampled function with the given /Size entries and number of outputs.
int SampledFunction(testpdf::PdfBuilder &b, const std::string &sizes, int outputs)
{
    std::string domain, range;
    for (std::size_t i = 0, n = 1 + std::count(sizes.begin(), sizes.end(), ' '); i < n; ++i)
        domain += "0 1 ";
    for (int i = 0; i < outputs; ++i)
        range += "0 1 ";
    return b.addStream(
        "/FunctionType 0 /Domain [" + domain + "] /Range [" + range + "] /Size [" + sizes + "] /BitsPerSample 8", "");
}

std::string U32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A segment header with a one-byte page association and no referred-to segments, and its data.
std::string Segment(std::uint32_t number, int type, const std::string &data, std::uint32_t length = 0xfffffffe)
{
    return U32(number) + static_cast<char>(type) + '\0' + '\1' + U32(length == 0xfffffffe ? data.size() : length) +
           data;
}

std::string PageInfo(std::uint32_t w, std::uint32_t h, int striping = 0)
{
    return Segment(0, 48,
                   U32(w) + U32(h) + U32(0) + U32(0) + '\0' + static_cast<char>(striping >> 8) +
                       static_cast<char>(striping));
}

// An immediate generic region of w x h at (x, y), without coded data.
std::string Region(std::uint32_t number, std::uint32_t w, std::uint32_t h, std::uint32_t y = 0)
{
    return Segment(number, 38, U32(w) + U32(h) + U32(0) + U32(y) + '\0');
}

constexpr long long kMB = 1 << 20;

} // namespace

// A colour space's functions are found wherever it names them and added up; what the library
// refuses before allocating counts nothing, and loops end. The JBIG2 data of the streams the library
// reads whole to build the space (ICC profiles, functions, palettes) counts too, named after its
// stream.
TEST(DeclaredMemory, ColorSpaces)
{
    PopplerSetup setup;
    struct Case {
        const char *what;
        // Adds what the space needs; returns the space as PDF text. *named is the object the memory
        // names.
        std::function<std::string(testpdf::PdfBuilder &, int *named)> space;
        long long bytes;
        bool exceeds;
        std::string largest = "a sampled function";
        std::string unread = "";
    };
    const std::string page = testpdf::jbig2BlankPage(100000, 100000);
    const std::string declared = " coded as a JBIG2 page of 100000 x 100000";
    const Case cases[] = {
        {"a device space", [](testpdf::PdfBuilder &, int *) { return std::string("/DeviceRGB"); }, 0, false},
        {"a Separation space of 256 samples",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "256", 3);
             return "[/Separation /Spot /DeviceRGB " + ref(*f) + "]";
         },
         256 * 3 * 8, false},
        {"a Separation space of 89,000,000 samples",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "89000000", 3);
             return "[/Separation /Spot /DeviceRGB " + ref(*f) + "]";
         },
         89000000LL * 3 * 8, true},
        {"two inputs of 20,000 samples each",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "20000 20000", 1);
             return "[/DeviceN [/A /B] /DeviceGray " + ref(*f) + "]";
         },
         20000LL * 20000 * 8, true},
        {"a palette over a Separation space",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "89000000", 1);
             return "[/Indexed [/Separation /Spot /DeviceGray " + ref(*f) + "] 1 <00ff>]";
         },
         89000000LL * 8, true},
        {"DeviceN colorants, each under the budget, together above it",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "35000000", 1);
             const std::string spot = "[/Separation /S /DeviceGray " + ref(*f) + "]";
             return "[/DeviceN [/A /B] /DeviceGray " + ref(SampledFunction(b, "2 2", 1)) + " << /Colorants << /A " +
                    spot + " /B " + spot + " >> >>]";
         },
         2 * 35000000LL * 8 + 4 * 8, true},
        {"the parts of a stitching function",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "40000000", 1);
             int stitching = b.addObject("<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] "
                                         "/Functions [" +
                                         ref(*f) + " " + ref(*f) + "] >>");
             return "[/Separation /Spot /DeviceGray " + ref(stitching) + "]";
         },
         2 * 40000000LL * 8, true},
        {"the alternate of an ICC-based space, under a pattern space",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "89000000", 1);
             int profile = b.addStream("/N 1 /Alternate [/Separation /Spot /DeviceGray " + ref(*f) + "]", "");
             return "[/Pattern [/ICCBased " + ref(profile) + "]]";
         },
         89000000LL * 8, true},
        {"a size the library refuses",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = SampledFunction(b, "0", 1);
             return "[/Separation /Spot /DeviceGray " + ref(*f) + "]";
         },
         0, false},
        {"a palette over itself",
         [](testpdf::PdfBuilder &b, int *f) {
             int space = b.reserve();
             b.setObject(space, "[/Indexed " + ref(space) + " 1 <00ff>]");
             return ref(space);
         },
         0, false},
        {"an ICC profile coded with JBIG2",
         [&](testpdf::PdfBuilder &b, int *profile) {
             *profile = b.addStream("/N 3 /Filter /JBIG2Decode", page);
             return "[/ICCBased " + ref(*profile) + "]";
         },
         12500LL * 100000, true, "an ICC profile" + declared},
        {"a sampled function's samples coded with JBIG2, beside its table",
         [&](testpdf::PdfBuilder &b, int *f) {
             *f = b.addStream("/FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [256] /BitsPerSample 8 "
                              "/Filter [/FlateDecode /JBIG2Decode]",
                              testpdf::flate(page));
             return "[/Separation /Spot /DeviceRGB " + ref(*f) + "]";
         },
         256 * 3 * 8 + 12500LL * 100000, true, "a sampled function" + declared},
        {"a PostScript function coded with JBIG2, a part of a stitching function",
         [&](testpdf::PdfBuilder &b, int *f) {
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /JBIG2Decode", page);
             return "[/Separation /Spot /DeviceGray << /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] "
                    "/Functions [" +
                    ref(*f) + "] >>]";
         },
         12500LL * 100000, true, "a PostScript function" + declared},
        {"a palette given as a stream coded with JBIG2",
         [&](testpdf::PdfBuilder &b, int *palette) {
             *palette = b.addStream("/Filter /JBIG2Decode", page);
             return "[/Indexed /DeviceGray 1 " + ref(*palette) + "]";
         },
         12500LL * 100000, true, "a palette" + declared},
        // Within the budget, image data is still decoded whole, in a call no stop ends: it is not
        // handed over either.
        {"an ICC profile coded with JBIG2 within the budget",
         [](testpdf::PdfBuilder &b, int *profile) {
             *profile = b.addStream("/N 1 /Filter /JBIG2Decode", testpdf::jbig2BlankPage(64, 8));
             return "[/ICCBased " + ref(*profile) + "]";
         },
         64, true, "an ICC profile coded as a JBIG2 page of 64 x 8",
         "an ICC profile coded with JBIG2Decode, which the library would decode whole in a call that cannot be "
         "stopped"},
        {"a PostScript function coded with JPEG",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter [/FlateDecode /DCTDecode]",
                              testpdf::flate(testpdf::jpeg(8, 8, 1, 50)));
             return "[/Separation /Spot /DeviceGray " + ref(*f) + "]";
         },
         0, true, "", "a PostScript function coded with DCTDecode, which the library would decode whole in a call "
                      "that cannot be stopped"},
        // Profiles and PostScript code are read to their end: what the library holds of them counts,
        // and data longer than is read to measure it, or code nested deeper than the library's parser
        // reaches, is never handed over.
        {"a compressed ICC profile",
         [](testpdf::PdfBuilder &b, int *profile) {
             *profile = b.addStream("/N 3 /Filter /FlateDecode", testpdf::flate(std::string(3000, 'p')));
             return "[/ICCBased " + ref(*profile) + "]";
         },
         3 * 3000, false, "an ICC profile of 3000 bytes"},
        {"an ICC profile that decodes past the read",
         [](testpdf::PdfBuilder &b, int *profile) {
             *profile = b.addStream("/N 3 /Filter [/FlateDecode /FlateDecode]",
                                    testpdf::flate(testpdf::flateOfZeros(kWholeReadLimit + 1)));
             return "[/ICCBased " + ref(*profile) + "]";
         },
         0, true, "", "an ICC profile longer than the 64 MB read to measure it"},
        {"a PostScript function, comments aside",
         [](testpdf::PdfBuilder &b, int *f) {
             // A brace, a number, three operators, a brace: 3 + 4 + 1 entries.
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                              testpdf::flate("{ % {{{ a comment\n0.5 mul dup exch }"));
             return "[/Separation /Spot /DeviceGray " + ref(*f) + "]";
         },
         8 * 16 + 2 * 36, false, "a PostScript function of 36 bytes"},
        {"PostScript blocks nested as deep as the library parses",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1]",
                              std::string(kPostScriptNesting, '{') + std::string(kPostScriptNesting, '}'));
             return "[/Separation /Spot /DeviceGray " + ref(*f) + "]";
         },
         kPostScriptNesting * 4 * 16 + 2 * 2 * kPostScriptNesting, false, "a PostScript function of 512 bytes"},
        {"PostScript blocks nested deeper, in a stitching function",
         [](testpdf::PdfBuilder &b, int *f) {
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                              testpdf::flate(std::string(3000000, '{')));
             return "[/Separation /Spot /DeviceGray << /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] "
                    "/Functions [" +
                    ref(*f) + "] >>]";
         },
         0, true, "", "a PostScript function whose blocks nest 3000000 deep, more than the 256 the library can parse"},
        {"PostScript code of more entries than the budget holds",
         [](testpdf::PdfBuilder &b, int *f) {
             std::string code = "{";
             for (int i = 0; i < 10000000; ++i)
                 code += "{}";
             *f = b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode", testpdf::flate(code));
             return "[/Separation /Spot /DeviceGray " + ref(*f) + "]";
         },
         (3 + 40000000LL) * 16 + 2 * 20000001LL, true, "a PostScript function of 20000001 bytes"},
        // The library parses a stitching function's parts by calling itself, with a copy of the
        // functions on the way each time: a chain deeper than is measured is not handed over, and
        // neither is a space of more objects than are looked at. A loop it refuses itself.
        {"stitching functions chained deeper than is measured",
         [](testpdf::PdfBuilder &b, int *f) {
             int next = b.addObject("<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
             for (int i = 0; i < 20; ++i) {
                 next = b.addObject("<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [" +
                                    ref(next) + "] >>");
                 if (i == 3)
                     *f = next; // the 17th from the top
             }
             return "[/Separation /Spot /DeviceGray " + ref(next) + "]";
         },
         0, true, "", "a stitching function whose parts nest more than 16 deep"},
        {"a stitching function that is its own part",
         [](testpdf::PdfBuilder &b, int *) {
             const int f = b.reserve();
             b.setObject(f, "<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [" + ref(f) + "] >>");
             return "[/Separation /Spot /DeviceGray " + ref(f) + "]";
         },
         0, false},
        {"a stitching function of more parts than are looked at",
         [](testpdf::PdfBuilder &b, int *) {
             std::string parts;
             for (int i = 0; i < 5000; ++i)
                 parts += "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> ";
             return "[/Separation /Spot /DeviceGray << /FunctionType 3 /Domain [0 1] /Functions [" + parts + "] >>]";
         },
         0, true, "", "a colour space built from more than 4096 objects"},
        // What could not be read is named, rather than the largest of what could.
        {"JBIG2 data that cannot be read for its declarations, beside a sampled function",
         [&](testpdf::PdfBuilder &b, int *profile) {
             const int globals = b.addStream("/Filter /JBIG2Decode", page);
             *profile = b.addStream("/N 1 /Filter /JBIG2Decode /DecodeParms << /JBIG2Globals " + ref(globals) + " >>",
                                    testpdf::jbig2BlankPage(8, 8));
             return "[/Separation /Spot [/ICCBased " + ref(*profile) + "] " + ref(SampledFunction(b, "256", 1)) + "]";
         },
         256 * 8, true, "a sampled function", "JBIG2 globals that are JBIG2 data themselves"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        int function = 0;
        const int holder = b.addObject("<< /CS " + c.space(b, &function) + " >>");
        b.addPage("BT ET\n");
        testpdf::TempDir dir;
        auto doc = Open(b, dir);
        ASSERT_TRUE(doc->isOk());
        Object dict = doc->getXRef()->fetch(holder, 0);
        const DeclaredMemory memory = ColorSpaceMemory(dict.dictLookup("CS"));
        EXPECT_EQ(memory.bytes, c.bytes);
        EXPECT_EQ(memory.Exceeds(), c.exceeds);
        EXPECT_EQ(memory.unread, c.unread);
        if (c.bytes > 0 || !c.unread.empty()) {
            EXPECT_EQ(memory.object, function);
        }
        if (c.bytes > 0) {
            EXPECT_EQ(memory.what, c.largest);
        }
    }
}

TEST(DeclaredMemory, DescribesTheObject)
{
    DeclaredMemory memory;
    memory.Add(89000000LL * 3 * 8, 5, "a sampled function");
    EXPECT_EQ(memory.Describe(), "object 5, a sampled function, would need 2037 MB, more than the 512 MB allowed");
    // A reservation refused: the rest of the budget is held by other decodings.
    EXPECT_EQ(memory.Describe(true),
              "object 5, a sampled function, would need 2037 MB, more than is left of the 512 MB allowed");
    memory.unread = "JBIG2 data whose declarations were not all read";
    EXPECT_EQ(memory.Describe(), "object 5, JBIG2 data whose declarations were not all read");
}

// The bitmaps JBIG2 data declares: the page (in the data or its globals), its regions, and the
// rows regions add to a striped page, read from segment headers as the library reads them.
TEST(DeclaredMemory, Jbig2Bitmaps)
{
    PopplerSetup setup;
    // Referred-to segments in the long form: the count's four bytes, then a byte of retention flags
    // per eight segments (as the library counts them), then the segments' numbers.
    std::string longForm = U32(1) + '\x30' + U32(0xe0000008) + std::string(2, '\0') + std::string(8, '\0') + '\1' +
                           U32(19) + U32(100000) + U32(100000) + U32(0) + U32(0) + '\0' + std::string(2, '\0');
    struct Case {
        const char *what;
        std::string data;
        std::string globals; // empty: none
        // The filters, as "[... /JBIG2Decode ...]": Flate before the JBIG2 decoder compresses the
        // data, a decoder after it reads its bitmap.
        std::string filters;
        long long bytes;
        std::string largest;
        std::string globalsFilter = ""; // the globals' own /Filter
        std::string unread = "";
    };
    const std::string alone = "[/JBIG2Decode]";
    const Case cases[] = {
        {"a page of a scanned sheet", PageInfo(2550, 3300), "", alone, 319LL * 3300, "a JBIG2 page of 2550 x 3300"},
        {"a page of 100000 x 100000", PageInfo(100000, 100000), "", alone, 12500LL * 100000,
         "a JBIG2 page of 100000 x 100000"},
        {"a page of 60000 x 60000", PageInfo(60000, 60000), "", alone, 7500LL * 60000, "a JBIG2 page of 60000 x 60000"},
        {"the page in the globals", Region(1, 8, 8), PageInfo(100000, 100000), alone, 12500LL * 100000 + 8,
         "a JBIG2 page of 100000 x 100000"},
        {"a region larger than its page", PageInfo(8, 8) + Region(1, 70000, 70000), "", alone, 8 + 8750LL * 70000,
         "a JBIG2 region of 70000 x 70000"},
        {"a striped page grown by a region", PageInfo(80000, 0xffffffffu, 0x8080) + Region(1, 8, 8, 59992), "", alone,
         10000LL * 128 + 8 + 10000LL * 60000, "a JBIG2 page of 80000 x 60000"},
        {"referred-to segments in the long form", longForm, "", alone, 12500LL * 100000,
         "a JBIG2 page of 100000 x 100000"},
        {"a segment of unknown length ends the reading",
         Segment(0, 38, std::string(17, '\0'), 0xffffffffu) + PageInfo(100000, 100000), "", alone, 0, ""},
        {"compressed data", PageInfo(100000, 100000), "", "[/FlateDecode /JBIG2Decode]", 12500LL * 100000,
         "a JBIG2 page of 100000 x 100000"},
        {"a decoder after the JBIG2 decoder, globals beside it", Region(1, 8, 8), PageInfo(100000, 100000),
         "[/JBIG2Decode /ASCIIHexDecode]", 12500LL * 100000 + 8, "a JBIG2 page of 100000 x 100000"},
        {"no JBIG2 decoder", PageInfo(100000, 100000), "", "[/FlateDecode]", 0, ""},
        // Reading such globals decodes them: their page would be made to read its bits as segments.
        {"globals coded with JBIG2", Region(1, 8, 8), testpdf::jbig2BlankPage(100000, 100000), alone, 0, "",
         "/Filter /JBIG2Decode", "JBIG2 globals that are JBIG2 data themselves"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        // Parameters in the filters' order: the globals go with the JBIG2 decoder.
        std::string parameters = "[";
        for (const char *filter : {"/FlateDecode", "/JBIG2Decode", "/ASCIIHexDecode"}) {
            if (c.filters.find(filter) == std::string::npos)
                continue;
            const bool globals = !c.globals.empty() && filter[1] == 'J';
            parameters +=
                globals ? "<< /JBIG2Globals " + ref(b.addStream(c.globalsFilter, c.globals)) + " >> " : "null ";
        }
        const bool compressed = c.filters.find("/FlateDecode") != std::string::npos;
        const int image = b.addImage(testpdf::maskSpec(8, 8, c.filters, compressed ? testpdf::flate(c.data) : c.data,
                                                       "/DecodeParms " + parameters + "]"));
        b.addPage("BT ET\n");
        testpdf::TempDir dir;
        auto doc = Open(b, dir);
        ASSERT_TRUE(doc->isOk());
        Object stream = doc->getXRef()->fetch(image, 0);
        ASSERT_TRUE(stream.isStream());
        const DeclaredMemory memory = Jbig2Memory(stream.getStream());
        EXPECT_EQ(memory.bytes, c.bytes);
        EXPECT_EQ(memory.what, c.largest);
        EXPECT_EQ(memory.unread, c.unread);
    }
}

// JBIG2 data is read for its declarations in bounded work: to its end when it stays within
// kJbig2ReadLimit, not past it (such data is not measured, and so never handed to the library).
// The bytes the layers below the JBIG2 decoder expand to ask the stop as they are read, and a stop
// ends the reading where it is.
TEST(DeclaredMemory, Jbig2ReadingIsBoundedAndStops)
{
    PopplerSetup setup;
    struct Case {
        const char *what;
        long long skipped; // zero bytes of a segment of no known type, before a page of 100000 x 100000
        bool stop;         // the stop is requested at its first question
        long long bytes;
        std::string unread;
    };
    const Case cases[] = {
        {"data within the limit", kJbig2ReadLimit - kMB, false, 12500LL * 100000, ""},
        {"data past the limit", kJbig2ReadLimit, false, 0,
         "JBIG2 data longer than the 64 MB read for its declarations"},
        {"a stop while the data expands", kJbig2ReadLimit - kMB, true, 0,
         "JBIG2 data whose declarations were not all read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Segment(0, 62, std::string(c.skipped, '\0')) + PageInfo(100000, 100000);
        ReadThroughStop("/Filter [/FlateDecode /JBIG2Decode]", testpdf::flate(data), c.stop,
                        [&](Stream *stream, ReadStop *stop) {
                            const DeclaredMemory memory = Jbig2Memory(stream, stop);
                            EXPECT_EQ(memory.bytes, c.bytes);
                            EXPECT_EQ(memory.unread, c.unread);
                            EXPECT_TRUE(memory.Exceeds());
                        });
    }
}

// A stream the library reads to its end is read up to the limit, to the byte, and the reading
// asks the stop as it goes.
TEST(DeclaredMemory, WholeReadingIsBoundedAndStops)
{
    PopplerSetup setup;
    struct Case {
        const char *what;
        long long length; // zero bytes, compressed
        bool stop;        // the stop is requested at its first question
        long long read;
        std::string unread;
    };
    const Case cases[] = {
        {"data as long as the limit", kWholeReadLimit, false, kWholeReadLimit, ""},
        {"a byte more", kWholeReadLimit + 1, false, kWholeReadLimit, "longer than the 64 MB read to measure it"},
        {"a stop while the data expands", kWholeReadLimit, true, kMB, "whose data was not all read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReadThroughStop("/Filter [/FlateDecode /FlateDecode]",
                        testpdf::flate(testpdf::flateOfZeros(static_cast<unsigned long long>(c.length))), c.stop,
                        [&](Stream *stream, ReadStop *stop) {
                            const DecodedData data = ReadDecoded(stream, stop);
                            EXPECT_EQ(data.length, c.read);
                            EXPECT_EQ(data.unread, c.unread);
                        });
    }
}
