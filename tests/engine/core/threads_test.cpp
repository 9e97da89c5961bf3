// Image workers: the output, the logs and the callbacks are the same with one worker as with
// eight (on the corpus and on small versions of the generated benchmark documents); a stop while
// workers run leaves no file and no thread; an image a worker fails on keeps its original object;
// Flate data that zlib cannot read gives the file the PDF library's own decoding gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <poppler/Object.h>
#include <poppler/PDFDoc.h>
#include <poppler/XRef.h>
#include <zlib.h>

#include "engine/imaging/FlateReader.h"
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

// Everything a run shows: the answer, the output's bytes, the log and the callbacks' calls (but
// the cancel checks, which come as time passes while the engine's thread reads).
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
    trace.calls = cb.CallsWithoutCancelChecks();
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

// A corpus file, or a small document made at test time by a benchmark generator of samples/.
struct CorpusCase {
    std::filesystem::path file;
    int command;
    std::vector<std::string> generator; // the generator's file name and its arguments after the output
};

void PrintTo(const CorpusCase &c, std::ostream *os)
{
    *os << (c.generator.empty() ? c.file.filename().string() : c.generator.front()) << " " << kCommands[c.command];
}

// Each file and set of options its own case, so that they run in parallel.
std::vector<CorpusCase> CorpusCases()
{
    std::vector<CorpusCase> cases;
    for (const std::filesystem::path &file : testpdf::corpusFiles())
        for (int c = 0; c < 3; ++c)
            cases.push_back({file, c, {}});
    // A 640 x 480 JPEG photo among six small images; five screenshots, two of them with the
    // PNG predictor.
    for (int c = 0; c < 2; ++c) {
        cases.push_back({"photodoc.pdf", c, {"make_photodoc.py", "640", "6"}});
        cases.push_back({"manual.pdf", c, {"make_manual.py", "5"}});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<CorpusCase> &info)
{
    static const char *const kNames[] = {"defaults", "screen", "encrypted"};
    std::string name = (info.param.generator.empty() ? "" : "generated_") + info.param.file.stem().string() + "_" +
                       kNames[info.param.command];
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Runs a generator of samples/ into `output`; false when python3, cjpeg or the generator is missing.
bool Generate(const std::vector<std::string> &generator, const std::string &output)
{
    const char *root = std::getenv("VANTRIM_SOURCE_DIR");
    const std::filesystem::path script = std::filesystem::path(root ? root : ".") / "samples" / generator.front();
    if (!std::filesystem::exists(script) || testpdf::runCommand("python3 --version >/dev/null 2>&1") != 0 ||
        testpdf::runCommand("command -v cjpeg >/dev/null 2>&1") != 0)
        return false;
    std::string command = "python3 " + testpdf::shellQuote(script.string()) + " " + testpdf::shellQuote(output);
    for (size_t i = 1; i < generator.size(); ++i)
        command += " " + testpdf::shellQuote(generator[i]);
    return testpdf::runCommand(command + " >/dev/null 2>&1") == 0;
}

class SameOutputTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SameOutputTest, OneWorkerAndEightWorkersWriteTheSameFile)
{
    const CorpusCase &c = GetParam();
    testpdf::TempDir dir;
    std::string input = c.file.string();
    if (!c.generator.empty()) {
        input = dir.file(c.file.string());
        if (!Generate(c.generator, input))
            GTEST_SKIP() << "python3, cjpeg or samples/" << c.generator.front() << " is missing";
    }
    const char *user = c.file.filename() == "libreoffice-writer-password.pdf" ? "openpassword" : nullptr;
    const RunTrace one = RunWith(1, input, kCommands[c.command], user);
    const RunTrace many = RunWith(8, input, kCommands[c.command], user);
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

// Turns the zlib reader of Flate images off while it lives.
struct LibraryInflater {
    LibraryInflater() { UseZlibForFlateImages(false); }
    ~LibraryInflater() { UseZlibForFlateImages(true); }
};

// Zlib data of `raw` with eight bytes in the second half set to 0xff, at the first place where
// that makes inflating fail before all of `raw` comes out; empty when there is none.
std::string DamagedInTheMiddle(const std::string &raw)
{
    const std::string good = testpdf::flate(raw);
    std::vector<unsigned char> out(raw.size());
    for (size_t at = good.size() / 2; at + 8 < good.size(); at += 5) {
        std::string bad = good;
        bad.replace(at, 8, 8, '\xff');
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            return {};
        z.next_in = reinterpret_cast<Bytef *>(bad.data() + 2);
        z.avail_in = static_cast<uInt>(bad.size() - 2);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_FINISH);
        const bool whole = z.avail_out == 0;
        inflateEnd(&z);
        if (!whole && rc != Z_STREAM_END && rc != Z_OK)
            return bad;
    }
    return {};
}

TEST(ImageWorkersTest, FlateDataZlibCannotReadGivesTheFileOfTheLibrarysDecoding)
{
    // Three images: intact, damaged in the middle of its compressed data, and intact with the PNG
    // predictor ("Up" rows).
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    const int side = 160;
    const std::string damaged = DamagedInTheMiddle(Pattern(side, side, 1));
    ASSERT_FALSE(damaged.empty());
    std::string predicted;
    const std::string rows = Pattern(side, side, 2);
    for (int y = 0; y < side; ++y)
        predicted += (y % 2 ? std::string(1, '\x02') + std::string(side * 3, '\0')
                            : std::string(1, '\0') + rows.substr(size_t(y) * side * 3, side * 3));
    const int images[] = {
        b.addImage(testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode",
                                      testpdf::flate(Pattern(side, side, 0)))),
        b.addImage(testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", damaged)),
        [&] {
            testpdf::ImageSpec spec =
                testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(predicted));
            spec.decodeParms = "<< /Predictor 15 /Colors 3 /Columns " + std::to_string(side) + " >>";
            return b.addImage(spec);
        }(),
    };
    std::string content, names;
    for (int i = 0; i < 3; ++i) {
        content += "q 72 0 0 72 " + std::to_string(10 + i * 80) + " 10 cm /Im" + std::to_string(i) + " Do Q\n";
        names += "/Im" + std::to_string(i) + " " + testpdf::ref(images[i]) + " ";
    }
    b.addPage(content, "<< /XObject << " + names + ">> >>");
    const std::string input = dir.file("damaged.pdf");
    ASSERT_TRUE(b.writeTo(input));

    // The fixture is what it claims: zlib reads the first and third images, not the second.
    {
        std::unique_ptr<PDFDoc> doc = enginetest::Open(input);
        ASSERT_TRUE(doc && doc->isOk());
        for (int i = 0; i < 3; ++i) {
            Object image = doc->getXRef()->fetch(images[i], 0);
            FlateLayout layout;
            ASSERT_TRUE(image.isStream() && FindFlateLayout(image.getStream(), &layout));
            FlateReader reader;
            std::vector<unsigned char> all(size_t(side) * side * 3);
            EXPECT_EQ(reader.Start(image.getStream(), layout) && reader.Read(all.data(), all.size()), i != 1)
                << "image " << i;
        }
    }
    for (const char *command : {"", "-screen"}) {
        SCOPED_TRACE(command);
        RunTrace before;
        {
            LibraryInflater library;
            before = RunWith(1, input, command);
        }
        ASSERT_EQ(before.result, kResultDone);
        ExpectSameRuns(before, RunWith(1, input, command));
        ExpectSameRuns(before, RunWith(8, input, command));
    }
}

} // namespace
