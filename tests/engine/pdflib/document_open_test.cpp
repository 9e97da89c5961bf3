// Opening files for the engine: files that are not regular are refused, every form in which a file
// can claim a huge number of objects is cut down before the library sizes its tables, the library
// reads the file itself with the cuts laid over it, and a stop ends every read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>
#include <poppler/goo/gfile.h>

#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/FileSource.h"
#include "engine/pdflib/ReadStop.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/ClaimFiles.h"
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

TEST(DocumentOpenTest, HugeClaimsAreCutBeforeTheLibrarySizesItsTables)
{
    // Eight million objects claimed by files of a few hundred bytes: without the cuts the library
    // makes room for all of them (and a linearized file counts eight million pages).
    PopplerSetup poppler;
    testpdf::TempDir dir;
    for (const testpdf::ClaimFile &claim : testpdf::claimFiles(8000000)) {
        SCOPED_TRACE(claim.what);
        const std::string path = dir.file(claim.name + ".pdf");
        ASSERT_TRUE(testpdf::writeFile(path, claim.bytes));
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem);
        ASSERT_TRUE(doc);
        ASSERT_TRUE(doc->isOk());
        // A linearized file's page count is cut as far as the file's size demands, not further.
        EXPECT_LE(doc->getNumPages(), ListableEntries(static_cast<long long>(claim.bytes.size())));
        ASSERT_TRUE(doc->getPage(1));
        // Reading the page's contents makes the library rebuild the table of some of the files.
        Object contents = doc->getPage(1)->getContents();
        EXPECT_FALSE(contents.isStream());
        EXPECT_LE(doc->getXRef()->getNumObjects(), 2 * ListableEntries(static_cast<long long>(claim.bytes.size())));
    }
}

TEST(DocumentOpenTest, AClaimAcrossTheEdgeOfAReadPieceIsFound)
{
    // The file is read in pieces of 64 KiB; the claim's digits here start 4 bytes before the piece
    // that ends at 1 MiB does, after a long comment of short digit runs the scan jumps over.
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

TEST(DocumentOpenTest, TheQuickLookForLargeNumbersMissesNoClaim)
{
    // Reading a file for its claims starts with a quick look for a number token above the limit;
    // the claims found from the file must be those the full reading finds in its bytes. Long runs
    // of digits inside words (dates, hexadecimal names) are no numbers and need no reading.
    const struct {
        std::string text;
        bool claims;
    } cases[] = {
        {"1 0 obj << /Size +99999999 >> endobj", true},
        {"1 0 obj << /Kids[99999999 0 R] /Index[7 88888888] >> endobj", true},
        {"1 0 obj<</N 40000000>>endobj", true},
        {"xref\n0 77777777\n", true},
        {"99999999 0 obj\n(\\99999999)endobj", true},
        {"1 0 obj << /CreationDate (D:20100503143917) /Name /A99999999 /W x+99999999 >> endobj", false},
        {"1 0 obj << /N 5 /Hex <a12345678b> /Real 1.99999999 /Neg -99999999 >> endobj", false},
    };
    testpdf::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.file("claims.pdf");
        ASSERT_TRUE(testpdf::writeFile(path, c.text));
        const long long size = static_cast<long long>(c.text.size());
        std::string cut = c.text;
        const int expected = ClampTableClaims(cut.data(), cut.size(), ListableEntries(size));
        EXPECT_EQ(expected > 0, c.claims);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ClaimCuts cuts;
        EXPECT_EQ(ScanClaims(fd, size, nullptr, &cuts), ClaimScan::Done);
        close(fd);
        EXPECT_EQ(static_cast<int>(cuts.size()), expected);
    }
}

