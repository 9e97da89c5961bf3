// The engine entry: option checks, progress, the access probe, cancellation and the output path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <filesystem>
#include <iterator>
#include <thread>
#include <utility>

#include "engine/Engine.h"
#include "engine/EngineLog.h"
#include "logging/ALF.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

using enginetest::Callbacks;
using enginetest::LogCapture;
using enginetest::Options;

std::string PagesPdf(int pages, bool withFreeEntry = false)
{
    testpdf::PdfBuilder b;
    for (int i = 0; i < pages; ++i)
        b.addPage("BT ET\n");
    if (withFreeEntry) {
        int spare = b.addObject("<< /Spare true >>");
        b.freeObject(spare);
    }
    return b.build();
}

std::string WriteTemp(const testpdf::TempDir &dir, const std::string &name, const std::string &data)
{
    std::string path = dir.file(name);
    EXPECT_TRUE(testpdf::writeFile(path, data));
    return path;
}

TEST(EntryTest, VersionAndNullArguments)
{
    EXPECT_EQ(EngineVersion(), 460);
    Options options;
    EXPECT_EQ(ProcessDocument(nullptr, "out.pdf", nullptr, nullptr, options.get()), kResultBadArgument);
    EXPECT_EQ(ProcessDocument("in.pdf", nullptr, nullptr, nullptr, options.get()), kResultBadArgument);
    EXPECT_EQ(ProcessDocument("in.pdf", "out.pdf", nullptr, nullptr, nullptr), kResultBadArgument);
    EXPECT_EQ(CheckDocumentAccess(nullptr, nullptr, nullptr), kResultBadArgument);
}

struct OptionCase {
    const char *tag;
    const char *value;
    const char *message;  // null: accepted
    bool untyped = false; // the table's checks refuse the value; a caller's set made otherwise can hold it
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.tag << " " << c.value; }

class OptionCheckTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionCheckTest, InvalidValuesFailWithResult1AndAMessageOnlyWithCallbacks)
{
    const OptionCase &c = GetParam();
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", PagesPdf(1));
    for (bool withCallbacks : {false, true}) {
        Options options;
        if (c.untyped)
            etsopt_delete(options.get(), c.tag);
        options.Put(c.tag, c.value);
        Callbacks callbacks;
        if (withCallbacks)
            callbacks.Install(options);
        LogCapture log;
        std::string output = dir.file(withCallbacks ? "with.pdf" : "without.pdf");
        int result = enginetest::Run(input, output, options);
        if (!c.message) {
            EXPECT_EQ(result, kResultDone) << c.tag << "=" << c.value;
            continue;
        }
        EXPECT_EQ(result, kResultBadArgument) << c.tag << "=" << c.value;
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_EQ(log.Contains(c.message, ALF_LEVEL_ERROR), withCallbacks) << c.tag << "=" << c.value;
        if (!withCallbacks) {
            EXPECT_TRUE(log.records().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionCheckTest,
    ::testing::Values(
        OptionCase{"GrayImageFlateLevel", "3",
                   "Error: invalid flatelevel value: GrayImageFlateLevel must be from 4 to 9"},
        OptionCase{"GrayImageFlateLevel", "4", nullptr},
        OptionCase{"MonoImageFlateLevel", "10",
                   "Error: invalid flatelevel value: MonoImageFlateLevel must be from 4 to 9"},
        OptionCase{"RecompressStreamsFlateLevel", "10",
                   "Error: invalid flatelevel value: RecompressStreamsFlateLevel must be from 0 to 9"},
        OptionCase{"RecompressStreamsFlateLevel", "-1",
                   "Error: invalid flatelevel value: RecompressStreamsFlateLevel must be from 0 to 9"},
        OptionCase{"RecompressStreamsFlateLevel", "0", nullptr},
        OptionCase{"ColorImageJPXQuality", "2",
                   "Error: invalid JPX quality value: ColorImageJPXQuality must be from 5 to 100"},
        OptionCase{"GrayImageJPXQuality", "101",
                   "Error: invalid JPX quality value: GrayImageJPXQuality must be from 5 to 100"},
        OptionCase{"GrayImageJPEGQuality", "4",
                   "Error: invalid JPEG quality value: GrayImageJPEGQuality must be from 5 to 100"},
        OptionCase{"ColorImageJPEGQuality", "101",
                   "Error: invalid JPEG quality value: ColorImageJPEGQuality must be from 5 to 100"},
        // Once wrapped to 0 on its way into a 32-bit field.
        OptionCase{"ColorImageJPEGQuality", "4294967296",
                   "Error: invalid JPEG quality value: ColorImageJPEGQuality must be from 5 to 100"},
        OptionCase{"ColorImageJPEGQuality", "100", nullptr},
        OptionCase{"MonoImageDownsampleThreshold", "0",
                   "Error: invalid threshold value: MonoImageDownsampleThreshold must be a number above 0"},
        OptionCase{"ColorImageDownsampleThreshold", "-1.5",
                   "Error: invalid threshold value: ColorImageDownsampleThreshold must be a number above 0"},
        OptionCase{"GrayImageDownsampleThreshold", "0.5", nullptr},
        OptionCase{"MonoImageResolution", "4.9",
                   "Error: invalid resolution value: MonoImageResolution must be a number of at least 5"},
        OptionCase{"ColorImageResolution", "inf",
                   "Error: invalid resolution value: ColorImageResolution must be a number of at least 5", true},
        OptionCase{"GrayImageResolution", "nan",
                   "Error: invalid resolution value: GrayImageResolution must be a number of at least 5", true},
        OptionCase{"keyLength", "56", "Error: invalid keyLength value: keyLength must be 40 or 128", true},
        OptionCase{"keyLength", "128", nullptr}),
    [](const ::testing::TestParamInfo<OptionCase> &info) {
        // Readable case names: the tag and the value, with anything but letters and digits as "_".
        std::string name = std::string(info.param.tag) + "_" + info.param.value;
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(EntryTest, TextUnderTheCallbacksNameIsNoRecord)
{
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", PagesPdf(1));
    Options options;
    etsopt_delete(options.get(), "StatusCallbacks");
    options.Put("StatusCallbacks", "12345");
    EXPECT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone);
}

// Scan progress: the values reported before the rewrite starts.
std::vector<double> ScanProgress(const Callbacks &cb)
{
    std::vector<double> values;
    size_t p = 0;
    for (const std::string &call : cb.calls) {
        if (call == "status:Zederoing PDF...")
            break;
        if (call == "progress")
            values.push_back(cb.progress[p]);
        p += call == "progress";
    }
    return values;
}

TEST(ProgressTest, ScanReportsStepsOfAtLeastFivePercentThenOne)
{
    struct Case {
        int pages;
        std::vector<double> expected;
    } cases[] = {
        {1, {1.0}},
        {3, {0.32, 0.65, 1.0}},
        {100, {0.05, 0.11, 0.17, 0.23, 0.29, 0.35, 0.41, 0.47, 0.52, 0.58, 0.64, 0.70, 0.76, 0.82, 0.88, 0.94, 1.0}},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        std::string input = WriteTemp(dir, "in.pdf", PagesPdf(c.pages));
        Options options;
        Callbacks cb;
        cb.Install(options);
        ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone) << c.pages;
        std::vector<double> got = ScanProgress(cb);
        ASSERT_EQ(got.size(), c.expected.size()) << c.pages << " pages";
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-9) << c.pages << " pages, report " << i;
        // The phases are announced in order, the scan with no text and the writer with the path.
        const std::vector<std::string> calls = cb.CallsWithoutCancelChecks();
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[0], "status:Scanning PDF...");
        EXPECT_EQ(calls[1], "phase:(null)");
        EXPECT_NE(std::find(calls.begin(), calls.end(), "phase:path"), calls.end());
        EXPECT_DOUBLE_EQ(cb.progress.back(), 1.0);
    }
}

TEST(ProgressTest, APageThatTakesLongReportsAsItsContentIsRead)
{
    // One page of some 60,000 operators: before it, the scan has nothing to report.
    testpdf::PdfBuilder b;
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content += "0 0 m " + std::to_string(i % 500) + " 1 l S\n";
    b.addPage(content);
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", b.build());
    Options options;
    Callbacks cb;
    cb.Install(options);
    ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone);
    const std::vector<double> got = ScanProgress(cb);
    ASSERT_GE(got.size(), 10u);
    for (size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_GE(got[i] - got[i - 1], 0.049) << "report " << i; // steps of 0.05, each cut to two decimals
        EXPECT_LE(got[i], 0.98) << "report " << i;
    }
    EXPECT_DOUBLE_EQ(got.back(), 1.0);
}

