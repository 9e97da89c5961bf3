// Whole files written by the PDF writer from small fixtures: the header, the cross-reference table
// and stream, the trailer and file identifier, recompression, edited, merged and removed objects,
// objects written by a callback and their fallback, and failures that must leave no file behind.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <poppler/Object.h>
#include <poppler/Dict.h>
#include <poppler/XRef.h>

#include "engine/pdflib/FileClaims.h"
#include "engine/pdflib/ObjectEdit.h"
#include "engine/writer/Deflate.h"
#include "engine/writer/PdfWriter.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/writer/WriterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testpdf::shellQuote;
using writertest::OpenDocument;
using writertest::StreamData;

class WriterFile : public ::testing::Test {
protected:
    // Writes the fixture to a new numbered file on each call (in-1.pdf, in-2.pdf, ...), so a test
    // that opens several fixtures keeps every earlier file on disk for the document still reading
    // from it. EXPECT is used instead of ASSERT because gtest's ASSERT macros cannot return a
    // value; a fixture that fails to open gives a null pointer, and the caller's next use of it
    // fails.
    std::unique_ptr<PDFDoc> Open(const std::string &bytes)
    {
        const std::string path = temp_.file("in-" + std::to_string(++inputs_) + ".pdf");
        EXPECT_TRUE(testpdf::writeFile(path, bytes));
        auto doc = OpenDocument(path);
        EXPECT_TRUE(doc) << "fixture does not open";
        return doc;
    }
    std::unique_ptr<PDFDoc> Open(testpdf::PdfBuilder &builder) { return Open(builder.build()); }

    // Writes and answers the output's bytes ("" when writing failed).
    std::string Write(PdfWriter &writer)
    {
        // output_ is set before writing, so after a failed write it still names the path that was
        // tried. Outputs are numbered like inputs, so one test can write several files and keep
        // each one.
        output_ = temp_.file("out-" + std::to_string(++outputs_) + ".pdf");
        // A failed write answers the empty string, which the tests reject with
        // ASSERT_FALSE(pdf.empty()) before they look at any bytes.
        if (!writer.WriteFile(output_.c_str())) {
            return "";
        }
        return testpdf::readFile(output_);
    }

    // Checks output_, the file from the most recent Write, so it must come after Write. The
    // password goes through shellQuote inside a --password= option, and only when one is given;
    // qpdf has to exit with 0, and its report is printed otherwise.
    void ExpectQpdfClean(const std::string &password = "")
    {
        std::string report;
        const std::string pw = password.empty() ? "" : "--password=" + shellQuote(password) + " ";
        EXPECT_EQ(writertest::Qpdf("--check " + pw + shellQuote(output_), &report), 0) << report;
    }

    // Owns the folder that every input and output of one test is written into.
    testpdf::TempDir temp_;
    std::string output_;
    // The input and output counters start each test at 1, which gives every file a fresh name.
    int inputs_ = 0;
    int outputs_ = 0;
};

// The classic table section of an output, from "xref" up to "trailer".
std::string TableOf(const std::string &pdf)
{
    // rfind picks the last "\nxref\n", so a file with several sections yields its final table. The
    // result starts at "xref" and keeps the newline of the last entry; it is empty when either
    // marker is missing.
    const size_t start = pdf.rfind("\nxref\n");
    const size_t end = pdf.find("trailer", start);
    if (start == std::string::npos || end == std::string::npos) {
        return "";
    }
    return pdf.substr(start + 1, end - start - 1);
}

TEST_F(WriterFile, ClassicTableChainsFreeEntriesAndPointsAtEveryObject)
{
    // With three to six added here, the table has seven entries, 0 to 6. Three is removed by the
    // writer, five is freed in the source, and the rest are in use.
    testpdf::PdfBuilder b;
    const int three = b.addObject("(three)");
    const int four = b.addObject("(four)");
    const int five = b.addObject("(five)");
    const int six = b.addObject("(six)");
    b.freeObject(five);
    ASSERT_EQ(six, 6);
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    // Removal goes through the writer's own entry status; the source document is left untouched.
    writer.Entry(three).status = kStatusRemoved;

    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    const std::string table = TableOf(pdf);
    // 5 bytes for "xref\n", 4 for the subsection header "0 7\n", then seven entries of exactly 20
    // bytes each: 149 in all.
    ASSERT_EQ(table.size(), 5 + 4 + 7 * 20u) << table;
    EXPECT_EQ(table.substr(0, 9), "xref\n0 7\n");
    // Free entries carry generation 65535. Removed object 3 names 5 as the next free number, while
    // entries 0 and 5 name 0. An empty string marks an in-use entry, and the loop checks those by
    // their offset instead.
    const std::string expected[] = {
        "0000000000 65535 f \n", "", "", "0000000005 65535 f \n", "", "0000000000 65535 f \n", "",
    };
    for (int n = 0; n <= 6; ++n) {
        // Every entry is read at 9 + 20·n, which holds only because the header "xref\n0 7\n" is 9
        // bytes and each entry is exactly 20.
        const std::string line = table.substr(9 + 20 * n, 20);
        if (!expected[n].empty()) {
            EXPECT_EQ(line, expected[n]) << "entry " << n;
            continue;
        }
        // In use: the offset names "n 0 obj".
        EXPECT_EQ(line.substr(10), " 00000 n \n") << "entry " << n;
        const long long offset = std::stoll(line.substr(0, 10));
        // Eight bytes fit "n 0 obj\n" only because every n here is one digit, for example "4 0
        // obj\n".
        EXPECT_EQ(pdf.compare(static_cast<size_t>(offset), 8, std::to_string(n) + " 0 obj\n"), 0) << "entry " << n;
    }
    EXPECT_NE(pdf.find("(four)"), std::string::npos);
    EXPECT_EQ(pdf.find("(three)"), std::string::npos);
    EXPECT_EQ(pdf.find("(five)"), std::string::npos);
    // /Size is one past the highest number listed, 6.
    EXPECT_NE(pdf.find("/Size 7"), std::string::npos);
    // The last five bytes must be "%%EOF", so no newline follows it.
    EXPECT_EQ(pdf.substr(pdf.size() - 5), "%%EOF");
    ExpectQpdfClean();
    (void)four;
}

// The readers of a finished file: qpdf, poppler's tools and Ghostscript.
enum Readers { kQpdfAndPoppler = 1, kGhostscript = 2, kAllReaders = 3 };

// What the readers say about a file they read whole ("" when they read it without a word).
std::string ReaderComplaints(const std::string &path, int readers = kAllReaders)
{
    // Each tool's regular output goes to /dev/null, and stderr is joined to the captured stream by
    // "2>&1", so whatever is captured is a diagnostic. A nonzero exit or any captured text counts
    // as a complaint. pdftoppm renders at 10 dpi to keep rendering cheap, and Ghostscript renders
    // to its nullpage device, which produces no output.
    const std::string file = shellQuote(path);
    std::vector<std::string> commands;
    if (readers & kQpdfAndPoppler) {
        commands = {"qpdf --check " + file + " >/dev/null", "pdfinfo " + file + " >/dev/null",
                    "pdftotext " + file + " /dev/null", "pdftoppm -r 10 " + file + " >/dev/null"};
    }
    if (readers & kGhostscript) {
        commands.push_back("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=nullpage -o /dev/null " + file);
    }
    std::string complaints;
    for (const std::string &command : commands) {
        std::string said;
        const int status = testpdf::runCommand(command + " 2>&1", &said);
        if (status != 0 || !said.empty()) {
            complaints += command + ": exit " + std::to_string(status) + ": " + said + "\n";
        }
    }
    return complaints;
}

