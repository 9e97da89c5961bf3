// The document rewrite: duplicate images, private data, thumbnails, fonts, metadata, object and
// cross-reference streams, and objects edited for several reasons at once.

#include <poppler/Object.h>
#include <poppler/Array.h>
#include <poppler/Dict.h>

#include <gtest/gtest.h>

#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/XRef.h>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Callbacks;
using enginetest::LogCapture;
using enginetest::Options;

// Deterministic bytes from size and seed. Different seeds differ from the first byte on; for
// example, byte 0 is 31 for seed 1 and 62 for seed 2.
std::string Pattern(int size, int seed)
{
    std::string data;
    for (int i = 0; i < size; ++i)
        data += static_cast<char>((i * 7 + seed * 31 + i / 13) & 0xff);
    return data;
}

// True when the output holds the object (an in-use entry that can be fetched).
bool Holds(const std::string &path, int num)
{
    auto doc = enginetest::Open(path);
    // Numbers at or beyond the table's size, as well as a document that failed to open, count as
    // not held.
    if (!doc->isOk() || num >= doc->getXRef()->getNumObjects())
        return false;
    XRefEntry *entry = doc->getXRef()->getEntry(num, false);
    if (!entry || entry->type == xrefEntryFree)
        return false;
    // Generation 0 is assumed. A fetch that yields null or none means the number has no object.
    Object obj = doc->getXRef()->fetch(num, 0);
    return !obj.isNull() && !obj.isNone();
}

// The object number page `page` names for its XObject `name`.
int XObjectOf(const std::string &path, int page, const char *name)
{
    auto doc = enginetest::Open(path);
    Dict *resources = doc->getPage(page)->getResourceDict();
    Object xobjects = resources->lookup("XObject");
    // The NF lookup keeps the reference unresolved, so its object number can be compared between
    // pages. A direct object yields -1.
    const Object &ref = xobjects.dictLookupNF(name);
    return ref.isRef() ? ref.getRefNum() : -1;
}

std::string Text(const std::string &path)
{
    std::string out;
    // -q silences pdftotext's messages and "-" sends the text to stdout, which runCommand
    // captures.
    testpdf::runCommand("pdftotext -q " + testpdf::shellQuote(path) + " -", &out);
    return out;
}

// Gray rendering of one page at a low resolution (PGM bytes).
std::string Render(const std::string &path, int page) { return enginetest::RenderPage(path, page, 36); }

// Two pages, each drawing one image (A on page 1, B on page 2), at the given sizes in points.
struct TwoImages {
    // Object numbers of the two images in the input, for Holds to look up in the output.
    int a = 0, b = 0;
    std::string path;
};

// Both pages name their image Im1, so XObjectOf can compare the same name on pages 1 and 2. A
// caller may pass its own builder so that objects it added first, such as ICC streams or masks,
// land in the same file.
TwoImages BuildTwo(const testpdf::TempDir &dir, const testpdf::ImageSpec &a, const testpdf::ImageSpec &b,
                   double sizeA = 100, double sizeB = 100, testpdf::PdfBuilder *builder = nullptr)
{
    testpdf::PdfBuilder local;
    testpdf::PdfBuilder &pb = builder ? *builder : local;
    TwoImages t;
    t.a = pb.addImage(a);
    t.b = pb.addImage(b);
    pb.addPage(testpdf::drawXObject("Im1", sizeA, sizeA), "<< /XObject << /Im1 " + testpdf::ref(t.a) + " >> >>");
    pb.addPage(testpdf::drawXObject("Im1", sizeB, sizeB), "<< /XObject << /Im1 " + testpdf::ref(t.b) + " >> >>");
    t.path = dir.file("in.pdf");
    // EXPECT rather than ASSERT, so a failed write is reported and the function still returns the
    // path.
    EXPECT_TRUE(pb.writeTo(t.path));
    return t;
}

