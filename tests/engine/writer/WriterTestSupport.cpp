/*
 * Helpers shared by the writer tests: opening files with poppler, running qpdf, and building PDF
 * bytes for fixtures. OpenDocument creates poppler's global parameters on first use and hands one
 * password to poppler as both owner and user password. Qpdf merges qpdf's error output into the
 * captured text, and QpdfObject builds on it. ObjectStreamFile builds the whole file in memory: it
 * records each direct object's byte offset while appending, then packs the members into object 4
 * and indexes everything with a binary cross-reference stream.
 */
#include "tests/engine/writer/WriterTestSupport.h"

#include <poppler/GlobalParams.h>

#include <map>
#include <vector>

#include "tests/common/TestFiles.h"

namespace writertest {

void EnsurePoppler()
{
    // globalParams is a single process-wide object, so it is created only when still null; later
    // calls keep the first instance and its quiet error setting.
    if (!globalParams) {
        globalParams = std::make_unique<GlobalParams>();
        globalParams->setErrQuiet(true);
    }
}

std::unique_ptr<PDFDoc> OpenDocument(const std::string &path, const std::string &password)
{
    EnsurePoppler();
    // An empty password leaves the optional unset; the same value goes in as owner and user
    // password, so either kind opens the file.
    std::optional<GooString> pw;
    if (!password.empty()) {
        pw = GooString(password);
    }
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path), pw, pw);
    if (!doc->isOk()) {
        return nullptr;
    }
    return doc;
}

EngineSettings PlainSettings()
{
    EngineSettings settings;
    InitEngineSettings(&settings);
    // Defaults are filled in first, then these four are switched off, so writer tests see objects
    // copied as they are under a classic table.
    settings.removeDuplicateObjects = false;
    settings.recompressStreams = false;
    settings.removeThumbnails = false;
    settings.writeXRefStream = false;
    return settings;
}

int Qpdf(const std::string &arguments, std::string *output)
{
    // The arguments are spliced in as given, so callers must quote paths themselves.
    return testpdf::runCommand("qpdf " + arguments + " 2>&1", output);
}

} // namespace writertest

namespace writertest {

std::string QpdfObject(const std::string &path, int num, const std::string &password)
{
    std::string out;
    std::string args = "--show-object=" + std::to_string(num) + " ";
    if (!password.empty()) {
        args += "--password=" + testpdf::shellQuote(password) + " ";
    }
    // The exit status is dropped; the answer is whatever qpdf printed, error text included.
    Qpdf(args + testpdf::shellQuote(path), &out);
    return out;
}

std::string ObjectStreamFile(int count, const std::function<std::string(int)> &body, const std::set<int> &free)
{
    auto bodyOf = [&](int n) { return body ? body(n) : "<< /N " + std::to_string(n) + " >>"; };
    // Objects 1 to 4 are fixed, so members start at 5 and the cross-reference stream takes the
    // next number: count 3 gives members 5, 6, 7 and table 8.
    const int first = 5;
    const int lastMember = first + count - 1;
    const int xrefNum = lastMember + 1;

    std::string extra;
    for (int n = first; n <= lastMember; ++n) {
        if (!free.count(n)) {
            extra += std::to_string(n) + " 0 R ";
        }
    }
    std::string out = "%PDF-1.5\n";
    // Indexed by object number; member rows stay 0 because members have no file offset of their
    // own.
    std::vector<long long> offsets(static_cast<size_t>(xrefNum) + 1, 0);
    auto add = [&](int n, const std::string &text) {
        offsets[n] = static_cast<long long>(out.size());
        out += std::to_string(n) + " 0 obj\n" + text + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R /Extra [" + extra + "] >>");
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] >>");

    std::string header;
    std::string objects;
    std::map<int, int> index; // member -> its index in the object stream
    for (int n = first; n <= lastMember; ++n) {
        if (free.count(n)) {
            continue;
        }
        // Since C++17 the right side is evaluated before index[n] inserts the key, so the kept
        // members get 0, 1, 2 in order.
        index[n] = static_cast<int>(index.size());
        // Each pair is an object number and its offset relative to the start of the object bodies,
        // which is where /First points.
        header += std::to_string(n) + " " + std::to_string(objects.size()) + " ";
        objects += bodyOf(n) + "\n";
    }
    header += "\n";
    const std::string data = header + objects;
    add(4, "<< /Type /ObjStm /N " + std::to_string(index.size()) + " /First " + std::to_string(header.size()) +
               " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");

    offsets[xrefNum] = static_cast<long long>(out.size());
    std::string entries;
    // Writes v big-endian in exactly width bytes; put(300, 2) appends 0x01 then 0x2C.
    auto put = [&entries](unsigned long long v, int width) {
        for (int k = width - 1; k >= 0; --k) {
            entries += static_cast<char>((v >> (8 * k)) & 0xFF);
        }
    };
    // Each number 0 .. xrefNum gets one 7-byte row matching /W [1 4 2]: type, then two fields.
    for (int n = 0; n <= xrefNum; ++n) {
        if (n == 0) {
            put(0, 1), put(0, 4), put(65535, 2);
        } else if (free.count(n)) {
            put(0, 1), put(0, 4), put(1, 2);
        } else if (n >= first && n <= lastMember) {
            // Type 2 row: the containing stream is object 4, and the second field is the member's
            // index inside it.
            put(2, 1), put(4, 4), put(static_cast<unsigned long long>(index[n]), 2);
        } else {
            // Type 1 row with a byte offset and generation 0; this covers objects 1 to 4 and the
            // cross-reference stream itself.
            put(1, 1), put(static_cast<unsigned long long>(offsets[n]), 4), put(0, 2);
        }
    }
    // The row data is unfiltered, so /Length is the plain byte count of the rows.
    out += std::to_string(xrefNum) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xrefNum + 1) +
           " /W [1 4 2] /Root 1 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]"
           " /Length " +
           std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\n";
    out += "startxref\n" + std::to_string(offsets[xrefNum]) + "\n%%EOF\n";
    return out;
}

std::string StreamData(PDFDoc *doc, int num, int gen)
{
    Object obj = doc->getXRef()->fetch(num, gen);
    if (!obj.isStream()) {
        return "";
    }
    std::string out;
    // streamGetChar yields decoded bytes, so the answer is the data after the stream's filters.
    obj.streamReset();
    int c;
    while ((c = obj.streamGetChar()) != EOF) {
        out += static_cast<char>(c);
    }
    obj.streamClose();
    return out;
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // The high nibble comes first, so the byte 0xA5 becomes "a5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace writertest
