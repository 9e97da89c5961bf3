// What the scan's view of a document decides on its own: what a form's content reaches, and which
// images a page uses.
#include "ScanHarness.h"

#include "engine/pdflib/DeclaredMemory.h"
#include "engine/scan/ScanView.h"

#include <gtest/gtest.h>
#include <poppler/Page.h>

#include <functional>
#include <memory>
#include <set>

using namespace testpdf;
using namespace scantest;

namespace {

// A page whose work is never over budget.
class Unbounded : public ScanView::PageWork {
public:
    bool Charge(long long) override { return true; }
    void Refuse(const std::string& reason) override { refusal = reason; }
    std::string refusal;
};

std::string formDict(const std::string& resources)
{
    return "/Type /XObject /Subtype /Form /BBox [0 0 10 10]" +
           (resources.empty() ? std::string() : " /Resources " + resources);
}

ImageSpec smallImage() { return imageSpec(2, 2, "/DeviceGray", 8, "", std::string(4, 'a')); }

// The built file, opened, seen through a view.
struct Viewed {
    explicit Viewed(PdfBuilder& b)
    {
        EXPECT_TRUE(b.writeTo(dir.file("view.pdf")));
        doc = openDoc(dir.file("view.pdf"));
        EXPECT_TRUE(doc->isOk());
        view = std::make_unique<ScanView>(doc->getXRef(), &page);
    }
    TempDir dir;
    std::unique_ptr<PDFDoc> doc;
    Unbounded page;
    std::unique_ptr<ScanView> view;
};

} // namespace

// A form reaches an image or marked content only through what its content names (Do, gs, scn),
// looked up in its resources; a name they lack, or inline image data, may reach anything.
TEST(ScanView, WhatAFormReaches)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        // Adds the form (and what it names); returns its number.
        std::function<int(PdfBuilder&, int image)> form;
        bool images;
        bool markedContent;
    };
    const auto drawing = [](const std::string& content) {
        return [content](PdfBuilder& b, int image) {
            return b.addStream(formDict("<< /XObject << /Im " + ref(image) + " >> >>"), content);
        };
    };
    const Case cases[] = {
        {"paths only, though its resources name an image", drawing("0 0 m 10 10 l S"), false, false},
        {"its image", drawing("q 10 0 0 10 0 0 cm /Im Do Q"), true, false},
        {"the image's name in a string and a comment", drawing("BT (/Im Do) Tj ET % /Im Do\n"), false, false},
        {"a number as the last operand of Do", drawing("/Im 5 Do"), false, false},
        {"the name spelled with an escape", drawing("/I#6d Do"), true, false},
        {"a comment between the name and Do", drawing("/Im % the image\nDo"), true, false},
        {"marked content around paths", drawing("/P <</MCID 0>> BDC 0 0 m 1 1 l S EMC"), false, true},
        {"a name its resources lack", drawing("/Other Do"), true, true},
        {"an inline image", drawing("BI /W 1 /H 1 /CS /G /BPC 8 ID a EI"), true, true},
        {"a form that draws the image",
         [](PdfBuilder& b, int image) {
             int inner = b.addStream(formDict("<< /XObject << /Im " + ref(image) + " >> >>"), "/Im Do");
             return b.addStream(formDict("<< /XObject << /In " + ref(inner) + " >> >>"), "/In Do");
         },
         true, false},
        {"a soft mask whose group draws the image",
         [](PdfBuilder& b, int image) {
             int group = b.addStream(formDict("<< /XObject << /Im " + ref(image) + " >> >>"), "/Im Do");
             return b.addStream(
                 formDict("<< /ExtGState << /GS << /SMask << /S /Alpha /G " + ref(group) + " >> >> >> >>"),
                 "/GS gs 0 0 10 10 re f");
         },
         true, false},
        {"a soft mask whose group draws paths",
         [](PdfBuilder& b, int) {
             int group = b.addStream(formDict(""), "0 0 10 10 re f");
             return b.addStream(
                 formDict("<< /ExtGState << /GS << /SMask << /S /Alpha /G " + ref(group) + " >> >> >> >>"),
                 "/GS gs 0 0 10 10 re f");
         },
         false, false},
        {"a tiling pattern that draws the image",
         [](PdfBuilder& b, int image) {
             int pattern = b.addStream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
                                       "/Resources << /XObject << /Im " +
                                           ref(image) + " >> >>",
                                       "/Im Do");
             return b.addStream(formDict("<< /Pattern << /P " + ref(pattern) + " >> >>"),
                                "/Pattern cs /P scn 0 0 10 10 re f");
         },
         true, false},
        {"a shading pattern",
         [](PdfBuilder& b, int) {
             return b.addStream(formDict("<< /Pattern << /P << /PatternType 2 /Shading << /ShadingType 2 "
                                         "/ColorSpace /DeviceGray /Coords [0 0 1 0] /Function << /FunctionType 2 "
                                         "/Domain [0 1] /N 1 >> >> >> >> >>"),
                                "/Pattern cs /P scn 0 0 10 10 re f");
         },
         false, false},
        {"itself, and the image",
         [](PdfBuilder& b, int image) {
             int form = b.reserve();
             b.setStream(form, formDict("<< /XObject << /F " + ref(form) + " /Im " + ref(image) + " >> >>"),
                         "/F Do /Im Do");
             return form;
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        int image = b.addImage(smallImage());
        int form = c.form(b, image);
        b.addPage("0 0 m 1 1 l S");
        Viewed viewed(b);
        for (int ask = 0; ask < 2; ++ask) { // the second answer is the one remembered
            const ScanView::Reach reach = viewed.view->ContentReach(Object(Ref{form, 0}));
            EXPECT_EQ(reach.images, c.images);
            EXPECT_EQ(reach.markedContent, c.markedContent);
        }
    }
}

