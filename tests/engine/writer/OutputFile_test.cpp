// The output a caller reserved beforehand: written only under the reserved name in the held
// folder, with the reservation's bits, owner and group, and never through a link, a FIFO or
// another file that someone put at the name meanwhile. And outputs given up by a process that ends
// in the middle of its work: each is whole in its place or gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/writer/OutputFile.h"
#include "tests/common/AclFiles.h"
#include "tests/common/TestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherOwner = 4242;
constexpr gid_t kOtherGroup = 12345;  // a group the test's process is not in
constexpr gid_t kFolderGroup = 54321; // the group of a set-group-ID folder

// An empty file made at folder/name as a job makes it, held open with its folder.
struct Reservation {
    int folder = -1;
    int file = -1;
    std::string text;

    Reservation(const std::string &folderPath, const std::string &name, mode_t mode)
    {
        folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        file = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0);
        EXPECT_EQ(fchmod(file, mode), 0);
        text = std::to_string(folder) + " " + std::to_string(file);
    }
    ~Reservation()
    {
        close(file);
        close(folder);
    }
};

struct stat StatOf(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

bool Write(OutputFile &out, const std::string &body)
{
    return std::fwrite(body.data(), 1, body.size(), out.Stream()) == body.size();
}

TEST(ReservedOutput, TheOutputTakesTheReservedNameWithItsModeOwnerAndGroup)
{
    const bool root = geteuid() == 0;
    const struct {
        const char *what;
        bool setGroupFolder; // the folder gives new files its own group
        uid_t owner;         // of the reserved file (-1: the process's)
        gid_t group;
    } cases[] = {
        {"a plain folder", false, uid_t(-1), gid_t(-1)},
        {"another owner and group", false, kOtherOwner, kOtherGroup},
        {"a set-group-ID folder of another group", true, uid_t(-1), kOtherGroup},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.owner != uid_t(-1) || c.group != gid_t(-1)) && !root) {
            std::printf("skipped \"%s\": giving files away needs root\n", c.what);
            continue;
        }
        testpdf::TempDir dir;
        const std::string folder = dir.file("shared");
        ASSERT_TRUE(fs::create_directory(folder));
        if (c.setGroupFolder) {
            ASSERT_EQ(chown(folder.c_str(), uid_t(-1), kFolderGroup), 0);
            ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
        }
        Reservation reserved(folder, "out.pdf", 0640);
        ASSERT_EQ(fchown(reserved.file, c.owner, c.group), 0);
        ASSERT_EQ(fchmod(reserved.file, 0640), 0);
        const struct stat before = StatOf(folder + "/out.pdf");

        OutputFile out;
        ASSERT_TRUE(out.OpenReserved((folder + "/out.pdf").c_str(), reserved.text.c_str())) << out.Error();
        ASSERT_TRUE(Write(out, "%PDF-1.4 body"));
        ASSERT_TRUE(out.Commit()) << out.Error();

        EXPECT_EQ(testpdf::readFile(folder + "/out.pdf"), "%PDF-1.4 body");
        const struct stat after = StatOf(folder + "/out.pdf");
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(testpdf::namesIn(folder), std::vector<std::string>{"out.pdf"});
    }
}

