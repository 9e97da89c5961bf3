// A job's output in a folder that other users can write: what they put at the output's name (or
// at the input's, when saving in place) while the job is held is never followed nor written, a
// link put at the input's name is never read, a folder moved away from its path fails the job,
// and an output never gets a group or an ACL entry that its input did not have.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PDFProcessor/ZederoJob.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "tests/common/AclFiles.h"
#include "tests/common/PdfBuilder.h"
#include "tests/Application/SettingsFiles.h"
#include "tests/common/TestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kJobTimeoutMs = 180000;
constexpr gid_t kInputGroup = 12345;  // a group the test's process is not in
constexpr gid_t kFolderGroup = 54321; // the group of a set-group-ID folder

std::string smallPdf(const std::string& text)
{
    testpdf::PdfBuilder builder;
    builder.addPage("BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET\n",
                    "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>");
    return builder.build();
}

QVariantMap outputSettings(int method, const QString& folder = QString())
{
    return {{"common.output.savingMethod", method},
            {"common.output.addSuffix", method != CZederoJob::InPlace},
            {"common.output.suffix", QString()},
            {"common.output.savingURL", folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(folder)}};
}

struct stat statOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The text of a PDF file as pdftotext reads it.
std::string textOf(const std::string& pdf)
{
    std::string text;
    testpdf::runCommand("pdftotext -q " + testpdf::shellQuote(pdf) + " -", &text);
    return text;
}

// Answers the password question with the owner password, after doing what it was given.
class PromptThat : public CPasswordPrompt {
public:
    explicit PromptThat(std::function<void()> meanwhile) : m_meanwhile(std::move(meanwhile)) {}
    std::optional<QString> askPassword(const QString&) override
    {
        if (m_meanwhile)
            m_meanwhile();
        return QStringLiteral("owner");
    }

private:
    std::function<void()> m_meanwhile;
};