// Adds every record sent to the current client while it lives to the calls, as "log:<text>", so
// that a record shows where a step of the rewrite was when progress was reported.
class RecordsAmongCalls {
public:
    explicit RecordsAmongCalls(Callbacks *cb)
    {
        CALFClient *client = ALF_GetCurrentClient();
        ALF_AddFuncDestination(client, "amongcalls", "formatter:fancy", Add, &cb->calls);
        ALF_AddFilter(client, "amongcalls", "", "amongcalls");
    }
    ~RecordsAmongCalls()
    {
        CALFClient *client = ALF_GetCurrentClient();
        ALF_RemoveFilter(client, "amongcalls");
        ALF_RemoveDestination(client, "amongcalls");
    }

private:
    static int Add(CALFClient *client, CALFMessage *message, ALF_FormatterCallback format, void *calls)
    {
        char buffer[1024] = {};
        size_t size = sizeof buffer;
        if (format)
            format(client, message, buffer, &size, nullptr);
        static_cast<std::vector<std::string> *>(calls)->push_back(std::string("log:") + buffer);
        return 0;
    }
};

// The progress reported after the first call that begins with `from` and before the last that
// begins with `to`; and whether every fraction of the rewrite's phase is at least the one before.
struct RewriteProgress {
    int between = 0;
    bool rising = true;
};

RewriteProgress RewriteProgressOf(const Callbacks &cb, const std::string &from, const std::string &to)
{
    const auto begins = [](const std::string &call, const std::string &text) { return call.rfind(text, 0) == 0; };
    size_t last = 0;
    for (size_t i = 0; i < cb.calls.size(); ++i)
        last = begins(cb.calls[i], to) ? i : last;
    RewriteProgress result;
    bool inRewrite = false, counting = false;
    double previous = 0.0;
    size_t p = 0;
    for (size_t i = 0; i < cb.calls.size(); ++i) {
        const std::string &call = cb.calls[i];
        inRewrite = inRewrite || call == "status:Zederoing PDF...";
        counting = (counting || begins(call, from)) && i < last;
        if (call != "progress")
            continue;
        const double value = cb.progress[p++];
        if (!inRewrite)
            continue;
        result.between += counting;
        result.rising = result.rising && value >= previous;
        previous = value;
    }
    return result;
}

