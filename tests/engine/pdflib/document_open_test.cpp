// Opening files for the engine: files that are not regular are refused, a file that claims more
// objects than a PDF file may hold is refused wherever and however it spells the claim, the library
// reads every file as it is, and a stop ends every read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>
#include <poppler/goo/gfile.h>

#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/FileClaims.h"
#include "engine/pdflib/FileSource.h"
#include "engine/pdflib/PopplerSetup.h"
#include "engine/pdflib/ReadStop.h"
#include "tests/common/ClaimFiles.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

std::string OnePage()
{
    testpdf::PdfBuilder b;
    b.addPage("BT ET\n");
    return b.build();
}

// Replaces the number that follows `key` (and one blank) in the last place `key` stands.
std::string SetLastNumber(std::string text, const std::string &key, const std::string &number)
{
    const size_t at = text.rfind(key);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos)
        return text;
    const size_t begin = at + key.size() + 1;
    const size_t end = text.find_first_not_of("0123456789", begin);
    return text.replace(begin, end - begin, number);
}

ClaimCheck TableClaims(std::string text)
{
    MemStream file(text.data(), 0, static_cast<Goffset>(text.size()), Object(objNull));
    return CheckTableClaims(&file, nullptr);
}

ClaimCheck RebuildClaims(std::string text)
{
    MemStream file(text.data(), 0, static_cast<Goffset>(text.size()), Object(objNull));
    return CheckRebuildClaims(&file, nullptr, true);
}

const char *Name(ClaimCheck check)
{
    return check == ClaimCheck::Fine ? "fine" : check == ClaimCheck::TooMany ? "too many" : "stopped";
}

TEST(DocumentOpenTest, FilesClaimingMoreObjectsThanAPdfMayHoldAreRefusedWhateverTheSpelling)
{
    // Without the refusal the library makes room for 33 million objects (1.3 GB), or counts as
    // many pages, for each of these files of a few hundred bytes.
    PopplerSetup poppler;
    testpdf::TempDir dir;
    for (const testpdf::ClaimFile &claim : testpdf::claimFiles()) {
        SCOPED_TRACE(claim.what);
        const std::string path = dir.file(claim.name + ".pdf");
        ASSERT_TRUE(testpdf::writeFile(path, claim.bytes));
        ReadStop stop;
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem, &stop);
        std::string refusal = problem;
        if (doc) {
            ASSERT_TRUE(doc->isOk());
            EXPECT_EQ(problem, "");
            // Reading the page's contents makes the library rebuild the table of some files; the
            // claims of their object headers are found then, and end every read.
            ASSERT_TRUE(doc->getPage(1));
            Object contents = doc->getPage(1)->getContents();
            EXPECT_FALSE(contents.isStream());
            EXPECT_LE(doc->getXRef()->getNumObjects(), 256);
            refusal = stop.Refusal();
            EXPECT_EQ(stop.Requested(), !refusal.empty());
        }
        EXPECT_EQ(refusal,
                  claim.claims ? path + " claims more than 8388607 objects, the most a PDF file may hold" : "");
    }
}

// A file of labelled parts in order, "@X" in a part standing for the offset of part X (ten digits,
// so that every offset is known before any is written).
std::string Parts(const std::vector<std::pair<char, std::string>> &parts)
{
    auto written = [](const std::string &text, const std::map<char, size_t> &offsets) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '@' && i + 1 < text.size() && std::isupper(static_cast<unsigned char>(text[i + 1]))) {
                const auto known = offsets.find(text[++i]);
                char digits[16];
                std::snprintf(digits, sizeof digits, "%010zu", known == offsets.end() ? size_t(0) : known->second);
                out += digits;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    std::map<char, size_t> offsets;
    size_t size = 0;
    for (const auto &[label, text] : parts) {
        offsets[label] = size;
        size += written(text, {}).size();
    }
    std::string file;
    for (const auto &[label, text] : parts)
        file += written(text, offsets);
    return file;
}

