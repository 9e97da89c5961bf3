// Every file of the shared corpus shrunk with three sets of options, each file and set its own test
// case so that they run in parallel. The output is checked with independent tools: qpdf --check,
// the page count, pdftoppm rendering every page, pdftotext's text, and pdfimages' list of images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <poppler/PDFDoc.h>
#include <poppler/Page.h>

#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Options;

struct Mode {
    const char *name;
    const char *command;
    bool encrypted;
    bool imagesUntouched;                    // no class downsamples or encodes
    double monoLimit, grayLimit, colorLimit; // threshold x resolution + 0.5
    std::vector<std::string> encodings;      // pdfimages "enc" values a rebuilt image may have
};

const Mode kModes[] = {
    {"defaults", "", false, false, 1.1 * 150 + 0.5, 1.1 * 72 + 0.5, 1.1 * 72 + 0.5, {"image"}},
    {"screen", "-screen", false, false, 1.1 * 200 + 0.5, 1.1 * 72 + 0.5, 1.1 * 72 + 0.5, {"image", "jpeg", "ccitt"}},
    {"minsize_encrypted", "-minsize -encrypt 1 -keyLength 128 -ownerPass o -openPass u", true, true, 0, 0, 0, {}},
};

struct CorpusCase {
    std::string file;
    int mode;
};

void PrintTo(const CorpusCase &c, std::ostream *os)
{
    *os << std::filesystem::path(c.file).filename().string() << " with " << kModes[c.mode].name;
}

std::vector<CorpusCase> Cases()
{
    std::vector<CorpusCase> cases;
    for (const auto &path : testpdf::corpusFiles())
        for (int m = 0; m < 3; ++m)
            cases.push_back({path.string(), m});
    if (cases.empty())
        cases.push_back({std::string(), 0}); // no corpus: one case that says so
    return cases;
}

std::string Name(const ::testing::TestParamInfo<CorpusCase> &info)
{
    if (info.param.file.empty())
        return "NoCorpus";
    std::string name = std::filesystem::path(info.param.file).stem().string() + "_" + kModes[info.param.mode].name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::string PasswordArg(const char *flag, const std::string &password)
{
    return password.empty() ? "" : std::string(flag) + " " + testpdf::shellQuote(password) + " ";
}

int QpdfStatus(const std::string &path, const std::string &password)
{
    std::string command = "qpdf --check ";
    if (!password.empty())
        command += "--password=" + testpdf::shellQuote(password) + " ";
    return testpdf::runCommand(command + testpdf::shellQuote(path) + " >/dev/null 2>&1");
}

class CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, ShrinksIntoAValidFileWithTheSamePagesAndText)
{
    const CorpusCase &c = GetParam();
    if (c.file.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
    const Mode &mode = kModes[c.mode];
    const bool lockedInput = std::filesystem::path(c.file).filename() == "libreoffice-writer-password.pdf";
    const std::string inPassword = lockedInput ? "openpassword" : "";
    const std::string outPassword = mode.encrypted ? "u" : "";
    testpdf::TempDir dir;
    std::string output = dir.file("out.pdf");

    Options options;
    if (*mode.command)
        options.Command(mode.command);
    ASSERT_EQ(enginetest::Run(c.file, output, options, lockedInput ? "openpassword" : nullptr), kResultDone);

    // qpdf accepts the output; only for an input that qpdf itself finds damaged may it warn.
    const int inputCheck = QpdfStatus(c.file, inPassword);
    for (const std::string &password :
         mode.encrypted ? std::vector<std::string>{"u", "o"} : std::vector<std::string>{""}) {
        const int status = QpdfStatus(output, password);
        EXPECT_TRUE(status == 0 || (inputCheck != 0 && status == 3)) << "qpdf --check: " << status;
    }

    // The pages the library can read (a damaged input may announce pages it cannot deliver).
    auto in = enginetest::Open(c.file, lockedInput ? "openpassword" : nullptr);
    auto out = enginetest::Open(output, mode.encrypted ? "u" : nullptr);
    ASSERT_TRUE(in->isOk());
    ASSERT_TRUE(out->isOk());
    auto readable = [](PDFDoc *doc) {
        int n = 0;
        for (int i = 1; i <= doc->getNumPages(); ++i)
            n += doc->getPage(i) != nullptr;
        return n;
    };
    const int pages = readable(in.get());
    EXPECT_EQ(readable(out.get()), pages);
    EXPECT_EQ(out->getNumPages(), pages);

    std::string renderDir = dir.file("pages");
    std::filesystem::create_directory(renderDir);
    if (pages > 0) {
        EXPECT_EQ(testpdf::runCommand("pdftoppm -q -r 20 -gray " + PasswordArg("-upw", outPassword) +
                                      testpdf::shellQuote(output) + " " + testpdf::shellQuote(renderDir + "/p")),
                  0);
    }
    int rendered = 0;
    for (const auto &entry : std::filesystem::directory_iterator(renderDir))
        rendered += entry.is_regular_file();
    EXPECT_EQ(rendered, pages);

    std::string textIn, textOut;
    testpdf::runCommand("pdftotext -q " + PasswordArg("-upw", inPassword) + testpdf::shellQuote(c.file) + " -",
                        &textIn);
    testpdf::runCommand("pdftotext -q " + PasswordArg("-upw", outPassword) + testpdf::shellQuote(output) + " -",
                        &textOut);
    EXPECT_EQ(textOut, textIn);

    // Images: each is either the source's own (same size and encoding) or was rebuilt, in which
    // case it is not drawn above its class's limit in both directions and has a chosen encoding.
    auto before = enginetest::ListImages(c.file, inPassword);
    auto after = enginetest::ListImages(output, outPassword);
    for (const auto &[key, row] : after) {
        bool unchanged = false;
        auto range = before.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            unchanged |= it->second.width == row.width && it->second.height == row.height && it->second.enc == row.enc;
        if (unchanged)
            continue;
        EXPECT_FALSE(mode.imagesUntouched) << key << " changed although no class works on images";
        if (mode.imagesUntouched)
            continue;
        double limit = row.type != "image" ? std::max({mode.monoLimit, mode.grayLimit, mode.colorLimit})
                       : row.bpc == 1      ? mode.monoLimit
                       : (row.comp == 1 && row.color != "index") ? mode.grayLimit
                                                                 : mode.colorLimit;
        EXPECT_TRUE(row.xppi <= limit + 1 || row.yppi <= limit + 1)
            << key << " drawn at " << row.xppi << " x " << row.yppi << " ppi, limit " << limit;
        EXPECT_NE(std::find(mode.encodings.begin(), mode.encodings.end(), row.enc), mode.encodings.end())
            << key << " encoded as " << row.enc;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(Cases()), Name);

} // namespace