// Objects 5 to 120 of which the writer removes 6 alone, 10 to 79 (a long run, in which 45 is free in
// the source and named by the page's resources), 82 to 86 (a short run) and 89 to 120 (a long run
// at the end).
struct RunsOfFreeNumbers {
    // True for every number the output must not hold, including 45: the writer does not remove 45
    // because it is already free in the source, but it stays absent as well.
    static bool Removed(int n)
    {
        return n == 6 || (n >= 10 && n <= 79) || (n >= 82 && n <= 86) || (n >= 89 && n <= 120);
    }
    // The next free number of a listed free one: the listed free numbers chain 6, 45, 82, ..., 86, 0.
    static int NextListedFree(int n) { return n == 0 ? 0 : n == 6 ? 45 : n == 45 ? 82 : n < 86 ? n + 1 : 0; }
    // The page's resources point at 45, so the source holds a reference to a free number.
    // reserve() is called until it hands out 120, and every number from 5 to 120 except 45 then
    // gets a string naming itself.
    static std::string Source()
    {
        testpdf::PdfBuilder b;
        b.addPage("", "<< /XObject << /X 45 0 R >> >>");
        while (b.reserve() < 120) {}
        for (int n = 5; n <= 120; ++n) {
            if (n != 45) {
                b.setObject(n, "(object " + std::to_string(n) + ")");
            }
        }
        return b.build();
    }
    // 45 is skipped because it is already free in the source, so there is no object for the writer
    // to remove.
    static void Remove(PdfWriter &writer)
    {
        for (int n = 5; n <= 120; ++n) {
            if (Removed(n) && n != 45) {
                writer.Entry(n).status = kStatusRemoved;
            }
        }
    }
    // A removed or free number must fetch as null from the written file, and every kept number
    // must fetch as the exact string "object n".
    static void ExpectObjectsRead(const std::string &path)
    {
        auto out = OpenDocument(path);
        ASSERT_TRUE(out);
        for (int n = 5; n <= 120; ++n) {
            Object obj = out->getXRef()->fetch(n, 0);
            if (Removed(n)) {
                EXPECT_TRUE(obj.isNull()) << n;
            } else {
                EXPECT_TRUE(obj.isString() && obj.getString()->toStr() == "object " + std::to_string(n)) << n;
            }
        }
    }
};

TEST_F(WriterFile, ClassicTableLeavesLongRunsOfFreeNumbersOut)
{
    // Both Removed and NextListedFree encode the expected layout. A change to the removed numbers
    // in Source or Remove has to be made in those two helpers as well.
    auto doc = Open(RunsOfFreeNumbers::Source());
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    RunsOfFreeNumbers::Remove(writer);

    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    // Listed: 0 to 9, 45 and 80 to 88.
    auto lines = [&](int first, int last) {
        std::string text = std::to_string(first) + " " + std::to_string(last - first + 1) + "\n";
        for (int n = first; n <= last; ++n) {
            char line[32];
            if (n == 0 || RunsOfFreeNumbers::Removed(n)) {
                std::snprintf(line, sizeof line, "%010d 65535 f \n", RunsOfFreeNumbers::NextListedFree(n));
            } else {
                // The search starts at the newline before "n 0 obj", so "5 0 obj" cannot match
                // inside "45 0 obj". The +1 moves from that newline to the digit.
                const size_t at = pdf.find("\n" + std::to_string(n) + " 0 obj\n") + 1;
                std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
            }
            text += line;
        }
        return text;
    };
    // Numbers 0 to 9 are listed, and the short run 82 to 86 is listed between the kept 80, 81, 87
    // and 88. From the long run 10 to 79 only the referenced 45 is listed, and the run 89 to 120
    // at the end is left out entirely.
    EXPECT_EQ(TableOf(pdf), "xref\n" + lines(0, 9) + lines(45, 45) + lines(80, 88));
    // The slash right after 89 shows that the next key follows directly, so this cannot match a
    // longer number such as 890.
    EXPECT_NE(pdf.find("/Size 89/"), std::string::npos) << "one past the last number listed";
    // poppler warns of a reference to a number no subsection lists. (Ghostscript warns of any
    // reference to a free number whose line names a next one, listed or not.)
    EXPECT_EQ(ReaderComplaints(output_, kQpdfAndPoppler), "");
    RunsOfFreeNumbers::ExpectObjectsRead(output_);
}

// The cross-reference stream that ends an output: its /Index (as written, "" when absent) and its
// entries by object number, each as its three fields.
struct XRefStreamSection {
    // The /Index array as written, brackets included, for example "[0 10 45 1 80 9 121 1]".
    std::string index;
    // Keyed by object number; the three fields are type, then offset or next free number or object
    // stream number, then generation or index.
    std::map<int, std::array<unsigned long long, 3>> entries;
};

// Follows startxref to the stream object, reads its number from the digits at that offset, and
// reads /W and /Index (or /Size) from the dictionary text up to "stream\n". It then decodes the
// data through poppler and splits it into big-endian fields of the /W widths. It answers an empty
// section when startxref is missing, and only the index text when the file does not open.
XRefStreamSection ReadXRefStream(const std::string &pdf, const std::string &path)
{
    XRefStreamSection section;
    const size_t startxref = pdf.rfind("startxref\n");
    if (startxref == std::string::npos) {
        return section;
    }
    // The +10 skips "startxref\n"; stoll reads the offset on the next line.
    const long long start = std::stoll(pdf.substr(startxref + 10));
    const int self = std::stoi(pdf.substr(static_cast<size_t>(start)));
    const size_t dictEnd = pdf.find("stream\n", static_cast<size_t>(start));
    const std::string dict = pdf.substr(static_cast<size_t>(start), dictEnd - static_cast<size_t>(start));
    std::vector<int> widths;
    const size_t w = dict.find("/W[");
    {
        std::istringstream in(dict.substr(w + 3));
        int v;
        while (widths.size() < 3 && in >> v) {
            widths.push_back(v);
        }
    }
    std::vector<int> index;
    const size_t i = dict.find("/Index[");
    if (i != std::string::npos) {
        // Keeps the text from '[' through ']'. For /Index at i, the '[' sits at i+6, so a ']' at j
        // gives a length of j−i−5. The substr(1) below skips the '[', and the read stops at ']'.
        section.index = dict.substr(i + 6, dict.find(']', i) - i - 5);
        std::istringstream in(section.index.substr(1));
        int v;
        while (in >> v) {
            index.push_back(v);
        }
    } else {
        const size_t size = dict.find("/Size ");
        // Without /Index, the stream covers one subsection: from 0, /Size entries long.
        index = {0, std::stoi(dict.substr(size + 6))};
    }
    auto doc = OpenDocument(path);
    if (!doc || widths.size() != 3) {
        return section;
    }
    const std::string data = StreamData(doc.get(), self);
    size_t at = 0;
    // /Index holds pairs of first number and count; an odd last element is ignored.
    for (size_t k = 0; k + 1 < index.size(); k += 2) {
        for (int n = index[k]; n < index[k] + index[k + 1]; ++n) {
            std::array<unsigned long long, 3> fields{};
            for (int f = 0; f < 3; ++f) {
                // Bytes are shifted in most significant first. The bound on at stops at the end of
                // the data, leaving the remaining fields zero instead of reading past it.
                for (int b = 0; b < widths[f] && at < data.size(); ++b) {
                    fields[f] = fields[f] << 8 | static_cast<unsigned char>(data[at++]);
                }
            }
            section.entries[n] = fields;
        }
    }
    return section;
}

