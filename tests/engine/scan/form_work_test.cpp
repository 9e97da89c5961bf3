// Bounded work on forms: a form, pattern or soft mask that reaches no image is not drawn, a form
// drawn again in the same state is skipped, neither changing any measurement, and a page whose
// drawing exceeds the work budget is stopped with its reason.
#include "ScanHarness.h"

#include <gtest/gtest.h>

#include <functional>

using namespace testpdf;
using namespace scantest;

namespace {

ImageSpec grayImage(int w, int h)
{
    return imageSpec(w, h, "/DeviceGray", 8, "/FlateDecode",
                     flate(std::string(static_cast<std::size_t>(w) * h, '\x80')));
}

// A form's dictionary entries; no /Resources entry when resources is empty.
std::string formDict(const std::string& resources)
{
    return "/Type /XObject /Subtype /Form /BBox [0 0 100 100]" +
           (resources.empty() ? std::string() : " /Resources " + resources);
}

// Forms F0 .. F(depth-1), each drawing the next one with every placement given, after the prefix;
// the last one draws a 10 x 10 pixel image at 10 x 10 points. Returns F0 and sets *image.
int addFanOut(PdfBuilder& b, int depth, const std::string& prefix, const std::vector<std::string>& placements,
              int* image)
{
    *image = b.addImage(grayImage(10, 10));
    int next = b.addStream(formDict(imageResources(*image)), drawXObject("Im", 10, 10));
    for (int k = depth - 2; k >= 0; --k) {
        std::string content = prefix;
        for (const auto& cm : placements)
            content += "q " + cm + " cm /F Do Q\n";
        next = b.addStream(formDict("<< /XObject << /F " + ref(next) + " >> >>"), content);
    }
    return next;
}

// Scans the built file page by page, as the engine does, and gives each page's failure.
std::vector<std::string> scanPages(PdfBuilder& b, std::vector<ImageUsage>* usage, long long budget = 0)
{
    TempDir dir;
    std::string path = dir.file("forms.pdf");
    EXPECT_TRUE(b.writeTo(path));
    auto doc = openDoc(path);
    EXPECT_TRUE(doc->isOk());
    if (!doc->isOk())
        return {};
    *usage = newUsage(*doc);
    ImageLocateDev dev(doc->getXRef());
    dev.setUsageArray(usage->data(), static_cast<int>(usage->size()));
    if (budget > 0)
        dev.setWorkBudget(budget);
    std::vector<std::string> failures;
    for (int p = 1; p <= doc->getNumPages(); ++p) {
        DisplayPageForScan(doc.get(), &dev, p, &dev);
        failures.push_back(dev.unscanned());
    }
    return failures;
}

} // namespace

// Thirty-six forms, each drawing the next one twice, would be drawn 2^36 times. Drawn twice in the
// same place, each repeat is skipped and the image is measured; drawn at new places every time,
// the page exceeds the work budget and its scan is stopped. Forms that hold marked content are
// never skipped, and end the same way.
TEST(FormWork, FanOutEnds)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        std::string prefix; // content before the two draws
        std::vector<std::string> placements;
        long long budget;
        bool fails;
    };
    const Case cases[] = {
        {"the same placement twice", "", {"1 0 0 1 0 0", "1 0 0 1 0 0"}, 0, false},
        {"new placements at every level", "", {".5 0 0 .5 0 0", ".5 0 0 .5 50 50"}, 1 << 20, true},
        {"marked content in every form", "/P BMC EMC\n", {"1 0 0 1 0 0", "1 0 0 1 0 0"}, 1 << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        int image = 0;
        int top = addFanOut(b, 36, c.prefix, c.placements, &image);
        b.addPage("0 0 m 10 10 l S\n");
        b.addPage("q 7.2 0 0 7.2 0 0 cm /F Do Q\n", "<< /XObject << /F " + ref(top) + " >> >>");
        std::vector<ImageUsage> usage;
        auto pages = scanPages(b, &usage, c.budget);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0], "");
        if (c.fails) {
            EXPECT_EQ(pages[1], "drawing it takes too much work");
        } else {
            EXPECT_EQ(pages[1], "");
            const ImageUsage& r = usage[static_cast<std::size_t>(image)];
            EXPECT_TRUE(r.recorded);
            EXPECT_NEAR(r.xResolution, 10.0, 1e-9);
        }
    }
}