TEST(DuplicateTest, MergedOnlyWhenTheyLookTheSame)
{
    // 1600 bytes: 40 x 40 pixels of 8-bit gray.
    const std::string data = Pattern(40 * 40, 1);
    // Every pixel is index 1 into a two-entry RGB palette. Two such images differ only in the
    // palette's second colour.
    auto indexed = [&](const std::string &palette) {
        return testpdf::imageSpec(40, 40, "[/Indexed /DeviceRGB 1 <" + palette + ">]", 8, "", std::string(1600, '\1'));
    };
    struct Case {
        const char *what;
        testpdf::ImageSpec a, b;
        bool merged;
    } cases[] = {
        {"equal", testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data),
         testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data), true},
        {"different pixels", testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data),
         testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", Pattern(1600, 2)), false},
        {"different palette", indexed("000000ff0000"), indexed("00000000ff00"), false},
        {"equal palette", indexed("000000ff0000"), indexed("000000ff0000"), true},
        {"different Decode", testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data),
         testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data, "/Decode [1 0]"), false},
        {"different Intent", testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data, "/Intent /Saturation"),
         testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data, "/Intent /Perceptual"), false},
        {"different colour space, same bytes", testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", data),
         testpdf::imageSpec(40, 40, "/CalGray", 8, "", data), false},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        TwoImages t = BuildTwo(dir, c.a, c.b);
        Options options;
        options.Command("-noimage");
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(t.path, output, options), kResultDone) << c.what;
        // Merged means page 2 names the very object page 1 names. Only then may B's own object
        // leave the output (next check), while A's always stays.
        EXPECT_EQ(XObjectOf(output, 2, "Im1") == XObjectOf(output, 1, "Im1"), c.merged) << c.what;
        EXPECT_EQ(Holds(output, t.b), !c.merged) << c.what;
        EXPECT_TRUE(Holds(output, t.a)) << c.what;
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what;
    }
}

// Each image reaches its colour space and soft mask through separate indirect objects. Merging
// must compare what those references lead to, not their object numbers.
TEST(DuplicateTest, IndirectColourSpacesAndMasksCompareByContent)
{
    // Three bytes per pixel for the three-component ICC colour space.
    const std::string data = Pattern(40 * 40 * 3, 3);
    const std::string iccData = Pattern(300, 9);
    struct Case {
        const char *what;
        bool sameIcc;
        bool sameMaskData;
        bool merged;
    } cases[] = {
        {"equal ICC streams and equal masks", true, true, true},
        {"ICC streams that differ", false, true, false},
        {"masks that differ", true, false, false},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        testpdf::PdfBuilder b;
        int icc1 = b.addStream("/N 3 /Alternate /DeviceRGB", iccData);
        int icc2 = b.addStream("/N 3 /Alternate /DeviceRGB", c.sameIcc ? iccData : Pattern(300, 10));
        int cs1 = b.addObject("[/ICCBased " + testpdf::ref(icc1) + "]");
        int cs2 = b.addObject("[/ICCBased " + testpdf::ref(icc2) + "]");
        int m1 = b.addImage(testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", Pattern(1600, 5)));
        int m2 = b.addImage(testpdf::imageSpec(40, 40, "/DeviceGray", 8, "", Pattern(1600, c.sameMaskData ? 5 : 6)));
        TwoImages t = BuildTwo(
            dir, testpdf::imageSpec(40, 40, testpdf::ref(cs1), 8, "", data, "/SMask " + testpdf::ref(m1)),
            testpdf::imageSpec(40, 40, testpdf::ref(cs2), 8, "", data, "/SMask " + testpdf::ref(m2)), 100, 100, &b);
        Options options;
        options.Command("-noimage");
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(t.path, output, options), kResultDone) << c.what;
        EXPECT_EQ(XObjectOf(output, 2, "Im1") == XObjectOf(output, 1, "Im1"), c.merged) << c.what;
        // Whatever merging does, page 2 must render as it did in the input.
        EXPECT_EQ(Render(output, 2), Render(t.path, 2)) << c.what;
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << c.what;
    }
}

