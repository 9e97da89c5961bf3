/*
 * Tests DisplayPageForScan by displaying pages of small PDFs built with PdfBuilder into LogDev, an
 * output device that only records which calls reach it and the page geometry it is given. Each
 * display test creates a PopplerSetup before opening documents, writes its PDF to a temporary
 * directory and opens it as a PDFDoc. It then checks the recorded calls, rotation and page size.
 * The last test checks that PopplerSetup creates the library's global settings only when none
 * exist, and removes only the settings it created.
 */
#include "engine/pdflib/PageDisplay.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace testpdf;

namespace {

// Logs the calls of the page set-up and every image drawing.
class LogDev : public OutputDev {
public:
    bool upsideDown() override { return true; }
    // Returning false here and from interpretType3Chars keeps the library from calling the device
    // per glyph or running Type 3 glyph procedures into it.
    bool useDrawChar() override { return false; }
    bool interpretType3Chars() override { return false; }
    void startPage(int pageNum, GfxState* state, XRef*) override
    {
        calls.push_back("startPage");
        // The library hands over the normalized rotation and the size after cropping and rotating:
        // /Rotate -90 arrives as 270, and /CropBox [100 100 300 500] gives 200 by 400, or 400 by
        // 200 at 270.
        rotation = state->getRotate();
        pageWidth = state->getPageWidth();
        pageHeight = state->getPageHeight();
    }
    void setDefaultCTM(const double* ctm) override
    {
        calls.push_back("setDefaultCTM");
        // The call is passed on to the base class, so the device keeps the default matrix the base
        // class would store.
        OutputDev::setDefaultCTM(ctm);
    }
    void updateAll(GfxState* state) override
    {
        calls.push_back("updateAll");
        OutputDev::updateAll(state);
    }
    // Only recorded; the empty-page test relies on no clip being logged when the crop box equals
    // the media box.
    void clip(GfxState*) override { calls.push_back("clip"); }
    void dump() override { calls.push_back("dump"); }
    void endPage() override { calls.push_back("endPage"); }
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                   bool interpolate, const int* maskColors, bool inlineImg) override
    {
        calls.push_back("drawImage");
    }
    std::vector<std::string> calls;
    // -1 is not a valid rotation, so a startPage that never came fails the comparison.
    int rotation = -1;
    double pageWidth = 0, pageHeight = 0;
};

std::unique_ptr<PDFDoc> open(const std::string& path)
{
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()));
}

} // namespace

TEST(PageDisplay, RotationAndBoxes)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        std::string extra;
        int rotation;
        double width, height;
    };
    // For 90 and 270 the expected width and height are the media box's 612 by 792 swapped.
    const Case cases[] = {
        {"plain", "", 0, 612, 792},
        {"rotate 90", "/Rotate 90", 90, 792, 612},
        {"rotate -90", "/Rotate -90", 270, 792, 612},
        {"rotate 450", "/Rotate 450", 90, 792, 612},
        {"crop box", "/CropBox [100 100 300 500]", 0, 200, 400},
        {"crop box, rotate 270", "/CropBox [100 100 300 500] /Rotate 270", 270, 400, 200},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        // One stroked line gives the page content, and the case's entries go into the page
        // dictionary.
        b.addPage("0 0 m 1 1 l S\n", "<< >>", c.extra);
        TempDir dir;
        ASSERT_TRUE(b.writeTo(dir.file("p.pdf")));
        auto doc = open(dir.file("p.pdf"));
        ASSERT_TRUE(doc->isOk());
        LogDev dev;
        EXPECT_TRUE(DisplayPageForScan(doc.get(), &dev, 1)) << c.what;
        EXPECT_EQ(dev.rotation, c.rotation) << c.what;
        EXPECT_DOUBLE_EQ(dev.pageWidth, c.width) << c.what;
        EXPECT_DOUBLE_EQ(dev.pageHeight, c.height) << c.what;
    }
}

// A page without contents still sets the device up and asks it to dump; annotations are never
// drawn; pages out of range are refused.
TEST(PageDisplay, EmptyPagesAnnotationsAndRange)
{
    PopplerSetup setup;
    PdfBuilder b;
    PageSpec empty;
    empty.noContents = true;
    b.addPage(empty);
    // A 2 by 2 gray image at 8 bits needs exactly 4 bytes of data; it is reachable only through
    // the stamp's appearance stream.
    int img = b.addImage(imageSpec(2, 2, "/DeviceGray", 8, "", std::string(4, '\0')));
    int ap = b.addStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /Im " + ref(img) +
                             " >> >>",
                         drawXObject("Im", 10, 10));
    int annot = b.addObject("<< /Type /Annot /Subtype /Stamp /Rect [0 0 10 10] /AP << /N " + ref(ap) + " >> >>");
    b.addPage("", "<< >>", "/Annots [" + ref(annot) + "]");
    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("p.pdf")));
    auto doc = open(dir.file("p.pdf"));
    ASSERT_TRUE(doc->isOk());

    LogDev dev;
    EXPECT_TRUE(DisplayPageForScan(doc.get(), &dev, 1));
    // The library leaves out the clip to the crop box when that box is the page box itself.
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"startPage", "setDefaultCTM", "updateAll", "dump", "endPage"}));

    LogDev annotated;
    EXPECT_TRUE(DisplayPageForScan(doc.get(), &annotated, 2));
    // Any drawImage here could only come from the annotation's appearance.
    for (const auto& call : annotated.calls)
        EXPECT_NE(call, "drawImage");

    LogDev none;
    // Page 0 and page 3 lie outside this two-page document, and a null document is refused too;
    // none of them may reach the device.
    EXPECT_FALSE(DisplayPageForScan(doc.get(), &none, 0));
    EXPECT_FALSE(DisplayPageForScan(doc.get(), &none, 3));
    EXPECT_FALSE(DisplayPageForScan(nullptr, &none, 1));
    EXPECT_TRUE(none.calls.empty());
}

// Damaged content is skipped by the interpreter; the display returns and the next page works.
TEST(PageDisplay, DamagedContentDoesNotStopTheDocument)
{
    PopplerSetup setup;
    PdfBuilder b;
    int img = b.addImage(imageSpec(2, 2, "/DeviceGray", 8, "", std::string(4, '\0')));
    std::string res = "<< /XObject << /Im " + ref(img) + " /Self 99 0 R >> >>";
    b.addPage("q q q ] >> /Nope Do 1 2 3 cm cm (unterminated", res);
    b.addPage(drawXObject("Im", 10, 10), res);
    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("p.pdf")));
    auto doc = open(dir.file("p.pdf"));
    ASSERT_TRUE(doc->isOk());
    LogDev first, second;
    EXPECT_TRUE(DisplayPageForScan(doc.get(), &first, 1));
    EXPECT_TRUE(DisplayPageForScan(doc.get(), &second, 2));
    // Exactly one image on the second page shows the damaged first page neither blocked nor
    // repeated the next page's drawing.
    EXPECT_EQ(std::count(second.calls.begin(), second.calls.end(), "drawImage"), 1);
}

TEST(PopplerSetup, CreatesOnlyWhenAbsent)
{
    // The nesting checks below depend on starting with no settings.
    ASSERT_FALSE(globalParams) << "another test left the library's settings behind";
    {
        PopplerSetup outer;
        EXPECT_TRUE(outer.created());
        EXPECT_TRUE(globalParams->getErrQuiet());
        {
            PopplerSetup inner;
            EXPECT_FALSE(inner.created());
        }
        EXPECT_TRUE(globalParams) << "the inner helper removed settings it did not make";
    }
    EXPECT_FALSE(globalParams);
}