// A work folder that is no temporary area (only its "tmp" is one, where saving in place puts its
// temporary folder) and a FIFO where jobs are held once their output's name is taken.
class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = std::make_unique<QTemporaryDir>(QCoreApplication::applicationDirPath() +
                                               QStringLiteral("/outputsafety-XXXXXX"));
        ASSERT_TRUE(work->isValid());
        ASSERT_TRUE(fs::create_directory(path("tmp")));
        CZederoJob::setTemporaryAreas(QStringList{QString::fromStdString(path("tmp")) + QLatin1Char('/')});
        qputenv("TMPDIR", QByteArray::fromStdString(path("tmp")));
        holdPath = path("hold");
        ASSERT_EQ(::mkfifo(holdPath.c_str(), 0600), 0);
        qputenv("VANTRIM_TEST_JOB_HOLD", QByteArray::fromStdString(holdPath));
    }
    void TearDown() override
    {
        CInteraction::reset();
        if (holdWriter >= 0)
            ::close(holdWriter);
        qunsetenv("VANTRIM_TEST_JOB_HOLD");
        qunsetenv("VANTRIM_TEST_INPUT_HOLD");
        qunsetenv("TMPDIR");
        CZederoJob::setTemporaryAreas(std::nullopt);
    }

    std::string path(const std::string& name) const { return (fs::path(work->path().toStdString()) / name).string(); }
    // Folders of the work folder, made anew and empty.
    void freshFolders(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            fs::remove_all(path(name));
            ASSERT_TRUE(fs::create_directories(path(name)));
        }
    }

    std::shared_ptr<CZederoJob> start(const std::string& input, const QVariantMap& settings)
    {
        const QString settingsPath = QString::fromStdString(path("Settings.vantrim4"));
        writeSettings(settingsPath, settings);
        auto job =
            CZederoJob::create(QUrl::fromLocalFile(QString::fromStdString(input)), QUrl::fromLocalFile(settingsPath));
        job->start();
        return job;
    }
    static bool ended(const std::shared_ptr<CZederoJob>& job) { return job->statistics().contains("finishDate"); }

    // Opening the FIFO for writing succeeds once a held job has it open for reading.
    bool waitUntilHeld(const std::shared_ptr<CZederoJob>& job)
    {
        return QTest::qWaitFor(
                   [&] {
                       holdWriter = ::open(holdPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                       return holdWriter >= 0 || ended(job);
                   },
                   kJobTimeoutMs) &&
               holdWriter >= 0;
    }
    // The byte 'a' holds the job once more after its engine has returned.
    void release(char byte = 'g')
    {
        ASSERT_EQ(::write(holdWriter, &byte, 1), 1);
        ::close(std::exchange(holdWriter, -1));
    }
    // Waits for the job's end. A job that hangs on a FIFO at fifoPath is set free (the test has
    // failed by then), so that the test ends all the same.
    bool waitForEnd(const std::shared_ptr<CZederoJob>& job, const std::string& fifoPath)
    {
        const bool inTime = QTest::qWaitFor([&] { return ended(job); }, kJobTimeoutMs);
        while (!inTime && !job->waitForWorker(100)) {
            for (const int mode : {O_RDONLY, O_WRONLY}) {
                const int fd = ::open(fifoPath.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        return inTime && job->waitForWorker(kJobTimeoutMs);
    }

    // Lets a held job run to its end, which must be a finished one; *output is where it wrote.
    void runToCompletion(const std::shared_ptr<CZederoJob>& job, std::string* output)
    {
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        release();
        ASSERT_TRUE(waitForEnd(job, holdPath));
        ASSERT_EQ(job->mode(), CZederoJob::Complete) << job->log().join('\n').toStdString();
        *output = QFile::encodeName(job->outputPath()).toStdString();
    }

    std::unique_ptr<QTemporaryDir> work;
    std::string holdPath;
    int holdWriter = -1;
};

TEST_F(OutputSafety, ALinkOrFifoPutInPlaceOfTheReservedNameFailsTheJobAndTouchesNothing)
{
    const std::string victimPdf = smallPdf("someone else's document");
    const struct {
        const char* what;
        int method;
        bool intoFolder;   // saving method 2: into the folder "out"
        bool swapInput;    // the input's name is swapped, not the output's
        bool fifo;         // a FIFO is put there instead of a link to the victim
        const char* error; // part of the job's error message
    } cases[] = {
        {"beside the input, a link", CZederoJob::BesideInput, false, false, false,
         "the file reserved for the output was replaced by a symbolic link"},
        {"beside the input, a FIFO", CZederoJob::BesideInput, false, false, true,
         "the file reserved for the output was replaced by something that is not a regular file"},
        {"into a folder, a link", CZederoJob::IntoFolder, true, false, false,
         "the file reserved for the output was replaced by a symbolic link"},
        {"into a folder, a FIFO", CZederoJob::IntoFolder, true, false, true,
         "the file reserved for the output was replaced by something that is not a regular file"},
        {"in place, a link in the temporary folder", CZederoJob::InPlace, false, false, false,
         "the file reserved for the output was replaced by a symbolic link"},
        {"in place, the input swapped for a link", CZederoJob::InPlace, false, true, false,
         "it was replaced by a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = path("shared"), victim = path("victim.pdf");
        fs::remove_all(shared);
        ASSERT_TRUE(fs::create_directories(shared + "/out"));
        ASSERT_TRUE(testpdf::writeFile(victim, victimPdf));
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string input = shared + "/in.pdf";
        const std::string inputBytes = smallPdf("the input");
        ASSERT_TRUE(testpdf::writeFile(input, inputBytes));

        auto job =
            start(input, outputSettings(c.method, c.intoFolder ? QString::fromStdString(shared + "/out") : QString()));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        const std::string output = QFile::encodeName(job->outputPath()).toStdString();
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(output))) << output;
        ASSERT_EQ(fs::file_size(output), 0u);
        const std::string swapped = c.swapInput ? input : output;
        ASSERT_EQ(::unlink(swapped.c_str()), 0);
        if (c.fifo)
            ASSERT_EQ(::mkfifo(swapped.c_str(), 0666), 0);
        else
            fs::create_symlink(victim, swapped);
        release();

        ASSERT_TRUE(waitForEnd(job, swapped)) << "the job waited on what was put at " << swapped;
        EXPECT_EQ(job->mode(), CZederoJob::Failed);
        EXPECT_EQ(job->statistics().value("status"), "Failed");
        EXPECT_TRUE(job->errorMessage().contains(QLatin1String(c.error))) << job->errorMessage().toStdString();
        EXPECT_EQ(testpdf::readFile(victim), victimPdf);
        EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);
        // What was put there stays, except in the job's own temporary folder, which goes whole.
        if (c.method != CZederoJob::InPlace || c.swapInput) {
            EXPECT_TRUE(c.fifo ? fs::is_fifo(swapped) : fs::is_symlink(swapped));
        }
        if (!c.swapInput) {
            EXPECT_EQ(testpdf::readFile(input), inputBytes);
        }
        EXPECT_TRUE(QDir(QString::fromStdString(path("tmp"))).isEmpty());
    }
}

TEST_F(OutputSafety, AnOutputInASetGroupFolderKeepsItsInputsGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file a group the process is not in needs root";
    const struct {
        const char* what;
        bool inputInSharedFolder; // beside its input, else from "private" into the shared folder
    } cases[] = {
        {"beside its input", true},
        {"into the folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = path("shared"), mine = path("private");
        freshFolders({"shared", "private"});
        ASSERT_EQ(::chown(shared.c_str(), uid_t(-1), kFolderGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
        const std::string input = (c.inputInSharedFolder ? shared : mine) + "/in.pdf";
        ASSERT_TRUE(testpdf::writeFile(input, smallPdf("for the group only")));
        ASSERT_EQ(::chown(input.c_str(), uid_t(-1), kInputGroup), 0);
        ASSERT_EQ(::chmod(input.c_str(), 0640), 0);

        auto job = start(input, outputSettings(c.inputInSharedFolder ? CZederoJob::BesideInput : CZederoJob::IntoFolder,
                                               c.inputInSharedFolder ? QString() : QString::fromStdString(shared)));
        std::string output;
        ASSERT_NO_FATAL_FAILURE(runToCompletion(job, &output));
        EXPECT_EQ(fs::path(output).parent_path(), fs::path(shared));
        const struct stat info = statOf(output);
        EXPECT_EQ(info.st_gid, kInputGroup);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(info.st_mode & 07777, 0640u & ~mask);
    }
}

// Another user who keeps the input in a folder of theirs swaps its name for a link to a file they
// may not read: as the job asks for the password (before it looks at its settings), or once the
// output's name is taken. The job reads only the file it opened at its start; saving in place
// replaces only that file, and only while its name still holds it.
TEST_F(OutputSafety, ALinkPutAtTheInputsNameIsNeverReadNorReplaced)
{
    enum Moment { AtPassword, OnceReserved };
    const struct {
        const char* what;
        int method;
        Moment swapped;
        bool putBack;      // the input is put back at its name once the output is reserved
        const char* error; // part of the job's error message, or nothing for a job that finishes
    } cases[] = {
        {"beside the input, swapped at the password", CZederoJob::BesideInput, AtPassword, false, nullptr},
        {"beside the input, swapped once reserved", CZederoJob::BesideInput, OnceReserved, false, nullptr},
        {"into a folder, swapped at the password", CZederoJob::IntoFolder, AtPassword, false, nullptr},
        {"into a folder, swapped once reserved", CZederoJob::IntoFolder, OnceReserved, false, nullptr},
        {"in place, swapped at the password and put back", CZederoJob::InPlace, AtPassword, true, nullptr},
        {"in place, swapped at the password", CZederoJob::InPlace, AtPassword, false,
         "it was replaced by a symbolic link"},
        {"in place, swapped once reserved", CZederoJob::InPlace, OnceReserved, false,
         "it was replaced by a symbolic link"},
    };
    const std::string secretFolder = path("secret"), secret = secretFolder + "/secret.pdf";
    ASSERT_TRUE(fs::create_directory(secretFolder));
    ASSERT_EQ(::chmod(secretFolder.c_str(), 0700), 0);
    const std::string secretBytes = smallPdf("the secret");
    const std::string plain = path("plain.pdf"), locked = path("locked.pdf");
    ASSERT_TRUE(testpdf::writeFile(plain, smallPdf("the input")));
    ASSERT_EQ(testpdf::runCommand("qpdf --encrypt user owner 256 -- " + testpdf::shellQuote(plain) + " " +
                                  testpdf::shellQuote(locked)),
              0);
    const std::string lockedBytes = testpdf::readFile(locked);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = path("shared"), input = shared + "/in.pdf", kept = shared + "/.kept";
        fs::remove_all(shared);
        ASSERT_TRUE(fs::create_directories(shared + "/out"));
        ASSERT_TRUE(testpdf::writeFile(secret, secretBytes));
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_TRUE(testpdf::writeFile(input, lockedBytes));
        ASSERT_EQ(::chmod(input.c_str(), 0644), 0);
        const std::function<void()> swap = [&] {
            ASSERT_EQ(::rename(input.c_str(), kept.c_str()), 0);
            fs::create_symlink(secret, input);
        };
        CInteraction::setPasswordPrompt(std::make_shared<PromptThat>(c.swapped == AtPassword ? swap : nullptr));

        auto job = start(input, outputSettings(c.method, c.method == CZederoJob::IntoFolder
                                                             ? QString::fromStdString(shared + "/out")
                                                             : QString()));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        if (c.swapped == OnceReserved)
            swap();
        if (c.putBack) {
            ASSERT_EQ(::rename(kept.c_str(), input.c_str()), 0);
        }
        release();
        ASSERT_TRUE(waitForEnd(job, holdPath));

        EXPECT_EQ(testpdf::readFile(secret), secretBytes);
        EXPECT_EQ(statOf(secret).st_mode & 07777, 0600u);
        if (c.error) {
            EXPECT_EQ(job->mode(), CZederoJob::Failed);
            EXPECT_TRUE(job->errorMessage().contains(QLatin1String(c.error))) << job->errorMessage().toStdString();
            EXPECT_TRUE(fs::is_symlink(input));
            EXPECT_EQ(testpdf::readFile(kept), lockedBytes);
            continue;
        }
        ASSERT_EQ(job->mode(), CZederoJob::Complete) << job->log().join('\n').toStdString();
        const std::string output = QFile::encodeName(job->outputPath()).toStdString();
        EXPECT_EQ(c.method == CZederoJob::InPlace, output == input) << output;
        const std::string text = textOf(output);
        EXPECT_NE(text.find("the input"), std::string::npos) << text;
        EXPECT_EQ(text.find("the secret"), std::string::npos) << text;
    }
}

// Someone moves the folder the output goes into (the input's, beside it or in place of it) while
// the job runs, and puts a link to another folder or a new folder at its path: the job fails
// saying so, takes its output away and changes nothing in either folder.
TEST_F(OutputSafety, AFolderMovedWhileTheJobRunsFailsIt)
{
    const struct {
        const char* what;
        int method;
        const char* moved; // the folder moved, under the work folder
        bool link;         // a link to "elsewhere" is put at its path, else a new folder
    } cases[] = {
        {"beside the input, its folder linked elsewhere", CZederoJob::BesideInput, "shared", true},
        {"beside the input, a new folder in its place", CZederoJob::BesideInput, "shared", false},
        {"into a folder linked elsewhere", CZederoJob::IntoFolder, "shared/out", true},
        {"into a folder with a new folder in its place", CZederoJob::IntoFolder, "shared/out", false},
        {"in place, its folder linked elsewhere", CZederoJob::InPlace, "shared", true},
    };
    const std::string inputBytes = smallPdf("the input");
    const std::string elsewhereBytes = smallPdf("another document");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = path("shared"), elsewhere = path("elsewhere"), movedTo = path("moved");
        for (const std::string& folder : {shared, elsewhere, movedTo})
            fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directories(shared + "/out"));
        ASSERT_TRUE(fs::create_directories(elsewhere + "/out"));
        ASSERT_TRUE(testpdf::writeFile(shared + "/in.pdf", inputBytes));
        ASSERT_TRUE(testpdf::writeFile(elsewhere + "/in.pdf", elsewhereBytes));
        const std::string moved = path(c.moved);
        const std::vector<std::string> movedNames = testpdf::namesIn(moved);
        const std::vector<std::string> elsewhereNames = testpdf::namesIn(elsewhere);

        auto job = start(shared + "/in.pdf",
                         outputSettings(c.method, c.method == CZederoJob::IntoFolder
                                                      ? QString::fromStdString(shared + "/out")
                                                      : QString()));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        ASSERT_EQ(::rename(moved.c_str(), movedTo.c_str()), 0);
        if (c.link) {
            fs::create_directory_symlink(elsewhere + (c.method == CZederoJob::IntoFolder ? "/out" : ""), moved);
        } else {
            ASSERT_TRUE(fs::create_directory(moved));
        }
        release();
        ASSERT_TRUE(waitForEnd(job, holdPath));

        EXPECT_EQ(job->mode(), CZederoJob::Failed);
        EXPECT_TRUE(job->errorMessage().contains(QLatin1String("was moved or replaced while the job ran")))
            << job->errorMessage().toStdString();
        EXPECT_EQ(testpdf::namesIn(movedTo), movedNames) << "the output is left in the moved folder";
        EXPECT_EQ(testpdf::namesIn(elsewhere), elsewhereNames);
        const std::string movedInput = c.method == CZederoJob::IntoFolder ? shared + "/in.pdf" : movedTo + "/in.pdf";
        EXPECT_EQ(testpdf::readFile(movedInput), inputBytes);
        EXPECT_EQ(testpdf::readFile(elsewhere + "/in.pdf"), elsewhereBytes);
        EXPECT_TRUE(QDir(QString::fromStdString(path("tmp"))).isEmpty());
    }
}

// Someone exchanges the input's folder for a link to another folder, which holds a file of the
// input's name, just after the job has opened its input: the job makes its output only in the
// folder it opened the input from, fails once that folder's path leads elsewhere, and puts nothing
// in the other folder.
TEST_F(OutputSafety, AnInputsFolderLinkedElsewhereAsTheJobOpensItGetsNothingThere)
{
    const struct {
        const char* what;
        int method;
    } cases[] = {
        {"beside the input", CZederoJob::BesideInput},
        {"into a folder that is the input's own", CZederoJob::IntoFolder},
        {"in place", CZederoJob::InPlace},
    };
    const std::string inputHold = path("input hold");
    ASSERT_EQ(::mkfifo(inputHold.c_str(), 0600), 0);
    qputenv("VANTRIM_TEST_INPUT_HOLD", QByteArray::fromStdString(inputHold));
    const std::string inputBytes = smallPdf("the input");
    const std::string elsewhereBytes = smallPdf("another document");
    const std::string shared = path("shared"), elsewhere = path("elsewhere"), movedTo = path("moved");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& folder : {shared, elsewhere, movedTo})
            fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directories(shared));
        ASSERT_TRUE(fs::create_directories(elsewhere));
        ASSERT_TRUE(testpdf::writeFile(shared + "/in.pdf", inputBytes));
        ASSERT_TRUE(testpdf::writeFile(elsewhere + "/in.pdf", elsewhereBytes));

        // The job's start holds the main thread at the FIFO: the folder is exchanged from another.
        std::atomic<bool> startReturned{false};
        bool exchanged = false;
        std::thread other([&] {
            int fifo = -1;
            while (!startReturned && (fifo = ::open(inputHold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fifo < 0)
                return;
            std::error_code error;
            exchanged = ::rename(shared.c_str(), movedTo.c_str()) == 0 &&
                        (fs::create_directory_symlink(elsewhere, shared, error), !error);
            const char byte = 'g';
            exchanged = ::write(fifo, &byte, 1) == 1 && exchanged;
            ::close(fifo);
        });
        auto job = start(shared + "/in.pdf", outputSettings(c.method, c.method == CZederoJob::IntoFolder
                                                                          ? QString::fromStdString(shared)
                                                                          : QString()));
        startReturned = true;
        other.join();
        ASSERT_TRUE(exchanged);
        if (waitUntilHeld(job))
            release();
        ASSERT_TRUE(waitForEnd(job, holdPath));

        EXPECT_EQ(job->mode(), CZederoJob::Failed) << job->outputPath().toStdString();
        EXPECT_TRUE(job->errorMessage().contains(QLatin1String("was moved or replaced while the job ran")))
            << job->errorMessage().toStdString();
        EXPECT_EQ(testpdf::namesIn(elsewhere), std::vector<std::string>{"in.pdf"});
        EXPECT_EQ(testpdf::readFile(elsewhere + "/in.pdf"), elsewhereBytes);
        EXPECT_EQ(testpdf::namesIn(movedTo), std::vector<std::string>{"in.pdf"}) << "the output is left behind";
        EXPECT_EQ(testpdf::readFile(movedTo + "/in.pdf"), inputBytes);
        EXPECT_TRUE(QDir(QString::fromStdString(path("tmp"))).isEmpty());
    }
}