// Two forms that draw each other: whichever is asked first, each answer covers what the other
// reaches, also when the answer for the second was found while the first was still open.
TEST(ScanView, FormsThatDrawEachOther)
{
    PopplerSetup setup;
    PdfBuilder b;
    int a = b.reserve();
    int other = b.reserve();
    b.setStream(a, formDict("<< /XObject << /B " + ref(other) + " >> >>"), "/B Do /P BMC EMC");
    b.setStream(other, formDict("<< /XObject << /A " + ref(a) + " >> >>"), "/A Do");
    b.addPage("0 0 m 1 1 l S");
    Viewed viewed(b);
    for (int form : {a, other, a}) {
        const ScanView::Reach reach = viewed.view->ContentReach(Object(Ref{form, 0}));
        EXPECT_FALSE(reach.images) << "form " << form;
        EXPECT_TRUE(reach.markedContent) << "form " << form;
    }
}

// A soft mask whose group sets that very soft mask again: the page's image is measured, the mask
// is drawn as far as the library draws it, and the view lets go of the loop its dictionaries make
// when it goes (the suite's leak checker fails the test should the loop stay alive).
TEST(ScanView, ASoftMaskWhoseGroupSetsItselfIsMeasuredAndLetGo)
{
    PopplerSetup setup;
    PdfBuilder b;
    const int image = b.addImage(smallImage());
    const int state = b.reserve();
    const int group = b.reserve();
    b.setObject(state, "<< /SMask << /S /Luminosity /G " + ref(group) + " >> >>");
    b.setStream(group,
                formDict("<< /ExtGState << /G " + ref(state) + " >> /XObject << /Im " + ref(image) + " >> >>") +
                    " /Group << /S /Transparency >>",
                "/G gs q 10 0 0 10 0 0 cm /Im Do Q");
    b.addPage("q /G gs 100 0 0 100 0 0 cm /Im Do Q",
              "<< /ExtGState << /G " + ref(state) + " >> /XObject << /Im " + ref(image) + " >> >>");
    const std::vector<ImageUsage> usage = scanBuilt(b);
    ASSERT_GT(usage.size(), static_cast<std::size_t>(image));
    EXPECT_TRUE(usage[static_cast<std::size_t>(image)].recorded);
}

