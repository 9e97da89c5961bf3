// What the scan may cost: a page whose drawing takes too much work, or that would need an object
// declaring more memory than the library may be given, is not refused: the images it uses are
// written exactly as they are, a warning names the page, and the run succeeds. An image whose
// decoding declares too much is written as it is. Shadings are never built. JBIG2 data that
// declares too much is never decoded, in whatever stream the library may decode.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using testpdf::ref;

// The object as qpdf shows it: its dictionary and its data as stored.
std::string StoredObject(const std::string &path, int num)
{
    std::string dict, data;
    const std::string object = " --show-object=" + std::to_string(num) + " " + testpdf::shellQuote(path);
    testpdf::runCommand("qpdf" + object + " 2>&1", &dict);
    testpdf::runCommand("qpdf --raw-stream-data" + object + " 2>&1", &data);
    return dict + data;
}

std::string GrayImageData(int side)
{
    std::string pixels;
    for (int i = 0; i < side * side; ++i)
        pixels += static_cast<char>(i * 7 % 251);
    return testpdf::flate(pixels);
}

// Far less than the memory budget (512 MB), far more than a tiny file takes under AddressSanitizer
// (about 60 MB): a run past it is killed at once.
constexpr long kWellUnderTheBudgetKb = 300 * 1024;

struct Outcome {
    int status;
    std::string says; // standard error
};

// vantrim-engine on the input, ended after ten minutes should it hang.
Outcome RunCli(const std::string &input, const std::string &output, const std::string &options = "")
{
    Outcome o;
    o.status =
        testpdf::runCommand("timeout 600 " + std::string(VANTRIM_ENGINE_CLI) + " " + options + " -o " +
                                testpdf::shellQuote(output) + " " + testpdf::shellQuote(input) + " 2>&1 >/dev/null",
                            &o.says);
    return o;
}

} // namespace

// Page 1 draws a form holding image A (with a soft mask) at 600,000 places, which takes more work
// than a page may, and its annotation shows image C. Page 2 draws C and B, a copy of A, small.
// With -screen, A, its mask and C come out exactly as they were (C although page 2 alone would
// downsample it, A although B is its duplicate); B is downsampled.
TEST(ScanLimits, APageOverItsBudgetKeepsWhatItUses)
{
    testpdf::PdfBuilder b;
    const std::string pixels = GrayImageData(200);
    const int mask = b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "/FlateDecode", pixels));
    const int a =
        b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "/FlateDecode", pixels, "/SMask " + ref(mask)));
    const int copy = b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "/FlateDecode", pixels));
    const int c = b.addImage(testpdf::imageSpec(150, 150, "/DeviceGray", 8, "/FlateDecode", GrayImageData(150)));
    const int form = b.addStream(
        "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Im " + ref(a) + " >> >>", "/Im Do");
    const int appearance = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << "
                                       "/Im " +
                                           ref(c) + " >> >>",
                                       testpdf::drawXObject("Im", 10, 10));
    const int annotation =
        b.addObject("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N " + ref(appearance) + " >> >>");
    std::string content;
    for (int i = 0; i < 600000; ++i)
        content += "q 1 0 0 1 " + std::to_string(i % 600) + " " + std::to_string(i / 600) + " cm /F Do Q\n";
    b.addPage(content, "<< /XObject << /F " + ref(form) + " >> >>", "/Annots [" + ref(annotation) + "]");
    b.addPage(testpdf::drawXObject("B", 20, 20) + testpdf::drawXObject("C", 20, 20),
              "<< /XObject << /B " + ref(copy) + " /C " + ref(c) + " >> >>");
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    ASSERT_TRUE(b.writeTo(in));

    enginetest::Options options;
    options.Command("-screen");
    enginetest::LogCapture log;
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    EXPECT_TRUE(log.Contains("Warning: page 1 was not scanned (drawing it takes too much work): the images it uses "
                             "are kept as they are",
                             4));
    for (int kept : {a, mask, c}) {
        SCOPED_TRACE("object " + std::to_string(kept));
        EXPECT_EQ(StoredObject(out, kept), StoredObject(in, kept));
    }
    const auto images = enginetest::PageImages(out, 2);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].num, copy);
    EXPECT_LT(images[0].width, 200);
    EXPECT_TRUE(enginetest::QpdfCheck(out));
}

