// Output paths as a user gives them: links, devices, FIFOs, existing files and their modes, long
// names and unwritable places; and stops at every callback over an output that already exists.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Engine.h"
#include "logging/ALF.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/engine/core/EngineTestUtil.h"

namespace {

namespace fs = std::filesystem;
using enginetest::Callbacks;
using enginetest::LogCapture;
using enginetest::Options;

// Builds an input of `pages` pages, each with an empty text block. It also adds one object and
// frees it, so every input also carries a free entry in its cross-reference.
std::string SmallPdf(int pages = 3)
{
    testpdf::PdfBuilder b;
    for (int i = 0; i < pages; ++i)
        b.addPage("BT ET\n");
    int spare = b.addObject("<< /Spare true >>");
    b.freeObject(spare);
    return b.build();
}

// Prefix check: rfind at position 0 can match only at the start. A file still holding "old" or
// "the user's file" fails it.
bool IsPdf(const std::string &path) { return testpdf::readFile(path).rfind("%PDF-", 0) == 0; }

// Names in the folder other than the input.
std::vector<std::string> Others(const std::string &folder)
{
    // Only the folder's direct entries are listed. Any file a run leaves beside the input, such as
    // a leftover temporary, therefore makes the vector comparisons below fail.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != "in.pdf")
            names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with sorted literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

// One output path scenario: prepare runs before the engine, result is the value Run must return,
// and check inspects the folder afterwards.
struct PathCase {
    const char *what;
    // Prepares the folder and answers the path given to -o.
    std::function<std::string(const std::string &folder)> prepare;
    int result;
    // Checks the folder afterwards.
    std::function<void(const std::string &folder)> check;
    // When set, at least one error-level log record must contain this text; nullptr skips that
    // search.
    const char *reason = nullptr; // part of the error record
};

// Used as both uid and gid, and only when the test runs as root, since only root may chown a file
// to another owner.
constexpr unsigned kOtherOwner = 4242;

TEST(OutputPathTest, PathsBehaveAsUsersExpect)
{
    // 251 + ".pdf" gives 255 bytes, the usual per-name limit. The 256-byte case adds one "x" in
    // front and must fail with "File name too long".
    const std::string longName = std::string(251, 'n') + ".pdf";
    const PathCase cases[] = {
        {"symbolic link to a file",
         [](const std::string &d) {
             // The link is relative, and the check expects it to remain a link to target.pdf. The
             // engine must write through the link into the target rather than replace the link
             // with a file.
             testpdf::writeFile(d + "/target.pdf", "old");
             fs::create_symlink("target.pdf", d + "/link.pdf");
             return d + "/link.pdf";
         },
         kResultDone,
         [](const std::string &d) {
             EXPECT_TRUE(fs::is_symlink(d + "/link.pdf"));
             EXPECT_EQ(fs::read_symlink(d + "/link.pdf"), "target.pdf");
             EXPECT_TRUE(IsPdf(d + "/target.pdf"));
             EXPECT_EQ(Others(d), (std::vector<std::string>{"link.pdf", "target.pdf"}));
         }},
        {"dangling symbolic link",
         [](const std::string &d) {
             // The link points to a file not yet made inside an existing subfolder. Writing
             // through it must create sub/made.pdf and nothing else there.
             fs::create_directory(d + "/sub");
             fs::create_symlink("sub/made.pdf", d + "/link.pdf");
             return d + "/link.pdf";
         },
         kResultDone,
         [](const std::string &d) {
             EXPECT_TRUE(fs::is_symlink(d + "/link.pdf"));
             EXPECT_TRUE(IsPdf(d + "/sub/made.pdf"));
             EXPECT_EQ(Others(d + "/sub"), (std::vector<std::string>{"made.pdf"}));
         }},
        {"/dev/null", [](const std::string &) { return std::string("/dev/null"); }, kResultDone,
         [](const std::string &d) {
             // /dev/null must still be a character device after the run, and nothing may appear in
             // the folder.
             EXPECT_TRUE(fs::is_character_file("/dev/null"));
             EXPECT_TRUE(Others(d).empty());
         }},
        {"existing file of mode 0600 (and another owner where the test may give it one)",
         [](const std::string &d) {
             // An existing output with a restrictive mode. The check requires the mode, and the
             // owner under root, to survive, so the engine must not replace the file with one
             // carrying its own defaults.
             testpdf::writeFile(d + "/out.pdf", "old");
             chmod((d + "/out.pdf").c_str(), 0600);
             if (geteuid() == 0) {
                 EXPECT_EQ(chown((d + "/out.pdf").c_str(), kOtherOwner, kOtherOwner), 0);
             }
             return d + "/out.pdf";
         },
         kResultDone,
         [](const std::string &d) {
             struct stat info {};
             ASSERT_EQ(stat((d + "/out.pdf").c_str(), &info), 0);
             // Masking with 07777 keeps the permission and special bits and drops the file type
             // bits that st_mode also holds.
             EXPECT_EQ(info.st_mode & 07777, 0600u);
             if (geteuid() == 0) {
                 EXPECT_EQ(info.st_uid, kOtherOwner);
                 EXPECT_EQ(info.st_gid, kOtherOwner);
             }
             EXPECT_TRUE(IsPdf(d + "/out.pdf"));
             EXPECT_EQ(Others(d), (std::vector<std::string>{"out.pdf"}));
         }},
        {"name of 255 bytes", [&](const std::string &d) { return d + "/" + longName; }, kResultDone,
         [&](const std::string &d) {
             EXPECT_TRUE(IsPdf(d + "/" + longName));
             EXPECT_EQ(Others(d), (std::vector<std::string>{longName}));
         }},
        {"name of 256 bytes", [&](const std::string &d) { return d + "/x" + longName; }, kResultWriteFailed,
         [](const std::string &d) { EXPECT_TRUE(Others(d).empty()); }, "File name too long"},
        {"folder that is a file",
         [](const std::string &d) {
             // A regular file stands where a directory is needed, so opening blocker/out.pdf fails
             // with "Not a directory".
             testpdf::writeFile(d + "/blocker", "a file where a folder should be");
             return d + "/blocker/out.pdf";
         },
         kResultWriteFailed, [](const std::string &d) { EXPECT_EQ(Others(d), (std::vector<std::string>{"blocker"})); },
         "Not a directory"},
        {"folder",
         [](const std::string &d) {
             // The output path is a directory. The run must fail with "Is a directory" and create
             // nothing inside it.
             fs::create_directory(d + "/folder");
             return d + "/folder";
         },
         kResultWriteFailed, [](const std::string &d) { EXPECT_TRUE(fs::is_empty(d + "/folder")); }, "Is a directory"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh folder and input, so no case sees files left by another.
        testpdf::TempDir dir;
        const std::string input = dir.file("in.pdf");
        ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));
        // prepare runs before the engine, so the links, files and modes it sets up are in place
        // when the output is opened.
        const std::string output = c.prepare(dir.path());
        Options options;
        // The capture is created before Run so that every record of this run is collected for the
        // reason search.
        LogCapture log;
        EXPECT_EQ(enginetest::Run(input, output, options), c.result);
        c.check(dir.path());
        if (c.reason) {
            bool found = false;
            for (const enginetest::Record &record : log.records())
                found = found || (record.level == ALF_LEVEL_ERROR && record.text.find(c.reason) != std::string::npos);
            EXPECT_TRUE(found) << "no error record saying \"" << c.reason << "\"";
        }
    }
}

// Reads a FIFO until its writer closes it, for at most a minute.
std::string DrainFifo(int fd)
{
    std::string data;
    // Returns what has arrived once the minute is up, even if the writer is still open.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 100 ms for data, then reads anyway. Only a poll error ends the loop here.
        if (poll(&p, 1, 100) < 0)
            break;
        // On this non-blocking descriptor, read returns 0 whenever no writer holds the FIFO open.
        // That is true before the engine opens it as well as after it closes it.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            data.append(buffer, static_cast<size_t>(got));
        else if (got == 0 && !data.empty())
            break; // the writer has come and gone
    }
    return data;
}

