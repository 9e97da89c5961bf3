// Image workers: the output, the logs and the callbacks are the same with one worker as with
// eight; a stop while workers run leaves no file and no thread; an image a worker fails on keeps
// its original object.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/imaging/ImagePipeline.h"
#include "engine/writer/PdfWriter.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Callbacks;
using enginetest::LogCapture;
using enginetest::Options;

// Fixes the clock of new file identifiers while it lives, so that two runs make the same bytes.
struct FixedClock {
    FixedClock()
    {
        SetFileIdClock([] { return std::time_t(1767225600); });
    }
    ~FixedClock() { SetFileIdClock(nullptr); }
};

// Sets VANTRIM_THREADS while it lives.
struct Threads {
    explicit Threads(int count) { setenv("VANTRIM_THREADS", std::to_string(count).c_str(), 1); }
    ~Threads() { unsetenv("VANTRIM_THREADS"); }
};

// Everything a run shows: the answer, the output's bytes, the log and the callbacks' calls.
struct RunTrace {
    int result = -1;
    std::string bytes;
    std::vector<std::string> log;
    std::vector<std::string> calls;
    std::vector<double> progress;
};

RunTrace RunWith(int threads, const std::string &input, const std::string &command, const char *user = nullptr)
{
    FixedClock clock;
    Threads pinned(threads);
    testpdf::TempDir dir;
    Options options;
    options.Command(("-v true " + command).c_str());
    Callbacks cb;
    cb.Install(options);
    RunTrace trace;
    {
        LogCapture log;
        trace.result = enginetest::Run(input, dir.file("out.pdf"), options, user);
        for (const enginetest::Record &r : log.records())
            trace.log.push_back(std::to_string(r.level) + " " + r.text);
    }
    trace.bytes = testpdf::readFile(dir.file("out.pdf"));
    trace.calls = cb.calls;
    trace.progress = cb.progress;
    return trace;
}

void ExpectSameRuns(const RunTrace &one, const RunTrace &many)
{
    EXPECT_EQ(one.result, many.result);
    EXPECT_EQ(one.bytes.size(), many.bytes.size());
    EXPECT_TRUE(one.bytes == many.bytes) << "the output differs";
    EXPECT_EQ(one.log, many.log);
    EXPECT_EQ(one.calls, many.calls);
    EXPECT_EQ(one.progress, many.progress);
}

const char *const kCommands[] = {
    "",
    "-screen",
    "-encrypt 1 -keyLength 128 -ownerPass o -openPass u",
};

struct CorpusCase {
    std::filesystem::path file;
    int command;
};

void PrintTo(const CorpusCase &c, std::ostream *os)
{
    *os << c.file.filename().string() << " " << kCommands[c.command];
}

// Each file and set of options its own case, so that they run in parallel.
std::vector<CorpusCase> CorpusCases()
{
    std::vector<CorpusCase> cases;
    for (const std::filesystem::path &file : testpdf::corpusFiles())
        for (int c = 0; c < 3; ++c)
            cases.push_back({file, c});
    if (cases.empty())
        cases.push_back({{}, 0}); // no corpus: one case that says so
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<CorpusCase> &info)
{
    static const char *const kNames[] = {"defaults", "screen", "encrypted"};
    if (info.param.file.empty())
        return "NoCorpus";
    std::string name = info.param.file.stem().string() + "_" + kNames[info.param.command];
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class SameOutputTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SameOutputTest, OneWorkerAndEightWorkersWriteTheSameFile)
{
    const CorpusCase &c = GetParam();
    if (c.file.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
    const char *user = c.file.filename() == "libreoffice-writer-password.pdf" ? "openpassword" : nullptr;
    const RunTrace one = RunWith(1, c.file.string(), kCommands[c.command], user);
    const RunTrace many = RunWith(8, c.file.string(), kCommands[c.command], user);
    EXPECT_EQ(one.result, kResultDone);
    ExpectSameRuns(one, many);
}

INSTANTIATE_TEST_SUITE_P(Corpus, SameOutputTest, ::testing::ValuesIn(CorpusCases()), CaseName);

// A pattern that compresses a little, different for every image.
std::string Pattern(int width, int height, int seed)
{
    std::string data;
    data.reserve(static_cast<size_t>(width) * height * 3);
    unsigned state = 12345u + static_cast<unsigned>(seed) * 7919u;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            state = state * 1103515245u + 12345u;
            data += static_cast<char>(((x + y + seed) & 0xf0) | ((state >> 16) & 0x0f));
        }
    return data;
}