TEST(ProgressTest, TheRewriteReportsWhileItComparesDuplicatesAndGoesThroughObjectsAndPages)
{
    // Eight copies of one image, each an object of its own: the duplicate search digests them all
    // before it logs the first copy it found (verbose).
    testpdf::PdfBuilder copies;
    std::string pixels;
    for (int i = 0; i < 96 * 96 * 3; ++i)
        pixels += static_cast<char>((i * 7) % 251);
    for (int page = 0; page < 4; ++page) {
        const int a =
            copies.addImage(testpdf::imageSpec(96, 96, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(pixels)));
        const int c =
            copies.addImage(testpdf::imageSpec(96, 96, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(pixels)));
        copies.addPage(testpdf::drawXObject("A", 96, 96) + testpdf::drawXObject("B", 96, 0, 0, 96, 200, 0),
                       "<< /XObject << /A " + testpdf::ref(a) + " /B " + testpdf::ref(c) + " >> >>");
    }
    // Thousands of small objects, then a free entry that the object pass reports near its end.
    testpdf::PdfBuilder objects;
    objects.addPage("BT ET\n");
    for (int i = 0; i < 3000; ++i)
        objects.addObject("<< /Item " + std::to_string(i) + " >>");
    objects.freeObject(objects.addObject("<< /Spare true >>"));
    objects.addObject("<< /Last true >>");
    // Thousands of pages with thumbnails, which the pass over the pages removes one by one.
    testpdf::PdfBuilder pages;
    const int thumb = pages.addImage(testpdf::imageSpec(2, 2, "/DeviceGray", 8, "", std::string(4, '\x80')));
    for (int i = 0; i < 2000; ++i)
        pages.addPage("BT ET\n", "<< >>", "/Thumb " + testpdf::ref(thumb));
    struct Case {
        const char *what;
        testpdf::PdfBuilder *builder;
        const char *command;
        const char *from, *to; // the step lies between these calls
    } cases[] = {
        {"copies of an image", &copies, "-v true -noimage", "status:Zederoing PDF...",
         "log:Removing duplicate image obj"},
        {"many objects", &objects, "", "status:Zederoing PDF...", "log:Removing unused obj"},
        {"many pages", &pages, "", "log:Removed Thumbnails", "log:Removed Thumbnails"},
    };
    for (const Case &c : cases) {
        testpdf::TempDir dir;
        std::string input = WriteTemp(dir, "in.pdf", c.builder->build());
        Options options;
        options.Command(c.command);
        Callbacks cb;
        cb.Install(options);
        RecordsAmongCalls records(&cb);
        ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone) << c.what;
        const RewriteProgress got = RewriteProgressOf(cb, c.from, c.to);
        EXPECT_GE(got.between, 5) << c.what;
        EXPECT_TRUE(got.rising) << c.what;
        EXPECT_DOUBLE_EQ(cb.progress.back(), 1.0) << c.what;
    }
}

TEST(ProgressTest, AJobsProgressNeverGoesBackAndMovesWhileEachImageIsMade)
{
    // Three pages, each with an image of its own size (400 pixels wide, some 400 high, grey) drawn
    // about an inch wide (400 dpi), which -screen resamples to 72 dpi: most of the writing is the
    // making of the images. (Images of one size would be compared as duplicates first.)
    testpdf::PdfBuilder b;
    for (int page = 0; page < 3; ++page) {
        const int height = 400 + 10 * page;
        std::string pixels;
        for (int i = 0; i < 400 * height; ++i)
            pixels += static_cast<char>((i / 400 * 3 + i % 400) % 251);
        const int image =
            b.addImage(testpdf::imageSpec(400, height, "/DeviceGray", 8, "/FlateDecode", testpdf::flate(pixels)));
        b.addPage(testpdf::drawXObject("Im", 72, 72), "<< /XObject << /Im " + testpdf::ref(image) + " >> >>");
    }
    testpdf::TempDir dir;
    const std::string input = WriteTemp(dir, "in.pdf", b.build());
    const struct {
        const char *what;
        const char *threads; // VANTRIM_THREADS
    } cases[] = {
        {"the writer's thread makes the images", "1"},
        {"image workers make them while the writer waits", "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("VANTRIM_THREADS", c.threads, 1);
        Options options;
        options.Command("-screen -v true");
        Callbacks cb;
        cb.Install(options);
        {
            RecordsAmongCalls records(&cb);
            ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone);
        }
        unsetenv("VANTRIM_THREADS");

        // The phases in order, each announced by its text, and every fraction of the job as the
        // queue window shows it (the scan the first half, the rest the second) at least the one
        // before; the images' records come while the second phase runs.
        std::vector<std::string> phases;
        std::vector<int> reportsWhileMaking; // progress reports before each image's record
        int reports = 0;
        double shown = 0.0;
        size_t p = 0;
        for (const std::string &call : cb.CallsWithoutCancelChecks()) {
            if (call.rfind("status:", 0) == 0 || call.rfind("phase:", 0) == 0) {
                phases.push_back(call);
                const double start = phases.size() > 2 ? 0.5 : 0.0;
                EXPECT_GE(start, shown) << call;
                shown = start;
            } else if (call == "progress") {
                const double fraction = cb.progress[p++];
                EXPECT_GE(fraction, 0.0);
                EXPECT_LE(fraction, 1.0);
                const double now = phases.size() > 2 ? 0.5 + fraction / 2 : fraction / 2;
                EXPECT_GE(now, shown) << "report " << p - 1 << " after " << phases.back();
                shown = now;
                ++reports;
            } else if (call.rfind("log:Scaling obj", 0) == 0) {
                EXPECT_EQ(phases.size(), 4u) << call;
                reportsWhileMaking.push_back(std::exchange(reports, 0));
            }
        }
        EXPECT_EQ(phases, (std::vector<std::string>{"status:Scanning PDF...", "phase:(null)", "status:Zederoing PDF...",
                                                    "phase:path"}));
        EXPECT_DOUBLE_EQ(cb.progress.back(), 1.0);
        // Between the record of one image and that of the next, the progress moves while the next
        // one is made, not only when the writer passes from one object to the next.
        ASSERT_EQ(reportsWhileMaking.size(), 3u);
        EXPECT_GE(reportsWhileMaking[1], 10);
        EXPECT_GE(reportsWhileMaking[2], 10);
    }
}