// A form whose content is 2 MB of blanks and an image, drawn at 300,000 places: the bytes read
// count, so the page ends with its warning (hang guard only).
TEST(ScanLimits, BlankContentDrawnOverAndOverEnds)
{
    testpdf::PdfBuilder b;
    const int image = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "/FlateDecode", GrayImageData(8)));
    const int form = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Filter /FlateDecode /Resources << "
                                 "/XObject << /Im " +
                                     ref(image) + " >> >>",
                                 testpdf::flate(std::string(2 << 20, ' ') + "/Im Do"));
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += "q 1 0 0 1 " + std::to_string(i) + " 0 cm /F Do Q\n";
    b.addPage(content, "<< /XObject << /F " + ref(form) + " >> >>");
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(in));
    const Outcome run = RunCli(in, dir.file("out.pdf"));
    EXPECT_EQ(run.status, 0) << run.says;
    EXPECT_NE(run.says.find("Warning: page 1 was not scanned (drawing it takes too much work)"), std::string::npos)
        << run.says;
}

// Files of a few hundred bytes whose objects declare gigabytes: a sampled function of 89,000,000
// samples in a page's colour space or in an image's, a JBIG2 page of 100000 x 100000 (in an image,
// in a stream the writer would otherwise recompress, in content the scan reads: the page's own, a
// form's, a tiling pattern's cell, a soft mask's group; in an inline image and under JPEG data the
// scan reads), mesh shadings over 64 MB of zeros.
// Each is processed without handing the declaration to the library, in far less memory than the
// budget: the page or the object is kept as it is, with a warning naming it; shadings are never
// built (the library's "Bogus memory allocation size" would say otherwise).
TEST(ScanLimits, DeclarationsBeyondTheMemoryBudget)
{
    struct Case {
        const char *what;
        // Adds what the page needs: its content and resources, its own entries (*extra). *kept is
        // the object that must come out as it was (0: none), *named the object the warning names.
        std::function<std::string(testpdf::PdfBuilder &, int image, std::string *resources, std::string *extra,
                                  int *kept, int *named)>
            page;
        std::string warning; // with "#" for the number of the object named
    };
    const auto sampled = [](testpdf::PdfBuilder &b) {
        return b.addStream("/FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [89000000] /BitsPerSample 8", "");
    };
    const auto u32 = [](unsigned v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Page information of 100000 x 100000, then the end of the page.
    const std::string jbig2Page = u32(0) + "\x30" + std::string(1, '\0') + "\x01" + u32(19) + u32(100000) +
                                  u32(100000) + u32(0) + u32(0) + std::string(3, '\0') + u32(1) + "\x31" +
                                  std::string(1, '\0') + "\x01" + u32(0);
    // A JBIG2-coded stream long enough for the writer to recompress it.
    const auto jbig2Stream = [&](testpdf::PdfBuilder &b, const std::string &entries) {
        return b.addStream(entries + " /Filter /JBIG2Decode", jbig2Page + std::string(200, ' '));
    };
    const std::string jbig2Kept = "a JBIG2 page of 100000 x 100000, would need 1192 MB, more than the 512 MB allowed";
    const std::string contentKept = "Warning: page 1 was not scanned (its content: object #, " + jbig2Kept +
                                    "): the images it uses are kept as they are\nWarning: object # is kept as it is: " +
                                    jbig2Kept;
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 10 10]";
    const auto mesh = [](testpdf::PdfBuilder &b, int type) {
        return b.addStream("/ShadingType " + std::to_string(type) +
                               " /ColorSpace /DeviceGray /BitsPerCoordinate 1 /BitsPerComponent 1 /BitsPerFlag 2 "
                               "/Decode [0 1 0 1 0 1] /Filter [/FlateDecode /FlateDecode]",
                           testpdf::flate(testpdf::flate(std::string(64 << 20, '\0'))));
    };
    const Case cases[] = {
        {"a page's colour space",
         [&](testpdf::PdfBuilder &b, int image, std::string *resources, std::string *, int *kept, int *named) {
             *named = sampled(b);
             *resources = "/ColorSpace << /CS0 [/Separation /Spot /DeviceRGB " + ref(*named) + "] >>";
             *kept = image;
             return "/CS0 cs 0.5 sc 0 0 10 10 re f " + testpdf::drawXObject("Im", 10, 10);
         },
         "Warning: page 1 was not scanned (its colour space CS0: object #, a sampled function, would need 2037 MB, "
         "more than the 512 MB allowed): the images it uses are kept as they are"},
        {"an image's colour space",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *named = sampled(b);
             *kept = b.addImage(
                 testpdf::imageSpec(2, 1, "[/Indexed [/Separation /Spot /DeviceRGB " + ref(*named) + "] 1 <00ff>]", 8,
                                    "", std::string("\x00\x01", 2)));
             *resources = "/XObject << /Sep " + ref(*kept) + " >>";
             return testpdf::drawXObject("Sep", 10, 10);
         },
         "Warning: page 1 was not scanned (its image Sep: object #, a sampled function, would need 2037 MB, more than "
         "the 512 MB allowed): the images it uses are kept as they are"},
        {"a JBIG2 page",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *kept = *named = b.addImage(testpdf::maskSpec(100000, 100000, "/JBIG2Decode", jbig2Page));
             *resources = "/XObject << /Big " + ref(*kept) + " >>";
             return testpdf::drawXObject("Big", 100, 100);
         },
         "Warning: image # is kept as it is: " + jbig2Kept},
        {"a JBIG2 page in a stream that is no image",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *kept = *named = jbig2Stream(b, "");
             *resources = "/Properties << /Data " + ref(*kept) + " >>";
             return testpdf::drawXObject("Im", 10, 10);
         },
         "Warning: object # is kept as it is: " + jbig2Kept},
        {"a JBIG2 page in the page's content",
         [&](testpdf::PdfBuilder &b, int image, std::string *, std::string *extra, int *kept, int *named) {
             *kept = *named = jbig2Stream(b, "");
             *extra = "/Contents [" + ref(b.addStream("", testpdf::drawXObject("Im", 10, 10))) + " " + ref(*kept) + "]";
             return "";
         },
         contentKept},
        {"a JBIG2 page in a form",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *kept = *named = jbig2Stream(b, form);
             *resources = "/XObject << /F " + ref(*kept) + " >>";
             return "/F Do " + testpdf::drawXObject("Im", 10, 10);
         },
         contentKept},
        {"a JBIG2 page in a tiling pattern's cell",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *kept = *named = jbig2Stream(b, "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
                                             "/YStep 10 /Resources << >>");
             *resources = "/Pattern << /P " + ref(*kept) + " >>";
             return "/Pattern cs /P scn 0 0 100 100 re f " + testpdf::drawXObject("Im", 10, 10);
         },
         // The library's pattern does not say which object its cell is.
         "Warning: page 1 was not scanned (its content: " + jbig2Kept +
             "): the images it uses are kept as they are\nWarning: object # is kept as it is: " + jbig2Kept},
        {"a JBIG2 page in a soft mask's group",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *named) {
             *kept = *named = jbig2Stream(b, form + " /Group << /S /Transparency >>");
             *resources = "/ExtGState << /G << /SMask << /S /Luminosity /G " + ref(*kept) + " >> >> >>";
             return "/G gs " + testpdf::drawXObject("Im", 10, 10);
         },
         contentKept},
        {"a JBIG2 page in an inline image",
         [&](testpdf::PdfBuilder &b, int, std::string *, std::string *, int *, int *) {
             return "q 10 0 0 10 0 0 cm BI /W 10 /H 10 /IM true /F /JBIG2Decode ID " + jbig2Page + " EI Q " +
                    testpdf::drawXObject("Im", 10, 10);
         },
         ""},
        {"a JBIG2 page under JPEG data, whose quality the scan estimates",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *kept, int *) {
             *kept = b.addImage(testpdf::imageSpec(100, 100, "/DeviceGray", 8, "[/JBIG2Decode /DCTDecode]", jbig2Page));
             *resources = "/XObject << /J " + ref(*kept) + " >>";
             return testpdf::drawXObject("J", 100, 100);
         },
         ""},
        {"a mesh shading drawn by sh",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *, int *) {
             *resources = "/Shading << /Sh " + ref(mesh(b, 4)) + " >>";
             return "/Sh sh " + testpdf::drawXObject("Im", 10, 10);
         },
         ""},
        {"a mesh shading in a pattern",
         [&](testpdf::PdfBuilder &b, int, std::string *resources, std::string *, int *, int *) {
             *resources = "/Pattern << /P << /PatternType 2 /Shading " + ref(mesh(b, 6)) + " >> >>";
             return "/Pattern cs /P scn 0 0 100 100 re f " + testpdf::drawXObject("Im", 10, 10);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        const int image = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "/FlateDecode", GrayImageData(8)));
        std::string resources, extra;
        int kept = 0, named = 0;
        testpdf::PageSpec page;
        page.content = c.page(b, image, &resources, &extra, &kept, &named);
        page.resources = "<< /XObject << /Im " + ref(image) + " >> " + resources + " >>";
        page.noContents = !extra.empty();
        page.extra = extra;
        b.addPage(page);
        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        ASSERT_TRUE(b.writeTo(in));
        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-screen", "-o", out, in};
        run.killAboveKb = kWellUnderTheBudgetKb;
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        EXPECT_TRUE(end.exited && end.exitCode == 0) << end.describe();
        EXPECT_LT(end.peakKb, kWellUnderTheBudgetKb) << end.describe();
        std::string warning = c.warning;
        for (auto mark = warning.find('#'); mark != std::string::npos; mark = warning.find('#'))
            warning.replace(mark, 1, std::to_string(named));
        EXPECT_EQ(end.err, warning.empty() ? "" : warning + "\n");
        if (kept) {
            EXPECT_EQ(StoredObject(out, kept), StoredObject(in, kept));
        }
    }
}

