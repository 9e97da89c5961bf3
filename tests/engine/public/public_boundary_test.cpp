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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/public/SlowFiles.h"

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

// A caller that asks to stop once the engine reached a given step, as the application's job does
// when the user cancels: from then on every callback answers "stop". The step's own callback
// answers "go on", so the stop must be seen by the engine's own loops over the entries and objects.
struct StopAtStep {
    std::string step; // "scan", "rewrite" (the two status messages) or "write" (the write phase)
    std::atomic<bool> stop{false};

    int Answer() const { return stop ? 1 : 0; }
    int Reached(const std::string &name)
    {
        const int answer = Answer();
        if (name == step)
            stop = true;
        return answer;
    }
    StatusCallbacks Record()
    {
        return StatusCallbacks{
            this,
            // The scan's phase has no name; the write phase is named by the output.
            [](void *c, const char *text) { return static_cast<StopAtStep *>(c)->Reached(text ? "write" : "-"); },
            [](void *c) { return static_cast<StopAtStep *>(c)->Answer(); },
            [](void *c, double) { return static_cast<StopAtStep *>(c)->Answer(); },
            [](void *c, const char *text) {
                const std::string status = text ? text : "";
                return static_cast<StopAtStep *>(c)->Reached(status == "Scanning PDF..." ? "scan" : "rewrite");
            },
            [](void *c) { return static_cast<StopAtStep *>(c)->Answer(); }};
    }
};

// A cancel asked while the engine goes through a file with many entries ends the call as
// cancelled, with no output. How fast is measured by hand; here only that it ends at all.
TEST(PublicBoundaryTest, ACancelEndsTheCallWhereverItIsOnFilesWithManyEntries)
{
    testpdf::TempDir dir;
    const std::string far = dir.file("far.pdf");
    const std::string many = dir.file("many.pdf");
    ASSERT_TRUE(slowfiles::WriteFarNumbered(far));
    ASSERT_TRUE(slowfiles::WriteManyObjects(many, 150000));
    const struct Case {
        const std::string *input;
        const char *step;
    } cases[] = {{&far, "scan"}, {&far, "rewrite"}, {&many, "rewrite"}, {&many, "write"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600); // all cases
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.input + " stopped from " + c.step);
        StopAtStep caller;
        caller.step = c.step;
        StatusCallbacks callbacks = caller.Record();
        OptionSet options("-WriteXRefStream true");
        ASSERT_EQ(etsopt_put(options.set, "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)), 0);
        const std::string output = dir.file("out.pdf");
        auto call = std::async(std::launch::async, [&] {
            return ProcessDocumentWithoutPasswords(c.input->c_str(), output.c_str(), options.set);
        });
        // Only against hangs: a call that never ends cannot be taken back, so the suite ends here.
        // A loaded machine may take minutes to reach the step; the guard that catches a call that
        // does not stop counts from the cancel.
        std::optional<std::chrono::steady_clock::time_point> cancelled;
        while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const auto now = std::chrono::steady_clock::now();
            if (!cancelled && caller.stop)
                cancelled = now;
            if (cancelled ? now > *cancelled + std::chrono::seconds(60) : now > deadline) {
                ADD_FAILURE() << (cancelled ? "the call did not end after its cancel"
                                            : "the call never reached its step");
                std::_Exit(1);
            }
        }
        EXPECT_TRUE(caller.stop);
        EXPECT_EQ(call.get(), kResultCancelled);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// The access check reads the file through the same stop: a caller that cancels ends the reading
// (answered 2), one that does not gets the ordinary answer, and a cancel on a file claiming the
// most entries ends the check too.
TEST(PublicBoundaryTest, TheAccessCheckObeysItsCancel)
{
    testpdf::TempDir dir;
    const std::string small = dir.file("small.pdf");
    const std::string far = dir.file("far.pdf");
    ASSERT_TRUE(testpdf::writeFile(small, SmallPdf()));
    ASSERT_TRUE(slowfiles::WriteFarNumbered(far));
    const auto never = [](void *) { return 0; };
    const auto always = [](void *) { return 1; };
    EXPECT_EQ(CheckDocumentAccessWithCancel(small.c_str(), nullptr, nullptr, never, nullptr), kResultDone);
    EXPECT_EQ(CheckDocumentAccessWithCancel(small.c_str(), nullptr, nullptr, nullptr, nullptr), kResultDone);
    EXPECT_EQ(CheckDocumentAccessWithCancel(small.c_str(), nullptr, nullptr, always, nullptr), kResultCancelled);
    EXPECT_EQ(CheckDocumentAccessWithCancel(far.c_str(), nullptr, nullptr, always, nullptr), kResultCancelled);
    EXPECT_EQ(CheckDocumentAccessWithCancel(dir.file("missing.pdf").c_str(), nullptr, nullptr, never, nullptr),
              kResultCannotOpen);
}

} // namespace
