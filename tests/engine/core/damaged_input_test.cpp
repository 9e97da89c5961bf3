// Damaged input found by fuzzing the whole engine: the output of a run that reports success must
// open again with the pages the input had.

#include <gtest/gtest.h>

#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include <filesystem>
#include <string>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Options;

TEST(DamagedInputTest, RootStaysTheCatalogWhenTheTableIsRebuiltAgainLater)
{
    // No cross-reference table, and the last trailer names an integer as its root: opening
    // rebuilds the table and then searches for a trailer whose root is a catalog (object 1). The
    // page tree names a missing object, so reading it rebuilds the table once more, and that
    // rebuild takes the root from the last trailer again.
    const std::string input = "%PDF-1.4\n"
                              "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                              "2 0 obj\n<< /Type /Pages /Kids [3 0 R 9 0 R] /Count 2 >>\nendobj\n"
                              "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>\nendobj\n"
                              "4 0 obj\n31\nendobj\n"
                              "trailer\n<< /Size 5 /Root 1 0 R >>\n"
                              "trailer\n<< /Size 5 /Root 4 0 R >>\n"
                              "%%EOF\n";
    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    int inputPages = 0;
    {
        auto doc = enginetest::Open(in);
        ASSERT_TRUE(doc->isOk());
        inputPages = doc->getNumPages();
        ASSERT_GE(inputPages, 1);
    }

    for (const char *preset : {"", "-screen", "-minsize"}) {
        SCOPED_TRACE(preset);
        Options options;
        if (*preset)
            options.Command(preset);
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
        EXPECT_EQ(CheckDocumentAccess(out.c_str(), nullptr, nullptr), kResultDone);

        auto doc = enginetest::Open(out);
        ASSERT_TRUE(doc->isOk());
        EXPECT_EQ(doc->getNumPages(), inputPages);
        const Object &root = doc->getXRef()->getTrailerDict()->dictLookupNF("Root");
        ASSERT_TRUE(root.isRef());
        Object catalog = doc->getXRef()->fetch(root.getRef());
        ASSERT_TRUE(catalog.isDict());
        EXPECT_TRUE(catalog.dictIs("Catalog"));
    }
}

TEST(DamagedInputTest, ADocumentWhoseRebuiltTableHoldsNoCatalogIsNotWritten)
{
    // The table is sound and object 1 is the catalog, so the file opens; but the information
    // dictionary cannot be read where the table says, which makes the library rebuild the table
    // from a scan. The scan finds a later object 1 that is an integer, and no catalog is left.
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    const int info = b.addObject("<< /Producer (x) >>");
    b.setTrailerExtra("/Info " + testpdf::ref(info));
    std::string input = b.build();
    const std::string header = std::to_string(info) + " 0 obj";
    const std::size_t at = input.find("\n" + header);
    ASSERT_NE(at, std::string::npos);
    input.replace(at + 1, header.size(), std::to_string(info) + " 0 obx");
    input += "1 0 obj\n22\nendobj\n";

    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    Options options;
    EXPECT_EQ(enginetest::Run(in, out, options), kResultCannotOpen);
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