// JBIG2 data declaring a page of 100000 x 100000 (1.2 GB to decode) in each kind of stream the
// library may decode besides content and images, each run in watched memory with the default
// options and with -screen and the options that make the engine touch that kind. The library reads
// some of them whole whenever it builds a colour space (ICC profiles, sampled and PostScript
// functions, palettes), and the profile of the output intent whenever it starts a page: such a page
// is not scanned, with a warning naming the object. The scan never builds fonts, shadings,
// transfer functions, halftones, the blending spaces of transparency groups, annotations'
// appearances, thumbnails, embedded files or metadata; the writer keeps each of them as it is when
// it would recompress it, with a warning naming it.
// Within the budget, the same data in a colour space is still not handed over (the library would
// decode it whole, in a call that no stop ends), and is recompressed as any other stream.
TEST(ScanLimits, Jbig2InEveryStreamTheLibraryMayDecode)
{
    struct Parts {
        std::string content, xobjects, resources, pageExtra, catalogExtra;
    };
    struct Case {
        const char *what;
        // Adds what the page needs; returns the object coded with JBIG2.
        std::function<int(testpdf::PdfBuilder &, const std::string &jbig2, Parts *)> build;
        std::string scan = ""; // why the page is not scanned ("its colour space CS0"), empty when it is
        std::string kind = ""; // what the object is, as the page's warning names it
        std::string options = "";
        bool removedByDefault = false; // the object is left out of the output
        bool removedWithOptions = false;
        bool withinBudget = false; // the data declares a few bytes, not the page of 100000 x 100000
        std::string refusal = "";  // why the page is not scanned, when it is not what the data declares
    };
    // JBIG2 data long enough for the writer to recompress it.
    const std::string page = testpdf::jbig2BlankPage(100000, 100000) + std::string(200, ' ');
    const auto sampled = [](testpdf::PdfBuilder &b, const std::string &data, int outputs) {
        const std::string range = outputs == 1 ? "[0 1]" : "[0 1 0 1 0 1]";
        return b.addStream(
            "/FunctionType 0 /Domain [0 1] /Range " + range + " /Size [2] /BitsPerSample 8 /Filter /JBIG2Decode", data);
    };
    const std::string fill = "/CS0 cs 1 sc 0 0 10 10 re f ";
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /JBIG2Decode";
    const Case cases[] = {
        {"a sampled function, a Separation space's tint transform",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int f = sampled(b, data, 3);
             p->resources = "/ColorSpace << /CS0 [/Separation /Spot /DeviceRGB " + ref(f) + "] >>";
             p->content = fill;
             return f;
         },
         "its colour space CS0", "a sampled function"},
        {"a PostScript function, a stitching function's part in a DeviceN space",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int f = b.addStream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /Filter /JBIG2Decode", data);
             const int stitching = b.addObject(
                 "<< /FunctionType 3 /Domain [0 1] /Bounds [] /Encode [0 1] /Functions [" + ref(f) + "] >>");
             p->resources = "/ColorSpace << /CS0 [/DeviceN [/A /B] /DeviceGray " + ref(stitching) + "] >>";
             p->content = "/CS0 cs 1 1 sc 0 0 10 10 re f ";
             return f;
         },
         "its colour space CS0", "a PostScript function"},
        {"an ICC profile of a colour space",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int profile = b.addStream("/N 1 /Filter /JBIG2Decode", data);
             p->resources = "/ColorSpace << /CS0 [/ICCBased " + ref(profile) + "] >>";
             p->content = fill;
             return profile;
         },
         "its colour space CS0", "an ICC profile"},
        {"an ICC profile under an image's palette",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int profile = b.addStream("/N 1 /Filter /JBIG2Decode", data);
             const int image = b.addImage(testpdf::imageSpec(
                 2, 1, "[/Indexed [/ICCBased " + ref(profile) + "] 1 <00ff>]", 8, "", std::string("\x00\x01", 2)));
             p->xobjects = "/Pal " + ref(image);
             p->content = testpdf::drawXObject("Pal", 10, 10);
             return profile;
         },
         "its image Pal", "an ICC profile"},
        {"a palette given as a stream",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int palette = b.addStream("/Filter /JBIG2Decode", data);
             p->resources = "/ColorSpace << /CS0 [/Indexed /DeviceGray 1 " + ref(palette) + "] >>";
             p->content = fill;
             return palette;
         },
         "its colour space CS0", "a palette"},
        {"the ICC profile of the output intent",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int profile = b.addStream("/N 3 /Filter /JBIG2Decode", data);
             p->catalogExtra = "/OutputIntents [<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier "
                               "(Custom) /DestOutputProfile " +
                               ref(profile) + " >>]";
             return profile;
         },
         "the document's output intent", "an ICC profile"},
        {"an ICC profile of transparency groups' blending spaces: the page's, a form's, a soft mask's",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int profile = b.addStream("/N 3 /Filter /JBIG2Decode", data);
             const std::string group = "/Group << /S /Transparency /CS [/ICCBased " + ref(profile) + "] >>";
             // Each group draws an image, so that the scan draws it.
             const int dot = b.addImage(testpdf::imageSpec(1, 1, "/DeviceGray", 8, "", "\x80"));
             const std::string drawn = "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /D " +
                                       ref(dot) + " >> >> " + group;
             const int formGroup = b.addStream(drawn, testpdf::drawXObject("D", 10, 10));
             const int maskGroup = b.addStream(drawn, testpdf::drawXObject("D", 10, 10));
             p->xobjects = "/F " + ref(formGroup);
             p->resources = "/ExtGState << /G << /SMask << /S /Luminosity /G " + ref(maskGroup) + " >> >> >>";
             p->content = "/F Do /G gs ";
             p->pageExtra = group;
             return profile;
         },
         ""},
        {"a font program",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int program = b.addStream("/Length1 " + std::to_string(data.size()) + " /Filter /JBIG2Decode", data);
             const int descriptor = b.addObject("<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 /FontBBox "
                                                "[0 0 1000 1000] /ItalicAngle 0 /Ascent 900 /Descent -100 /CapHeight "
                                                "700 /StemV 80 /FontFile2 " +
                                                ref(program) + " >>");
             const int font = b.addObject("<< /Type /Font /Subtype /TrueType /BaseFont /Helvetica /FirstChar 72 "
                                          "/LastChar 72 /Widths [722] /FontDescriptor " +
                                          ref(descriptor) + " >>");
             p->resources = "/Font << /F1 " + ref(font) + " >>";
             p->content = "BT /F1 12 Tf 10 50 Td (H) Tj ET ";
             return program;
         },
         "", "", "-RemoveAllFonts true", false, true},
        {"a font program set by a graphics state",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int program = b.addStream("/Length1 100 /Length2 0 /Length3 0 /Filter /JBIG2Decode", data);
             const int descriptor = b.addObject("<< /Type /FontDescriptor /FontName /Spot /Flags 32 /FontBBox [0 0 "
                                                "1000 1000] /ItalicAngle 0 /Ascent 900 /Descent -100 /CapHeight 700 "
                                                "/StemV 80 /FontFile " +
                                                ref(program) + " >>");
             const int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Spot /FirstChar 72 /LastChar 72 "
                                          "/Widths [722] /FontDescriptor " +
                                          ref(descriptor) + " >>");
             p->resources = "/ExtGState << /G << /Font [" + ref(font) + " 12] >> >>";
             p->content = "/G gs BT 10 50 Td (H) Tj ET ";
             return program;
         },
         ""},
        {"a shading's function, drawn by sh and through a pattern",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int f = sampled(b, data, 1);
             const int shading = b.addObject(
                 "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 10 10] /Function " + ref(f) + " >>");
             p->resources = "/Shading << /Sh " + ref(shading) + " >> /Pattern << /P << /PatternType 2 /Shading " +
                            ref(shading) + " >> >>";
             p->content = "/Sh sh /Pattern cs /P scn 0 0 10 10 re f ";
             return f;
         },
         ""},
        {"a mesh shading's data",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int shading =
                 b.addStream("/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 "
                             "/BitsPerFlag 8 /Decode [0 10 0 10 0 1] /Filter /JBIG2Decode",
                             data);
             p->resources = "/Shading << /Sh " + ref(shading) + " >>";
             p->content = "/Sh sh ";
             return shading;
         },
         ""},
        {"an annotation's appearance",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int appearance = b.addStream(form, data);
             const int annotation = b.addObject("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N " +
                                                ref(appearance) + " >> >>");
             p->pageExtra = "/Annots [" + ref(annotation) + "]";
             return appearance;
         },
         ""},
        {"a thumbnail",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int thumbnail = b.addStream(
                 "/Width 100000 /Height 100000 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode", data);
             p->pageExtra = "/Thumb " + ref(thumbnail);
             return thumbnail;
         },
         "", "", "-RemoveThumbnails false", true, false},
        {"an embedded file",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int file = b.addStream("/Type /EmbeddedFile /Filter /JBIG2Decode", data);
             p->catalogExtra = "/Names << /EmbeddedFiles << /Names [(a.txt) << /Type /Filespec /F (a.txt) /EF << /F " +
                               ref(file) + " >> >>] >> >>";
             return file;
         },
         ""},
        {"a halftone set by a graphics state",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int halftone =
                 b.addStream("/Type /Halftone /HalftoneType 6 /Width 100 /Height 100 /Filter /JBIG2Decode", data);
             p->resources = "/ExtGState << /G << /HT " + ref(halftone) + " >> >>";
             p->content = "/G gs ";
             return halftone;
         },
         ""},
        {"a transfer function set by a graphics state",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int f = sampled(b, data, 1);
             p->resources = "/ExtGState << /G << /TR " + ref(f) + " /TR2 [" + ref(f) + " " + ref(f) + " " + ref(f) +
                            " " + ref(f) + "] >> >>";
             p->content = "/G gs ";
             return f;
         },
         ""},
        {"the document's metadata",
         [&](testpdf::PdfBuilder &b, const std::string &data, Parts *p) {
             const int metadata = b.addStream("/Type /Metadata /Subtype /XML /Filter /JBIG2Decode", data);
             p->catalogExtra = "/Metadata " + ref(metadata);
             return metadata;
         },
         "", "", "-RemoveMetadata false", true, false},
        // Within the budget too, a colour space's stream coded with JBIG2 would be decoded whole, in a
        // call that no stop ends: the page is not scanned, but the stream is recompressed as any other.
        {"a sampled function within the budget",
         [&](testpdf::PdfBuilder &b, const std::string &, Parts *p) {
             const int f = sampled(b, testpdf::jbig2(std::string("\x00\xff", 2)), 1);
             p->resources = "/ColorSpace << /CS0 [/Separation /Spot /DeviceGray " + ref(f) + "] >>";
             p->content = fill;
             return f;
         },
         "its colour space CS0", "", "", false, false, true,
         "a sampled function coded with JBIG2Decode, which the library would decode whole in a call that cannot be "
         "stopped"},
    };
    const std::string declared = "a JBIG2 page of 100000 x 100000, would need 1192 MB, more than the 512 MB allowed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        // A photo of 64 x 64 drawn at 10 x 10 points, which -screen downsamples on a page it scans.
        const int photo = b.addImage(testpdf::imageSpec(64, 64, "/DeviceGray", 8, "/FlateDecode", GrayImageData(64)));
        Parts parts;
        const int named = c.build(b, page, &parts);
        b.addPage(parts.content + testpdf::drawXObject("Im", 10, 10),
                  "<< /XObject << /Im " + ref(photo) + " " + parts.xobjects + " >> " + parts.resources + " >>",
                  parts.pageExtra);
        if (!parts.catalogExtra.empty())
            b.setObject(1, "<< /Type /Catalog /Pages 2 0 R " + parts.catalogExtra + " >>");
        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        ASSERT_TRUE(b.writeTo(in));
        for (const bool screen : {false, true}) {
            SCOPED_TRACE(screen ? "-screen " + c.options : "the default options");
            testpdf::WatchedRun run;
            run.arguments = {VANTRIM_ENGINE_CLI};
            if (screen) {
                std::istringstream words("-screen " + c.options);
                for (std::string word; words >> word;)
                    run.arguments.push_back(word);
            }
            run.arguments.insert(run.arguments.end(), {"-o", out, in});
            run.killAboveKb = kWellUnderTheBudgetKb;
            const testpdf::WatchedEnd end = testpdf::runWatched(run);
            if (!end.exited || end.exitCode != 0) {
                ADD_FAILURE() << end.describe();
                continue;
            }
            EXPECT_LT(end.peakKb, kWellUnderTheBudgetKb) << end.describe();
            const std::string object = "object " + std::to_string(named) + ", ";
            const bool removed = screen ? c.removedWithOptions : c.removedByDefault;
            std::string warnings;
            if (!c.scan.empty())
                warnings += "Warning: page 1 was not scanned (" + c.scan + ": " + object +
                            (c.refusal.empty() ? c.kind + " coded as " + declared : c.refusal) +
                            "): the images it uses are kept as they are\n";
            if (!c.withinBudget && !removed)
                warnings += "Warning: object " + std::to_string(named) + " is kept as it is: " + declared + "\n";
            EXPECT_EQ(end.err, warnings);
            if (!c.withinBudget && !removed) {
                EXPECT_EQ(StoredObject(out, named), StoredObject(in, named));
            }
            // A page that is scanned has its photo downsampled; one that is not keeps it as it is.
            if (screen) {
                EXPECT_EQ(StoredObject(out, photo) == StoredObject(in, photo), !c.scan.empty());
            }
            EXPECT_TRUE(enginetest::QpdfCheck(out));
        }
    }
}

