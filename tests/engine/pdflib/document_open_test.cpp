// Opening files for the engine: files that are not regular are refused, and every form in which a
// file can claim a huge cross-reference table is cut down before the library sizes its table.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sys/stat.h>

#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>

#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

// Replaces the number that follows `key` (and one blank).
std::string SetNumber(std::string text, const std::string &key, const std::string &number)
{
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos)
        return text;
    const size_t begin = at + key.size() + 1;
    const size_t end = text.find_first_not_of("0123456789", begin);
    return text.replace(begin, end - begin, number);
}

std::string OnePage()
{
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    return b.build();
}

// The same one-page file with a cross-reference stream (no filter, W [1 4 2]) whose dictionary
// ends with `extra`.
std::string OnePageWithXRefStream(const std::string &extra, int entries)
{
    const std::string objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"};
    std::string file = "%PDF-1.5\n";
    std::vector<size_t> offsets;
    for (int i = 0; i < 3; ++i) {
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = file.size();
    offsets.push_back(xref);
    std::string data;
    auto entry = [&](int type, size_t field2, int field3) {
        data += static_cast<char>(type);
        for (int shift = 24; shift >= 0; shift -= 8)
            data += static_cast<char>((field2 >> shift) & 0xFF);
        data += static_cast<char>((field3 >> 8) & 0xFF);
        data += static_cast<char>(field3 & 0xFF);
    };
    entry(0, 0, 65535);
    for (size_t offset : offsets)
        entry(1, offset, 0);
    while (static_cast<int>(data.size()) < entries * 7)
        entry(0, 0, 0);
    file += "4 0 obj\n<< /Type /XRef /W [1 4 2] /Root 1 0 R /Length " + std::to_string(data.size()) + extra +
            " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return file;
}

TEST(DocumentOpenTest, HugeTableClaimsAreCutBeforeTheLibrarySizesItsTable)
{
    PopplerSetup poppler;
    const std::string classic = OnePage();
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"trailer /Size", SetNumber(classic, "/Size", "33000000")},
        {"count of the first section", SetNumber(classic, "xref\n0", "33000000")},
        {"first object of a later section", classic.substr(0, classic.find("trailer")) +
                                                "33000000 1\n0000000000 00000 f \n" +
                                                classic.substr(classic.find("trailer"))},
        {"cross-reference stream /Size", OnePageWithXRefStream(" /Size 33000000 /Index [0 5]", 5)},
        {"cross-reference stream /Index", OnePageWithXRefStream(" /Size 6 /Index [0 5 33000000 1]", 6)},
    };
    testpdf::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("claim.pdf");
        ASSERT_TRUE(testpdf::writeFile(path, c.bytes));
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem);
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->isOk());
        EXPECT_EQ(doc->getNumPages(), 1);
        EXPECT_LE(doc->getXRef()->getNumObjects(), 2 * ListableEntries(static_cast<long long>(c.bytes.size())));
    }
}

TEST(DocumentOpenTest, AClaimAcrossTheEdgeOfAReadPieceIsFound)
{
    // The file is read in 1 MiB pieces; the claim's digits here start 4 bytes before the first
    // piece ends, after a long comment of short digit runs the scan jumps over.
    PopplerSetup poppler;
    const std::string file = SetNumber(OnePage(), "/Size", "33000000");
    const size_t trailer = file.find("trailer");
    const size_t digitsAfterTrailer = file.find("/Size", trailer) + 6 - trailer;
    const size_t edge = size_t(1) << 20;
    std::string padding = "%";
    while (padding.size() < edge - 4 - trailer - digitsAfterTrailer - 1)
        padding += "ab 1234 x";
    padding.resize(edge - 4 - trailer - digitsAfterTrailer - 1);
    padding += "\n";
    const std::string bytes = file.substr(0, trailer) + padding + file.substr(trailer);
    ASSERT_EQ(bytes.compare(edge - 4, 8, "33000000"), 0);

    testpdf::TempDir dir;
    const std::string path = dir.file("edge.pdf");
    ASSERT_TRUE(testpdf::writeFile(path, bytes));
    std::string problem;
    auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem);
    ASSERT_TRUE(doc && doc->isOk());
    EXPECT_EQ(doc->getNumPages(), 1);
    EXPECT_LE(doc->getXRef()->getNumObjects(), 2 * ListableEntries(static_cast<long long>(bytes.size())));
}

TEST(DocumentOpenTest, ClaimsWithinTheFileAreLeftAlone)
{
    std::string file = OnePageWithXRefStream(" /Size 5 /Index [0 5]", 5);
    const std::string original = file;
    EXPECT_EQ(ClampTableClaims(file.data(), file.size(), ListableEntries(static_cast<long long>(file.size()))), 0);
    EXPECT_EQ(file, original);

    std::string hostile = "xref\n0 99999999 trailer << /Size 123456789012345678901234 /Index [7 88888888] >>";
    EXPECT_EQ(ClampTableClaims(hostile.data(), hostile.size(), 1000), 3);
    EXPECT_EQ(hostile, "xref\n0 00001000 trailer << /Size 000000000000000000001000 /Index [7 00000993] >>");
}

TEST(DocumentOpenTest, FilesThatAreNotRegularAreRefused)
{
    PopplerSetup poppler;
    testpdf::TempDir dir;
    const std::string fifo = dir.file("fifo.pdf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir.path().string()}) {
        std::string problem;
        EXPECT_FALSE(OpenPdfFile(path.c_str(), {}, {}, &problem)) << path;
        EXPECT_EQ(problem, path + " is not a regular file");
    }
}

} // namespace