TEST(DuplicateTest, ThreeCopiesMergeIntoOneThatKeepsTheLargestPlacementsDetail)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    const std::string data = Pattern(400 * 400, 4);
    int imgs[3];
    for (int &n : imgs)
        n = b.addImage(testpdf::imageSpec(400, 400, "/DeviceGray", 8, "/FlateDecode", testpdf::flate(data)));
    // 400 pixels at 50, 400 and 100 points: 576, 72 and 288 dpi.
    const double sizes[3] = {50, 400, 100};
    for (int i = 0; i < 3; ++i)
        b.addPage(testpdf::drawXObject("Im1", sizes[i], sizes[i]),
                  "<< /XObject << /Im1 " + testpdf::ref(imgs[i]) + " >> >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    // At 72 dpi the placements need 50, 400 and 100 pixels. The one kept image must serve the
    // largest, page 2's 400 points, so it keeps all 400 pixels.
    Options options; // gray images to 72 dpi
    options.Put("PreventGrowth", "false");
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    int kept = XObjectOf(output, 1, "Im1");
    EXPECT_EQ(XObjectOf(output, 2, "Im1"), kept);
    EXPECT_EQ(XObjectOf(output, 3, "Im1"), kept);
    // Page 2 holds the 400-point placement, whose width the check below requires.
    std::vector<enginetest::ImageFacts> images = enginetest::PageImages(output, 2);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 400) << "the copy drawn at 72 dpi needs every pixel";
}

TEST(PrivateDataTest, RemovedWithoutLosingWhatThePageStillUses)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    int img = b.addImage(testpdf::imageSpec(4, 4, "/DeviceGray", 8, "", Pattern(16, 7)));
    int onlyPrivate = b.addObject("<< /PrivateOnly true >>");
    // The private data's number is reserved first because the data points back at page 1, which
    // does not exist yet. The object is filled in by setObject once the page is added.
    int priv = b.reserve();
    std::string resources =
        "<< /Font << /F1 " + testpdf::ref(font) + " >> /XObject << /Im1 " + testpdf::ref(img) + " >> >>";
    std::string content =
        "BT /F1 12 Tf 72 700 Td (Private data must not take this text) Tj ET\n" + testpdf::drawXObject("Im1", 20, 20);
    // The private data hangs off page 1's PieceInfo under the Illustrator key and refers to the
    // font and image the page draws.
    int page1 =
        b.addPage(content, resources, "/PieceInfo << /Illustrator << /Private " + testpdf::ref(priv) + " >> >>");
    b.addPage("BT /F1 12 Tf 72 700 Td (Second page) Tj ET\n", resources);
    // The private data points back at the page and at what it draws.
    b.setObject(priv, "<< /Font " + testpdf::ref(font) + " /Image " + testpdf::ref(img) + " /Back " +
                          testpdf::ref(page1) + " /Extra " + testpdf::ref(onlyPrivate) + " >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));

    Options options;
    options.Command("-noimage");
    Callbacks cb;
    cb.Install(options);
    LogCapture log;
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
    // Text must come out unchanged, so removing the private data must not take the font it shares
    // with the page.
    EXPECT_EQ(Text(output), Text(input));
    EXPECT_TRUE(Holds(output, font));
    EXPECT_TRUE(Holds(output, img));
    EXPECT_FALSE(Holds(output, priv));
    // An object only the private data refers to goes with it.
    EXPECT_FALSE(Holds(output, onlyPrivate));
    EXPECT_TRUE(log.Contains("Removed Illustrator edit data"));
    auto doc = enginetest::Open(output);
    Object page = doc->getXRef()->fetch(doc->getPage(1)->getRef());
    EXPECT_FALSE(page.getDict()->hasKey("PieceInfo"));
}

