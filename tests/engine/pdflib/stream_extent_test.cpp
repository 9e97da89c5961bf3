// Where the data of a stream ends as the engine reads it: at the stream's own "endstream", in a
// sound table and in one the library rebuilt from a scan of the file, whatever form the /Length
// has, and for encrypted data too.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/XRef.h>

#include "engine/pdflib/DocumentOpen.h"
#include "engine/pdflib/PopplerSetup.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

// The bytes of a stream as stored (still filtered, decrypted).
std::string StoredData(PDFDoc *doc, int num)
{
    Object obj = doc->getXRef()->fetch(num, 0);
    if (!obj.isStream())
        return "(no stream)";
    Stream *raw = obj.getStream()->getUndecodedStream();
    raw->reset();
    std::string data;
    unsigned char chunk[4096];
    int got;
    while ((got = raw->doGetChars(sizeof chunk, chunk)) > 0)
        data.append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(got));
    raw->close();
    return data;
}

// The decoded bytes of a stream.
std::string DecodedData(PDFDoc *doc, int num)
{
    Object obj = doc->getXRef()->fetch(num, 0);
    if (!obj.isStream())
        return "(no stream)";
    obj.streamReset();
    std::string data;
    for (int c; (c = obj.streamGetChar()) != EOF;)
        data += static_cast<char>(c);
    obj.streamClose();
    return data;
}

struct ExtentCase {
    std::string name;
    std::string data;   // the stream's data as stored
    std::string length; // its /Length as written
    std::string gap;    // what stands between the data and "endstream"
    bool table;         // a sound cross-reference table; without one the library rebuilds it
    std::string lengthObject = {}; // object 6, for an indirect /Length; empty: the data's length
    std::string junk = {};         // bytes before "%PDF-"; the table's offsets count from the header
};

// One page whose content is object 4, the stream of the case; object 5, a stream written as
// writers write them, follows it; object 6 holds the data's length (or the case's number), for an
// indirect /Length.
std::string Build(const ExtentCase &c)
{
    const std::string next = "BT (two) Tj ET";
    const std::map<int, std::string> bodies = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
        {4, "<< /Length " + c.length + " >>\nstream\n" + c.data + c.gap + "endstream"},
        {5, "<< /Length " + std::to_string(next.size()) + " >>\nstream\n" + next + "\nendstream"},
        {6, c.lengthObject.empty() ? std::to_string(c.data.size()) : c.lengthObject},
    };
    std::string file = "%PDF-1.4\n";
    std::map<int, size_t> offsets;
    for (const auto &[num, body] : bodies) {
        offsets[num] = file.size();
        file += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    }
    if (!c.table)
        return c.junk + file + "trailer\n<< /Size 7 /Root 1 0 R >>\n%%EOF\n";
    const size_t xref = file.size();
    file += "xref\n0 7\n0000000000 65535 f \n";
    char line[32];
    for (const auto &[num, offset] : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    return c.junk + file + "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// Each case's file, opened as the engine opens it, stores page 1's data as the case says, and page
// 2's whole.
template <typename Cases> void ExpectStoredData(const Cases &cases)
{
    PopplerSetup poppler;
    testpdf::TempDir dir;
    for (const ExtentCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("in.pdf");
        ASSERT_TRUE(testpdf::writeFile(path, Build(c)));
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), std::nullopt, std::nullopt, &problem);
        ASSERT_TRUE(doc && doc->isOk()) << problem;
        EXPECT_EQ(StoredData(doc.get(), 4), c.data);
        EXPECT_EQ(StoredData(doc.get(), 5), "BT (two) Tj ET");
    }
}

TEST(StreamExtent, DataEndsAtTheStreamsOwnEndstream)
{
    const std::string text = "BT (one) Tj ET";
    const std::string embedded = "x\nendstream\ny"; // data that holds the keyword on a line of its own
    const std::string size = std::to_string(text.size());
    // Left in front of the file by a mail or web server.
    const std::string junk = "Content-Type: application/pdf\r\nContent-Length: 1024\r\n\r\n";
    const ExtentCase cases[] = {
        // A table rebuilt from a scan lists only lines that start with "endstream".
        {"rebuilt, direct length, endstream right after the data", text, size, "", false},
        {"rebuilt, direct length, endstream after a line break", text, size, "\n", false},
        {"rebuilt, direct length, endstream after blanks", text, size, " \r\n ", false},
        {"rebuilt, length too short", text, "3", "", false},
        {"rebuilt, length too long", text, "90", "", false},
        {"rebuilt, indirect length", text, "6 0 R", "", false},
        {"rebuilt, no number as length", text, "/Huge", "", false},
        {"rebuilt, direct length over data that holds endstream", embedded, std::to_string(embedded.size()), "\n",
         false},
        // A sound table with a /Length that misses "endstream".
        {"sound, length too short", text, "3", "", true},
        {"sound, length too long", text, "20", "", true},
        // Bytes before the header: positions in the file and the table's offsets count from other
        // places.
        {"sound, junk before the header, length too short", text, "3", "", true, "", junk},
        {"sound, junk before the header, indirect length too short", text, "6 0 R", "", true, "3", junk},
        // What a sound file says is read as it says it.
        {"sound, direct length over data that holds endstream", embedded, std::to_string(embedded.size()), "\n", true},
        {"sound, indirect length over data that holds endstream", embedded, "6 0 R", "\n", true},
        // An indirect /Length is read in a rebuilt table too.
        {"rebuilt, indirect length over data that holds endstream", embedded, "6 0 R", "\n", false},
    };
    ExpectStoredData(cases);
}

