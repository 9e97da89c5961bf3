// Every corpus file written back with every object copied: once with a classic cross-reference
// table, once with a cross-reference stream, once encrypted with a 128-bit key. qpdf must find
// nothing wrong and every page must render with the same pixels as the input.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/writer/PdfWriter.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/writer/WriterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testpdf::runCommand;
using testpdf::shellQuote;

std::string PasswordFor(const fs::path &file)
{
    return file.filename() == "libreoffice-writer-password.pdf" ? "openpassword" : "";
}

// Renders every page at low resolution; answers the page images in order.
std::vector<std::string> Render(const std::string &pdf, const std::string &password, const fs::path &folder,
                                const std::string &prefix)
{
    std::string command = "pdftoppm -r 20 ";
    if (!password.empty()) {
        command += "-upw " + shellQuote(password) + " ";
    }
    command += shellQuote(pdf) + " " + shellQuote((folder / prefix).string()) + " 2>/dev/null";
    std::vector<std::string> pages;
    if (runCommand(command) != 0) {
        return pages;
    }
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix + "-", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto &f : files) {
        pages.push_back(testpdf::readFile(f.string()));
    }
    return pages;
}

struct Variant {
    const char *name;
    bool xrefStream;
    bool encrypt;
};

class CopyThrough : public ::testing::TestWithParam<fs::path> {};

TEST_P(CopyThrough, QpdfAcceptsAndPagesRenderTheSame)
{
    const fs::path input = GetParam();
    if (input.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
    const std::string password = PasswordFor(input);
    {
        auto probe = writertest::OpenDocument(input.string(), password);
        if (!probe) {
            GTEST_SKIP() << input << " does not open";
        }
    }
    testpdf::TempDir temp;
    // qpdf's warnings about a damaged input may carry over; a clean input must stay clean.
    std::string inputReport;
    const bool inputClean =
        writertest::Qpdf("--check " + (password.empty() ? "" : "--password=" + shellQuote(password) + " ") +
                             shellQuote(input.string()),
                         &inputReport) == 0;
    const bool inputDamaged = inputReport.find("file is damaged") != std::string::npos ||
                              inputReport.find("reconstruct") != std::string::npos;
    const std::vector<std::string> expected = Render(input.string(), password, temp.path(), "in");
    ASSERT_FALSE(expected.empty()) << "pdftoppm cannot render " << input;

    const Variant variants[] = {
        {"table", false, false},
        {"stream", true, false},
        {"encrypted", true, true},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        auto doc = writertest::OpenDocument(input.string(), password);
        ASSERT_TRUE(doc);
        // The engine draws every page before it writes; that is when poppler repairs a damaged
        // cross-reference table.
        for (int page = 1; page <= doc->getNumPages(); ++page) {
            doc->getPage(page);
        }
        EngineSettings settings = writertest::PlainSettings();
        settings.writeXRefStream = v.xrefStream;
        PdfWriter writer(doc.get(), nullptr, &settings);
        if (v.encrypt) {
            writer.SetupStandardSecurity(0xF3C, 128, "owner-secret", "user-secret");
        }
        const std::string output = temp.file(std::string("out-") + v.name + ".pdf");
        ASSERT_TRUE(writer.WriteFile(output.c_str()));

        std::string report;
        const std::string pw = v.encrypt ? " --password=user-secret" : "";
        const int status = writertest::Qpdf("--check" + pw + " " + shellQuote(output), &report);
        if (inputClean) {
            EXPECT_EQ(status, 0) << report;
            EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
        } else {
            EXPECT_TRUE(status == 0 || status == 3) << report;
        }

        if (inputDamaged) {
            // A damaged input can draw pages that poppler found by scanning the file for loose
            // objects; a copy of what the cross-reference table holds cannot promise those.
            continue;
        }
        const std::vector<std::string> actual =
            Render(output, v.encrypt ? "user-secret" : "", temp.path(), std::string("out-") + v.name);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t page = 0; page < expected.size(); ++page) {
            EXPECT_TRUE(actual[page] == expected[page]) << "page " << page + 1 << " differs";
        }
    }
}

std::string NameOf(const ::testing::TestParamInfo<fs::path> &info)
{
    if (info.param.empty())
        return "NoCorpus";
    std::string name = info.param.stem().string();
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CopyThrough, ::testing::ValuesIn(testpdf::corpusFilesOrAbsence()), NameOf);

} // namespace