TEST(PrivateDataTest, DataOfAnyOwnerLeavesTheFileWithItsEntry)
{
    // Private data of an owner the engine has no name for, on a page and on a form the page draws:
    // once unlinked, nothing refers to it, and it must not stay in the file (a megabyte of it in a
    // real file kept the output at the input's size).
    for (bool remove : {true, false}) {
        // Both settings run on the same file. Removal drops both private objects and both
        // PieceInfo entries, and keeping leaves all four.
        SCOPED_TRACE(remove ? "removing private data" : "keeping private data");
        testpdf::TempDir dir;
        testpdf::PdfBuilder b;
        // A 3000-byte payload, so private data that stays in the file is plain in the output's
        // size.
        const int pageData = b.addObject("<< /Ink (" + std::string(3000, 'i') + ") >>");
        const int formData = b.addObject("<< /FormData true >>");
        const int form = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /PieceInfo << /SomeEditor "
                                     "<< /Private " +
                                         testpdf::ref(formData) + " >> >>",
                                     "0 0 10 10 re f");
        b.addPage("/Fm1 Do\n", "<< /XObject << /Fm1 " + testpdf::ref(form) + " >> >>",
                  "/PieceInfo << /SomeEditor << /Private " + testpdf::ref(pageData) + " >> >>");
        std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));
        Options options;
        options.Command(remove ? "-RemovePieceInfo true" : "-RemovePieceInfo false");
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
        EXPECT_EQ(Holds(output, pageData), !remove);
        EXPECT_EQ(Holds(output, formData), !remove);
        // The form itself stays either way, since the page draws it.
        EXPECT_TRUE(Holds(output, form));
        auto doc = enginetest::Open(output);
        Object page = doc->getXRef()->fetch(doc->getPage(1)->getRef());
        EXPECT_EQ(page.getDict()->hasKey("PieceInfo"), !remove);
        Object drawn = doc->getXRef()->fetch(form, 0);
        ASSERT_TRUE(drawn.isStream());
        EXPECT_EQ(drawn.streamGetDict()->hasKey("PieceInfo"), !remove);
    }
}

TEST(ThumbnailTest, RemovedUnlessSomethingElseDrawsIt)
{
    // The page dictionary loses /Thumb either way. The image object stays only when the page also
    // draws it as Im1.
    for (bool alsoDrawn : {false, true}) {
        testpdf::TempDir dir;
        testpdf::PdfBuilder b;
        int thumb = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "", Pattern(64, 8)));
        std::string resources = alsoDrawn ? "<< /XObject << /Im1 " + testpdf::ref(thumb) + " >> >>" : "<< >>";
        b.addPage(alsoDrawn ? testpdf::drawXObject("Im1", 8, 8) : "BT ET\n", resources,
                  "/Thumb " + testpdf::ref(thumb));
        std::string input = dir.file("in.pdf");
        ASSERT_TRUE(b.writeTo(input));
        Options options;
        options.Command("-noimage");
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
        EXPECT_EQ(Holds(output, thumb), alsoDrawn);
        auto doc = enginetest::Open(output);
        Object page = doc->getXRef()->fetch(doc->getPage(1)->getRef());
        EXPECT_FALSE(page.getDict()->hasKey("Thumb"));
        EXPECT_TRUE(enginetest::QpdfCheck(output));
    }
}

TEST(ThumbnailTest, AThumbnailPastTheEndOfTheTableLeavesTheTableAsItWas)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    // The thumbnail names a number far beyond the file's table. The output table must stay under
    // 10 entries, so that number was not used to grow it.
    b.addPage("BT ET\n", "<< >>", "/Thumb " + testpdf::ref(5000000));
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    Options options;
    const std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    auto doc = enginetest::Open(output);
    EXPECT_LT(doc->getXRef()->getNumObjects(), 10);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
}

