// Scans every file of the shared corpus and compares the records with what an independent tool
// (pdfimages -list) reports for the same files: object numbers, sizes, bits and components.
#include "ScanHarness.h"

#include <poppler/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

using namespace testpdf;
using namespace scantest;

namespace {

// One object's row data from the listing; both resolutions start at infinity so that the first row
// sets them and later rows for the same object keep the lowest.
struct Listed {
    std::string type;
    int width = 0, height = 0, comps = 0, bpc = 0;
    double minXppi = INFINITY, minYppi = INFINITY;
};

// Images and stencil masks drawn from objects, by object number, from "pdfimages -list".
std::map<int, Listed> listImages(const std::string& path, const char* userPassword)
{
    std::string out;
    std::string cmd = "pdfimages -list ";
    if (userPassword)
        cmd += "-upw " + shellQuote(userPassword) + " ";
    runCommand(cmd + shellQuote(path) + " 2>/dev/null", &out);
    std::map<int, Listed> images;
    std::istringstream lines(out);
    std::string line;
    int row = 0;
    while (std::getline(lines, line)) {
        // Skips the two heading rows before the first image row.
        if (row++ < 2)
            continue;
        std::istringstream f(line);
        f.imbue(std::locale::classic());
        std::vector<std::string> t;
        for (std::string w; f >> w;)
            t.push_back(w);
        // Masks are listed under the number of the image they belong to; the engine's mask pass
        // completes their records, not the scan.
        if (t.size() < 14 || t[10] == "[inline]" || (t[2] != "image" && t[2] != "stencil"))
            continue;
        // Columns read: 2 type, 3 width, 4 height, 6 components, 7 bits, 10 object number, 12 and
        // 13 x and y ppi. Rows naming the same object merge into one entry.
        Listed& l = images[std::stoi(t[10])];
        l.type = t[2];
        l.width = std::stoi(t[3]);
        l.height = std::stoi(t[4]);
        l.comps = std::stoi(t[6]);
        l.bpc = std::stoi(t[7]);
        l.minXppi = std::min(l.minXppi, std::stod(t[12]));
        l.minYppi = std::min(l.minYppi, std::stod(t[13]));
    }
    return images;
}

// Name of the outermost filter of an object's stream, "" for none.
std::string outermostFilter(PDFDoc& doc, int num)
{
    // Fetches generation 0; anything that is not a stream gives "?", which scannable rejects, so
    // such an object must not be recorded.
    Object o = doc.getXRef()->fetch(num, 0);
    if (!o.isStream())
        return "?";
    Object f = o.streamGetDict()->lookup("Filter");
    if (f.isName())
        return f.getName();
    // For an array it takes the last filter, the one decoding applies last. For example,
    // [/FlateDecode /DCTDecode] gives "DCTDecode".
    if (f.isArray() && f.arrayGetLength() > 0) {
        Object last = f.arrayGet(f.arrayGetLength() - 1);
        return last.isName() ? last.getName() : "?";
    }
    return "";
}

// True for any type when the filter is one of the listed ones. A filter of none, DCTDecode or
// JPXDecode counts only for type "image", so a stencil under DCTDecode is expected unrecorded.
bool scannable(const std::string& type, const std::string& filter)
{
    static const std::vector<std::string> masks = {"FlateDecode", "CCITTFaxDecode", "RunLengthDecode", "LZWDecode",
                                                   "JBIG2Decode"};
    if (std::find(masks.begin(), masks.end(), filter) != masks.end())
        return true;
    return type == "image" && (filter.empty() || filter == "DCTDecode" || filter == "JPXDecode");
}

} // namespace

TEST(CorpusScan, RecordsWhatPdfimagesLists)
{
    auto files = corpusFiles();
    if (files.empty())
        GTEST_SKIP() << missingCorpus();
    PopplerSetup setup;
    int imagesChecked = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // This one corpus file opens only with its user password, which both the library and
        // pdfimages are given.
        const char* password = file.filename() == "libreoffice-writer-password.pdf" ? "openpassword" : nullptr;
        auto doc = openDoc(file.string(), password);
        if (!doc->isOk()) {
            ADD_FAILURE() << "does not open";
            continue;
        }
        std::vector<ImageUsage> usage = scanDoc(*doc);
        std::map<int, Listed> listed = listImages(file.string(), password);

        for (const auto& [num, l] : listed) {
            // A listed number outside the table would index past the usage records, so it ends the
            // test here.
            ASSERT_LT(num, static_cast<int>(usage.size()));
            const ImageUsage& r = usage[static_cast<std::size_t>(num)];
            std::string filter = outermostFilter(*doc, num);
            if (!scannable(l.type, filter)) {
                EXPECT_FALSE(r.recorded) << "object " << num << " with outer filter " << filter;
                continue;
            }
            ++imagesChecked;
            EXPECT_TRUE(r.recorded) << "object " << num;
            EXPECT_EQ(r.width, l.width) << "object " << num;
            EXPECT_EQ(r.height, l.height) << "object " << num;
            EXPECT_EQ(r.bitsPerComponent, l.bpc) << "object " << num;
            EXPECT_EQ(r.components, l.comps) << "object " << num;
            // Quality is estimated only when the outer filter is DCTDecode and stays -1 otherwise.
            EXPECT_EQ(r.estimatedQuality == -1, filter != "DCTDecode") << "object " << num;
            // Resolution is compared only when a finite value was read, within 1 ppi.
            if (std::isfinite(l.minXppi)) {
                EXPECT_NEAR(r.xResolution, l.minXppi, 1.0) << "object " << num;
            }
            if (std::isfinite(l.minYppi)) {
                EXPECT_NEAR(r.yResolution, l.minYppi, 1.0) << "object " << num;
            }
        }
        // The reverse check: every record the scan made must be an object that pdfimages listed.
        for (std::size_t i = 0; i < usage.size(); ++i)
            if (usage[i].recorded) {
                EXPECT_TRUE(listed.count(static_cast<int>(i))) << "object " << i << " recorded but not listed";
            }
    }
    // Without this, a corpus with no checkable images would pass with nothing compared.
    EXPECT_GT(imagesChecked, 0);
}