// In a folder whose default ACL lets another user read every new file, the output has the
// reserved file's ACL alone: that user's entry only when the reservation has it.
TEST(ReservedOutput, TheOutputTakesTheReservedFilesAclNotTheFolders)
{
    testpdf::TempDir dir;
    if (!testpdf::aclsSupported(dir.path().string()))
        GTEST_SKIP() << "the file system keeps no ACLs";
    const struct {
        const char *what;
        const char *reservedAcl; // the reservation's access ACL
        const char *expected;    // the output's, beyond its bits
    } cases[] = {
        {"a reservation with no ACL", "u::rw-,g::r--,o::---", ""},
        {"a reservation with an ACL of its own", "u::rw-,g::r--,o::---,u:4242:r--,m::r--",
         "user::rw-,user:4242:r--,group::r--,mask::r--,other::---"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file("shared");
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_TRUE(testpdf::setAcl(folder, "u::rwx,g::r-x,o::r-x,u:65534:r--,m::r-x", true));
        Reservation reserved(folder, "out.pdf", 0640);
        ASSERT_TRUE(testpdf::setAcl(folder + "/out.pdf", c.reservedAcl));

        OutputFile out;
        ASSERT_TRUE(out.OpenReserved((folder + "/out.pdf").c_str(), reserved.text.c_str())) << out.Error();
        ASSERT_TRUE(Write(out, "%PDF-1.4 body"));
        ASSERT_TRUE(out.Commit()) << out.Error();
        EXPECT_EQ(testpdf::extendedAcl(folder + "/out.pdf"), c.expected);
        EXPECT_EQ(StatOf(folder + "/out.pdf").st_mode & 07777, 0640u);
    }
}

// What another user may put at the reserved name, in a folder they can write.
struct Swap {
    const char *what;
    std::function<void(const std::string &folder)> put;
    std::function<void(const std::string &folder)> check; // the name and the victim afterwards
};

TEST(ReservedOutput, WhatIsPutAtTheNameIsNeverFollowedOpenedNorReplaced)
{
    const auto victimUntouched = [](const std::string &folder) {
        EXPECT_EQ(testpdf::readFile(folder + "/../victim"), "the victim's own bytes");
        EXPECT_EQ(StatOf(folder + "/../victim").st_mode & 07777, 0600u);
    };
    const Swap swaps[] = {
        {"a symbolic link to another file",
         [](const std::string &f) { fs::create_symlink("../victim", f + "/out.pdf"); },
         [&](const std::string &f) {
             EXPECT_TRUE(fs::is_symlink(f + "/out.pdf"));
             victimUntouched(f);
         }},
        {"a dangling symbolic link",
         [](const std::string &f) { fs::create_symlink("made-through-the-link", f + "/out.pdf"); },
         [](const std::string &f) {
             EXPECT_TRUE(fs::is_symlink(f + "/out.pdf"));
             EXPECT_FALSE(fs::exists(f + "/made-through-the-link"));
         }},
        {"a FIFO", [](const std::string &f) { ASSERT_EQ(mkfifo((f + "/out.pdf").c_str(), 0666), 0); },
         [](const std::string &f) { EXPECT_TRUE(fs::is_fifo(f + "/out.pdf")); }},
        {"another regular file", [](const std::string &f) { testpdf::writeFile(f + "/out.pdf", "someone else's"); },
         [](const std::string &f) { EXPECT_EQ(testpdf::readFile(f + "/out.pdf"), "someone else's"); }},
        {"nothing", [](const std::string &) {},
         [](const std::string &f) { EXPECT_FALSE(fs::exists(fs::symlink_status(f + "/out.pdf"))); }},
    };
    for (const bool whileWriting : {false, true}) {
        for (const Swap &swap : swaps) {
            SCOPED_TRACE(std::string(swap.what) + (whileWriting ? ", while the output is written" : ", before"));
            testpdf::TempDir dir;
            const std::string folder = dir.file("shared");
            ASSERT_TRUE(fs::create_directory(folder));
            ASSERT_TRUE(testpdf::writeFile(dir.file("victim"), "the victim's own bytes"));
            ASSERT_EQ(chmod(dir.file("victim").c_str(), 0600), 0);
            Reservation reserved(folder, "out.pdf", 0600);
            const std::string path = folder + "/out.pdf";
            const auto replaceName = [&] {
                ASSERT_EQ(unlink(path.c_str()), 0);
                swap.put(folder);
            };

            OutputFile out;
            bool opened = false, committed = false;
            EXPECT_TRUE(testpdf::returnsWithoutWaitingOnFifo(path, [&] {
                if (!whileWriting)
                    replaceName();
                opened = out.OpenReserved(path.c_str(), reserved.text.c_str());
                if (!opened)
                    return;
                Write(out, "%PDF-1.4 body");
                if (whileWriting)
                    replaceName();
                committed = out.Commit();
            })) << "waited on the FIFO";
            EXPECT_EQ(opened, whileWriting);
            EXPECT_FALSE(committed);
            EXPECT_NE(out.Error().find(path + ": the file reserved for the output "), std::string::npos) << out.Error();
            swap.check(folder);
            for (const std::string &name : testpdf::namesIn(folder))
                EXPECT_EQ(name, "out.pdf") << "left behind";
        }
    }
}

TEST(ReservedOutput, AReservationThatNamesNoFolderAndFileIsRefused)
{
    testpdf::TempDir dir;
    Reservation reserved(dir.path().string(), "out.pdf", 0600);
    const std::string file = std::to_string(reserved.file), folder = std::to_string(reserved.folder);
    const int closed = dup(reserved.file);
    ASSERT_EQ(close(closed), 0);
    const std::string texts[] = {"",
                                 "7",
                                 "a b",
                                 folder + " " + file + " 1",
                                 "-1 " + file,
                                 folder + "  " + file,
                                 file + " " + file,     // a file where the folder belongs
                                 folder + " " + folder, // a folder where the file belongs
                                 std::to_string(closed) + " " + file};
    for (const std::string &text : texts) {
        SCOPED_TRACE("\"" + text + "\"");
        OutputFile out;
        EXPECT_FALSE(out.OpenReserved(dir.file("out.pdf").c_str(), text.c_str()));
        EXPECT_EQ(out.Error().rfind(dir.file("out.pdf") + ": ", 0), 0u) << out.Error();
        EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"out.pdf"});
        EXPECT_EQ(StatOf(dir.file("out.pdf")).st_size, 0);
    }
}