TEST(FontTest, EmbeddedTrueTypeCopiesOfStandardFontsAreRemoved)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    // Builds a font descriptor whose program sits under fileKey (FontFile or FontFile2).
    auto descriptor = [](const std::string &name, const std::string &fileKey, int file) {
        return "<< /Type /FontDescriptor /FontName /" + name +
               " /Flags 32 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 "
               "/StemV 80 /" +
               fileKey + " " + testpdf::ref(file) + " >>";
    };
    auto font = [](const char *subtype, const std::string &name, int desc) {
        return std::string("<< /Type /Font /Subtype /") + subtype + " /BaseFont /" + name +
               " /FirstChar 32 /LastChar 126 /Encoding /WinAnsiEncoding /FontDescriptor " + testpdf::ref(desc) + " >>";
    };
    // The program bytes need not be a real font. The checks look only at which objects and keys
    // survive.
    int ttf = b.addStream("/Length1 20", "not really a program");
    int shared = b.addStream("/Length1 20", "a program two fonts use");
    int t1 = b.addStream("/Length1 10 /Length2 0 /Length3 0", "type1 data");
    // A subset-tagged TrueType Helvetica with its own program. The check expects the program gone
    // and the tag stripped from both FontName and BaseFont.
    int d1 = b.addObject(descriptor("ABCDEF+Helvetica", "FontFile2", ttf));
    int f1 = b.addObject(font("TrueType", "ABCDEF+Helvetica", d1));
    int d2 = b.addObject(descriptor("Helvetica-Bold", "FontFile", t1));
    int f2 = b.addObject(font("Type1", "Helvetica-Bold", d2));
    // Times-Roman and Arial share one program. Arial is not a standard font, so the shared program
    // and Arial's FontFile2 must stay.
    int d3 = b.addObject(descriptor("GHIJKL+Times-Roman", "FontFile2", shared));
    int f3 = b.addObject(font("TrueType", "GHIJKL+Times-Roman", d3));
    int d4 = b.addObject(descriptor("MNOPQR+Arial", "FontFile2", shared));
    int f4 = b.addObject(font("TrueType", "MNOPQR+Arial", d4));
    b.addPage("BT ET\n", "<< /Font << /F1 " + testpdf::ref(f1) + " /F2 " + testpdf::ref(f2) + " /F3 " +
                             testpdf::ref(f3) + " /F4 " + testpdf::ref(f4) + " >> >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    Options options;
    options.Command("-noimage -RemoveBase14Fonts true");
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
    auto doc = enginetest::Open(output);
    XRef *xref = doc->getXRef();
    EXPECT_FALSE(Holds(output, ttf));
    Object desc1 = xref->fetch(d1, 0);
    EXPECT_FALSE(desc1.getDict()->hasKey("FontFile2"));
    EXPECT_TRUE(desc1.dictLookup("FontName").isName("Helvetica"));
    EXPECT_TRUE(xref->fetch(f1, 0).dictLookup("BaseFont").isName("Helvetica"));
    EXPECT_TRUE(xref->fetch(d2, 0).getDict()->hasKey("FontFile")) << "Type 1 programs stay";
    EXPECT_TRUE(Holds(output, t1));
    // A program that a font outside the standard names still uses stays, with both references.
    EXPECT_TRUE(Holds(output, shared));
    EXPECT_TRUE(xref->fetch(d4, 0).getDict()->hasKey("FontFile2"));
}

TEST(EditTest, AnEditNeverUndoesARebuildAndMetadataGoes)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int meta = b.addStream("/Type /Metadata /Subtype /XML", "<x:xmpmeta/>");
    int imgMeta = b.addStream("/Type /Metadata /Subtype /XML", "<x:xmpmeta image/>");
    int priv = b.addObject("<< /Data 1 >>");
    std::string gradient;
    // i % 200 makes each 200-pixel row a ramp from 0 to 199.
    for (int i = 0; i < 200 * 200; ++i)
        gradient += static_cast<char>(i % 200);
    int img = b.addImage(testpdf::imageSpec(200, 200, "/DeviceGray", 8, "/FlateDecode", testpdf::flate(gradient),
                                            "/PieceInfo << /Illustrator << /Private " + testpdf::ref(priv) +
                                                " >> >> /Metadata " + testpdf::ref(imgMeta)));
    b.addPage(testpdf::drawXObject("Im1", 50, 50), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    // Object 1 is overwritten as the catalog, with /Pages 2 0 R, to attach document-level
    // /Metadata.
    b.setObject(1, "<< /Type /Catalog /Pages 2 0 R /Metadata " + testpdf::ref(meta) + " >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    // The 200-pixel image is rebuilt at 72 dpi as 50 pixels, a width the check below requires.
    Options options; // 200 pixels over 50 points is 288 dpi: rebuilt at 72 dpi
    options.Put("PreventGrowth", "false");
    std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
    std::vector<enginetest::ImageFacts> images = enginetest::PageImages(output);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 50);
    // The rebuilt image must not carry the source image's PieceInfo back, nor keep its private
    // data or metadata alive.
    EXPECT_EQ(images[0].dict.find("PieceInfo"), std::string::npos);
    EXPECT_FALSE(Holds(output, priv));
    EXPECT_FALSE(Holds(output, meta));
    EXPECT_FALSE(Holds(output, imgMeta));
    auto doc = enginetest::Open(output);
    Object catalog = doc->getXRef()->getCatalog();
    EXPECT_FALSE(catalog.getDict()->hasKey("Metadata"));
}

