// A job's output in a folder that other users can write: what they put at the output's name (or
// at the input's, when saving in place) while the job is held is never followed nor written, and
// an output never gets a group that its input did not have.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/PDFProcessor/ZederoJob.h"
#include "Application/Source/ZederoDocumentModel.h"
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
        if (holdWriter >= 0)
            ::close(holdWriter);
        qunsetenv("VANTRIM_TEST_JOB_HOLD");
        qunsetenv("TMPDIR");
        CZederoJob::setTemporaryAreas(std::nullopt);
    }

    std::string path(const std::string& name) const { return (fs::path(work->path().toStdString()) / name).string(); }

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
    void release()
    {
        ASSERT_EQ(::write(holdWriter, "g", 1), 1);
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
        fs::remove_all(shared);
        fs::remove_all(mine);
        ASSERT_TRUE(fs::create_directory(shared));
        ASSERT_TRUE(fs::create_directory(mine));
        ASSERT_EQ(::chown(shared.c_str(), uid_t(-1), kFolderGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
        const std::string input = (c.inputInSharedFolder ? shared : mine) + "/in.pdf";
        ASSERT_TRUE(testpdf::writeFile(input, smallPdf("for the group only")));
        ASSERT_EQ(::chown(input.c_str(), uid_t(-1), kInputGroup), 0);
        ASSERT_EQ(::chmod(input.c_str(), 0640), 0);

        auto job = start(input, outputSettings(c.inputInSharedFolder ? CZederoJob::BesideInput : CZederoJob::IntoFolder,
                                               c.inputInSharedFolder ? QString() : QString::fromStdString(shared)));
        ASSERT_TRUE(waitUntilHeld(job)) << job->errorMessage().toStdString();
        release();
        ASSERT_TRUE(waitForEnd(job, holdPath));
        ASSERT_EQ(job->mode(), CZederoJob::Complete) << job->log().join('\n').toStdString();
        const std::string output = QFile::encodeName(job->outputPath()).toStdString();
        EXPECT_EQ(fs::path(output).parent_path(), fs::path(shared));
        const struct stat info = statOf(output);
        EXPECT_EQ(info.st_gid, kInputGroup);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(info.st_mode & 07777, 0640u & ~mask);
    }
}

} // namespace