// The folder is moved once the engine has put the output in it, and someone else's file takes the
// output's name there: the job fails saying that it left that file, which stays as it was.
TEST_F(OutputSafety, AFileThatTookTheOutputsNameInAMovedFolderIsNotRemoved)
{
    const struct {
        const char* what;
        int method;
        const char* moved; // the folder moved, under the work folder
    } cases[] = {
        {"beside the input", CZederoJob::BesideInput, "shared"},
        {"into a folder", CZederoJob::IntoFolder, "shared/out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        freshFolders({"shared", "shared/out"});
        fs::remove_all(path("moved"));
        ASSERT_TRUE(testpdf::writeFile(path("shared/in.pdf"), smallPdf("the input")));
        auto job =
            start(path("shared/in.pdf"), outputSettings(c.method, c.method == CZederoJob::IntoFolder
                                                                      ? QString::fromStdString(path("shared/out"))
                                                                      : QString()));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        const std::string name = fs::path(QFile::encodeName(job->outputPath()).toStdString()).filename();
        const std::string output = path(c.moved) + "/" + name;
        release('a');
        // Held again once the engine's output has taken the name.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(output) && fs::file_size(output) > 0; }, kJobTimeoutMs));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        ASSERT_EQ(::rename(path(c.moved).c_str(), path("moved").c_str()), 0);
        ASSERT_TRUE(fs::create_directory(path(c.moved)));
        const std::string theirs = path("moved/" + name);
        ASSERT_EQ(::unlink(theirs.c_str()), 0);
        ASSERT_TRUE(testpdf::writeFile(theirs, "their own file"));
        release();
        ASSERT_TRUE(waitForEnd(job, holdPath));

        EXPECT_EQ(job->mode(), CZederoJob::Failed);
        EXPECT_TRUE(job->errorMessage().contains(QLatin1String("was moved or replaced while the job ran")))
            << job->errorMessage().toStdString();
        EXPECT_TRUE(job->errorMessage().contains(
            QString::fromStdString("\"" + name + "\" there is not the job's output and was left as it is")))
            << job->errorMessage().toStdString();
        EXPECT_EQ(testpdf::readFile(theirs), "their own file");
    }
}

// Saving in place, the job's temporary folder goes at its end only from where the job made it:
// when a folder on its path was exchanged for a link to another folder holding a folder of the
// same name, that folder and what is in it stay.
TEST_F(OutputSafety, TheTemporaryFolderGoesOnlyFromWhereTheJobMadeIt)
{
    ASSERT_TRUE(fs::create_directories(path("shared")));
    ASSERT_TRUE(fs::create_directories(path("elsewhere")));
    ASSERT_TRUE(testpdf::writeFile(path("shared/in.pdf"), smallPdf("the input")));
    auto job = start(path("shared/in.pdf"), outputSettings(CZederoJob::InPlace));
    ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
    const std::vector<std::string> made = testpdf::namesIn(path("tmp"));
    ASSERT_EQ(made.size(), 1u);
    const std::string theirs = path("elsewhere/" + made.front());
    ASSERT_TRUE(fs::create_directory(theirs));
    ASSERT_TRUE(testpdf::writeFile(theirs + "/in.pdf", "their own file"));
    ASSERT_EQ(::rename(path("tmp").c_str(), path("tmp moved").c_str()), 0);
    fs::create_directory_symlink(path("elsewhere"), path("tmp"));
    job->cancel();
    release();
    ASSERT_TRUE(waitForEnd(job, holdPath));

    EXPECT_EQ(job->mode(), CZederoJob::Cancelled);
    EXPECT_EQ(testpdf::readFile(theirs + "/in.pdf"), "their own file");
}

// A folder whose default ACL lets another user read every new file: the output gets no more
// readers than its input has, whether it goes beside the input, into the folder or in its place,
// and keeps the entries of an input's own ACL.
TEST_F(OutputSafety, AFoldersDefaultAclAddsNoReaderToTheOutput)
{
    if (!testpdf::aclsSupported(path("")))
        GTEST_SKIP() << "the file system keeps no ACLs";
    const char* const everyoneReads = "u::rwx,g::r-x,o::r-x,u:65534:r--,m::r-x";
    const struct {
        const char* what;
        int method;
        const char* inputAcl; // the input's own access ACL
        const char* expected; // the output's, beyond its bits
    } cases[] = {
        {"beside the input", CZederoJob::BesideInput, "u::rw-,g::r--,o::---", ""},
        {"into the folder", CZederoJob::IntoFolder, "u::rw-,g::r--,o::---", ""},
        {"in place of the input", CZederoJob::InPlace, "u::rw-,g::r--,o::---", ""},
        {"beside an input with an ACL of its own", CZederoJob::BesideInput, "u::rw-,g::r--,o::---,u:4242:r--,m::r--",
         "user::rw-,user:4242:r--,group::r--,mask::r--,other::---"},
        {"in place of an input with an ACL of its own", CZederoJob::InPlace, "u::rw-,g::r--,o::---,u:4242:r--,m::r--",
         "user::rw-,user:4242:r--,group::r--,mask::r--,other::---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = path("shared"), mine = path("private");
        freshFolders({"shared", "private"});
        ASSERT_TRUE(testpdf::setAcl(shared, everyoneReads, true));
        const std::string input = (c.method == CZederoJob::IntoFolder ? mine : shared) + "/in.pdf";
        ASSERT_TRUE(testpdf::writeFile(input, smallPdf("for the owner and the group")));
        ASSERT_TRUE(testpdf::setAcl(input, c.inputAcl));

        auto job = start(input, outputSettings(c.method, c.method == CZederoJob::IntoFolder
                                                             ? QString::fromStdString(shared)
                                                             : QString()));
        std::string output;
        ASSERT_NO_FATAL_FAILURE(runToCompletion(job, &output));
        EXPECT_EQ(fs::path(output).parent_path(), fs::path(shared));
        EXPECT_EQ(testpdf::extendedAcl(output), c.expected);
        EXPECT_EQ(statOf(output).st_mode & 077, 040u);
    }
}

} // namespace
