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
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ProcessDocumentWithoutPasswords on a thread of its own. Only against hangs: a call that never
// ends cannot be taken back, so the suite ends there. A loaded machine may take minutes to reach
// the point of the cancel; the guard that catches a call that does not stop counts from the
// moment `cancelled` first reads true.
int ProcessWithinGuard(const std::string &input, const std::string &output, ETSopt_handle options,
                       const std::atomic<bool> &cancelled)
{
    auto call = std::async(std::launch::async,
                           [&] { return ProcessDocumentWithoutPasswords(input.c_str(), output.c_str(), options); });
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    while (call.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const auto now = std::chrono::steady_clock::now();
        if (!cancelledAt && cancelled)
            cancelledAt = now;
        if (cancelledAt ? now > *cancelledAt + std::chrono::seconds(60) : now > start + std::chrono::seconds(600)) {
            ADD_FAILURE() << (cancelledAt ? "the call did not end after its cancel" : "the call never reached its cancel");
            std::_Exit(1);
        }
    }
    return call.get();
}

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
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.input + " stopped from " + c.step);
        StopAtStep caller;
        caller.step = c.step;
        StatusCallbacks callbacks = caller.Record();
        OptionSet options("-WriteXRefStream true");
        ASSERT_EQ(etsopt_put(options.set, "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)), 0);
        const std::string output = dir.file("out.pdf");
        const int result = ProcessWithinGuard(*c.input, output, options.set, caller.stop);
        EXPECT_TRUE(caller.stop);
        EXPECT_EQ(result, kResultCancelled);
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

// Pages that are each one gray image of the given shade (and the shade's name as text), enough of
// them for the image workers to share.
std::string ShadedPdf(unsigned char shade)
{
    testpdf::PdfBuilder b;
    for (int page = 0; page < 4; ++page) {
        int img = b.addImage(testpdf::imageSpec(300, 300, "/DeviceGray", 8, "", std::string(300 * 300, char(shade))));
        b.addPage(testpdf::drawXObject("Im1", 612, 792) + "BT /F1 12 Tf 72 720 Td (shade " + std::to_string(shade) +
                      ") Tj ET\n",
                  "<< /XObject << /Im1 " + testpdf::ref(img) +
                      " >> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>");
    }
    return b.build();
}

// The mean gray of every page of a PDF as pdftoppm draws it, -1 when it cannot be drawn.
int MeanGray(const std::string &pdf, const testpdf::TempDir &dir)
{
    const std::string prefix = dir.file("drawn");
    std::filesystem::remove(prefix + ".pgm");
    if (testpdf::runCommand("pdftoppm -q -gray -r 9 -singlefile " + testpdf::shellQuote(pdf) + " " +
                            testpdf::shellQuote(prefix)) != 0)
        return -1;
    const std::string pgm = testpdf::readFile(prefix + ".pgm");
    size_t start = 0;
    for (int line = 0; line < 3 && start != std::string::npos; ++line)
        start = pgm.find('\n', start) + 1; // "P5", "W H", "255"
    if (start == 0 || start >= pgm.size())
        return -1;
    const long long sum = std::accumulate(pgm.begin() + static_cast<long>(start), pgm.end(), 0LL,
                                          [](long long total, char c) { return total + (unsigned char)c; });
    return static_cast<int>(sum / static_cast<long long>(pgm.size() - start));
}

// A caller that opened the input itself hands over its descriptor: the engine, its image workers
// and the access check read only that file, whatever its path holds by then.
TEST(PublicBoundaryTest, AnInputGivenByItsDescriptorIsReadThroughItAlone)
{
    testpdf::TempDir dir;
    const std::string other = dir.file("other.pdf");
    ASSERT_TRUE(testpdf::writeFile(other, ShadedPdf(0xe0)));
    const std::string locked = dir.file("locked.pdf");
    ASSERT_EQ(testpdf::runCommand("qpdf --encrypt user owner 256 -- " + testpdf::shellQuote(other) + " " +
                                  testpdf::shellQuote(locked)),
              0);
    const struct {
        const char *what;
        std::function<void(const std::string &path)> swap;
    } cases[] = {
        {"the path removed", [](const std::string &path) { std::filesystem::remove(path); }},
        {"another PDF at the path", [&](const std::string &path) { std::filesystem::copy_file(other, path); }},
        {"a link to an encrypted PDF at the path",
         [&](const std::string &path) { std::filesystem::create_symlink(locked, path); }},
    };
    setenv("VANTRIM_THREADS", "4", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = dir.file("in.pdf"), output = dir.file("out.pdf");
        ASSERT_TRUE(testpdf::writeFile(input, ShadedPdf(0x20)));
        const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(unlink(input.c_str()), 0);
        c.swap(input);

        EXPECT_EQ(CheckOpenDocumentAccess(fd, input.c_str(), nullptr, nullptr, nullptr, nullptr), kResultDone);
        OptionSet options("-screen");
        ASSERT_EQ(etsopt_put(options.set, kInputDescriptorOption, std::to_string(fd).c_str()), 0);
        EXPECT_EQ(ProcessDocumentWithoutPasswords(input.c_str(), output.c_str(), options.set), kResultDone);
        close(fd);
        const int gray = MeanGray(output, dir);
        EXPECT_TRUE(gray >= 0 && gray < 0x60) << "the images are not the input's: " << gray;
        std::string text;
        testpdf::runCommand("pdftotext -q " + testpdf::shellQuote(output) + " -", &text);
        EXPECT_NE(text.find("shade 32"), std::string::npos) << text;
        std::filesystem::remove(input);
    }
    unsetenv("VANTRIM_THREADS");

    // A descriptor that is no open file: the check says the file does not open, the option is refused.
    const int closed = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(close(closed), 0);
    EXPECT_EQ(CheckOpenDocumentAccess(closed, other.c_str(), nullptr, nullptr, nullptr, nullptr), kResultCannotOpen);
    for (const std::string &text : {std::string("x"), std::string("-3"), std::to_string(closed)}) {
        SCOPED_TRACE(text);
        OptionSet options("-screen");
        ASSERT_EQ(etsopt_put(options.set, kInputDescriptorOption, text.c_str()), 0);
        EXPECT_EQ(ProcessDocumentWithoutPasswords(other.c_str(), dir.file("out.pdf").c_str(), options.set),
                  text == std::to_string(closed) ? kResultCannotOpen : kResultBadArgument);
    }
}

// A caller that reserved the output's name gets an open descriptor of the file the engine put there
// (a new one, not the reserved file); a call that fails gives none, nor leaves an earlier answer.
TEST(PublicBoundaryTest, ACallerThatReservedTheOutputHearsWhichFileTookTheName)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf"), output = dir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));
    const int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int file = openat(folder, "out.pdf", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    struct stat reserved {};
    ASSERT_EQ(fstat(file, &reserved), 0);
    OptionSet options("-screen");
    const std::string reservation = std::to_string(folder) + " " + std::to_string(file);
    ASSERT_EQ(etsopt_put(options.set, kReservedOutputOption, reservation.c_str()), 0);

    EXPECT_EQ(ProcessDocumentWithoutPasswords(input.c_str(), output.c_str(), options.set), kResultDone);
    struct stat placed {};
    ASSERT_EQ(lstat(output.c_str(), &placed), 0);
    EXPECT_NE(placed.st_ino, reserved.st_ino);
    const char *answer = etsopt_getstr(options.set, kPlacedOutputOption);
    ASSERT_NE(answer, nullptr);
    const int held = std::atoi(answer);
    struct stat opened {};
    ASSERT_EQ(fstat(held, &opened), 0) << answer;
    EXPECT_EQ(opened.st_dev, placed.st_dev);
    EXPECT_EQ(opened.st_ino, placed.st_ino);
    close(held);

    EXPECT_EQ(ProcessDocumentWithoutPasswords(dir.file("missing.pdf").c_str(), output.c_str(), options.set),
              kResultCannotOpen);
    EXPECT_FALSE(etsopt_exists(options.set, kPlacedOutputOption));
    close(file);
    close(folder);
}

// A caller that cancels once the write phase has taken a little of the processor's time, which
// with these files is spent decoding an image whose few bytes expand to gigabytes in memory: the
// engine must ask while it pulls the decoded bytes, not only when it reads the file.
struct StopWhileDecoding {
    double writingFrom = -1; // processor seconds of the process when the write phase began
    std::atomic<bool> stop{false};

    static double CpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    int Answer()
    {
        if (!stop && writingFrom >= 0 && CpuSeconds() - writingFrom > 0.3)
            stop = true;
        return stop ? 1 : 0;
    }
    StatusCallbacks Record()
    {
        return StatusCallbacks{this,
                               [](void *c, const char *text) {
                                   auto *self = static_cast<StopWhileDecoding *>(c);
                                   if (text && self->writingFrom < 0)
                                       self->writingFrom = CpuSeconds();
                                   return self->Answer();
                               },
                               [](void *c) { return static_cast<StopWhileDecoding *>(c)->Answer(); },
                               [](void *c, double) { return static_cast<StopWhileDecoding *>(c)->Answer(); },
                               [](void *c, const char *) { return static_cast<StopWhileDecoding *>(c)->Answer(); },
                               [](void *c) { return static_cast<StopWhileDecoding *>(c)->Answer(); }};
    }
};

TEST(PublicBoundaryTest, ACancelEndsTheCallWhileAnImageExpandsInMemory)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    const struct Case {
        const char *what;
        bool (*write)(const std::string &);
        const char *options;
    } cases[] = {
        {"an image of nested Flate layers", slowfiles::WriteNestedFlateImage, ""},
        {"a JPEG whose frame is 65500 pixels square", slowfiles::WriteHugeJpegImage, "-DownsampleColorImages false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.write(input));
        StopWhileDecoding caller;
        StatusCallbacks callbacks = caller.Record();
        OptionSet options(c.options);
        ASSERT_EQ(etsopt_put(options.set, "StatusCallbacks", reinterpret_cast<const char *>(&callbacks)), 0);
        const std::string output = dir.file("out.pdf");
        const int result = ProcessWithinGuard(input, output, options.set, caller.stop);
        EXPECT_TRUE(caller.stop);
        EXPECT_EQ(result, kResultCancelled);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

} // namespace