// What the engine names when the progress stands still is what it is busy with at that moment: while
// it writes a long stream, that object, never the page it scanned last.
TEST(ProgressTest, AStandstillWhileAStreamIsWrittenNamesItsObject)
{
    // A stream the catalog keeps, 256 MB of zeros under Flate, which the writer inflates and
    // deflates again while the page, scanned before, has nothing more to do.
    testpdf::PdfBuilder b;
    const int stream = b.addStream("/Filter /FlateDecode", testpdf::flateOfZeros(256ULL << 20));
    b.addPage("BT ET\n");
    b.setObject(1, "<< /Type /Catalog /Pages 2 0 R /Extra " + testpdf::ref(stream) + " >>");
    testpdf::TempDir dir;
    const std::string input = WriteTemp(dir, "in.pdf", b.build());
    // Once the writing has begun, each question whether to stop takes more than a second until the
    // engine has named what it is busy with (it asks while it reads the long stream), ten times at
    // most.
    struct StandStill : Callbacks {
        int stood = 0;
        StandStill()
        {
            record.checkCancel = [](void *context) {
                auto *self = static_cast<StandStill *>(context);
                const auto writing = std::find(self->calls.begin(), self->calls.end(), "status:Zederoing PDF...");
                const bool named = std::any_of(writing, self->calls.end(), [](const std::string &call) {
                    return call.rfind("status:Writing object", 0) == 0;
                });
                if (writing != self->calls.end() && !named && self->stood < 10) {
                    ++self->stood;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                }
                return 0;
            };
        }
    } cb;
    Options options;
    cb.Install(options);
    ASSERT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultDone);
    ASSERT_GT(cb.stood, 0);
    const auto writing = std::find(cb.calls.begin(), cb.calls.end(), "status:Zederoing PDF...");
    std::vector<std::string> named;
    std::copy_if(writing + 1, cb.calls.end(), std::back_inserter(named),
                 [](const std::string &call) { return call.rfind("status:", 0) == 0; });
    EXPECT_EQ(named, std::vector<std::string>{"status:Writing object " + std::to_string(stream)});
}

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plain_ = WriteTemp(dir_, "plain.pdf", PagesPdf(1));
        locked_ = dir_.file("locked.pdf");
        int status = testpdf::runCommand("qpdf --allow-weak-crypto --encrypt user owner 128 --modify=none -- " +
                                         testpdf::shellQuote(plain_) + " " + testpdf::shellQuote(locked_));
        if (status != 0)
            GTEST_SKIP() << "qpdf could not encrypt the fixture";
        damaged_ = WriteTemp(dir_, "damaged.pdf", "%PDF-1.4\nthis is not a PDF file at all\n");
    }
    testpdf::TempDir dir_;
    std::string plain_, locked_, damaged_;
};