// The library reads an ICC profile, and the code of a PostScript function, to its end whenever it
// builds a colour space, and parses the code's blocks by calling itself: a few bytes that expand
// to a long profile would be held whole, and blocks nested a few hundred thousand deep crash it.
// Such a page is not scanned, with a warning naming the object, wherever the library would meet
// it: in a colour space of the page's, in the output intent, and through a reference in an inline
// image's dictionary (content holds no references, but the library resolves those it finds). A
// reference to a harmless object in content changes nothing.
TEST(ScanLimits, StreamsTheLibraryReadsToTheirEnd)
{
    struct Parts {
        std::vector<std::string> contents; // the page's content streams
        std::string resources, catalogExtra;
        int reference = 0; // the object the content refers to, as the warning names it
    };
    struct Case {
        const char *what;
        // Adds what the page needs; returns the object named in the warning.
        std::function<int(testpdf::PdfBuilder &, Parts *)> build;
        // Why the page is not scanned, after "object N, "; empty when it is scanned.
        std::string scan;
        std::string where = "its colour space CS0";
    };
    const std::string nested = "a PostScript function whose blocks nest 100000 deep, more than the 256 the library "
                               "can parse";
    const std::string longProfile = "an ICC profile longer than the 64 MB read to measure it";
    const auto deepCode = [](testpdf::PdfBuilder &b) {
        return b.addStream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                           testpdf::flate(std::string(100000, '{')));
    };
    const auto longIcc = [](testpdf::PdfBuilder &b) {
        return b.addStream("/N 1 /Filter [/FlateDecode /FlateDecode]",
                           testpdf::flate(testpdf::flateOfZeros(128ULL << 20)));
    };
    const auto inlineImage = [](const std::string &space) {
        return "q 10 0 0 10 20 0 cm BI /W 2 /H 2 /BPC 8 /CS " + space + " ID abcd EI Q ";
    };
    const std::string fill = "/CS0 cs 1 sc 0 0 10 10 re f ";
    const Case cases[] = {
        {"an ICC profile that expands past the read",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int profile = longIcc(b);
             p->resources = "/ColorSpace << /CS0 [/ICCBased " + ref(profile) + "] >>";
             p->contents = {fill};
             return profile;
         },
         longProfile},
        {"the output intent's ICC profile that expands past the read",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int profile = longIcc(b);
             p->catalogExtra = "/OutputIntents [<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier "
                               "(Custom) /DestOutputProfile " +
                               ref(profile) + " >>]";
             return profile;
         },
         longProfile, "the document's output intent"},
        {"PostScript code nested deeper than the library parses, a tint transform",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int code = deepCode(b);
             p->resources = "/ColorSpace << /CS0 [/Separation /Spot /DeviceGray " + ref(code) + "] >>";
             p->contents = {fill};
             return code;
         },
         nested},
        {"the code named in an inline image's colour space",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int code = p->reference = deepCode(b);
             p->contents = {inlineImage("[/Separation /Spot /DeviceGray " + ref(code) + "]")};
             return code;
         },
         nested, "the reference {} 0 R in its content"},
        {"the code named through a colour space object, the R glued to the number",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int code = deepCode(b);
             p->reference = b.addObject("[/Separation /Spot /DeviceGray " + ref(code) + "]");
             p->contents = {inlineImage(std::to_string(p->reference) + " 0R")};
             return code;
         },
         nested, "the reference {} 0 R in its content"},
        {"the code named by a reference split between the page's content streams",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int code = p->reference = deepCode(b);
             const std::string content = inlineImage("[/Separation /Spot /DeviceGray " + ref(code) + "]");
             const std::size_t split = content.find(" 0 R") + 2;
             p->contents = {content.substr(0, split), content.substr(split)};
             return code;
         },
         nested, "the reference {} 0 R in its content"},
        {"a harmless object named in text and in an inline image",
         [&](testpdf::PdfBuilder &b, Parts *p) {
             const int gray = b.addObject("/DeviceGray");
             p->contents = {"BT /F1 1 Tf (5 0 R) Tj ET " + inlineImage(ref(gray))};
             return gray;
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        // A photo of 64 x 64 drawn at 10 x 10 points, which -screen downsamples on a page it scans.
        const int photo = b.addImage(testpdf::imageSpec(64, 64, "/DeviceGray", 8, "/FlateDecode", GrayImageData(64)));
        Parts parts;
        const int named = c.build(b, &parts);
        std::string contents;
        parts.contents.push_back(testpdf::drawXObject("Im", 10, 10));
        for (const std::string &content : parts.contents)
            contents += ref(b.addStream("", content)) + " ";
        testpdf::PageSpec page;
        page.noContents = true;
        page.extra = "/Contents [" + contents + "]";
        page.resources = "<< /XObject << /Im " + ref(photo) + " >> " + parts.resources + " >>";
        b.addPage(page);
        if (!parts.catalogExtra.empty())
            b.setObject(1, "<< /Type /Catalog /Pages 2 0 R " + parts.catalogExtra + " >>");
        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        ASSERT_TRUE(b.writeTo(in));
        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-screen", "-o", out, in};
        run.killAboveKb = kWellUnderTheBudgetKb;
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        if (!end.exited || end.exitCode != 0) {
            ADD_FAILURE() << end.describe();
            continue;
        }
        std::string where = c.where;
        if (const std::size_t mark = where.find("{}"); mark != std::string::npos)
            where.replace(mark, 2, std::to_string(parts.reference));
        EXPECT_EQ(end.err, c.scan.empty() ? ""
                                          : "Warning: page 1 was not scanned (" + where + ": object " +
                                                std::to_string(named) + ", " + c.scan +
                                                "): the images it uses are kept as they are\n");
        EXPECT_EQ(StoredObject(out, photo) == StoredObject(in, photo), !c.scan.empty());
        EXPECT_TRUE(enginetest::QpdfCheck(out));
    }
}