// A repeated form is skipped only when the repeat could measure nothing new: whatever makes the
// repeat differ (matrix, clip, the resources its names resolve through, marked content it leaves
// open) must still reach the images it draws.
TEST(FormWork, RepeatsThatDifferAreDrawn)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        // Builds one page; fills *expect with (image, x resolution or -1 for never drawn).
        std::function<void(PdfBuilder&, std::vector<std::pair<int, double>>*)> build;
    };
    const Case cases[] = {
        {"another scale",
         [](PdfBuilder& b, auto* expect) {
             int img = b.addImage(grayImage(100, 100));
             int form = b.addStream(formDict(imageResources(img)), drawXObject("Im", 100, 100));
             b.addPage("/F Do q 2 0 0 2 0 0 cm /F Do Q\n", "<< /XObject << /F " + ref(form) + " >> >>");
             expect->push_back({img, 36});
         }},
        {"another clip, which decides whether a pattern is filled",
         [](PdfBuilder& b, auto* expect) {
             int img = b.addImage(grayImage(100, 100));
             int pattern =
                 b.addStream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
                             "/YStep 10 /Resources " +
                                 imageResources(img),
                             drawXObject("Im", 10, 10));
             int form = b.addStream(formDict("<< /Pattern << /P " + ref(pattern) + " >> >>"),
                                    "/Pattern cs /P scn 0 0 100 100 re f\n");
             // Clipped to a square the form's fill misses, then drawn where it is seen.
             b.addPage("q 300 300 10 10 re W n /F Do Q /F Do\n", "<< /XObject << /F " + ref(form) + " >> >>");
             expect->push_back({img, 720});
         }},
        {"names resolved through another enclosing form",
         [](PdfBuilder& b, auto* expect) {
             int onPage = b.addImage(grayImage(100, 100));
             int inGroup = b.addImage(grayImage(50, 50));
             int plain = b.addStream(formDict(""), drawXObject("Im", 100, 100));
             int group = b.addStream("/Type /XObject /Subtype /Form /BBox [-1000 -1000 2000 2000] /Resources << "
                                     "/XObject << /Im " +
                                         ref(inGroup) + " /N " + ref(plain) + " >> >>",
                                     "/N Do\n");
             b.addPage("q 1 0 0 1 0 0 cm /N Do Q /G Do\n",
                       "<< /XObject << /Im " + ref(onPage) + " /N " + ref(plain) + " /G " + ref(group) + " >> >>");
             expect->push_back({onPage, 72});
             expect->push_back({inGroup, 36});
         }},
        {"marked content left open by the form",
         [](PdfBuilder& b, auto* expect) {
             int img = b.addImage(grayImage(100, 100));
             int ocg = b.addObject("<< /Type /OCG /Name (off) >>");
             b.setObject(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [" + ref(ocg) + "] /D << /OFF [" +
                                ref(ocg) + "] >> >> >>");
             int form = b.addStream(formDict("<< /Properties << /Off " + ref(ocg) + " >> >>"), "/OC /Off BDC\n");
             // Each draw leaves a hidden section open; closing one leaves the other hiding the image.
             b.addPage("/F Do /F Do EMC " + drawXObject("Im", 100, 100),
                       "<< /XObject << /F " + ref(form) + " /Im " + ref(img) + " >> >>");
             expect->push_back({img, -1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        std::vector<std::pair<int, double>> expect;
        c.build(b, &expect);
        std::vector<ImageUsage> usage;
        auto pages = scanPages(b, &usage);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0], "");
        for (auto [img, res] : expect) {
            const ImageUsage& r = usage[static_cast<std::size_t>(img)];
            EXPECT_EQ(r.recorded, res > 0) << "object " << img;
            EXPECT_NEAR(r.xResolution, res, 1e-6) << "object " << img;
        }
    }
}

// The budget counts forms drawn, the operators of long content streams and the bytes of content
// read (however few operators they hold); the page over it is stopped with its reason, the pages
// before and after it scan as usual.
TEST(FormWork, PageOverBudgetIsStopped)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        // The page's content; sets its resources, which name the image as /Im.
        std::function<std::string(PdfBuilder&, int image, std::string*)> page;
    };
    const std::string blanks(32 << 10, ' ');
    const Case cases[] = {
        {"many operators",
         [](PdfBuilder&, int, std::string*) {
             std::string content;
             for (int i = 0; i < 2000; ++i)
                 content += "0 0 m 1 1 l S\n";
             return content;
         }},
        {"a form that draws an image, at ever new places",
         [](PdfBuilder& b, int image, std::string* resources) {
             int form = b.addStream(formDict(imageResources(image)), drawXObject("Im", 1, 1));
             *resources = "<< /XObject << /F " + ref(form) + " /Im " + ref(image) + " >> >>";
             std::string content;
             for (int i = 0; i < 200; ++i)
                 content += "q 1 0 0 1 " + std::to_string(i) + " 0 cm /F Do Q\n";
             return content;
         }},
        {"content of blank bytes",
         [&](PdfBuilder&, int, std::string*) { return drawXObject("Im", 10, 10) + blanks + blanks; }},
        {"a form of blank bytes drawn at a few places",
         [&](PdfBuilder& b, int image, std::string* resources) {
             int form = b.addStream(formDict(imageResources(image)), blanks + drawXObject("Im", 1, 1));
             *resources = "<< /XObject << /F " + ref(form) + " /Im " + ref(image) + " >> >>";
             std::string content;
             for (int i = 0; i < 5; ++i)
                 content += "q 1 0 0 1 " + std::to_string(i) + " 0 cm /F Do Q\n";
             return content;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfBuilder b;
        int img = b.addImage(grayImage(10, 10));
        b.addPage(drawXObject("Im", 10, 10), imageResources(img));
        std::string resources = imageResources(img);
        std::string content = c.page(b, img, &resources);
        b.addPage(content, resources);
        b.addPage(drawXObject("Im", 10, 10), imageResources(img));
        std::vector<ImageUsage> usage;
        auto pages = scanPages(b, &usage, 1000);
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_EQ(pages[0], "");
        EXPECT_EQ(pages[1], "drawing it takes too much work");
        EXPECT_EQ(pages[2], "");
    }
}

// A form, tiling pattern or soft mask whose content reaches no image is not drawn, however often
// the page uses it: the page measures exactly what it measures without them, within a budget its
// uses alone would exceed were they drawn.
TEST(FormWork, ContentThatReachesNoImageIsNotDrawn)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        // The uses; adds the resource entries they need to *resources and *xobjects.
        std::function<std::string(PdfBuilder&, std::string* resources, std::string* xobjects)> uses;
        long long budget; // 0: the default
    };
    const Case cases[] = {
        {"a form at 600,000 places",
         [](PdfBuilder& b, std::string*, std::string* xobjects) {
             int form = b.addStream(formDict("<< >>"), "0 0 m 3 0 l 3 3 l f\n");
             *xobjects += " /F " + ref(form);
             std::string content;
             for (int i = 0; i < 600000; ++i)
                 content += "q 1 0 0 1 " + std::to_string(i % 600) + " " + std::to_string(i / 600) + " cm /F Do Q\n";
             return content;
         },
         0},
        {"a soft mask set 200 times",
         [](PdfBuilder& b, std::string* resources, std::string*) {
             int group = b.addStream(formDict("") + " /Group << /S /Transparency >>", "0 0 m 3 0 l 3 3 l f\n");
             *resources += " /ExtGState << /GS << /SMask << /S /Luminosity /G " + ref(group) + " >> >> >>";
             std::string content;
             for (int i = 0; i < 200; ++i)
                 content += "q /GS gs 0 0 m 3 0 l 3 3 l f Q\n";
             return content;
         },
         5000},
        {"a tiling pattern filled 200 times",
         [](PdfBuilder& b, std::string* resources, std::string*) {
             int pattern = b.addStream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] "
                                       "/XStep 10 /YStep 10 /Resources << >>",
                                       "0 0 m 3 0 l 3 3 l f\n");
             *resources += " /Pattern << /P " + ref(pattern) + " >>";
             std::string content;
             for (int i = 0; i < 200; ++i)
                 content += "/Pattern cs /P scn " + std::to_string(i) + " 0 10 10 re f\n";
             return content;
         },
         5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageUsage measured[2];
        for (bool withUses : {false, true}) {
            PdfBuilder b;
            int img = b.addImage(grayImage(100, 100));
            std::string resources, xobjects = "/Im " + ref(img);
            std::string content = drawXObject("Im", 50, 50);
            if (withUses)
                content += c.uses(b, &resources, &xobjects);
            b.addPage(content + drawXObject("Im", 20, 20), "<< /XObject << " + xobjects + " >>" + resources + " >>");
            std::vector<ImageUsage> usage;
            auto pages = scanPages(b, &usage, c.budget);
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0], "");
            measured[withUses] = usage[static_cast<std::size_t>(img)];
        }
        EXPECT_TRUE(measured[1].recorded);
        EXPECT_NEAR(measured[1].xResolution, 144.0, 1e-9);
        EXPECT_EQ(measured[1].xResolution, measured[0].xResolution);
        EXPECT_EQ(measured[1].yResolution, measured[0].yResolution);
    }
}