TEST(DocumentOpenTest, TheChainOfTablesIsReadAsTheLibraryReadsIt)
{
    // A file of two sections: the claim stands in the first (older) one, which the library reads
    // through /Prev, given as a number or as a reference.
    auto twoSections = [](testpdf::PrevStyle style, const std::string &key, const std::string &number) {
        testpdf::PdfBuilder b;
        b.addPage("BT ET\n");
        b.setTrailerExtra("/Pad (0123456789)"); // gives room for the claim: every offset stays true
        b.startUpdate(style);
        b.addObject("<< /Spare 1 >>");
        const std::string file = b.build();
        const size_t second = file.rfind("trailer");
        std::string first = file.substr(0, second);
        const size_t before = first.size();
        first = SetLastNumber(first, key, number);
        const size_t pad = first.rfind("(0123456789)");
        first.erase(pad + 1, first.size() - before);
        return first + file.substr(second);
    };
    // Parts of files: the start of a file and its end, tables (one free entry and the trailer
    // entries given), a table whose section header claims, a cross-reference stream of entries
    // `data` (W [1 4 2]).
    const std::string start = "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    auto end = [](char table) { return std::string("startxref\n@") + table + "\n%%EOF\n"; };
    auto table = [](const std::string &trailer) {
        return "xref\n0 1\n0000000000 65535 f \ntrailer\n<< " + trailer + " >>\n";
    };
    const std::string claiming = "xref\n0 33554431\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\n";
    auto stream = [](const std::string &dict, const std::string &data) {
        return "9 0 obj\n<< /Type /XRef /W [1 4 2] /Length " + std::to_string(data.size()) + " " + dict +
               " >>\nstream\n" + data + "\nendstream\nendobj\n";
    };
    const std::string entry("\x01\x00\x00\x00\x09\x00\x00", 7);
    const struct {
        const char *what;
        std::string text;
        ClaimCheck expected;
    } cases[] = {
        {"the table at its largest", SetLastNumber(OnePage(), "/Size", "8388608"), ClaimCheck::Fine},
        {"one entry more", SetLastNumber(OnePage(), "/Size", "8388609"), ClaimCheck::TooMany},
        {"an older section", twoSections(testpdf::PrevStyle::Integer, "xref\n0", "33554431"), ClaimCheck::TooMany},
        {"an older section named by reference", twoSections(testpdf::PrevStyle::Reference, "xref\n0", "33554431"),
         ClaimCheck::TooMany},
        // The library makes room for the /Size of the first trailer it reads, and of no other.
        {"an older section's trailer", twoSections(testpdf::PrevStyle::Reference, "/Size", "33554431"),
         ClaimCheck::Fine},
        {"a stream named by /XRefStm of a table named by /XRefStm",
         Parts({{'S', start},
                {'C', stream("/Size 33554431", "")},
                {'N', table("/Size 1 /XRefStm @C")},
                {'T', table("/Size 2 /Root 1 0 R /XRefStm @N")},
                {'E', end('T')}}),
         ClaimCheck::TooMany},
        // Where the library stops: a section it cannot read (here the object a table names by
        // /XRefStm, or the table itself named twice on the way), the end of a stream's data.
        {"behind a table whose /XRefStm names no section",
         Parts({{'S', start},
                {'C', claiming},
                {'T', table("/Size 2 /Root 1 0 R /XRefStm @S /Prev @C")},
                {'E', end('T')}}),
         ClaimCheck::Fine},
        {"behind a table that names itself by /XRefStm",
         Parts({{'S', start},
                {'C', claiming},
                {'T', table("/Size 2 /Root 1 0 R /XRefStm @T /Prev @C")},
                {'E', end('T')}}),
         ClaimCheck::Fine},
        {"an /Index pair after entries that read",
         Parts(
             {{'S', start}, {'X', stream("/Size 3 /Index [0 3 33554431 1]", entry + entry + entry)}, {'E', end('X')}}),
         ClaimCheck::TooMany},
        {"an /Index pair after entries cut short",
         Parts({{'S', start}, {'X', stream("/Size 3 /Index [0 3 33554431 1]", entry + entry)}, {'E', end('X')}}),
         ClaimCheck::Fine},
        {"behind a stream whose data ends early",
         Parts({{'S', start}, {'C', claiming}, {'X', stream("/Size 3 /Prev @C", entry + entry)}, {'E', end('X')}}),
         ClaimCheck::Fine},
        {"sections that name each other by /Prev",
         Parts({{'S', start},
                {'U', table("/Size 2 /Prev @T")},
                {'T', table("/Size 2 /Root 1 0 R /Prev @U")},
                {'E', end('T')}}),
         ClaimCheck::Fine},
        // Words that only look like claims: in strings, in a page's dictionary, as a real number.
        {"strings and other dictionaries",
         SetLastNumber(OnePage(), "/Size", "5 /Note (/Size 33554431 xref 0 33554431) /Nums [/Size 33554431]"),
         ClaimCheck::Fine},
        {"a real number", SetLastNumber(OnePage(), "/Size", "33554431.0"), ClaimCheck::Fine},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(Name(TableClaims(c.text)), Name(c.expected)) << c.what;
}

TEST(DocumentOpenTest, APageCountCountsOnlyInAFileTheLibraryTakesAsLinearized)
{
    // The library takes a file as linearized when its first object's /L is the file's length; it
    // then counts the pages by /N, and makes room for that many when the first page is asked for.
    std::string linearized;
    for (const testpdf::ClaimFile &claim : testpdf::claimFiles())
        if (claim.name == "linearized-pages")
            linearized = claim.bytes;
    ASSERT_NE(linearized.find("/Linearized"), std::string::npos);
    PopplerSetup poppler;
    testpdf::TempDir dir;
    const struct {
        const char *what;
        std::string bytes; // each as long as the linearized file
        bool refused;
        int pages;
    } cases[] = {
        {"linearized", linearized, true, 0},
        {"a wrong length", SetLastNumber(linearized, "/L", "0000000001"), false, 1},
        {"a count at the limit", SetLastNumber(linearized, "/N", "08388607"), false, 8388607},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("linearized.pdf");
        ASSERT_TRUE(testpdf::writeFile(path, c.bytes));
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), {}, {}, &problem);
        EXPECT_EQ(!doc, c.refused);
        EXPECT_EQ(problem, c.refused ? TooManyObjectsMessage(path.c_str()) : "");
        if (doc) {
            EXPECT_EQ(doc->getNumPages(), c.pages);
        }
    }
}

