#include "tests/common/ClaimFiles.h"

#include <cstdio>

namespace testpdf {

namespace {

std::string Number(long long n) { return std::to_string(n); }

std::string Page(const std::string &extra = "")
{
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100]" + extra + " >>";
}

// The header and objects 1, 2, 3... with the given bodies; their offsets go to *offsets.
std::string Objects(const std::vector<std::string> &bodies, std::vector<size_t> *offsets,
                    const std::string &head = "%PDF-1.4\n")
{
    std::string file = head;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets->push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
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

// One page with a cross-reference stream (no filter, W [1 4 2]) of `entries` entries whose
// dictionary holds `claims`.
std::string OnePageXRefStream(const std::string &claims, int entries)
{
    std::vector<size_t> offsets;
    std::string file =
        Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", Page()}, &offsets,
                "%PDF-1.5\n");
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
    return file + "4 0 obj\n<< /Type /XRef /W [1 4 2] /Root 1 0 R /Length " + std::to_string(data.size()) + claims +
           " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// A linearized file (its first object's /L is the file's length) whose page count /N is `pages`.
std::string Linearized(long long pages)
{
    std::string file;
    size_t length = 0;
    for (int round = 0; round < 2; ++round) { // the second round knows the length
        char first[128];
        std::snprintf(first, sizeof first, "<< /Linearized 1 /L %010zu /N %lld /O 3 /E 100 /T 100 /H [0 0] >>", length,
                      pages);
        std::vector<size_t> offsets;
        file = Objects({first, "<< /Type /Catalog /Pages 4 0 R >>",
                        "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 100 100] >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                       &offsets);
        file += Table(offsets, "0 5", "", "<< /Size 5 /Root 2 0 R >>", file.size());
        length = file.size();
    }
    return file;
}

} // namespace

std::vector<ClaimFile> claimFiles(long long claim)
{
    const std::string n = Number(claim);
    std::vector<ClaimFile> files;
    files.push_back({"trailer-size", "the trailer's /Size", OnePageClassic("0 4", "", n)});
    files.push_back({"section-count", "the count of a table section", OnePageClassic("0 " + n, "", "4")});
    files.push_back({"later-section", "the first object of a later section",
                     OnePageClassic("0 4", n + " 1\n" + Entry(0, "f"), "4")});
    files.push_back(
        {"stream-size", "a cross-reference stream's /Size", OnePageXRefStream(" /Size " + n + " /Index [0 5]", 5)});
    files.push_back({"stream-index", "a cross-reference stream's /Index",
                     OnePageXRefStream(" /Size 6 /Index [0 5 " + n + " 1]", 6)});
    files.push_back({"linearized-pages", "the page count of a linearized file", Linearized(claim)});
    {
        // No table at all: the reader rebuilds one from the object headers it finds.
        std::vector<size_t> offsets;
        files.push_back(
            {"object-header-no-table", "an object header in a file without a table",
             Objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      Page(" /Contents " + n + " 0 R")},
                     &offsets) +
                 n + " 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"});
    }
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
                     OnePageClassic("0 4", "", "4", " /Contents " + n + " 0 R")});
    return files;
}

} // namespace testpdf