TEST(StructureTest, FreeEntriesAndObjectStreams)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    int spare1 = b.addObject("<< /A 1 >>");
    int spare2 = b.addObject("<< /B 2 >>");
    // Both spare objects are freed in the input, and the first run must log each number as an
    // unused object it removes.
    b.freeObject(spare1);
    b.freeObject(spare2);
    std::string plain = dir.file("plain.pdf");
    ASSERT_TRUE(b.writeTo(plain));
    {
        Options options;
        LogCapture log;
        ASSERT_EQ(enginetest::Run(plain, dir.file("out.pdf"), options), kResultDone);
        EXPECT_TRUE(log.Contains("Removing unused obj " + std::to_string(spare1)));
        EXPECT_TRUE(log.Contains("Removing unused obj " + std::to_string(spare2)));
    }
    std::string packed = dir.file("packed.pdf");
    // qpdf packs the plain file into object streams, giving the input for both output forms below.
    ASSERT_EQ(testpdf::runCommand("qpdf --object-streams=generate " + testpdf::shellQuote(plain) + " " +
                                  testpdf::shellQuote(packed)),
              0);
    for (bool xrefStream : {false, true}) {
        Options options;
        options.Put("WriteXRefStream", xrefStream ? "true" : "false");
        std::string output = dir.file(xrefStream ? "xs.pdf" : "table.pdf");
        ASSERT_EQ(enginetest::Run(packed, output, options), kResultDone);
        EXPECT_TRUE(enginetest::QpdfCheck(output));
        std::string bytes = testpdf::readFile(output);
        // With an xref stream the output keeps object streams. With a classic table it has none,
        // since a table cannot index objects held inside a stream.
        EXPECT_EQ(bytes.find("/ObjStm") != std::string::npos, xrefStream);
        EXPECT_EQ(bytes.find("\nxref\n") != std::string::npos, !xrefStream);
    }
}