TEST_F(AccessTest, AnswersByPasswordAndDamage)
{
    struct Case {
        const std::string *path;
        const char *user;
        const char *owner;
        int expected;
    } cases[] = {
        {&plain_, nullptr, nullptr, kResultDone},
        {&locked_, nullptr, "owner", kResultDone},
        {&locked_, "user", nullptr, kResultPasswordNeeded},
        {&locked_, nullptr, "wrong", kResultPasswordNeeded},
        {&locked_, nullptr, nullptr, kResultPasswordNeeded},
        {&damaged_, nullptr, nullptr, kResultCannotOpen},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CheckDocumentAccess(c.path->c_str(), c.user, c.owner), c.expected)
            << *c.path << " user " << (c.user ? c.user : "-") << " owner " << (c.owner ? c.owner : "-");
    std::string missing = dir_.file("missing.pdf");
    EXPECT_EQ(CheckDocumentAccess(missing.c_str(), nullptr, nullptr), kResultCannotOpen);
}

TEST_F(AccessTest, ProcessingNeedsTheRightToChange)
{
    // A file that does not open is named, with the reason, after "PDF can't be opened".
    const std::string missing = dir_.file("missing.pdf");
    const std::string words = WriteTemp(dir_, "words.pdf", "just some words, no header\n");
    const std::string cannot = "Error: PDF can't be opened: ";
    struct Case {
        const std::string *path;
        const char *user;
        const char *owner;
        int expected;
        std::string message; // empty when it is done
    } cases[] = {
        {&locked_, "user", nullptr, kResultPasswordNeeded,
         "Error: User password must be provided to process an encrypted PDF: " + locked_ +
             ": its permissions allow changes only with its owner password"},
        {&locked_, nullptr, "wrong", kResultCannotOpen,
         cannot + locked_ + ": it is encrypted and the password given does not open it"},
        {&locked_, nullptr, nullptr, kResultCannotOpen, cannot + locked_ + ": it is encrypted and needs a password"},
        {&damaged_, nullptr, nullptr, kResultCannotOpen, cannot + damaged_ + ": it is damaged beyond repair"},
        {&missing, nullptr, nullptr, kResultCannotOpen, cannot + missing + ": No such file or directory"},
        {&words, nullptr, nullptr, kResultCannotOpen, cannot + words + ": it is not a PDF file"},
        {&locked_, nullptr, "owner", kResultDone, ""},
    };
    for (const Case &c : cases) {
        Options options; // no callbacks: opening messages are still sent
        LogCapture log;
        std::string output = dir_.file("out.pdf");
        std::filesystem::remove(output);
        EXPECT_EQ(enginetest::Run(*c.path, output, options, c.user, c.owner), c.expected) << *c.path;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.Contains(c.message, ALF_LEVEL_ERROR)) << c.message;
            EXPECT_FALSE(std::filesystem::exists(output));
        } else {
            EXPECT_TRUE(enginetest::QpdfCheck(output));
        }
    }
}

TEST(CancelTest, AStopWhileTheFileIsReadEndsTheCallThereWithNothingWritten)
{
    // The cancel check is asked as soon as the engine reads the file: a stop there ends the call
    // before the scan begins, and no callback is asked after it.
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", PagesPdf(3));
    Options options;
    Callbacks cb;
    cb.stopAt = "cancel";
    cb.Install(options);
    LogCapture log;
    EXPECT_EQ(enginetest::Run(input, dir.file("out.pdf"), options), kResultCancelled);
    EXPECT_EQ(cb.calls, std::vector<std::string>{"cancel"});
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.pdf")));
}