// Runs body in a child process, since giving up the outputs is for good; its exit status, or -1
// when it did not exit.
int InChild(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// What the child saw, as its exit status: AbandonAll answered that an output was put in place
// (1), and a commit after it succeeded (2).
constexpr int kAnsweredInPlace = 1;
constexpr int kCommittedAfter = 2;

TEST(AbandonedOutputs, AreNeverPutInPlaceAfterwardsAndLeaveNothingBehind)
{
    const std::string body = "%PDF-1.4 the new output";
    enum class Kind { ByPath, Reserved };
    const struct Case {
        const char *what;
        Kind kind;
        bool committedFirst;
    } cases[] = {
        {"written, not yet committed", Kind::ByPath, false},
        {"committed", Kind::ByPath, true},
        {"reserved, written, not yet committed", Kind::Reserved, false},
        {"reserved and committed", Kind::Reserved, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testpdf::TempDir dir;
        const std::string target = dir.file("out.pdf");
        std::string before;
        if (c.kind == Kind::ByPath) {
            before = "previous output";
            ASSERT_TRUE(testpdf::writeFile(target, before));
        }
        const int seen = InChild([&] {
            const long long committedBefore = OutputFile::Committed();
            OutputFile out;
            std::unique_ptr<Reservation> reserved;
            if (c.kind == Kind::Reserved)
                reserved = std::make_unique<Reservation>(dir.path().string(), "out.pdf", 0644);
            if (!(reserved ? out.OpenReserved(target.c_str(), reserved->text.c_str()) : out.Open(target.c_str())) ||
                !Write(out, body) || (c.committedFirst && !out.Commit()))
                return 100;
            int seen = OutputFile::AbandonAll() > committedBefore ? kAnsweredInPlace : 0;
            if (!c.committedFirst) {
                if (out.Commit())
                    seen |= kCommittedAfter;
                // Nor may a new output take a name.
                OutputFile later;
                if (later.Open(dir.file("later.pdf").c_str()) && Write(later, body) && later.Commit())
                    seen |= kCommittedAfter;
            }
            return seen;
        });
        EXPECT_EQ(seen, c.committedFirst ? kAnsweredInPlace : 0);
        EXPECT_EQ(testpdf::readFile(target), c.committedFirst ? body : before);
        EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"out.pdf"});
    }
}

// A commit on one thread and the giving up on another, at any moment of the commit: the output is
// either in place whole, and AbandonAll said so, or not at all, and no temporary file is left.
TEST(AbandonedOutputs, RaceACommitToOneOutcomeOrTheOther)
{
    const std::string body(1 << 16, 'x');
    // The moments of giving up spread over twice what one commit takes here.
    long long commitMicroseconds = 0;
    {
        testpdf::TempDir dir;
        OutputFile out;
        ASSERT_TRUE(out.Open(dir.file("out.pdf").c_str()) && Write(out, body));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(out.Commit());
        commitMicroseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    }
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        testpdf::TempDir dir;
        const std::string target = dir.file("out.pdf");
        ASSERT_TRUE(testpdf::writeFile(target, "previous output"));
        const auto delay = std::chrono::microseconds(random() % (2 * commitMicroseconds + 1));
        const int seen = InChild([&] {
            const long long committedBefore = OutputFile::Committed();
            OutputFile out;
            if (!out.Open(target.c_str()) || !Write(out, body))
                return 100;
            std::thread committer([&] { out.Commit(); });
            std::this_thread::sleep_for(delay);
            const int answer = OutputFile::AbandonAll() > committedBefore ? kAnsweredInPlace : 0;
            committer.join();
            return answer;
        });
        ASSERT_TRUE(seen == 0 || seen == kAnsweredInPlace) << seen;
        EXPECT_EQ(testpdf::readFile(target), seen == kAnsweredInPlace ? body : "previous output");
        EXPECT_EQ(testpdf::namesIn(dir.path().string()), std::vector<std::string>{"out.pdf"});
    }
}

} // namespace
