// The engine as a caller sees it through its public header alone: the header stands on its own
// without the PDF library or Qt, its entry points do a job, and calls from several threads at
// once are safe.

#include "engine/Engine.h"

#if defined(OBJECT_H) || defined(XREF_H) || defined(PDFDOC_H) || defined(GLOBALPARAMS_H) || defined(GooString_H)
#error "engine/Engine.h must not bring in the PDF library's headers"
#endif
#if defined(QT_VERSION) || defined(QT_CORE_LIB)
#error "engine/Engine.h must not bring in Qt"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

namespace {

std::string SmallPdf()
{
    testpdf::PdfBuilder b;
    int img = b.addImage(testpdf::imageSpec(64, 64, "/DeviceGray", 8, "", std::string(64 * 64, '\x60')));
    for (int i = 0; i < 3; ++i)
        b.addPage(testpdf::drawXObject("Im1", 20, 20), "<< /XObject << /Im1 " + testpdf::ref(img) + " >> >>");
    return b.build();
}

// An option set made from the public option table with the given option words.
struct OptionSet {
    ETSopt_handle set = etsopt_initialize(EngineOptionTable(), 0);
    explicit OptionSet(const char *command) { EXPECT_EQ(etsopt_rdcmd(set, command, 0), 0); }
    ~OptionSet() { etsopt_free(set); }
};

TEST(PublicBoundaryTest, ACallerNeedsNothingButThePublicHeader)
{
    EXPECT_EQ(EngineVersion(), 460);
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));

    int phases = 0;
    StatusCallbacks callbacks{&phases,
                              [](void *c, const char *) { return ++*static_cast<int *>(c), 0; },
                              [](void *) { return 0; },
                              [](void *, double) { return 0; },
                              [](void *, const char *) { return 0; },
                              [](void *) { return 0; }};
    OptionSet options("-screen");
    ASSERT_EQ(etsopt_put(options.set, "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)), 0);
    const std::string output = dir.file("out.pdf");
    EXPECT_EQ(ProcessDocumentWithoutPasswords(input.c_str(), output.c_str(), options.set), kResultDone);
    EXPECT_EQ(phases, 2); // the scan and the write
    EXPECT_EQ(testpdf::readFile(output).rfind("%PDF-", 0), 0u);
    EXPECT_EQ(CheckDocumentAccess(output.c_str(), nullptr, nullptr), kResultDone);
    EXPECT_EQ(CheckDocumentAccess(dir.file("missing.pdf").c_str(), nullptr, nullptr), kResultCannotOpen);
}

TEST(PublicBoundaryTest, CallsFromSeveralThreadsAtOnceAreSafe)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            OptionSet options(t % 2 ? "-screen" : "-minsize");
            for (int round = 0; round < kRounds; ++round) {
                const std::string output = dir.file("out-" + std::to_string(t) + "-" + std::to_string(round) + ".pdf");
                if (ProcessDocument(input.c_str(), output.c_str(), nullptr, nullptr, options.set) != kResultDone)
                    ++failures;
                if (CheckDocumentAccess(output.c_str(), nullptr, nullptr) != kResultDone)
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