// "endstream" ends a stream's data only as a token: after white space or a delimiter (or right at
// the data's start), and before white space, a delimiter or the end of the file. A /Length that
// reaches such a token holds, direct or indirect, in a sound table and in a rebuilt one; a /Length
// that does not gives way to the first such token.
TEST(StreamExtent, EndstreamEndsTheDataOnlyAsAToken)
{
    struct Marker {
        const char *name;
        std::string bytes;
        bool token; // "endstream%" is one: the data holding it is read whole only by a right /Length
    };
    const Marker markers[] = {
        {"inside a word", "eendstream", false},
        {"followed by a period", "endstream.", false},
        {"followed by a plus", "endstream+", false},
        {"inside a string", "(beforeendstreamafter) Tj", false},
        {"followed by a percent sign", "endstream%", true},
    };
    struct Length {
        const char *name;
        bool right;
        bool indirect;
        std::string number; // empty: the data's length
    };
    const Length lengths[] = {
        {"direct length", true, false, ""},          {"indirect length", true, true, ""},
        {"direct length too short", false, false, "3"}, {"indirect length too short", false, true, "3"},
        {"direct length too long", false, false, "90"},
    };
    std::vector<ExtentCase> cases;
    for (const Marker &marker : markers) {
        // The marker starts a line, where a rebuilt table takes "endstream" for a stream's end.
        const std::string data = "BT (one) Tj ET\n" + marker.bytes + "\nBT (two) Tj ET";
        for (const Length &length : lengths) {
            if (marker.token && !length.right)
                continue;
            for (bool table : {true, false}) {
                const std::string number = length.number.empty() ? std::to_string(data.size()) : length.number;
                cases.push_back({std::string(table ? "sound, " : "rebuilt, ") + length.name + ", endstream " +
                                     marker.name,
                                 data, length.indirect ? "6 0 R" : number, "\n", table,
                                 length.indirect ? number : ""});
            }
        }
    }
    ExpectStoredData(cases);
}

// A one-page file whose content is `content`, encrypted by qpdf with AES-128 with a fixed file
// identifier and initialization vector, so that the same content always gives the same bytes.
std::string EncryptedPage(const testpdf::TempDir &dir, const std::string &content)
{
    testpdf::PdfBuilder b;
    testpdf::PageSpec page;
    page.content = content;
    b.addPage(page);
    const std::string plain = dir.file("plain.pdf");
    const std::string encrypted = dir.file("encrypted.pdf");
    if (!b.writeTo(plain) ||
        testpdf::runCommand("qpdf --static-id --static-aes-iv --allow-weak-crypto --object-streams=disable "
                            "--compress-streams=n --decode-level=none --encrypt user owner 128 --use-aes=y -- " +
                            testpdf::shellQuote(plain) + " " + testpdf::shellQuote(encrypted)) != 0)
        return {};
    return testpdf::readFile(encrypted);
}

TEST(StreamExtent, EncryptedDataKeepsWholeBlocks)
{
    std::string version;
    if (testpdf::runCommand("qpdf --version", &version) != 0)
        GTEST_SKIP() << "qpdf not available";
    testpdf::TempDir dir;
    // Encrypted data whose last byte is a line feed or a carriage return, which "endstream" follows
    // without a line break: the content is padded with a comment until qpdf gives such data (48
    // bytes of padding do with the qpdf of this platform).
    std::string content, file;
    size_t dataStart = 0, length = 0;
    for (size_t padding = 48; padding < 48 + 512; ++padding) {
        content = "0 0 0 rg 20 20 60 30 re f\n%" + std::string(padding, '%');
        file = EncryptedPage(dir, content);
        ASSERT_FALSE(file.empty());
        // qpdf numbers the objects anew.
        const size_t contents = file.find("/Contents ");
        ASSERT_NE(contents, std::string::npos);
        const std::string header = std::to_string(std::stoi(file.substr(contents + 10))) + " 0 obj\n<< /Length ";
        const size_t at = file.find(header);
        ASSERT_NE(at, std::string::npos);
        length = std::stoul(file.substr(at + header.size()));
        dataStart = file.find("stream\n", at) + 7;
        const char last = file[dataStart + length - 1];
        if (last == '\n' || last == '\r')
            break;
    }
    const size_t keyword = file.find("endstream", dataStart + length);
    ASSERT_NE(keyword, std::string::npos);
    const int num = std::stoi(file.substr(file.find("/Contents ") + 10));
    PopplerSetup poppler;
    // The data followed by "endstream" with and without a line break, its /Length one byte short,
    // and no table (the library rebuilds it).
    for (bool lineBreak : {true, false}) {
        SCOPED_TRACE(lineBreak ? "line break" : "no line break");
        std::string damaged =
            file.substr(0, dataStart) + file.substr(dataStart, length) + (lineBreak ? "\n" : "") + file.substr(keyword);
        const size_t declared = damaged.rfind("/Length " + std::to_string(length), dataStart);
        ASSERT_NE(declared, std::string::npos);
        damaged.replace(declared, 8 + std::to_string(length).size(), "/Length " + std::to_string(length - 1));
        damaged.replace(damaged.rfind("startxref"), 9, "startxxxx");
        const std::string path = dir.file("damaged.pdf");
        ASSERT_TRUE(testpdf::writeFile(path, damaged));
        std::string problem;
        auto doc = OpenPdfFile(path.c_str(), std::nullopt, GooString("user"), &problem);
        ASSERT_TRUE(doc && doc->isOk()) << problem;
        EXPECT_EQ(DecodedData(doc.get(), num), content);
    }
}

} // namespace
