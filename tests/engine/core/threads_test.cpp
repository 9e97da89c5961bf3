// Image workers: the output, the logs and the callbacks are the same with one worker as with
// eight (on the corpus and on small versions of the generated benchmark documents, one of them
// with copies of its images); a stop while
// workers run leaves no file and no thread; an image a worker fails on keeps its original object;
// Flate data that zlib cannot read gives the file the PDF library's own decoding gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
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
    if (cases.empty())
        cases.push_back({{}, 0, {}}); // no corpus: one case that says so
    // A 640 x 480 JPEG photo among six small images; five screenshots, two of them with the
    // PNG predictor.
    for (int c = 0; c < 2; ++c) {
        cases.push_back({"photodoc.pdf", c, {"make_photodoc.py", "640", "6"}});
        cases.push_back({"manual.pdf", c, {"make_manual.py", "5"}});
    }
    // Eight images, four copies each of two: the workers digest them for the duplicate search.
    cases.push_back({"copies.pdf", 0, {"make_bigdoc.py", "8", "2"}});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<CorpusCase> &info)
{
    static const char *const kNames[] = {"defaults", "screen", "encrypted"};
    if (info.param.file.empty())
        return "NoCorpus";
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
    if (c.file.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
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
        bool pinned = false;
        EXPECT_EQ(ImageWorkerCount(&pinned), c.count) << "\"" << c.value << "\"";
        EXPECT_EQ(pinned, c.value == std::to_string(c.count)) << "\"" << c.value << "\"";
    }
    unsetenv("VANTRIM_THREADS");
    bool pinned = true;
    EXPECT_EQ(ImageWorkerCount(&pinned), cores);
    EXPECT_FALSE(pinned);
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

TEST(ImageWorkersTest, LittleImageDataStartsNoWorkerUnlessTheCountIsPinned)
{
    // Twenty-four images of 160 x 160 pixels are less than one worker's share: the writer's thread
    // makes them. A pinned count is kept.
    testpdf::TempDir dir;
    const std::string input = ManyImages(dir, 24, 160);
    const int before = ThreadCount();
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        std::optional<Threads> threads;
        if (pinned)
            threads.emplace(8);
        int most = 0; // threads seen whenever progress is reported, the writer's included
        StatusCallbacks record{};
        record.context = &most;
        record.setProgress = [](void *context, double) {
            int *seen = static_cast<int *>(context);
            *seen = std::max(*seen, ThreadCount());
            return 0;
        };
        Options options;
        options.Command("-screen");
        ASSERT_EQ(etsopt_put(options.get(), "StatusCallbacks", reinterpret_cast<const char *>(&record)), 0);
        testpdf::TempDir out;
        ASSERT_EQ(enginetest::Run(input, out.file("out.pdf"), options), kResultDone);
        if (pinned)
            EXPECT_EQ(most, before + 8);
        else
            EXPECT_EQ(most, before);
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

TEST(ImageWorkersTest, TheDuplicateSearchComparesWhatTheWritersDocumentReads)
{
    // Images a and b hold the same pixels as the table lists them. Drawing image c, whose object
    // cannot be read where the table says, makes the library rebuild the table from a scan of the
    // file during the page scan; the scan finds a later body of b with other pixels. The workers'
    // documents, fresh from the file, still read the first body: their digests of b must not be
    // taken, or b would be merged into a.
    testpdf::PdfBuilder b;
    const std::string pixels(64, '\x40');
    const int a = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "", pixels));
    const int same = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "", pixels));
    const int broken = b.addImage(testpdf::imageSpec(8, 8, "/DeviceGray", 8, "", std::string(64, '\x10')));
    std::string content, names;
    for (int i = 0; i < 3; ++i) {
        content += "q 72 0 0 72 " + std::to_string(10 + i * 80) + " 10 cm /Im" + std::to_string(i) + " Do Q\n";
        names += "/Im" + std::to_string(i) + " " + testpdf::ref(i == 0 ? a : i == 1 ? same : broken) + " ";
    }
    b.addPage(content, "<< /XObject << " + names + ">> >>");
    std::string file = b.build();
    const std::string header = "\n" + std::to_string(broken) + " 0 obj";
    const size_t at = file.find(header);
    ASSERT_NE(at, std::string::npos);
    file.replace(at, header.size(), "\n" + std::to_string(broken) + " 0 obx");
    file += std::to_string(same) + " 0 obj\n<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace " +
            "/DeviceGray /BitsPerComponent 8 /Length 64 >>\nstream\n" + std::string(64, '\x7f') +
            "\nendstream\nendobj\n";
    testpdf::TempDir dir;
    const std::string input = dir.file("rebuilt.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, file));
    {
        // The fixture is what it claims: a fresh document reads the first body of b, and after
        // the rebuild the later one.
        std::unique_ptr<PDFDoc> doc = enginetest::Open(input);
        ASSERT_TRUE(doc && doc->isOk());
        auto firstByte = [&](int num) {
            Object image = doc->getXRef()->fetch(num, 0);
            if (!image.isStream())
                return -1;
            image.getStream()->reset();
            return image.getStream()->getChar();
        };
        EXPECT_EQ(firstByte(same), 0x40);
        EXPECT_EQ(firstByte(broken), -1);
        EXPECT_EQ(firstByte(same), 0x7f);
    }
    for (const char *command : {"-screen", "-minsize"}) {
        SCOPED_TRACE(command);
        const RunTrace one = RunWith(1, input, command);
        ASSERT_EQ(one.result, kResultDone);
        for (const std::string &line : one.log)
            EXPECT_EQ(line.find("Removing duplicate image obj " + std::to_string(same)), std::string::npos) << line;
        ExpectSameRuns(one, RunWith(8, input, command));
    }
}

