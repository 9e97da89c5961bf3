#pragma once

// Files on which the engine has much to go through, for the tests that stop it midway and measure
// its memory: one that claims the most objects a PDF file may have and holds five, one that holds
// many small objects, and small ones whose data expands in memory to gigabytes, which the library
// decodes for a long time while reading next to nothing from the file.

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

// One page that draws the image.
inline bool WriteOneImage(const std::string &path, const testpdf::ImageSpec &image)
{
    testpdf::PdfBuilder b;
    const int img = b.addImage(image);
    b.addPage(testpdf::drawXObject("Im1", 100, 100), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    return b.writeTo(path);
}

// Three Flate layers over 16 GiB of zero bytes: about a kilobyte.
inline std::string NestedFlateZeros() { return testpdf::flate(testpdf::flate(testpdf::flateOfZeros(1ULL << 34))); }
constexpr const char *kNestedFlateFilter = "[/FlateDecode /FlateDecode /FlateDecode]";

// A gray image of 65536 x 262144 pixels whose data is the nested Flate layers above.
inline bool WriteNestedFlateImage(const std::string &path)
{
    return WriteOneImage(
        path, testpdf::imageSpec(1 << 16, 1 << 18, "/DeviceGray", 8, kNestedFlateFilter, NestedFlateZeros()));
}

// A colour JPEG of 16 x 16 pixels whose frame header says 65500 x 65500: the decoder makes up the
// 12 GB of rows the data lacks.
inline bool WriteHugeJpegImage(const std::string &path)
{
    constexpr int kSide = 65500;
    std::string data = testpdf::jpeg(16, 16, 3, 75);
    const size_t frame = data.find("\xff\xc0"); // length, precision, height, width follow
    if (frame == std::string::npos)
        return false;
    for (size_t at : {frame + 5, frame + 7}) {
        data[at] = static_cast<char>(kSide >> 8);
        data[at + 1] = static_cast<char>(kSide & 0xff);
    }
    return WriteOneImage(path, testpdf::imageSpec(kSide, kSide, "/DeviceRGB", 8, "/DCTDecode", data));
}

// Where a one-page file keeps nested Flate layers that are no image: in the page's content, in the
// content of a form the page draws, in the content of a soft mask's group (which only the
// library's interpreter reads, when it draws the mask), or in a stream the page merely refers to
// (which the writer decodes to compress it anew). The forms reach an image, which the page draws.
enum class ExpandingIn { PageContent, FormContent, SoftMaskContent, OtherStream };

inline bool WriteExpandingData(const std::string &path, ExpandingIn where)
{
    testpdf::PdfBuilder b;
    const std::string image =
        "/Im1 " + testpdf::ref(b.addImage(testpdf::imageSpec(2, 2, "/DeviceGray", 8, "", "abcd")));
    const std::string expanding = std::string("/Filter ") + kNestedFlateFilter;
    const std::string form =
        "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << " + image + " >> >> ";
    testpdf::PageSpec page;
    page.content = testpdf::drawXObject("Im1", 10, 10);
    page.resources = "<< /XObject << " + image + " >> >>";
    switch (where) {
    case ExpandingIn::PageContent:
        page.noContents = true;
        page.extra = "/Contents " + testpdf::ref(b.addStream(expanding, NestedFlateZeros()));
        break;
    case ExpandingIn::FormContent:
        page.content += "/Fm1 Do\n";
        page.resources = "<< /XObject << " + image + " /Fm1 " +
                         testpdf::ref(b.addStream(form + expanding, NestedFlateZeros())) + " >> >>";
        break;
    case ExpandingIn::SoftMaskContent: {
        const int group =
            b.addStream(form + "/Group << /S /Transparency /CS /DeviceGray >> " + expanding, NestedFlateZeros());
        page.content = "/G1 gs\n" + page.content;
        page.resources = "<< /ExtGState << /G1 << /SMask << /S /Luminosity /G " + testpdf::ref(group) +
                         " >> >> >> /XObject << " + image + " >> >>";
        break;
    }
    case ExpandingIn::OtherStream:
        page.extra = "/Extra " + testpdf::ref(b.addStream(expanding, NestedFlateZeros()));
        break;
    }
    b.addPage(page);
    return b.writeTo(path);
}

} // namespace slowfiles