TEST(DocumentOpenTest, TheRebuildsObjectHeadersAreFoundByTheLibrarysLineRules)
{
    // The library rebuilds a damaged table from lines of at most 255 bytes, split after each
    // "endobj"; a header is digits, blanks as isspace() knows them (a line end too), digits,
    // blanks and "obj". Only headers it takes count, whatever its lexer would make of the bytes.
    const std::string dashes254(254, '-');
    const struct {
        const char *what;
        std::string text;
        ClaimCheck expected;
    } cases[] = {
        {"a header", "33554431 0 obj\n<< >>\nendobj\n", ClaimCheck::TooMany},
        {"blanks first", "\t 33554431 0 obj", ClaimCheck::TooMany},
        {"glued to endobj", "1 0 obj 5 endobj33554431 0 obj", ClaimCheck::TooMany},
        {"vertical tabs", "33554431\v0\vobj", ClaimCheck::TooMany},
        {"over three lines", "33554431\r\n0\nobj", ClaimCheck::TooMany},
        {"a keyword that goes on", "33554431 0 objection", ClaimCheck::TooMany},
        {"past 255 bytes of a comment", "%" + dashes254 + "33554431 0 obj", ClaimCheck::TooMany},
        {"the last object a file may hold", "8388607 0 obj", ClaimCheck::Fine},
        {"one more", "8388608 0 obj", ClaimCheck::TooMany},
        {"a trailer that names a root", "trailer\n<< /Root 1 0 R /Size 33554431 >>", ClaimCheck::TooMany},
        {"a trailer that names none", "trailer\n<< /Size 33554431 >>", ClaimCheck::Fine},
        // A rebuild that finds no root fails, and the library reads the table again from the end
        // of a first object that gives a length, whatever length.
        {"a table read after a failed rebuild",
         "%PDF-1.4\n1 0 obj\n<< /Linearized 1 /L 99 >>\nendobj\nxref\n0 33554431\n", ClaimCheck::TooMany},
        {"a table not read after a rebuild that finds a root",
         "%PDF-1.4\n1 0 obj\n<< /Linearized 1 /L 99 >>\nendobj\nxref\n0 33554431\ntrailer\n<< /Root 1 0 R >>",
         ClaimCheck::Fine},
        // Not headers to the library.
        {"cut by the 255th byte", "%-" + dashes254 + "33554431 0 obj", ClaimCheck::Fine},
        {"a 3 on the 255th byte", "%" + dashes254.substr(1) + "33554431 0 obj", ClaimCheck::Fine},
        {"in a string", "(33554431 0 obj)", ClaimCheck::Fine},
        {"after a word", "Ledger 33554431 0 obj", ClaimCheck::Fine},
        {"a reference", "33554431 0 R", ClaimCheck::Fine},
        {"no generation", "33554431 obj", ClaimCheck::Fine},
        {"before the file's header", "33554431 0 obj\n%PDF-1.4\n", ClaimCheck::Fine},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(Name(RebuildClaims(c.text)), Name(c.expected)) << c.what;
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
        EXPECT_EQ(problem, path + (path == dir.path().string() ? ": Is a directory" : ": it is not a regular file"));
    }
}