// One page that draws `count` colour images of side x side pixels at one inch each; the image
// with index `broken` (if any, its object number put in *brokenNum) promises twice the rows its
// data holds.
std::string ManyImages(const testpdf::TempDir &dir, int count, int side, int broken = -1, int *brokenNum = nullptr)
{
    testpdf::PdfBuilder b;
    std::string content;
    std::string names;
    for (int i = 0; i < count; ++i) {
        const int rows = i == broken ? side / 2 : side;
        const int img = b.addImage(
            testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(Pattern(side, rows, i))));
        if (i == broken && brokenNum)
            *brokenNum = img;
        const std::string name = "Im" + std::to_string(i);
        content += "q 72 0 0 72 " + std::to_string(10 + (i % 8) * 72) + " " + std::to_string(10 + (i / 8) * 72) +
                   " cm /" + name + " Do Q\n";
        names += "/" + name + " " + testpdf::ref(img) + " ";
    }
    b.addPage(content, "<< /XObject << " + names + ">> >>");
    const std::string path = dir.file("images.pdf");
    EXPECT_TRUE(b.writeTo(path));
    return path;
}

TEST(ImageWorkersTest, TheCountFollowsTheCoresUnlessPinned)
{
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    const struct {
        const char *value;
        int count;
    } cases[] = {{"1", 1},      {"3", 3},      {"256", 256}, {"0", cores}, {"257", cores},
                 {"-2", cores}, {"4x", cores}, {"", cores},  {" 4", cores}};
    for (const auto &c : cases) {
        setenv("VANTRIM_THREADS", c.value, 1);
        EXPECT_EQ(ImageWorkerCount(), c.count) << "\"" << c.value << "\"";
    }
    unsetenv("VANTRIM_THREADS");
    EXPECT_EQ(ImageWorkerCount(), cores);
}

int ThreadCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(ImageWorkersTest, ManyImagesGiveTheSameFileWithEveryWorkerCount)
{
    testpdf::TempDir dir;
    const std::string input = ManyImages(dir, 24, 160);
    for (const char *command : kCommands) {
        SCOPED_TRACE(command);
        const RunTrace one = RunWith(1, input, command);
        for (int threads : {2, 8})
            ExpectSameRuns(one, RunWith(threads, input, command));
    }
}

// The host's thread-start hook runs on every worker the engine starts, never on the calling thread
// (the application gives the workers its crash handler's alternate signal stack there).
TEST(ImageWorkersTest, EveryWorkerRunsTheHostsThreadStartHook)
{
    static std::mutex mutex;
    static std::set<std::thread::id> hooked;
    hooked.clear();
    SetEngineThreadStartHook([] {
        std::lock_guard<std::mutex> lock(mutex);
        hooked.insert(std::this_thread::get_id());
    });
    testpdf::TempDir dir;
    const RunTrace run = RunWith(4, ManyImages(dir, 8, 64), "");
    SetEngineThreadStartHook(nullptr);
    EXPECT_EQ(run.result, kResultDone);
    EXPECT_EQ(hooked.size(), 4u);
    EXPECT_EQ(hooked.count(std::this_thread::get_id()), 0u);
}

TEST(ImageWorkersTest, AStopWhileWorkersRunLeavesNoFileAndNoThread)
{
    testpdf::TempDir dir;
    const std::string input = ManyImages(dir, 40, 300);
    const int threadsBefore = ThreadCount();
    Threads pinned(8);
    testpdf::TempDir out;
    Options options;
    options.Command("-screen");
    Callbacks cb;
    // The scan reports its end once; the writer's third report of progress stops the job while
    // the workers are at the first images.
    cb.stopAt = "progress";
    cb.stopAfter = 3;
    cb.Install(options);
    EXPECT_EQ(enginetest::Run(input, out.file("out.pdf"), options), kResultCancelled);
    EXPECT_TRUE(std::filesystem::is_empty(out.file(""))) << "neither the output nor a temporary file is left";
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(ImageWorkersTest, AnImageAWorkerFailsOnKeepsItsOriginal)
{
    testpdf::TempDir dir;
    int broken = 0;
    const std::string input = ManyImages(dir, 6, 120, 3, &broken);
    const RunTrace one = RunWith(1, input, "-screen");
    const RunTrace many = RunWith(8, input, "-screen");
    ExpectSameRuns(one, many);
    ASSERT_EQ(many.result, kResultDone);
    const std::string warning = "Warning: Raster data for image " + std::to_string(broken) + " ended early";
    int warnings = 0;
    for (const std::string &line : many.log)
        warnings += line.find(warning) != std::string::npos;
    EXPECT_EQ(warnings, 1);

    testpdf::TempDir outDir;
    const std::string output = outDir.file("out.pdf");
    ASSERT_TRUE(testpdf::writeFile(output, many.bytes));
    for (const enginetest::ImageFacts &image : enginetest::PageImages(output)) {
        if (image.num == broken)
            EXPECT_EQ(image.width, 120) << "the original object";
        else
            EXPECT_LT(image.width, 120) << "a downsampled one";
    }
    EXPECT_TRUE(enginetest::QpdfCheck(output));
}

} // namespace
