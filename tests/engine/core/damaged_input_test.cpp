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

TEST(DamagedInputTest, AClaimedTableSizeBeyondTheObjectsCostsNothing)
{
    // A trailer that claims half a million entries for a file of a few hundred bytes: the file
    // cannot list them (a table entry takes 20 bytes), so neither the log nor the output's table
    // goes through them.
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    b.addObject("<< /Spare 1 >>");
    std::string input = b.build();
    const std::size_t size = input.rfind("/Size ");
    ASSERT_NE(size, std::string::npos);
    const std::size_t end = input.find_first_not_of("0123456789", size + 6);
    input.replace(size, end - size, "/Size 500000");

    testpdf::TempDir dir;
    const std::string in = dir.file("in.pdf");
    const std::string out = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(in, input));
    {
        auto doc = enginetest::Open(in);
        ASSERT_TRUE(doc->isOk());
        ASSERT_EQ(doc->getXRef()->getNumObjects(), 500000);
    }
    Options options;
    enginetest::LogCapture log;
    ASSERT_EQ(enginetest::Run(in, out, options), kResultDone);
    int removals = 0;
    for (const enginetest::Record &record : log.records())
        removals += record.text.rfind("Removing unused obj", 0) == 0;
    EXPECT_LT(removals, 100);
    EXPECT_LT(std::filesystem::file_size(out), 8192u);
    auto doc = enginetest::Open(out);
    ASSERT_TRUE(doc->isOk());
    EXPECT_EQ(doc->getNumPages(), 1);
    EXPECT_LT(doc->getXRef()->getNumObjects(), 100);
}

} // namespace