// Bytes that are hard to read by lines: every kind of line end, long lines and runs of zero bytes.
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

TEST(DocumentOpenTest, TheFileReadsAsTheLibrarysOwnFileStreamReadsIt)
{
    // Larger than a read buffer grows to, so that lines and reads cross every kind of edge; the
    // numbers in it that would be claims are read as they stand.
    const std::string bytes = AwkwardBytes(700 * 1024);
    testpdf::TempDir dir;
    const std::string path = dir.file("awkward.pdf");
    ASSERT_TRUE(testpdf::writeFile(path, bytes));
    const Goffset size = static_cast<Goffset>(bytes.size());
    std::unique_ptr<GooFile> file = GooFile::open(path);
    ASSERT_TRUE(file);
    FileStream theirs(file.get(), 0, false, size, Object(objNull));
    FileSourceStream ours(std::make_shared<FileSource>(path.c_str(), open(path.c_str(), O_RDONLY), size, nullptr), 0,
                          false, size, Object(objNull));
    EXPECT_EQ(FirstDifference(&theirs, &ours, size), "");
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

TEST(DocumentOpenTest, AStopEndsTheReadingOfARebuildsHeaders)
{
    // 64 MB of zero bytes (a sparse file: no room on disk) before a header: the stop is asked every
    // few thousand lines, whatever the reads of the file do.
    testpdf::TempDir dir;
    const std::string path = dir.file("huge.pdf");
    const std::string tail = "\n33554431 0 obj\n<< >>\nendobj\n";
    const off_t zeros = off_t(64) << 20;
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), zeros), static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    const long long size = zeros + static_cast<long long>(tail.size());
    auto file = [&] {
        return std::make_unique<FileSourceStream>(
            std::make_shared<FileSource>(path.c_str(), open(path.c_str(), O_RDONLY), size, nullptr), 0, false, size,
            Object(objNull));
    };
    int asked = 0;
    ReadStop stop([&] { return ++asked > 0; });
    EXPECT_EQ(CheckRebuildClaims(file().get(), &stop, true), ClaimCheck::Stopped);
    EXPECT_EQ(asked, 1);
    // Unstopped, the header at the end is found.
    EXPECT_EQ(CheckRebuildClaims(file().get(), nullptr, true), ClaimCheck::TooMany);
}

} // namespace