// A FIFO as output. The engine must stream a complete PDF into it and leave it a FIFO, with no
// file beside it.
TEST(OutputPathTest, AFifoReceivesTheWholeFile)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));
    const std::string fifo = dir.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading, so that the engine's open for writing does not wait.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds at once with no writer, so the test is not stuck
    // here.
    ASSERT_GE(reader, 0);
    std::string received;
    // The reader drains while the engine writes. A FIFO holds only a small buffer, and a writer
    // with nobody reading would block once it is full.
    std::thread drain([&] { received = DrainFifo(reader); });
    Options options;
    EXPECT_EQ(enginetest::Run(input, fifo, options), kResultDone);
    // join comes before close, so the descriptor stays valid for as long as DrainFifo reads it.
    drain.join();
    close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(received.rfind("%PDF-", 0), 0u);
    // "%%EOF" must appear to show the whole file came through, not only its start.
    EXPECT_NE(received.find("%%EOF"), std::string::npos);
    EXPECT_EQ(Others(dir.path()), (std::vector<std::string>{"out.fifo"}));
}

// Stopping at any callback must return kResultCancelled and leave the existing output byte for
// byte, mode and all, with no extra file. Per the case names, the cases run from scanning through
// the rewrite to the writer.
TEST(CancelTest, AStopAtAnyCallbackLeavesAnExistingOutputUntouched)
{
    testpdf::TempDir dir;
    const std::string input = dir.file("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input, SmallPdf()));
    struct Case {
        const char *stopAt;
        // Going by the cases, the number of calls of that callback let through before the stop: 0
        // stops at the first, 1 at the second.
        int stopAfter;
        const char *what;
    } cases[] = {
        {"status", 0, "scan status"},
        {"phase", 0, "scan phase"},
        {"progress", 0, "scan progress"},
        {"progress", 2, "final scan progress"},
        {"cancel", 0, "first cancel check (while the file is read)"},
        {"status", 1, "rewrite status"},
        {"after", 0, "after a rewrite message"},
        {"phase", 1, "writer phase"},
        {"progress", 3, "writer progress"},
        {"cancel", 1, "second cancel check"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = dir.file("out.pdf");
        // The output is rewritten before each case with known content and mode 0640. Each case
        // therefore starts from the same file, even after an earlier case changed it.
        ASSERT_TRUE(testpdf::writeFile(output, "the user's file"));
        chmod(output.c_str(), 0640);
        Options options;
        Callbacks cb;
        cb.stopAt = c.stopAt;
        cb.stopAfter = c.stopAfter;
        cb.Install(options);
        EXPECT_EQ(enginetest::Run(input, output, options), kResultCancelled);
        EXPECT_EQ(testpdf::readFile(output), "the user's file");
        struct stat info {};
        ASSERT_EQ(stat(output.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(Others(dir.path()), (std::vector<std::string>{"out.pdf"}));
    }
}

} // namespace