// The interpreter keeps every graphics state saved and not yet restored, and the path being built
// until it is painted: a few kilobytes of content could have it hold gigabytes. A page that saves
// too many states at once, or builds too large a path, is not scanned, with a warning; the same
// operators balanced, or paths painted as they are built, are scanned however many there are.
TEST(ScanLimits, ContentTheInterpreterWouldHoldWhole)
{
    const auto repeat = [](const std::string &text, int times) {
        std::string out;
        out.reserve(text.size() * static_cast<size_t>(times));
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    const std::string states = "its content saves more than 65536 graphics states at once";
    const std::string path = "its content builds a path of more than 4194304 points or 262144 subpaths";
    const struct {
        const char *what;
        std::string content;
        std::string refusal; // empty: the page is scanned
    } cases[] = {
        {"states saved 70,000 deep", repeat("q ", 70000), states},
        {"states saved and restored 300,000 times", repeat("q Q ", 300000), ""},
        {"a path of 270,000 rectangles", repeat("0 0 1 1 re ", 270000) + "n", path},
        {"a path of one subpath of 4,300,000 points", "0 0 m " + repeat("1 1 l ", 4300000) + "n", path},
        {"300,000 rectangles, each filled", repeat("0 0 1 1 re f ", 300000), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::PdfBuilder b;
        const int photo = b.addImage(testpdf::imageSpec(64, 64, "/DeviceGray", 8, "/FlateDecode", GrayImageData(64)));
        b.addPage(testpdf::drawXObject("Im", 10, 10) + c.content, "<< /XObject << /Im " + ref(photo) + " >> >>");
        testpdf::TempDir dir;
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        ASSERT_TRUE(b.writeTo(in));
        testpdf::WatchedRun run;
        run.arguments = {VANTRIM_ENGINE_CLI, "-screen", "-o", out, in};
        // What the interpreter may hold (some 100 MB, more under AddressSanitizer), far from the
        // gigabytes these pages would take.
        run.killAboveKb = 1024 * 1024;
        const testpdf::WatchedEnd end = testpdf::runWatched(run);
        if (!end.exited || end.exitCode != 0) {
            ADD_FAILURE() << end.describe();
            continue;
        }
        EXPECT_EQ(end.err, c.refusal.empty() ? ""
                                             : "Warning: page 1 was not scanned (" + c.refusal +
                                                   "): the images it uses are kept as they are\n");
        // A page that is scanned has its photo downsampled; one that is not keeps it as it is.
        EXPECT_EQ(StoredObject(out, photo) == StoredObject(in, photo), !c.refusal.empty());
    }
}