TEST_F(WriterFile, CrossReferenceStreamLeavesLongRunsOfFreeNumbersOut)
{
    auto doc = Open(RunsOfFreeNumbers::Source());
    EngineSettings settings = writertest::PlainSettings();
    // The same removals as the classic test, now written as a cross-reference stream.
    settings.writeXRefStream = true;
    PdfWriter writer(doc.get(), nullptr, &settings);
    RunsOfFreeNumbers::Remove(writer);

    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    // Listed as in a classic table, and the stream's own number after the last object.
    const XRefStreamSection section = ReadXRefStream(pdf, output_);
    // Same subsections as the classic table, plus 121: the stream's own number, one past the last
    // object, 120.
    EXPECT_EQ(section.index, "[0 10 45 1 80 9 121 1]");
    std::vector<int> listed;
    for (const auto &[n, fields] : section.entries) {
        listed.push_back(n);
        if (n == 0 || RunsOfFreeNumbers::Removed(n)) {
            EXPECT_EQ(fields[0], 0u) << n;
            // For a free entry the second field holds the next listed free number, following the
            // same chain as in the classic table.
            EXPECT_EQ(fields[1], static_cast<unsigned long long>(RunsOfFreeNumbers::NextListedFree(n))) << n;
        } else {
            EXPECT_EQ(fields[0], 1u) << n;
            // For an in-use entry the second field is a byte offset; the 7 counts " 0 obj\n". This
            // also holds for 121, the stream itself.
            EXPECT_EQ(pdf.compare(fields[1], std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0) << n;
        }
    }
    // 10 + 1 + 9 + 1 = 21 listed numbers.
    EXPECT_EQ(listed.size(), 10u + 1 + 9 + 1);
    // One past 121.
    EXPECT_NE(pdf.find("/Size 122"), std::string::npos);
    EXPECT_EQ(ReaderComplaints(output_, kQpdfAndPoppler), "");
    RunsOfFreeNumbers::ExpectObjectsRead(output_);
}

TEST_F(WriterFile, SparseNumberingMakesNoLargerFile)
{
    testpdf::PdfBuilder b;
    b.addPage("BT /F1 12 Tf 10 10 Td (far and near) Tj ET", "<< /Font << /F1 << /Type /Font /Subtype /Type1 "
                                                            "/BaseFont /Helvetica >> >> >>");
    // The incremental update adds only object 1000000, leaving everything between the low numbers
    // and it unused.
    b.startUpdate();
    b.setObject(1000000, "(the last object)");
    const std::string input = b.build();
    auto doc = Open(input);
    for (bool xrefStream : {false, true}) {
        SCOPED_TRACE(xrefStream ? "cross-reference stream" : "classic table");
        EngineSettings settings = writertest::PlainSettings();
        settings.writeXRefStream = xrefStream;
        PdfWriter writer(doc.get(), nullptr, &settings);
        const std::string pdf = Write(writer);
        ASSERT_FALSE(pdf.empty());
        // A table or stream with an entry for every number up to a million would add megabytes;
        // the output may exceed the input by less than 200 bytes. On failure, the message shows
        // the tail of the file from the last object header on.
        EXPECT_LT(pdf.size(), input.size() + 200) << pdf.substr(pdf.rfind(" obj\n") - 8);
        if (xrefStream) {
            // 0 to 4, then 1000000 and 1000001, the latter being the cross-reference stream's own
            // number.
            EXPECT_EQ(ReadXRefStream(pdf, output_).index, "[0 5 1000000 2]");
        } else {
            EXPECT_NE(TableOf(pdf).find("\n1000000 1\n"), std::string::npos) << TableOf(pdf);
        }
        EXPECT_EQ(ReaderComplaints(output_), "");
        auto out = OpenDocument(output_);
        ASSERT_TRUE(out);
        Object last = out->getXRef()->fetch(1000000, 0);
        EXPECT_TRUE(last.isString() && last.getString()->toStr() == "the last object");
    }
}

// The most objects a PDF file may hold: the writer writes every file the reader accepts, also
// when it adds objects of its own (a security dictionary, a cross-reference stream).
TEST_F(WriterFile, ObjectNumberedAtTheLimitIsWritten)
{
    // The source's highest number is the limit, so getNumObjects is limit + 1 (numbers 0 through
    // limit).
    const int limit = static_cast<int>(kMaxPdfObjects);
    testpdf::PdfBuilder b;
    b.addPage("");
    b.startUpdate();
    b.setObject(limit, "(at the limit)");
    auto doc = Open(b);
    ASSERT_EQ(doc->getXRef()->getNumObjects(), limit + 1);
    const struct {
        const char *name;
        bool xrefStream;
        bool encrypt;
    } cases[] = {
        {"classic table", false, false},
        {"cross-reference stream", true, false},
        {"protected", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EngineSettings settings = writertest::PlainSettings();
        settings.writeXRefStream = c.xrefStream;
        PdfWriter writer(doc.get(), nullptr, &settings);
        if (c.encrypt) {
            // Adds a security dictionary with an empty last password argument; ExpectQpdfClean
            // below checks the file with no password.
            writer.SetupStandardSecurity(0, 128, "owner", "");
        }
        const std::string pdf = Write(writer);
        ASSERT_FALSE(pdf.empty()) << writer.WriteError();
        // /Size stays limit + 1 in every case, so nothing the writer adds is numbered above the
        // limit.
        EXPECT_NE(pdf.find("/Size " + std::to_string(limit + 1)), std::string::npos);
        ExpectQpdfClean();
        auto out = OpenDocument(output_);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getXRef()->getNumObjects(), limit + 1);
        Object last = out->getXRef()->fetch(limit, 0);
        EXPECT_TRUE(last.isString() && last.getString()->toStr() == "at the limit");
        EXPECT_EQ(out->getNumPages(), 1);
    }
}

TEST_F(WriterFile, HeaderVersion)
{
    // Each case gives the source version, whether a cross-reference stream is written, and the
    // first 15 bytes expected: the version line plus the binary comment line that follows it.
    const struct {
        const char *source;
        bool xrefStream;
        const char *header;
    } cases[] = {
        {"1.4", true, "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n"},
        {"1.4", false, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"},
        {"1.7", true, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"},
    };
    for (const auto &c : cases) {
        testpdf::PdfBuilder b;
        b.setHeader(c.source);
        b.addPage("");
        auto doc = Open(b);
        EngineSettings settings = writertest::PlainSettings();
        settings.writeXRefStream = c.xrefStream;
        PdfWriter writer(doc.get(), nullptr, &settings);
        const std::string pdf = Write(writer);
        EXPECT_EQ(pdf.substr(0, 15), c.header) << c.source << (c.xrefStream ? " with xref stream" : "");
    }
}

TEST_F(WriterFile, TrailerKeepsRootInfoAndFirstIdentifierAndDropsPrev)
{
    testpdf::PdfBuilder b;
    const int info = b.addObject("<< /Title (t) >>");
    // Gives the source an /Info dictionary and an /ID pair whose second element is recognisable.
    b.setTrailerExtra("/Info " + testpdf::ref(info) +
                      " /ID [<0102030405060708090A0B0C0D0E0F10> <AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA>]");
    b.addPage("");
    b.startUpdate();
    b.addObject("(added later)");
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string pdf = Write(writer);
    // Searches from the last "trailer" only; there is one section, as checked below.
    const std::string trailer = pdf.substr(pdf.rfind("trailer"));
    EXPECT_NE(trailer.find("/Root 1 0 R"), std::string::npos) << trailer;
    EXPECT_NE(trailer.find("/Info " + testpdf::ref(info)), std::string::npos) << trailer;
    // The output is one section written whole, so no /Prev leads back to the update section of the
    // source.
    EXPECT_EQ(trailer.find("/Prev"), std::string::npos) << trailer;
    // The first identifier is copied; the space before '<' shows a second one follows it.
    EXPECT_NE(trailer.find("/ID[<0102030405060708090A0B0C0D0E0F10> <"), std::string::npos) << trailer;
    EXPECT_EQ(trailer.find("AAAAAAAA"), std::string::npos) << "the second identifier is new";
    EXPECT_EQ(std::count(pdf.begin(), pdf.end(), '\n') > 0, true);
    // Equal first and last positions mean exactly one startxref.
    EXPECT_EQ(pdf.find("startxref"), pdf.rfind("startxref")) << "one section only";
    ExpectQpdfClean();
}

TEST_F(WriterFile, SourceWithoutIdentifierGetsTwoEqualNewOnes)
{
    testpdf::PdfBuilder b;
    b.addPage("");
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string pdf = Write(writer);
    // The +5 skips "/ID[<". Each identifier is 32 hex digits, and the two are separated by the 3
    // bytes "> <".
    const size_t at = pdf.find("/ID[<");
    ASSERT_NE(at, std::string::npos);
    const std::string first = pdf.substr(at + 5, 32);
    EXPECT_EQ(pdf.substr(at + 5 + 32, 3), "> <");
    EXPECT_EQ(pdf.substr(at + 5 + 35, 32), first);
    // Only uppercase hex digits are accepted.
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos) << first;
}

// Covers the 100-byte threshold (99 stays unfiltered, 100 is deflated at level 9), an ASCIIHex
// stream with /DecodeParms, an image, and a filter poppler cannot decode.
TEST_F(WriterFile, RecompressionStartsAtOneHundredBytes)
{
    const std::string text99(99, 'a');
    const std::string text100(100, 'b');
    const std::string text150 = std::string(150, 'c');
    testpdf::PdfBuilder b;
    const int s99 = b.addStream("", text99);
    const int s100 = b.addStream("", text100);
    const int hex = b.addStream("/Filter /ASCIIHexDecode /DecodeParms << /Foo 1 >>", testpdf::asciiHex(text150));
    const int image = b.addImage(testpdf::imageSpec(10, 10, "/DeviceGray", 8, "", std::string(100, 'i')));
    const int unknown = b.addStream("/Filter /FooDecode", std::string(120, 'u'));
    auto doc = Open(b);

    // Level 9 deflates streams of 100 bytes or more. Level 0 stores every stream decoded with no
    // filter and also writes dictionaries one entry per line.
    for (int level : {9, 0}) {
        SCOPED_TRACE("level " + std::to_string(level));
        EngineSettings settings = writertest::PlainSettings();
        settings.recompressStreams = true;
        settings.recompressFlateLevel = level;
        // Each level writes from a document opened from its own copy of the fixture.
        auto source = Open(b);
        PdfWriter writer(source.get(), nullptr, &settings);
        const std::string pdf = Write(writer);
        ASSERT_FALSE(pdf.empty());
        ExpectQpdfClean();
        auto out = OpenDocument(output_);
        ASSERT_TRUE(out);
        // qpdf's display of the object's dictionary in the output.
        auto dictOf = [&](int num) { return writertest::QpdfObject(output_, num); };

        // Below 100 bytes no filter is added at either level.
        EXPECT_EQ(dictOf(s99).find("/Filter"), std::string::npos) << dictOf(s99);
        EXPECT_EQ(StreamData(out.get(), s99), text99);
        EXPECT_EQ(StreamData(out.get(), s100), text100);
        EXPECT_EQ(StreamData(out.get(), hex), text150);
        // Once the hex stream is decoded, its /DecodeParms no longer applies and is dropped.
        EXPECT_EQ(dictOf(hex).find("/DecodeParms"), std::string::npos) << dictOf(hex);
        if (level == 9) {
            EXPECT_NE(dictOf(s100).find("/Filter /FlateDecode"), std::string::npos) << dictOf(s100);
            EXPECT_NE(dictOf(hex).find("/Filter /FlateDecode"), std::string::npos) << dictOf(hex);
            // Deflated, the 100 plain bytes no longer appear in the file.
            EXPECT_EQ(pdf.find(text100), std::string::npos);
        } else {
            // Stored decoded, without a filter, and every dictionary one entry per line.
            EXPECT_EQ(dictOf(s100).find("/Filter"), std::string::npos) << dictOf(s100);
            EXPECT_NE(pdf.find(text150), std::string::npos);
            EXPECT_NE(pdf.find("<<\n/Type/Catalog\n/Pages 2 0 R\n>>"), std::string::npos);
        }
        // Images are never recompressed here; a filter poppler cannot decode keeps the data.
        EXPECT_NE(pdf.find(std::string(100, 'i')), std::string::npos);
        // The unknown filter's data is copied byte for byte, and its /Filter is kept.
        EXPECT_NE(pdf.find(std::string(120, 'u')), std::string::npos);
        EXPECT_NE(dictOf(unknown).find("/Filter /FooDecode"), std::string::npos) << dictOf(unknown);
        (void)image;
    }
}

// Rows of 100 bytes, each the one above plus 1: stored with the PNG "Up" predictor the data is
// one row and a run of ones and deflates to almost nothing, but the decoded rows repeat nowhere, so
// deflating them again makes the stream about a hundred times larger.
std::string RisingRows()
{
    // Row r holds the same base byte pattern plus r, taken mod 256, so each row is its predecessor
    // plus one in every byte. For example, byte 0 is 0 in row 0 and 1 in row 1.
    std::string rows;
    for (int r = 0; r < 100; ++r) {
        for (int i = 0; i < 100; ++i) {
            rows += static_cast<char>((i * i * 37 + i * 11 + (i >> 2) * 101 + r) & 0xFF);
        }
    }
    return rows;
}

std::string UpPredicted(const std::string &rows, size_t columns)
{
    std::string out;
    for (size_t at = 0; at < rows.size(); at += columns) {
        // PNG row tags: 0 (None) for the first row, which has no row above, and 2 (Up) for every
        // later row.
        out += at == 0 ? '\0' : '\2';
        for (size_t i = at; i < at + columns; ++i) {
            // Subtracting the row above gives 1 in every byte, wrapping through char; the deflated
            // result is therefore tiny.
            out += at == 0 ? rows[i] : static_cast<char>(rows[i] - rows[i - columns]);
        }
    }
    return out;
}

// Deflates at level 9 through the writer's own DeflateWhole. Re-deflating the decoded rows then
// gives exactly as many bytes as are stored, which counts as growth.
std::string WriterDeflated(const std::string &data)
{
    std::vector<unsigned char> packed;
    EXPECT_TRUE(DeflateWhole(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 9, &packed));
    return std::string(packed.begin(), packed.end());
}

// Each case runs with growth prevented and allowed. The stored stream is kept byte for byte only
// when prevention is on and deflating the decoded data again gives no fewer bytes.
TEST_F(WriterFile, RecompressedStreamsThatWouldGrowAreKeptAsTheyWere)
{
    const std::string rows = RisingRows();
    const std::string predicted = testpdf::flate(UpPredicted(rows, 100));
    const std::string text = std::string(3000, 'x') + "BT /F1 12 Tf (the rest) Tj ET";
    const struct {
        const char *name;
        std::string entries; // the dictionary, without /Length
        std::string data;    // as stored
        std::string decoded;
        bool grows; // deflating the decoded data again gives no fewer bytes than are stored
    } cases[] = {
        {"embedded file with a PNG predictor",
         "/Type /EmbeddedFile /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 100 >>", predicted, rows,
         true},
        {"data deflated as the writer deflates it", "/Filter /FlateDecode", WriterDeflated(rows), rows, true},
        {"text that deflates well", "/Filter /ASCIIHexDecode", testpdf::asciiHex(text), text, false},
    };
    for (const auto &c : cases) {
        for (bool preventGrowth : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (preventGrowth ? ", growth prevented" : ", growth allowed"));
            testpdf::PdfBuilder b;
            // The stream's only reference comes from the trailer's /Extra entry.
            const int stream = b.addStream(c.entries, c.data);
            b.setTrailerExtra("/Extra " + testpdf::ref(stream));
            const std::string input = temp_.file("growth-in.pdf");
            ASSERT_TRUE(b.writeTo(input));
            auto doc = OpenDocument(input);
            ASSERT_TRUE(doc);
            // qpdf's view of the dictionary before writing, to compare against when the stream is
            // kept.
            const std::string before = writertest::QpdfObject(input, stream);
            EngineSettings settings = writertest::PlainSettings();
            settings.recompressStreams = true;
            settings.recompressFlateLevel = 9;
            settings.preventGrowth = preventGrowth;
            PdfWriter writer(doc.get(), nullptr, &settings);
            ASSERT_FALSE(Write(writer).empty());
            ExpectQpdfClean();
            std::string raw;
            // --raw-stream-data gives the stored bytes, not the decoded ones.
            writertest::Qpdf("--show-object=" + std::to_string(stream) + " --raw-stream-data " + shellQuote(output_),
                             &raw);
            const bool kept = preventGrowth && c.grows;
            if (kept) {
                EXPECT_TRUE(raw == c.data)
                    << "not the stored bytes: " << raw.size() << " bytes, " << c.data.size() << " before";
                EXPECT_EQ(writertest::QpdfObject(output_, stream), before);
            } else {
                EXPECT_NE(writertest::QpdfObject(output_, stream).find("/Filter /FlateDecode"), std::string::npos);
                EXPECT_EQ(writertest::QpdfObject(output_, stream).find("/DecodeParms"), std::string::npos);
                // A recompressed stream is smaller exactly in the case that does not grow; the two
                // growing cases come out no smaller.
                EXPECT_EQ(raw.size() < c.data.size(), !c.grows)
                    << raw.size() << " bytes, " << c.data.size() << " before";
            }
            auto out = OpenDocument(output_);
            ASSERT_TRUE(out);
            // Whichever way the stream was written, it decodes to the same data.
            EXPECT_EQ(StreamData(out.get(), stream), c.decoded);
        }
    }
}

TEST_F(WriterFile, IndirectLengthBecomesDirectAndItsObjectFree)
{
    testpdf::PdfBuilder b;
    const int length = b.addObject("5");
    const int stream = b.reserve();
    // The stream's /Length is a reference to object `length`, which holds 5.
    b.setStreamRawLength(stream, "", "hello", testpdf::ref(length));
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string pdf = Write(writer);
    // The writer knows the length from the data and writes it inline.
    EXPECT_NE(pdf.find("<</Length 5>>\nstream\nhello"), std::string::npos);
    // With no other user, the length object is marked removed, and that status can be read back
    // after the write.
    EXPECT_EQ(writer.Status(length), kStatusRemoved);
    ExpectQpdfClean();
}

TEST_F(WriterFile, EditedMergedAndRemovedObjects)
{
    testpdf::PdfBuilder b;
    const int keep = b.addObject("(original)");
    const int merged = b.addObject("(same)");
    const int removed = b.addObject("(gone)");
    // One dictionary references all three cases, so the test can see how each reference is
    // rewritten.
    const int user = b.addObject("<< /A " + testpdf::ref(keep) + " /B " + testpdf::ref(merged) + " /C " +
                                 testpdf::ref(removed) + " >>");
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    ObjectEntry &edited = writer.Entry(keep);
    edited.status = kStatusEdited;
    edited.edited = Object(new GooString("edited"));
    ObjectEntry &dup = writer.Entry(merged);
    dup.status = kStatusDuplicate;
    dup.originalNum = keep;
    writer.Entry(removed).status = kStatusRemoved;

    const std::string pdf = Write(writer);
    EXPECT_NE(pdf.find("(edited)"), std::string::npos);
    EXPECT_EQ(pdf.find("(original)"), std::string::npos);
    EXPECT_EQ(pdf.find("(same)"), std::string::npos);
    EXPECT_EQ(pdf.find("(gone)"), std::string::npos);
    // /A still names the edited object, /B is redirected to the object the duplicate was merged
    // into, and /C is dropped because its target was removed.
    EXPECT_NE(pdf.find(std::to_string(user) + " 0 obj\n<</A " + testpdf::ref(keep) + "/B " + testpdf::ref(keep) + ">>"),
              std::string::npos);
    ExpectQpdfClean();
}

// What a write callback does in a test: writes a stream object whose data has `produce` bytes
// through WriteStreamData, and answers `answer` (or the produced length when answer is 0).
struct CallbackPlan {
    // Number of 'N' bytes written as stream data; it is also the /Length in the header.
    int produce = 0;
    // Zero means answer the produced length; −1 and −2 stand for a failing callback in the tests.
    int answer = 0;
};

// Writes the whole object itself: the header with a marker, then data through WriteStreamData,
// then "endstream". The first WriteStreamData call passes no data and 0 as its last argument, the
// second the bytes and 1. A failed write answers −1.
int TestImageCallback(PdfWriter *writer, int num, int gen, void *data)
{
    const auto *plan = static_cast<const CallbackPlan *>(data);
    std::fprintf(writer->File(), "%d %d obj\n<</Length %d/Marker (CALLBACK-MARKER)>>\nstream\n", num, gen,
                 plan->produce);
    std::vector<unsigned char> bytes(static_cast<size_t>(plan->produce), 'N');
    writer->WriteStreamData(num, nullptr, 0, 0);
    if (!writer->WriteStreamData(num, bytes.data(), bytes.size(), 1)) {
        return -1;
    }
    std::fprintf(writer->File(), "\nendstream\nendobj\n");
    return plan->answer ? plan->answer : plan->produce;
}

TEST_F(WriterFile, CallbackObjectsFallBackToTheOriginal)
{
    const struct {
        const char *name;
        CallbackPlan plan;
        bool preventGrowth;
        bool matte;
        bool keepsCallbackOutput;
    } cases[] = {
        {"smaller", {7, 0}, true, false, true},
        {"failed", {7, -1}, false, false, false},
        {"failed before writing", {0, -2}, false, false, false},
        {"grew, growth prevented", {30, 0}, true, false, false},
        {"grew, growth allowed", {30, 0}, false, false, true},
        {"grew, soft mask with Matte", {30, 0}, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testpdf::PdfBuilder b;
        const int smask =
            b.addImage(testpdf::imageSpec(2, 2, "/DeviceGray", 8, "", "abcd", c.matte ? "/Matte [0 0 0]" : ""));
        const int image = b.addImage(
            testpdf::imageSpec(4, 5, "/DeviceGray", 8, "", std::string(20, 'O'), "/SMask " + testpdf::ref(smask)));
        // A following object shows that a fallback does not disturb what comes after the image.
        const int after = b.addObject("(after the image)");
        auto doc = Open(b);
        EngineSettings settings = writertest::PlainSettings();
        settings.preventGrowth = c.preventGrowth;
        PdfWriter writer(doc.get(), nullptr, &settings);
        CallbackPlan plan = c.plan;
        ObjectEntry &entry = writer.Entry(image);
        entry.status = kStatusCallback;
        entry.callback = TestImageCallback;
        entry.callbackData = &plan;

        const std::string pdf = Write(writer);
        ASSERT_FALSE(pdf.empty());
        ExpectQpdfClean();
        auto out = OpenDocument(output_);
        ASSERT_TRUE(out);
        const std::string data = StreamData(out.get(), image);
        if (c.keepsCallbackOutput) {
            EXPECT_EQ(data, std::string(static_cast<size_t>(c.plan.produce), 'N'));
        } else {
            EXPECT_EQ(data, std::string(20, 'O'));
            // After a failure, nothing the callback wrote (header, marker or data) is left in the
            // file.
            EXPECT_EQ(pdf.find("CALLBACK-MARKER"), std::string::npos) << "no trace of the failed attempt";
        }
        EXPECT_NE(pdf.find("(after the image)"), std::string::npos);
        (void)after;
    }
}

TEST_F(WriterFile, PatchedFieldThatDoesNotFitLeavesTheFollowingBytesAlone)
{
    // The writer is made over a bare temporary file, with no document.
    FILE *file = std::tmpfile();
    ASSERT_TRUE(file);
    PdfWriter writer(file);
    std::fputs("/Length    0/Width 4", file);
    // The 5-byte field at offset 7 is "    0"; 123 is written right-aligned into it as "  123".
    EXPECT_TRUE(writer.PatchNumberField(7, 5, 123));
    // 123456 needs 6 digits and does not fit; the call answers false and leaves the field and the
    // following "/Width 4" unchanged.
    EXPECT_FALSE(writer.PatchNumberField(7, 5, 123456));
    std::fflush(file);
    std::rewind(file);
    char buffer[64] = {};
    // Exactly the 20 bytes that were put in: patching neither lengthened nor shortened the file.
    ASSERT_EQ(std::fread(buffer, 1, sizeof buffer - 1, file), 20u);
    EXPECT_STREQ(buffer, "/Length  123/Width 4");
    std::fclose(file);
}

TEST_F(WriterFile, CrossReferenceStreamHoldsLargeGenerationsAndObjectStreamIndexes)
{
    // 300 members: indexes up to 299 do not fit one byte.
    auto doc = Open(writertest::ObjectStreamFile(300));
    EngineSettings settings = writertest::PlainSettings();
    settings.writeXRefStream = true;
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    ExpectQpdfClean();
    std::string xref;
    writertest::Qpdf("--show-xref " + shellQuote(output_), &xref);
    // Member 304 sits at index 299, which needs two bytes in its field; qpdf has to read that
    // index back correctly.
    EXPECT_NE(xref.find("304/0: compressed; stream = 4, index = 299"), std::string::npos) << xref.substr(0, 400);
    auto out = OpenDocument(output_);
    ASSERT_TRUE(out);
    Object last = out->getXRef()->fetch(304, 0);
    ASSERT_TRUE(last.isDict());
    EXPECT_EQ(last.dictLookup("N").getInt(), 304);

    // A generation above 255 in an uncompressed object.
    testpdf::PdfBuilder b;
    const int old = b.reserve();
    b.setObject(old, "(old generation)", 300);
    b.setTrailerExtra("/Extra " + testpdf::ref(old, 300));
    auto source = Open(b);
    PdfWriter second(source.get(), nullptr, &settings);
    // The writer's entry is given the generation too, so the object is written as "n 300 obj" and
    // its entry carries 300, which needs more than one byte.
    second.Entry(old).generation = 300;
    ASSERT_FALSE(Write(second).empty());
    ExpectQpdfClean();
    auto reopened = OpenDocument(output_);
    ASSERT_TRUE(reopened);
    // Fetching with generation 300 only works if the entry was written with that generation.
    Object value = reopened->getXRef()->fetch(old, 300);
    ASSERT_TRUE(value.isString());
    EXPECT_EQ(value.getString()->toStr(), "old generation");
}

TEST_F(WriterFile, ObjectsStayInTheirObjectStreamWhenEditedOrPointingAtRemovedObjects)
{
    // 5 links to 6 (removed) and to 12 (free in the source), 8 to 9 (merged into 10), 7 is edited;
    // all stay packed, each written as the output holds it. Only the removed and merged objects go.
    auto body = [](int n) -> std::string {
        if (n == 5) {
            return "<< /Link 6 0 R /Free 12 0 R /N 5 >>";
        }
        if (n == 8) {
            return "<< /Dup 9 0 R >>";
        }
        return "<< /N " + std::to_string(n) + " >>";
    };
    // The object stream is 4; its members run from 5 and 12 is free in the source.
    auto doc = Open(writertest::ObjectStreamFile(10, body, {12}));
    EngineSettings settings = writertest::PlainSettings();
    settings.writeXRefStream = true;
    PdfWriter writer(doc.get(), nullptr, &settings);
    writer.Entry(6).status = kStatusRemoved;
    ObjectEntry &dup = writer.Entry(9);
    dup.status = kStatusDuplicate;
    dup.originalNum = 10;
    ObjectEntry &edited = writer.Entry(7);
    edited.status = kStatusEdited;
    edited.edited = MakeDetachedDict();
    edited.edited.dictAdd("Edited", Object(true));

    ASSERT_FALSE(Write(writer).empty());
    ExpectQpdfClean();
    std::string xref;
    writertest::Qpdf("--show-xref " + shellQuote(output_), &xref);
    // Each kept member is still compressed in stream 4, the edited one included.
    for (int n : {5, 7, 8, 10, 11, 13, 14}) {
        EXPECT_NE(xref.find("\n" + std::to_string(n) + "/0: compressed; stream = 4"), std::string::npos) << n << "\n"
                                                                                                         << xref;
    }
    // The references to removed 6 and free 12 are dropped from 5, and only /N remains.
    EXPECT_EQ(writertest::QpdfObject(output_, 5), "<< /N 5 >>\n");
    EXPECT_EQ(writertest::QpdfObject(output_, 7), "<< /Edited true >>\n");
    // The reference to the duplicate 9 is redirected to 10.
    EXPECT_EQ(writertest::QpdfObject(output_, 8), "<< /Dup 10 0 R >>\n");
    // The object stream is written anew with only what is kept in it.
    EXPECT_EQ(xref.find("\n6/0"), std::string::npos) << xref;
    EXPECT_EQ(xref.find("\n9/0"), std::string::npos) << xref;
    std::string packed;
    // Reads the decoded contents of the rewritten object stream.
    writertest::Qpdf("--show-object=4 --filtered-stream-data " + shellQuote(output_), &packed);
    EXPECT_EQ(packed.find("/N 6"), std::string::npos) << packed;
    EXPECT_EQ(packed.find("/N 9"), std::string::npos) << packed;
    EXPECT_NE(packed.find("/N 11"), std::string::npos) << packed;
}

TEST_F(WriterFile, ObjectStreamMembersAreWrittenOutWithAClassicTable)
{
    auto doc = Open(writertest::ObjectStreamFile(3));
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    // With a classic table the members are written as plain objects, so the object stream and the
    // old cross-reference stream have to be removed by the caller.
    writer.Entry(4).status = kStatusRemoved; // the rewrite drops object streams here
    writer.Entry(8).status = kStatusRemoved; // and the old cross-reference stream
    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    ExpectQpdfClean();
    for (int n : {5, 6, 7}) {
        // Each member appears as a top-level "n 0 obj", written compactly.
        EXPECT_NE(pdf.find(std::to_string(n) + " 0 obj\n<</N " + std::to_string(n) + ">>"), std::string::npos);
    }
    EXPECT_EQ(pdf.find("ObjStm"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Failures

struct CallbackLog {
    // Every fraction passed to setProgress, in order.
    std::vector<double> progress;
    // Text of the last startPhase call; it stays empty if the writer never starts a phase.
    std::string phase;
    int cancelChecks = 0;
    // Zero-based report index; with 3, the fourth report answers 1.
    int stopAt = -1; // answer nonzero on this progress report
};

StatusCallbacks MakeCallbacks(CallbackLog *log)
{
    // The lambdas capture nothing, so they convert to plain function pointers; the log reaches
    // them through the context pointer.
    StatusCallbacks callbacks{};
    callbacks.context = log;
    callbacks.startPhase = [](void *context, const char *text) {
        static_cast<CallbackLog *>(context)->phase = text;
        return 0;
    };
    callbacks.checkCancel = [](void *context) {
        ++static_cast<CallbackLog *>(context)->cancelChecks;
        return 0;
    };
    callbacks.setProgress = [](void *context, double fraction) {
        auto *log = static_cast<CallbackLog *>(context);
        log->progress.push_back(fraction);
        // Index of this report is size − 1; a nonzero answer asks the writer to stop.
        return static_cast<int>(log->progress.size()) - 1 == log->stopAt ? 1 : 0;
    };
    return callbacks;
}

// A file of 300 objects, so that progress is reported many times.
std::string ManyObjects()
{
    // Three hundred objects plus a page give the writer enough work to report many times.
    testpdf::PdfBuilder b;
    for (int i = 0; i < 300; ++i) {
        b.addObject("(object " + std::to_string(i) + ")");
    }
    b.addPage("");
    return b.build();
}

// Both lists are sorted, so the order directory_iterator returns entries in does not matter; the
// names must match exactly, duplicates included.
bool FolderHasOnly(const fs::path &folder, const std::vector<std::string> &names)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    return found == expected;
}

TEST_F(WriterFile, ProgressIsReportedAndTheFileRenamedIntoPlace)
{
    auto doc = Open(ManyObjects());
    CallbackLog log;
    StatusCallbacks callbacks = MakeCallbacks(&log);
    EngineSettings settings = writertest::PlainSettings();
    settings.callbacks = &callbacks;
    PdfWriter writer(doc.get(), nullptr, &settings);
    testpdf::TempDir target;
    const std::string path = target.file("out.pdf");
    ASSERT_TRUE(writer.WriteFile(path.c_str()));
    // The phase text is the target path.
    EXPECT_EQ(log.phase, path);
    ASSERT_GE(log.progress.size(), 50u);
    // Fractions never go backwards. The next-to-last stays below 0.99, and the last is exactly
    // 1.0.
    EXPECT_TRUE(std::is_sorted(log.progress.begin(), log.progress.end()));
    EXPECT_LT(log.progress[log.progress.size() - 2], 0.99);
    EXPECT_EQ(log.progress.back(), 1.0);
    // Cancellation is checked once per file.
    EXPECT_EQ(log.cancelChecks, 1);
    // Only the target is left, so whatever the writer writes first ends up renamed to it.
    EXPECT_TRUE(FolderHasOnly(target.path(), {"out.pdf"}));
    // The renamed file keeps read permission for its owner.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(WriterFile, StopFromProgressLeavesNoFile)
{
    auto doc = Open(ManyObjects());
    CallbackLog log;
    log.stopAt = 3;
    StatusCallbacks callbacks = MakeCallbacks(&log);
    EngineSettings settings = writertest::PlainSettings();
    settings.callbacks = &callbacks;
    PdfWriter writer(doc.get(), nullptr, &settings);
    testpdf::TempDir target;
    EXPECT_FALSE(writer.WriteFile(target.file("out.pdf").c_str()));
    // Reports 0 to 3 were made; the stop at index 3 ended the write with no further reports.
    EXPECT_EQ(log.progress.size(), 4u);
    EXPECT_EQ(log.cancelChecks, 1);
    // A stopped write leaves neither the target nor any temporary file.
    EXPECT_TRUE(FolderHasOnly(target.path(), {}));
}

TEST_F(WriterFile, ProgressMovesWhileALongStreamIsWritten)
{
    // Five objects; before, each was one report at most however long it took to write.
    std::string data;
    // About 2 MiB (2u << 20 is 2,097,152 bytes) of line drawing for one content stream.
    for (int i = 0; data.size() < (2u << 20); ++i) {
        data += "0 0 m " + std::to_string(i % 1000) + " 1 l S\n";
    }
    struct Case {
        const char *what;
        bool recompress;
        std::string entries, stored;
    } cases[] = {
        {"recompressed", true, "/Filter /FlateDecode", testpdf::flate(data)},
        {"copied", false, "", data},
    };
    for (const Case &c : cases) {
        testpdf::PdfBuilder b;
        b.addPage("");
        b.addStream(c.entries, c.stored);
        auto doc = Open(b);
        CallbackLog log;
        StatusCallbacks callbacks = MakeCallbacks(&log);
        EngineSettings settings = writertest::PlainSettings();
        settings.callbacks = &callbacks;
        settings.recompressStreams = c.recompress;
        // Level 1 keeps the deflating in the recompressed case fast.
        settings.recompressFlateLevel = 1;
        PdfWriter writer(doc.get(), nullptr, &settings);
        testpdf::TempDir target;
        ASSERT_TRUE(writer.WriteFile(target.file("out.pdf").c_str())) << c.what;
        // At least ten reports come while a handful of objects is written, so progress moves
        // inside the long stream itself.
        EXPECT_GE(log.progress.size(), 10u) << c.what;
        EXPECT_TRUE(std::is_sorted(log.progress.begin(), log.progress.end())) << c.what;
        EXPECT_EQ(log.progress.back(), 1.0) << c.what;
    }
}

TEST_F(WriterFile, ACallerThatBeganThePhaseHasTheWriterGoOnFromItsProgress)
{
    auto doc = Open(ManyObjects());
    CallbackLog log;
    StatusCallbacks callbacks = MakeCallbacks(&log);
    EngineSettings settings = writertest::PlainSettings();
    settings.callbacks = &callbacks;
    PdfWriter writer(doc.get(), nullptr, &settings);
    testpdf::TempDir target;
    // The caller has announced the phase itself, so this file's progress continues from 0.6 and no
    // startPhase call is made.
    writer.ContinuePhase(0.6);
    ASSERT_TRUE(writer.WriteFile(target.file("out.pdf").c_str()));
    EXPECT_EQ(log.phase, ""); // announced by the caller
    ASSERT_GE(log.progress.size(), 20u);
    EXPECT_GE(log.progress.front(), 0.6);
    EXPECT_TRUE(std::is_sorted(log.progress.begin(), log.progress.end()));
    EXPECT_EQ(log.progress.back(), 1.0);
    // The next file is a phase of its own again.
    log.progress.clear();
    const std::string again = target.file("again.pdf");
    ASSERT_TRUE(writer.WriteFile(again.c_str()));
    EXPECT_EQ(log.phase, again);
    // ContinuePhase lasts for one WriteFile only; the next file starts its own phase near zero.
    EXPECT_LT(log.progress.front(), 0.1);
}

TEST_F(WriterFile, MissingFolderAnswersFalse)
{
    testpdf::PdfBuilder b;
    b.addPage("");
    auto doc = Open(b);
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    // The folder does not exist, so the file cannot be created and WriteFile answers false.
    EXPECT_FALSE(writer.WriteFile(temp_.file("no/such/folder/out.pdf").c_str()));
}

// Makes every write past `bytes` fail with EFBIG for the life of the object.
class FileSizeLimit {
public:
    // Saves the current limit and ignores SIGXFSZ. Without that, a write past the limit would end
    // the process instead of failing with EFBIG. Only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the limit first and the signal handler after it.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    // False when setrlimit refused the new limit, so the test cannot rely on writes failing.
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    // The handler in place before SIGXFSZ was ignored, put back by the destructor.
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(WriterFile, FailedWriteAnswersFalseAndKeepsTheOldTarget)
{
    const std::string source = ManyObjects();
    auto doc = Open(source);
    EngineSettings settings = writertest::PlainSettings();
    testpdf::TempDir target;
    const std::string path = target.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(path, "previous contents"));
    bool written;
    {
        // Half the source size, so the output cannot be finished.
        FileSizeLimit limit(source.size() / 2);
        ASSERT_TRUE(limit.ok());
        // Declared after the limit, so the writer is destroyed first, while the limit still holds.
        PdfWriter writer(doc.get(), nullptr, &settings);
        written = writer.WriteFile(path.c_str());
    }
    EXPECT_FALSE(written);
    // The failed write replaced nothing, and no temporary file is left next to the target.
    EXPECT_EQ(testpdf::readFile(path), "previous contents");
    EXPECT_TRUE(FolderHasOnly(target.path(), {"out.pdf"}));
}

TEST_F(WriterFile, DamagedEntriesBecomeFreeWithoutRebuildingTheSourceTable)
{
    testpdf::PdfBuilder b;
    const int good = b.addObject("(good)");
    const int moved = b.addObject("(moved)");
    b.addPage("");
    std::string bytes = b.build();
    // Point the entry of `moved` one byte late: its offset no longer holds "n 0 obj".
    const size_t table = bytes.rfind("\nxref\n") + 1;
    // The source is expected to have a single subsection starting at 0.
    ASSERT_EQ(bytes.compare(table, 7, "xref\n0 "), 0);
    // First entry line, just after the "0 N" subsection header.
    const size_t firstLine = bytes.find('\n', table + 5) + 1;
    // Entries are 20 bytes each, so the entry for `moved` sits at 20·moved from the first.
    const size_t entry = firstLine + 20 * static_cast<size_t>(moved);
    const long long offset = std::stoll(bytes.substr(entry, 10));
    char patched[24];
    // Same 10-digit width, so every offset after it stays valid.
    std::snprintf(patched, sizeof patched, "%010lld", offset + 1);
    bytes.replace(entry, 10, patched);

    auto doc = Open(bytes);
    const int before = doc->getXRef()->getNumObjects();
    EngineSettings settings = writertest::PlainSettings();
    PdfWriter writer(doc.get(), nullptr, &settings);
    const std::string pdf = Write(writer);
    ASSERT_FALSE(pdf.empty());
    EXPECT_NE(pdf.find("(good)"), std::string::npos);
    // The entry that no longer points at "n 0 obj" is written as free.
    EXPECT_EQ(pdf.find("(moved)"), std::string::npos);
    // The object count and the patched offset are unchanged, so reading the damaged entry did not
    // make poppler rebuild the source's table.
    EXPECT_EQ(doc->getXRef()->getNumObjects(), before);
    EXPECT_EQ(doc->getXRef()->getEntry(moved)->offset, offset + 1) << "the table was rebuilt";
    ExpectQpdfClean();
    (void)good;
}

} // namespace