// Makes every resampled image share its filtering between threads while it lives.
struct SharedScaling {
    SharedScaling() { SetSharedScalingThreshold(0); }
    ~SharedScaling() { SetSharedScalingThreshold(-1); }
};

TEST(ImageWorkersTest, ImagesSharedBetweenThreadsGiveTheFileOfOneThread)
{
    // Tall narrow images, read in several batches: intact RGB, one whose data ends in its third
    // batch, 16-bit gray, and Flate data that zlib stops reading in the middle.
    testpdf::TempDir dir;
    testpdf::PdfBuilder b;
    const int width = 48, height = 1200;
    std::vector<int> images;
    for (int i = 0; i < 3; ++i)
        images.push_back(b.addImage(testpdf::imageSpec(width, height, "/DeviceRGB", 8, "/FlateDecode",
                                                       testpdf::flate(Pattern(width, i == 1 ? 700 : height, i)))));
    images.push_back(b.addImage(testpdf::imageSpec(width, height, "/DeviceGray", 16, "/FlateDecode",
                                                   testpdf::flate(Pattern(width / 3, height * 2, 3)))));
    const std::string damaged = DamagedInTheMiddle(Pattern(width, height, 4));
    ASSERT_FALSE(damaged.empty());
    images.push_back(b.addImage(testpdf::imageSpec(width, height, "/DeviceRGB", 8, "/FlateDecode", damaged)));
    std::string content, names;
    for (size_t i = 0; i < images.size(); ++i) {
        content += "q 18 0 0 450 " + std::to_string(10 + i * 30) + " 10 cm /Im" + std::to_string(i) + " Do Q\n";
        names += "/Im" + std::to_string(i) + " " + testpdf::ref(images[i]) + " ";
    }
    b.addPage(content, "<< /XObject << " + names + ">> >>");
    const std::string input = dir.file("tall.pdf");
    ASSERT_TRUE(b.writeTo(input));

    std::string photodoc = dir.file("photodoc.pdf");
    if (!Generate({"make_photodoc.py", "640", "6"}, photodoc))
        photodoc.clear();
    for (const std::string &file : {input, photodoc}) {
        if (file.empty())
            continue;
        for (const char *command : {"", "-screen"}) {
            SCOPED_TRACE(file + " " + command);
            const RunTrace one = RunWith(1, file, command);
            ASSERT_EQ(one.result, kResultDone);
            SharedScaling shared;
            ExpectSameRuns(one, RunWith(8, file, command));
        }
    }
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
        b.addImage(
            testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(Pattern(side, side, 0)))),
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
