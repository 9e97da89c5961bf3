// Incrementally updated files: the chain of cross-reference sections is followed whichever way a
// trailer names its predecessor, and bad links neither hang nor lose the document.
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include <gtest/gtest.h>

using namespace testpdf;

namespace {

struct Opened {
    std::unique_ptr<PDFDoc> doc;
    bool reconstructed = false;
};

// Opens the file, noting whether the library had to rebuild its cross-reference table by scanning.
std::unique_ptr<PDFDoc> open(const std::string& path, bool* reconstructed)
{
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()), std::optional<GooString>(),
                                    std::optional<GooString>(), nullptr, [reconstructed] { *reconstructed = true; });
}

std::string fetchString(PDFDoc& doc, int num, int gen = 0)
{
    Object o = doc.getXRef()->fetch(num, gen);
    return o.isString() ? o.getString()->toStr() : std::string("<not a string>");
}

} // namespace

// Three sections, the newer two naming their predecessor with an indirect reference: every
// object, including those that only the oldest section defines, is found by following the chain,
// without rebuilding the table.
TEST(XRefChain, PrevAsReferenceIsFollowed)
{
    PopplerSetup setup;
    PdfBuilder b;
    int oldest = b.addObject("(from the first section)");
    int replaced = b.addObject("(old value)");
    int freed = b.addObject("(freed later)");
    b.addPage("");
    b.startUpdate(PrevStyle::Reference);
    int middle = b.addObject("(from the second section)");
    b.setObject(replaced, "(new value)");
    b.addPage("");
    b.startUpdate(PrevStyle::Reference);
    b.freeObject(freed, 1);
    b.addPage("");

    TempDir dir;
    ASSERT_TRUE(b.writeTo(dir.file("chain.pdf")));
    std::string text = readFile(dir.file("chain.pdf"));
    ASSERT_NE(text.find("/Prev " + std::to_string(b.xrefOffsets()[0]) + " 0 R"), std::string::npos)
        << "fixture must use the reference form";

    bool reconstructed = false;
    auto doc = open(dir.file("chain.pdf"), &reconstructed);
    ASSERT_TRUE(doc->isOk());
    EXPECT_EQ(doc->getNumPages(), 3);
    EXPECT_EQ(fetchString(*doc, oldest), "from the first section");
    EXPECT_EQ(fetchString(*doc, middle), "from the second section");
    EXPECT_EQ(fetchString(*doc, replaced), "new value");
    XRefEntry* e = doc->getXRef()->getEntry(freed, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, xrefEntryFree);
    EXPECT_EQ(e->gen, 1);
    EXPECT_FALSE(reconstructed);
}

// Links that end the chain or point back at their own section: the file still opens with all
// its pages and objects, and opening returns (no endless loop).
TEST(XRefChain, BadLinksEndTheChainWithoutLooping)
{
    PopplerSetup setup;
    struct Case {
        const char* what;
        PrevStyle style;
        std::string raw;
    };
    const Case cases[] = {
        {"name", PrevStyle::Raw, "/Elsewhere"},
        {"string", PrevStyle::Raw, "(12)"},
        {"own offset as integer", PrevStyle::SelfInteger, ""},
        {"own offset as reference", PrevStyle::SelfReference, ""},
        {"offset past the end", PrevStyle::Raw, "99999999"},
    };
    for (const Case& c : cases) {
        PdfBuilder b;
        int oldest = b.addObject("(old)");
        b.addPage("");
        b.startUpdate(c.style, c.raw);
        b.addPage("");
        TempDir dir;
        ASSERT_TRUE(b.writeTo(dir.file("bad.pdf")));
        bool reconstructed = false;
        auto doc = open(dir.file("bad.pdf"), &reconstructed);
        ASSERT_TRUE(doc->isOk()) << c.what;
        EXPECT_EQ(doc->getNumPages(), 2) << c.what;
        EXPECT_EQ(fetchString(*doc, oldest), "old") << c.what;
    }
}
