#include "tests/common/ClaimFiles.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace testpdf {

namespace {

std::string Number(long long n) { return std::to_string(n); }

std::string Page(const std::string &extra = "")
{
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100]" + extra + " >>";
}

// The header (or what `head` gives) and objects first, first + 1... with the given bodies; their
// offsets go to *offsets.
std::string Objects(const std::vector<std::string> &bodies, std::vector<size_t> *offsets,
                    const std::string &head = "%PDF-1.4\n", size_t first = 1)
{
    std::string file = head;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets->push_back(file.size());
        file += std::to_string(first + i) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    return file;
}

std::string Entry(size_t offset, const char *kind = "n")
{
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 %s \n", offset, kind);
    return line;
}

// A classic table whose first section header reads `header` and lists the free entry 0 and the
// objects at `offsets`; `later` (more sections) follows before the trailer.
std::string Table(const std::vector<size_t> &offsets, const std::string &header, const std::string &later,
                  const std::string &trailer, size_t at)
{
    std::string table = "xref\n" + header + "\n0000000000 65535 f \n";
    for (size_t offset : offsets)
        table += Entry(offset);
    return table + later + "trailer\n" + trailer + "\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

std::string OnePageClassic(const std::string &header, const std::string &later, const std::string &size,
                           const std::string &pageExtra = "")
{
    std::vector<size_t> offsets;
    std::string file = Objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", Page(pageExtra)}, &offsets);
    return file + Table(offsets, header, later, "<< /Size " + size + " /Root 1 0 R >>", file.size());
}

// One entry of a cross-reference stream whose fields take 1, 4 and 2 bytes.
std::string StreamEntry(int type, size_t field2, int field3)
{
    std::string entry(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8)
        entry += static_cast<char>((field2 >> shift) & 0xFF);
    entry += static_cast<char>((field3 >> 8) & 0xFF);
    entry += static_cast<char>(field3 & 0xFF);
    return entry;
}

// Object `num`: a cross-reference stream (no filter) of entries `data` whose fields take `widths`,
// its dictionary holding `entries` too.
std::string XRefStreamObject(int num, const std::string &entries, const std::string &data,
                             const std::string &widths = "[1 4 2]")
{
    return Number(num) + " 0 obj\n<< /Type /XRef /W " + widths + " /Length " +
           Number(static_cast<long long>(data.size())) + entries + " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

// One page with a cross-reference stream (W [1 4 2]) of `entries` entries whose dictionary holds
// `claims`; with `noWidths`, its entries take no bytes (W [0 0 0]) and it holds no data.
std::string OnePageXRefStream(const std::string &claims, int entries, bool noWidths = false)
{
    std::vector<size_t> offsets;
    std::string file =
        Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", Page()}, &offsets,
                "%PDF-1.5\n");
    const size_t xref = file.size();
    offsets.push_back(xref);
    std::string data = StreamEntry(0, 0, 65535);
    for (size_t offset : offsets)
        data += StreamEntry(1, offset, 0);
    while (static_cast<int>(data.size()) < entries * 7)
        data += StreamEntry(0, 0, 0);
    if (noWidths)
        data.clear();
    return file + XRefStreamObject(4, " /Root 1 0 R" + claims, data, noWidths ? "[0 0 0]" : "[1 4 2]") + "startxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

// A one-page file whose last table names a section X by /XRefStm and by /Prev, directly or through
// another table (`throughTable`); X, a cross-reference stream or a table (`tableX`), gives as its
// /Prev a cross-reference stream that claims `claim` objects by its /Size.
std::string NamedTwice(const std::string &claim, bool tableX, bool throughTable)
{
    std::vector<size_t> offsets;
    std::string file =
        Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", Page()}, &offsets,
                "%PDF-1.5\n");
    const size_t claiming = file.size();
    file += XRefStreamObject(6, " /Size " + claim + " /Index [6 1]", StreamEntry(1, claiming, 0));
    const size_t x = file.size();
    if (tableX)
        file += "xref\n5 1\n" + Entry(0, "f") + "trailer\n<< /Size 6 /Prev " + std::to_string(claiming) + " >>\n";
    else
        file += XRefStreamObject(5, " /Size 6 /Index [5 1] /Prev " + std::to_string(claiming), StreamEntry(1, x, 0));
    size_t prev = x;
    if (throughTable) {
        prev = file.size();
        file += "xref\n4 1\n" + Entry(0, "f") + "trailer\n<< /Size 5 /Prev " + std::to_string(x) + " >>\n";
    }
    return file +
           Table(offsets, "0 4", "",
                 "<< /Size 7 /Root 1 0 R /XRefStm " + std::to_string(x) + " /Prev " + std::to_string(prev) + " >>",
                 file.size());
}

// A linearized file (its first object's /L is the file's length) whose page count /N is `pages`;
// `firstPageSection` stands after its first object, where a linearized file has the table of its
// first page.
std::string Linearized(long long pages, const std::string &firstPageSection = "")
{
    std::string file;
    size_t length = 0;
    for (int round = 0; round < 2; ++round) { // the second round knows the length
        char first[128];
        std::snprintf(first, sizeof first, "<< /Linearized 1 /L %010zu /N %lld /O 3 /E 100 /T 100 /H [0 0] >>", length,
                      pages);
        std::vector<size_t> offsets;
        file = Objects({first}, &offsets) + firstPageSection;
        file = Objects({"<< /Type /Catalog /Pages 4 0 R >>", "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                       &offsets, file, 2);
        file += Table(offsets, "0 5", "", "<< /Size 5 /Root 2 0 R >>", file.size());
        length = file.size();
    }
    return file;
}

// A one-page file whose first object says it is linearized but gives a wrong length, whose only
// table is a cross-reference stream right after that object, claiming `claim` objects by its /Size,
// and which has neither "startxref" nor trailer: the reader finds no table, cannot rebuild one (no
// trailer names a root) and then reads the stream after the first object.
std::string LinearizedWithoutTrailer(const std::string &claim)
{
    std::vector<size_t> offsets;
    std::string file = Objects({"<< /Linearized 1 /L 1 /N 1 /O 4 /E 100 /T 100 /H [0 0] >>"}, &offsets, "%PDF-1.5\n");
    const size_t xref = file.size();
    for (int round = 0; round < 2; ++round) { // the second round knows where the objects are
        std::string data = StreamEntry(0, 0, 65535);
        for (size_t i = 0; i < 4; ++i)
            data += StreamEntry(1, i < offsets.size() ? offsets[i] : 0, 0);
        data += StreamEntry(1, xref, 0);
        std::string head =
            file.substr(0, xref) + XRefStreamObject(5, " /Size " + claim + " /Index [0 6] /Root 2 0 R", data);
        offsets.resize(1);
        file = Objects({"<< /Type /Catalog /Pages 3 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 100 100] >>"},
                       &offsets, head, 2);
    }
    return file + "%%EOF\n";
}

// A one-page file without a table (the reader rebuilds one from the object headers it finds) whose
// page's contents are object `contents`, spelled as `header` ("N 0 obj") after the page.
std::string NoTable(const std::string &contents, const std::string &header)
{
    std::vector<size_t> offsets;
    return Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    Page(" /Contents " + contents + " 0 R")},
                   &offsets) +
           header + "\n<< /Length 0 >>\nstream\n\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

// A page that shows `text` in Helvetica; its objects numbered as given, the content stream and the
// font taking the two numbers after the page.
std::string TextPageObjects(long long catalog, long long pages, long long page, long long contents, long long font,
                            const std::string &text, std::vector<std::pair<long long, size_t>> *offsets)
{
    const std::string content = "BT /F1 12 Tf 10 50 Td (" + text + ") Tj ET";
    const std::pair<long long, std::string> objects[] = {
        {catalog, "<< /Type /Catalog /Pages " + Number(pages) + " 0 R >>"},
        {pages, "<< /Type /Pages /Kids [" + Number(page) + " 0 R] /Count 1 >>"},
        {page, "<< /Type /Page /Parent " + Number(pages) + " 0 R /MediaBox [0 0 200 100] /Contents " +
                   Number(contents) + " 0 R /Resources << /Font << /F1 " + Number(font) + " 0 R >> >> >>"},
        {contents,
         "<< /Length " + Number(static_cast<long long>(content.size())) + " >>\nstream\n" + content + "\nendstream"},
        {font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
    };
    std::string file = "%PDF-1.4\n";
    for (const auto &[num, body] : objects) {
        offsets->push_back({num, file.size()});
        file += Number(num) + " 0 obj\n" + body + "\nendobj\n";
    }
    return file;
}

// A classic table listing the free entry 0 and the objects at `offsets` (numbers ascending), one
// section per run of numbers, and its trailer.
std::string TableFor(std::vector<std::pair<long long, size_t>> offsets, long long root, size_t at)
{
    std::sort(offsets.begin(), offsets.end());
    std::string table = "xref\n0 1\n" + Entry(0, "f");
    for (size_t i = 0; i < offsets.size();) {
        size_t j = i;
        while (j + 1 < offsets.size() && offsets[j + 1].first == offsets[j].first + 1)
            ++j;
        table += Number(offsets[i].first) + " " + Number(static_cast<long long>(j - i + 1)) + "\n";
        for (size_t k = i; k <= j; ++k)
            table += Entry(offsets[k].second);
        i = j + 1;
    }
    return table + "trailer\n<< /Size " + Number(offsets.back().first + 1) + " /Root " + Number(root) +
           " 0 R >>\nstartxref\n" + Number(static_cast<long long>(at)) + "\n%%EOF\n";
}

} // namespace

std::string numberedFrom(long long first, const std::string &text)
{
    std::vector<std::pair<long long, size_t>> offsets;
    const std::string file = TextPageObjects(first, first + 1, first + 2, first + 3, first + 4, text, &offsets);
    return file + TableFor(offsets, first, file.size());
}

std::string contentsNumbered(long long contents, const std::string &text)
{
    std::vector<std::pair<long long, size_t>> offsets;
    const std::string file = TextPageObjects(1, 2, 3, contents, 4, text, &offsets);
    return file + TableFor(offsets, 1, file.size());
}

std::vector<ClaimFile> claimFiles(long long claim)
{
    const std::string n = Number(claim);
    std::vector<ClaimFile> files;
    files.push_back({"trailer-size", "the trailer's /Size", OnePageClassic("0 4", "", n)});
    files.push_back(
        {"size-after-comment", "the trailer's /Size after a comment", OnePageClassic("0 4", "", "%c\n" + n)});
    {
        // "/Si#7ae" is the name /Size; the table is found from the end of the file as ever.
        std::string file = OnePageClassic("0 4", "", n);
        file.replace(file.find("/Size"), 5, "/Si#7ae");
        files.push_back({"size-escaped-name", "the trailer's /Size spelled with an escape", file});
    }
    files.push_back({"section-count", "the count of a table section", OnePageClassic("0 " + n, "", "4")});
    files.push_back({"later-section", "the first object of a later section",
                     OnePageClassic("0 4", n + " 1\n" + Entry(0, "f"), "4")});
    files.push_back(
        {"stream-size", "a cross-reference stream's /Size", OnePageXRefStream(" /Size " + n + " /Index [0 5]", 5)});
    files.push_back({"stream-no-widths", "the /Size of a cross-reference stream whose entries take no bytes",
                     OnePageXRefStream(" /Size " + n, 5, true)});
    files.push_back({"stream-index", "a cross-reference stream's /Index",
                     OnePageXRefStream(" /Size 6 /Index [0 5 " + n + " 1]", 6)});
    files.push_back({"named-twice-stream",
                     "the section before a cross-reference stream that the last table names by /XRefStm and /Prev",
                     NamedTwice(n, false, false)});
    files.push_back({"named-twice-table", "the section before a table that the last table names by /XRefStm and /Prev",
                     NamedTwice(n, true, false)});
    files.push_back({"named-twice-through-table",
                     "the section before a cross-reference stream that the last table names by /XRefStm and, "
                     "through another table, by /Prev",
                     NamedTwice(n, false, true)});
    // Offsets count from the header; bytes before it (a mail header, say) move none of them.
    files.push_back({"bytes-before-header", "the trailer's /Size, in a file whose header follows other bytes",
                     "Ledger 2024\n" + OnePageClassic("0 4", "", n)});
    files.push_back({"linearized-pages", "the page count of a linearized file", Linearized(claim)});
    files.push_back({"linearized-first-table",
                     "the trailer's /Size of a linearized file's first table, which the last \"startxref\" does not "
                     "name",
                     Linearized(1, "xref\n0 1\n" + Entry(0, "f") + "trailer\n<< /Size " + n + " /Root 2 0 R >>\n")});
    files.push_back({"linearized-wrong-length",
                     "a cross-reference stream's /Size after the first object of a file with a wrong /L, no "
                     "\"startxref\" and no trailer",
                     LinearizedWithoutTrailer(n)});
    files.push_back({"object-header-no-table", "an object header in a file without a table", NoTable(n, n + " 0 obj")});
    files.push_back({"glued-header", "an object header glued to the \"endobj\" before it, without a table",
                     NoTable(n, "endobj" + n + " 0 obj")});
    files.push_back({"vertical-tab-header", "an object header with vertical tabs as blanks, without a table",
                     NoTable(n, n + "\v0\vobj")});
    // The library reads a damaged file in lines of 255 bytes: the header starts the second piece of
    // a line that is a comment to its lexer.
    files.push_back({"long-line-header", "an object header past the 255th byte of a line, without a table",
                     NoTable(n, "%" + std::string(254, '-') + n + " 0 obj")});
    {
        // A table that does not list the page's contents: reading them makes the reader rebuild it.
        std::vector<size_t> offsets;
        std::string file = Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                    Page(" /Contents " + n + " 0 R")},
                                   &offsets);
        file += n + " 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\n";
        files.push_back({"object-header-behind-table", "an object header the table does not list",
                         file + Table(offsets, "0 4", "", "<< /Size 4 /Root 1 0 R >>", file.size())});
    }
    files.push_back({"reference", "a reference to an object no table lists",
                     OnePageClassic("0 4", "", "4", " /Contents " + n + " 0 R"), false});
    return files;
}

} // namespace testpdf