// Outline items packed in an object stream, each naming a structure element whose number is free
// in the source: the output keeps its cross-reference stream, and the items stay packed.
TEST(StructureTest, OutlineItemsStayInTheirObjectStream)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    const int page = b.addPage("BT /F1 12 Tf 10 10 Td (one page) Tj ET\n",
                               "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>");
    // The structure element is freed at once, so every /SE below names a free number.
    const int gone = b.addObject("<< /S /P >>");
    b.freeObject(gone);
    const int outlines = b.reserve();
    const int count = 46;
    std::vector<int> items;
    for (int i = 0; i < count; ++i)
        items.push_back(b.reserve());
    for (int i = 0; i < count; ++i) {
        std::string item = "<< /Title (Item " + std::to_string(i) + ") /Parent " + testpdf::ref(outlines) + " /Dest [" +
                           testpdf::ref(page) + " /XYZ 0 792 0] /SE " + testpdf::ref(gone);
        if (i > 0)
            item += " /Prev " + testpdf::ref(items[i - 1]);
        if (i + 1 < count)
            item += " /Next " + testpdf::ref(items[i + 1]);
        b.setObject(items[i], item + " >>");
        // Each item, then the outline root and the catalog, go into object streams in the input.
        b.compress(items[i]);
    }
    b.setObject(outlines, "<< /Type /Outlines /First " + testpdf::ref(items.front()) + " /Last " +
                              testpdf::ref(items.back()) + " /Count " + std::to_string(count) + " >>");
    b.compress(outlines);
    b.setObject(1, "<< /Type /Catalog /Pages 2 0 R /Outlines " + testpdf::ref(outlines) + " >>");
    b.compress(1);
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    auto source = enginetest::Open(input);
    // Confirms the input really holds the items compressed, so the checks below test keeping them
    // packed.
    ASSERT_EQ(source->getXRef()->getEntry(items.front())->type, xrefEntryCompressed);

    Options options;
    options.Put("WriteXRefStream", "true");
    const std::string output = dir.file("out.pdf");
    ASSERT_EQ(enginetest::Run(input, output, options), kResultDone);
    EXPECT_TRUE(enginetest::QpdfCheck(output));
    // The items alone take some 3.5 KB when each is written on its own.
    const size_t written = testpdf::readFile(output).size();
    EXPECT_LE(written, testpdf::readFile(input).size());
    // Under 2000 bytes is only possible if the 46 items stay packed.
    EXPECT_LT(written, 2000u);
    auto out = enginetest::Open(output);
    ASSERT_TRUE(out->isOk());
    for (int n : items) {
        EXPECT_EQ(out->getXRef()->getEntry(n)->type, xrefEntryCompressed) << n;
        Object item = out->getXRef()->fetch(n, 0);
        ASSERT_TRUE(item.isDict()) << n;
        // The /SE pointing at a free number must be dropped from each item.
        EXPECT_FALSE(item.getDict()->hasKey("SE")) << n << ": the entry named a free number";
    }
    EXPECT_EQ(out->getXRef()->getEntry(outlines)->type, xrefEntryCompressed);
    std::string outline;
    testpdf::runCommand("qpdf --json --json-key=outlines " + testpdf::shellQuote(output), &outline);
    // The last item's title must still be reachable through the outline, so the chain of items
    // survived.
    EXPECT_NE(outline.find("Item 45"), std::string::npos) << outline.substr(0, 400);
}

} // namespace

namespace {

// An image's /Metadata goes, but an object that something else still uses stays, even when an
// image names it as its metadata.
TEST(EditTest, ImageMetadataGoesButNeverWhatElseUsesIt)
{
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    int meta = b.addStream("/Type /Metadata /Subtype /XML", "<x:xmpmeta/>");
    int font = b.addObject("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // One image names its metadata, the other (wrongly) the page's font as its metadata.
    int a =
        b.addImage(testpdf::imageSpec(4, 4, "/DeviceGray", 8, "", Pattern(16, 1), "/Metadata " + testpdf::ref(meta)));
    int c =
        b.addImage(testpdf::imageSpec(4, 4, "/DeviceGray", 8, "", Pattern(16, 2), "/Metadata " + testpdf::ref(font)));
    b.addPage("BT /F1 12 Tf 72 700 Td (Kept text) Tj ET\n" + testpdf::drawXObject("Im1", 4, 4) +
                  testpdf::drawXObject("Im2", 4, 4),
              "<< /Font << /F1 " + testpdf::ref(font) + " >> /XObject << /Im1 " + testpdf::ref(a) + " /Im2 " +
                  testpdf::ref(c) + " >> >>");
    std::string input = dir.file("in.pdf");
    ASSERT_TRUE(b.writeTo(input));
    // Runs once with -noimage and once with an empty command.
    for (const char *command : {"-noimage", ""}) {
        Options options;
        options.Command(command);
        std::string output = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(input, output, options), kResultDone) << command;
        EXPECT_FALSE(Holds(output, meta)) << command;
        EXPECT_TRUE(Holds(output, font)) << command;
        // Unchanged text shows the font survived the image's wrong /Metadata entry.
        EXPECT_EQ(Text(output), Text(input)) << command;
        EXPECT_TRUE(enginetest::QpdfCheck(output)) << command;
    }
}

} // namespace