TEST(DocumentOpenTest, OnlyClaimsBeyondTheFileAreCutAndEachByteKeepsItsPlace)
{
    for (const testpdf::ClaimFile &claim : testpdf::claimFiles(1000)) {
        std::string file = claim.bytes;
        EXPECT_EQ(ClampTableClaims(file.data(), file.size(), ListableEntries(static_cast<long long>(file.size()))), 0)
            << claim.what;
        EXPECT_EQ(file, claim.bytes) << claim.what;
    }

    struct Case {
        std::string text;
        std::string cut;
    } cases[] = {
        {"xref\n0 99999999 trailer << /Size 123456789012345678901234 /Index [7 88888888] >>",
         "xref\n0 00001000 trailer << /Size 000000000000000000001000 /Index [7 00000993] >>"},
        {"xref 0 3\n0000000000 65535 f\n0000000009 00000 n\n0000000074 00000 n\n5000 2\n",
         "xref 0 3\n0000000000 65535 f\n0000000009 00000 n\n0000000074 00000 n\n1000 0\n"},
        {"33554431 0 obj\n<< /Kids [3 0 R 99999999 0 R] /Next 7777777 0\nR >>\nendobj",
         "00000000 0 obj\n<< /Kids [3 0 R 00001000 0 R] /Next 0001000 0\nR >>\nendobj"},
        {"1 0 obj << /Linearized 1 /N 40000000 >> 2 0 obj<</Type/ObjStm/N 5000/First 9>>",
         "1 0 obj << /Linearized 1 /N 00001000 >> 2 0 obj<</Type/ObjStm/N 1000/First 9>>"},
        // Numbers in other places are no claims: reals, generations, offsets, a /Size array.
        {"/W 99999.5 0000000000 65535 f 12345678 99999999 0 RG /Size [99999] /Length 99999 5 0 objx",
         "/W 99999.5 0000000000 65535 f 12345678 99999999 0 RG /Size [99999] /Length 99999 5 0 objx"},
    };
    for (Case &c : cases) {
        std::string text = c.text;
        ClampTableClaims(text.data(), text.size(), 1000);
        EXPECT_EQ(text, c.cut);
    }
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

namespace {

// Bytes that are hard to read by lines: every kind of line end, long lines, runs of zero bytes and
// claims (numbers far beyond the file's size in the places where they are cut).
std::string AwkwardBytes(size_t size)
{
    std::string bytes;
    unsigned state = 12345;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
    while (bytes.size() < size) {
        switch (next() % 8) {
        case 0:
            bytes += std::string(next() % 700, '\0');
            break;
        case 1:
            bytes += std::string(next() % 600, 'x');
            break;
        case 2:
            bytes += "\r\n";
            break;
        case 3:
            bytes += next() % 2 ? '\r' : '\n';
            break;
        case 4:
            bytes += "\n99999999999 0 obj\n<< /Size 88888888888 /Contents 77777777777 0 R >>\nendobj\n";
            break;
        default:
            bytes += static_cast<char>(next());
            break;
        }
    }
    return bytes;
}

// Runs the same reads on two streams and answers the first one where they differ.
std::string FirstDifference(Stream *a, Stream *b, Goffset size)
{
    unsigned state = 777;
    auto next = [&] { return (state = state * 1103515245u + 12345u) >> 8; };
    a->reset();
    b->reset();
    for (int step = 0; step < 6000; ++step) {
        const std::string at = "step " + std::to_string(step) + ": ";
        switch (next() % 7) {
        case 0:
            if (a->getChar() != b->getChar())
                return at + "getChar";
            break;
        case 1:
            if (a->lookChar() != b->lookChar())
                return at + "lookChar";
            break;
        case 2: {
            const int length = static_cast<int>(next() % 300);
            char lineA[300] = {};
            char lineB[300] = {};
            const bool gotA = a->getLine(lineA, length) != nullptr;
            const bool gotB = b->getLine(lineB, length) != nullptr;
            if (gotA != gotB || (gotA && std::memcmp(lineA, lineB, std::max(length, 1)) != 0))
                return at + "getLine";
            break;
        }
        case 3: {
            const int count = static_cast<int>(next() % 70000);
            std::string dataA(static_cast<size_t>(count), '\0');
            std::string dataB(static_cast<size_t>(count), '\0');
            const int gotA = a->doGetChars(count, reinterpret_cast<unsigned char *>(dataA.data()));
            const int gotB = b->doGetChars(count, reinterpret_cast<unsigned char *>(dataB.data()));
            if (gotA != gotB || dataA != dataB)
                return at + "getChars";
            break;
        }
        case 4: {
            const Goffset pos = static_cast<Goffset>(next() % static_cast<unsigned>(size + 10));
            const int dir = next() % 3 == 0 ? -1 : 0;
            a->setPos(pos, dir);
            b->setPos(pos, dir);
            break;
        }
        case 5: {
            const Goffset start = static_cast<Goffset>(next() % static_cast<unsigned>(size));
            const Goffset length = static_cast<Goffset>(next() % 5000);
            const bool limited = next() % 2;
            std::unique_ptr<Stream> subA(a->getBaseStream()->makeSubStream(start, limited, length, Object(objNull)));
            std::unique_ptr<Stream> subB(b->getBaseStream()->makeSubStream(start, limited, length, Object(objNull)));
            subA->reset();
            subB->reset();
            std::string dataA(6000, '\0');
            std::string dataB(6000, '\0');
            if (subA->doGetChars(6000, reinterpret_cast<unsigned char *>(dataA.data())) !=
                    subB->doGetChars(6000, reinterpret_cast<unsigned char *>(dataB.data())) ||
                dataA != dataB)
                return at + "sub-stream";
            break;
        }
        default:
            if (next() % 8 == 0) {
                a->reset();
                b->reset();
            }
            break;
        }
        if (a->getPos() != b->getPos())
            return at + "getPos";
    }
    return "";
}

} // namespace

TEST(DocumentOpenTest, TheFileReadsAsTheLibrarysOwnReadersReadItWithItsCutsLaidOver)
{
    // Larger than a read buffer grows to, so that lines and reads cross every kind of edge.
    const std::string bytes = AwkwardBytes(700 * 1024);
    testpdf::TempDir dir;
    const std::string path = dir.file("awkward.pdf");
    ASSERT_TRUE(testpdf::writeFile(path, bytes));
    const Goffset size = static_cast<Goffset>(bytes.size());

    // Without cuts: as the library's file stream reads the file.
    {
        std::unique_ptr<GooFile> file = GooFile::open(path);
        ASSERT_TRUE(file);
        FileStream theirs(file.get(), 0, false, size, Object(objNull));
        FileSourceStream ours(
            std::make_shared<FileSource>(path.c_str(), open(path.c_str(), O_RDONLY), size, ClaimCuts(), nullptr), 0,
            false, size, Object(objNull));
        EXPECT_EQ(FirstDifference(&theirs, &ours, size), "");
    }
    // With the cuts found in pieces: as a memory copy with the cuts written into it reads.
    {
        const int fd = open(path.c_str(), O_RDONLY);
        ClaimCuts cuts;
        ASSERT_EQ(ScanClaims(fd, size, nullptr, &cuts), ClaimScan::Done);
        std::string cut = bytes;
        EXPECT_EQ(static_cast<size_t>(ClampTableClaims(cut.data(), cut.size(), ListableEntries(size))), cuts.size());
        ASSERT_GT(cuts.size(), 3u);
        ASSERT_NE(cut, bytes);
        MemStream theirs(cut.data(), 0, size, Object(objNull));
        FileSourceStream ours(std::make_shared<FileSource>(path.c_str(), fd, size, std::move(cuts), nullptr), 0, false,
                              size, Object(objNull));
        EXPECT_EQ(FirstDifference(&theirs, &ours, size), "");
    }
}

TEST(DocumentOpenTest, AStopEndsEveryReadOfTheFileOnEveryThread)
{
    PopplerSetup poppler;
    testpdf::TempDir dir;
    const std::string path = dir.file("one.pdf");
    ASSERT_TRUE(testpdf::writeFile(path, OnePage()));

    // Asked at once: nothing is read.
    int asked = 0;
    ReadStop stopAtOnce([&] { return ++asked > 0; });
    std::string problem;
    EXPECT_FALSE(OpenPdfFile(path.c_str(), {}, {}, &problem, &stopAtOnce));
    EXPECT_EQ(problem, "");
    EXPECT_EQ(asked, 1);

    // Stopped later: the document and a copy of its bytes read on another thread then read nothing.
    ReadStop stop;
    auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem, &stop);
    ASSERT_TRUE(doc && doc->isOk());
    std::unique_ptr<BaseStream> copy = SameBytesAs(doc.get());
    auto firstByteOnAnotherThread = [&] {
        int c = 0;
        std::thread([&] {
            copy->reset();
            c = copy->getChar();
        }).join();
        return c;
    };
    EXPECT_EQ(firstByteOnAnotherThread(), '%');
    stop.Request();
    EXPECT_EQ(firstByteOnAnotherThread(), EOF);
    BaseStream *bytes = doc->getBaseStream();
    bytes->reset();
    EXPECT_EQ(bytes->getChar(), EOF);
}