// Content coded with JBIG2 holds what its data declares while it is read: data that declares more
// than the memory budget, or more than the decodings already running leave of it, is never
// decoded (neither to learn what the content names nor to draw it), and the page is refused with
// the reason.
TEST(ScanView, ContentHoldsWhatItsJbig2DataDeclares)
{
    PopplerSetup setup;
    const auto u32 = [](unsigned v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Page information, then the end of the page.
    const auto page = [&](unsigned w, unsigned h) {
        return u32(0) + "\x30" + std::string(1, '\0') + "\x01" + u32(19) + u32(w) + u32(h) + u32(0) + u32(0) +
               std::string(3, '\0') + u32(1) + "\x31" + std::string(1, '\0') + "\x01" + u32(0);
    };
    constexpr long long kMB = 1 << 20;
    struct Case {
        const char* what;
        unsigned width, height;
        long long othersHold; // of the budget, by decodings already running
        std::string refusal;  // with "#" for the form's number; empty: read
    };
    const Case cases[] = {
        {"a page that fits beside the others", 64, 64, 450 * kMB, ""},
        {"a page larger than the others leave", 20000, 40000, 450 * kMB,
         "its content: object #, a JBIG2 page of 20000 x 40000, would need 95 MB, more than is left of the 512 MB "
         "allowed"},
        {"a page larger than the budget", 100000, 100000, 0,
         "its content: object #, a JBIG2 page of 100000 x 100000, would need 1192 MB, more than the 512 MB allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        const int form = b.addStream(formDict("") + " /Filter /JBIG2Decode", page(c.width, c.height));
        b.addPage("0 0 m 1 1 l S");
        Viewed viewed(b);
        const DecodingReservation others(c.othersHold, false);
        ASSERT_TRUE(others.Held());
        std::string refusal = c.refusal;
        if (const auto mark = refusal.find('#'); mark != std::string::npos)
            refusal.replace(mark, 1, std::to_string(form));

        // What the form reaches: unknown when it may not be read.
        const ScanView::Reach reach = viewed.view->ContentReach(Object(Ref{form, 0}));
        EXPECT_EQ(reach.images, !refusal.empty());
        EXPECT_EQ(viewed.page.refusal, refusal);

        // The form drawn: its bitmap is read, or nothing at all.
        viewed.page.refusal.clear();
        Object content = viewed.view->Content(viewed.doc->getXRef()->fetch(form, 0), Ref{form, 0});
        ASSERT_TRUE(content.isStream());
        content.streamReset();
        EXPECT_EQ(content.streamGetChar() == EOF, !refusal.empty());
        content.streamClose();
        EXPECT_EQ(viewed.page.refusal, refusal);
    }
}

// The images a page uses, however they are reached: its resources' images with their masks, forms,
// tiling patterns, soft masks, Type 3 fonts, and its annotations' appearances; not the images of
// other pages, and loops end.
TEST(ScanView, ImagesOfAPage)
{
    PopplerSetup setup;
    PdfBuilder b;
    std::set<int> expected;
    const auto image = [&](const std::string& extra = "") {
        int num = b.addImage(imageSpec(2, 2, "/DeviceGray", 8, "", std::string(4, 'a'), extra));
        expected.insert(num);
        return num;
    };
    const auto drawingForm = [&](int img) {
        return b.addStream(formDict("<< /XObject << /Im " + ref(img) + " >> >>"), "/Im Do");
    };
    int softMask = image();
    int stencil = b.addImage(maskSpec(2, 2, "", std::string(2, '\0')));
    expected.insert(stencil);
    int masked = image("/SMask " + ref(softMask) + " /Mask " + ref(stencil));
    int loop = b.reserve();
    b.setStream(loop, formDict("<< /XObject << /L " + ref(loop) + " /Im " + ref(image()) + " >> >>"), "/L Do");
    int pattern = b.addStream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
                              "/Resources << /XObject << /Im " +
                                  ref(image()) + " >> >>",
                              "/Im Do");
    int group = drawingForm(image());
    int type3 = b.addObject("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 0] "
                            "/CharProcs << >> /Encoding << >> /FirstChar 0 /LastChar 0 /Widths [1] /Resources "
                            "<< /XObject << /Im " +
                            ref(image()) + " >> >> >>");
    int normal = drawingForm(image());
    int down = drawingForm(image());
    int annotation = b.addObject("<< /Type /Annot /Subtype /Widget /Rect [0 0 1 1] /AP << /N " + ref(normal) +
                                 " /D << /On " + ref(down) + " >> >> >>");
    const std::set<int> page1 = expected;
    int elsewhere = b.addImage(smallImage());
    b.addPage("/Im Do",
              "<< /XObject << /Im " + ref(masked) + " /L " + ref(loop) + " >> /Pattern << /P " + ref(pattern) +
                  " >> /ExtGState << /GS << /SMask << /S /Alpha /G " + ref(group) + " >> >> >> /Font << /T " +
                  ref(type3) + " >> >>",
              "/Annots [" + ref(annotation) + "]");
    b.addPage("/Im Do", "<< /XObject << /Im " + ref(elsewhere) + " >> >>");
    Viewed viewed(b);
    EXPECT_EQ(viewed.view->ImagesOfPage(viewed.doc->getPage(1)), page1);
    EXPECT_EQ(viewed.view->ImagesOfPage(viewed.doc->getPage(2)), std::set<int>{elsewhere});
}