TEST(CancelTest, EveryCallbackCanStopTheJobAndNoOutputIsLeft)
{
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", PagesPdf(3, true));
    struct Case {
        const char *stopAt;
        int stopAfter;
        const char *what;
        bool abortMessage;
    } cases[] = {
        {"status", 0, "scan status", false},
        {"phase", 0, "scan phase", false},
        {"progress", 0, "scan progress", false},
        {"progress", 2, "final scan progress", false},
        {"cancel", 0, "first cancel check (while the file is read)", false},
        {"status", 1, "rewrite status", false},
        {"after", 0, "after a rewrite message", true},
        {"phase", 1, "writer phase", true},
        {"progress", 3, "writer progress", true},
    };
    for (const Case &c : cases) {
        Options options;
        Callbacks cb;
        cb.stopAt = c.stopAt;
        cb.stopAfter = c.stopAfter;
        cb.Install(options);
        LogCapture log;
        std::string output = dir.file("out.pdf");
        EXPECT_EQ(enginetest::Run(input, output, options), kResultCancelled) << c.what;
        EXPECT_FALSE(std::filesystem::exists(output)) << c.what;
        EXPECT_EQ(log.Contains("User aborted processing", ALF_LEVEL_ERROR), c.abortMessage) << c.what;
        // Nothing but the output file may appear in the folder.
        int files = 0;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            files += entry.path().filename() != "in.pdf";
        EXPECT_EQ(files, 0) << c.what;
    }
}

TEST(OutputPathTest, RefusesToWriteOverItsInput)
{
    testpdf::TempDir dir;
    std::string data = PagesPdf(1);
    std::string input = WriteTemp(dir, "in.pdf", data);
    std::string link = dir.file("link.pdf");
    std::filesystem::create_symlink(input, link);
    std::string hard = dir.file("hard.pdf");
    std::filesystem::create_hard_link(input, hard);
    for (const std::string &output : {input, link, hard}) {
        Options options;
        LogCapture log;
        EXPECT_EQ(enginetest::Run(input, output, options), kResultBadArgument) << output;
        EXPECT_EQ(testpdf::readFile(input), data);
        EXPECT_TRUE(log.Contains("Error: the output file is the input file", ALF_LEVEL_ERROR));
    }
}

TEST(OutputPathTest, AnUnwritableOutputFailsWithResult4)
{
    testpdf::TempDir dir;
    std::string input = WriteTemp(dir, "in.pdf", PagesPdf(1));
    Options options;
    EXPECT_EQ(enginetest::Run(input, dir.file("no/such/folder/out.pdf"), options), kResultWriteFailed);
}

} // namespace

namespace {

TEST(EngineRecordTest, PlainRecordsCarryAMessageAndTemplatesTheirFields)
{
    alignas(CALFMessage) unsigned char storage[sizeof(CALFMessage)];
    CALFMessage *message = MakeEngineMessage(storage, ALF_LEVEL_ERROR, "User aborted processing");
    EXPECT_STREQ(ALF_GetMessageField(message, "Message"), "User aborted processing");
    EXPECT_STREQ(ALF_GetMessageField(message, "Level"), "3");
    EXPECT_EQ(message->find(ALFField::Format()), message->end());
    message->~CALFMessage();

    LogCapture log;
    EngineRecord(ALF_LEVEL_INFORMATION,
                 "Scaling obj %[obj_id] from [%[xdpi|%.2f], %[ydpi|%.2f]] dpi to %[dpi|%.2f] dpi using %[filter]")
        .Int("obj_id", 12)
        .Real("xdpi", 300)
        .Real("ydpi", 150.125)
        .Real("dpi", 72)
        .Text("filter", "box")
        .Send();
    EXPECT_TRUE(log.Contains("Scaling obj 12 from [300.00, 150.12] dpi to 72.00 dpi using box", ALF_LEVEL_INFORMATION));
}

} // namespace
