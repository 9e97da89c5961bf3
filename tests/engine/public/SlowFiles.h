#pragma once

// Files on which the engine has much to go through, for the tests that stop it midway and measure
// its memory: one that claims the most objects a PDF file may have and holds five, and one that
// holds many small objects.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/common/PdfBuilder.h"

namespace slowfiles {

// The highest object number a PDF file may use.
constexpr int kLastNumber = 8388606;

// A one-page file whose table lists objects 1 to 4 and kLastNumber, so that the library makes
// room for 8,388,607 entries. The last object stands some 8.6 MB after the others, behind zero
// bytes written as a hole (the file takes no room on disk): a file that size could list every
// entry it claims. Objects 1 to 4 are the catalog (which refers to the last object), the page
// tree, the page and its content.
inline bool WriteFarNumbered(const std::string &path)
{
    const std::string content = "0 0 m 100 100 l S\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R /Far " + std::to_string(kLastNumber) + " 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string head = "%PDF-1.4\n";
    std::string table = "xref\n0 5\n0000000000 65535 f \n";
    auto entry = [](long long offset) {
        char line[32];
        std::snprintf(line, sizeof line, "%010lld 00000 n \n", offset);
        return std::string(line);
    };
    for (int i = 0; i < 4; ++i) {
        table += entry(static_cast<long long>(head.size()));
        head += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const long long gap = 8600000;
    std::string tail = "\n";
    table += std::to_string(kLastNumber) + " 1\n" + entry(gap + static_cast<long long>(tail.size()));
    tail += std::to_string(kLastNumber) + " 0 obj\n<< /Note (far away) >>\nendobj\n";
    const long long start = gap + static_cast<long long>(tail.size());
    tail += table + "trailer\n<< /Size " + std::to_string(kLastNumber + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(start) + "\n%%EOF\n";

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                         pwrite(fd, tail.data(), tail.size(), gap) == static_cast<ssize_t>(tail.size());
    return close(fd) == 0 && written;
}

// A one-page file that also holds `count` small dictionaries, which the output keeps.
inline bool WriteManyObjects(const std::string &path, int count)
{
    testpdf::PdfBuilder b;
    b.addPage("0 0 m 100 100 l S\n");
    for (int i = 0; i < count; ++i)
        b.addObject("<< /Item " + std::to_string(i) + " /Name (small object) >>");
    return b.writeTo(path);
}

} // namespace slowfiles