// Every corpus document measures exactly what the interpreter's own drawing of every form measures.
TEST(FormWork, CorpusMeasuresAsWithoutSkipping)
{
    auto files = corpusFiles();
    if (files.empty())
        GTEST_SKIP() << missingCorpus();
    PopplerSetup setup;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const char* password = file.filename() == "libreoffice-writer-password.pdf" ? "openpassword" : nullptr;
        auto doc = openDoc(file.string(), password);
        if (!doc->isOk())
            continue;
        std::vector<ImageUsage> watched = newUsage(*doc), plain = newUsage(*doc);
        ImageLocateDev watching(doc->getXRef()), drawing(doc->getXRef());
        watching.setUsageArray(watched.data(), static_cast<int>(watched.size()));
        drawing.setUsageArray(plain.data(), static_cast<int>(plain.size()));
        for (int p = 1; p <= doc->getNumPages(); ++p) {
            DisplayPageForScan(doc.get(), &watching, p, &watching);
            EXPECT_EQ(watching.unscanned(), "") << "page " << p;
            DisplayPageForScan(doc.get(), &drawing, p);
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            EXPECT_EQ(watched[i].recorded, plain[i].recorded) << "object " << i;
            EXPECT_EQ(watched[i].xResolution, plain[i].xResolution) << "object " << i;
            EXPECT_EQ(watched[i].yResolution, plain[i].yResolution) << "object " << i;
        }
    }
}
