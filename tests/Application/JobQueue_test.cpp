// Jobs on real PDF files through the queue, the output rule and the job history.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <sys/stat.h>

#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/AppKit/RowMoves.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Foundation/Engine.h"
#include "Application/Source/Foundation/FileComment.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/PDFProcessor/ZederoJob.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Scripting/JobQueueProcessor.h"
#include "Application/Source/VantrimController.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "tests/Application/SettingsFiles.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// Readable texts in failure messages.
static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Ceiling for every wait on a job in these tests: 180000 ms is three minutes, and when qWaitFor
// runs out it returns false, so the surrounding ASSERT fails instead of the test hanging.
constexpr int kJobTimeoutMs = 180000;

// Resolves a corpus name against "../shared/corpus/" under VANTRIM_SOURCE_DIR, or under the
// current directory when that variable is unset. For example, a root of /src/app and the name
// x.pdf give /src/app/../shared/corpus/x.pdf.
QString corpusFile(const QString& name)
{
    const QString root = qEnvironmentVariable("VANTRIM_SOURCE_DIR", QDir::currentPath());
    return QDir(root).absoluteFilePath(QStringLiteral("../shared/corpus/") + name);
}

// Runs the external qpdf tool with --check on the file. The result is true only when qpdf finishes
// within 120 s, exits normally and returns code 0. A qpdf that cannot be started makes
// waitForFinished return false, so the check counts as failed.
bool qpdfCheckPasses(const QString& path, const QString& password = QString())
{
    QProcess qpdf;
    QStringList arguments{QStringLiteral("--check"), path};
    // The password option is prepended so that it comes before the file path in qpdf's arguments.
    if (!password.isEmpty())
        arguments.prepend(QStringLiteral("--password=") + password);
    qpdf.start(QStringLiteral("qpdf"), arguments);
    return qpdf.waitForFinished(120000) && qpdf.exitStatus() == QProcess::NormalExit && qpdf.exitCode() == 0;
}

// Returns the whole file, or an empty array when the file cannot be opened. A missing file
// therefore compares equal to an empty one.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the four common.output keys. In the tables below, method 1 writes beside the input,
// method 2 writes into savingURL, and method 3 replaces the input by way of a temporary folder. An
// empty folder becomes an empty QUrl, which method 2 rejects with "Could not get path."
QVariantMap outputSettings(int method, bool suffix, const QString& suffixText = QString(),
                           const QString& folder = QString())
{
    return {{"common.output.savingMethod", method},
            {"common.output.addSuffix", suffix},
            {"common.output.suffix", suffixText},
            {"common.output.savingURL", folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(folder)}};
}

// A password prompt that cancels its job while it is up.
class CancellingPrompt : public CPasswordPrompt {
public:
    // Called from askPassword each time the prompt is up. The tests set it to cancel the job or to
    // delete all jobs. It must be set before the prompt is used, because calling an empty
    // std::function throws.
    std::function<void()> whileUp;
    // Still answers with a password after whileUp has run, so the tests check that the
    // cancellation made while the question was up wins over the answer.
    std::optional<QString> askPassword(const QString&) override
    {
        whileUp();
        return QStringLiteral("openpassword");
    }
};

// A work folder that is no temporary area (outputs there would go to the Desktop): only its "tmp"
// is one, wherever the project and so the work folder lie. A fresh history, recorded errors and
// scripted passwords.
class JobTest : public ::testing::Test {
protected:
    // Skips the test when the corpus is absent. Otherwise it builds the work folder beside the
    // application instead of in the system temporary folder, registers only its "tmp" subfolder as
    // a temporary area, and empties the shared history so entries can be counted and read with
    // last(). It installs an error recorder and writes default settings that put the output beside
    // the input with a suffix.
    void SetUp() override
    {
        if (!QFileInfo::exists(corpusFile(QStringLiteral("pdflatex-image.pdf"))))
            GTEST_SKIP() << testpdf::missingCorpus();
        // The XXXXXX template gives each test its own folder, which QTemporaryDir removes when it
        // is destroyed.
        work =
            std::make_unique<QTemporaryDir>(QCoreApplication::applicationDirPath() + QStringLiteral("/jobwork-XXXXXX"));
        ASSERT_TRUE(work->isValid());
        // The trailing slash makes the area the folder "tmp" itself.
        CZederoJob::setTemporaryAreas(QStringList{path(QStringLiteral("tmp/"))});
        // Guards the premise of every output check: if the work folder counted as temporary,
        // outputs written beside its inputs would move to the Desktop.
        ASSERT_FALSE(CZederoJob::isInTemporaryArea(work->path() + QLatin1Char('/')));
        ASSERT_TRUE(CJobHistoryController::instance().clear());
        errors = std::make_shared<CRecordingErrorPresenter>();
        CInteraction::setErrorPresenter(errors);
        settings = path(QStringLiteral("Settings.vantrim4"));
        // No suffix text is given, so the outputs get the default " (shrunk)", as the
        // JobOutputPath table shows for an empty suffix.
        writeSettings(settings, outputSettings(1, true));
    }
    // Deletes all jobs before the queue is destroyed so that no worker outlives the test. It then
    // restores the interaction hooks, the skip preference, TMPDIR and the temporary areas that
    // single tests change.
    void TearDown() override
    {
        if (queue)
            queue->deleteAllJobs();
        queue.reset();
        CInteraction::reset();
        CUserDefaults::standard().removeValue(QStringLiteral("AlwaysSkipEncryptedPDFFiles"));
        qunsetenv("TMPDIR");
        CZederoJob::setTemporaryAreas(std::nullopt);
    }

    QString path(const QString& name) const { return work->filePath(name); }
    // Copies a corpus file into the work folder under the name `as`, or under its own name. The
    // result of the copy is not checked, and the target path is returned either way.
    QString copyOfCorpus(const QString& name, const QString& as = QString())
    {
        const QString target = path(as.isEmpty() ? name : as);
        QFile::copy(corpusFile(name), target);
        return target;
    }
    // Creates a job for the input, using the fixture's settings when none are given, and hands it
    // to the queue. The returned pointer lets the test read the job's mode and statistics after
    // the queue has dropped it.
    std::shared_ptr<CZederoJob> enqueue(const QString& input, const QString& settingsPath = QString())
    {
        auto job = CZederoJob::create(QUrl::fromLocalFile(input),
                                      QUrl::fromLocalFile(settingsPath.isEmpty() ? settings : settingsPath));
        queue->runJob(job);
        return job;
    }
    // True once the queue has neither active jobs nor a current job; false when kJobTimeoutMs runs
    // out first.
    bool waitUntilIdle()
    {
        return QTest::qWaitFor([&] { return queue->activeJobs().isEmpty() && !queue->currentJob(); }, kJobTimeoutMs);
    }
    // Entries come from the shared history instance in the order they were logged, so [0] is the
    // first job that ended.
    QList<CLogEntry> history() { return CJobHistoryController::instance().entries(); }
    // Lists files only, with hidden ones included and folders left out, and sorts them
    // case-sensitively. This puts "Settings.vantrim4" before lowercase names, matching the
    // expected lists, and keeps out a folder that has taken a file's name.
    QStringList filesInWork() const
    {
        QStringList files = QDir(work->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        files.sort(Qt::CaseSensitive);
        return files;
    }

    std::unique_ptr<QTemporaryDir> work;
    // Constructed together with the fixture, before SetUp runs. TearDown resets it so that its
    // jobs are gone before the next test.
    std::unique_ptr<CJobQueueController> queue = std::make_unique<CJobQueueController>();
    // Shared with CInteraction, so every error presented during a job lands in errors->errors for
    // counting.
    std::shared_ptr<CRecordingErrorPresenter> errors;
    QString settings;
};

// Drives outputPathForInput directly, with no job and no disk access apart from the Desktop
// folder. Each case gives either the expected path or, when expected is empty, the exact reason of
// the CException.
TEST(JobOutputPath, FollowsTheSavingMethodSuffixAndTemporaryAreas)
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // A suffix holding a slash must be refused, not joined into the path.
    QVariantMap suffixEscapes = outputSettings(1, true, "/../../evil");
    QVariantMap methodAsText = outputSettings(1, true), methodAsReal = outputSettings(1, true),
                methodAsBoolean = outputSettings(1, true);
    // The method given as text, a real and a boolean each gets the integer message, so none of
    // "3", 2.9 or true is converted to a method number.
    methodAsText["common.output.savingMethod"] = "3";
    methodAsReal["common.output.savingMethod"] = 2.9;
    methodAsBoolean["common.output.savingMethod"] = true;
    QVariantMap relativeFolder = outputSettings(2, false);
    // A file URL holding a relative path is refused as "out".
    relativeFolder["common.output.savingURL"] = QUrl::fromLocalFile("out");
    QVariantMap folderAsText = outputSettings(2, false);
    // A plain string where a URL is expected is refused, even though it holds an absolute path.
    folderAsText["common.output.savingURL"] = "/data/out";
    // The cases show: .PDF becomes .pdf; empty suffix text falls back to " (shrunk)"; in a.b.pdf
    // only the last extension is replaced; with methods 1 and 3, inputs under /tmp or /var/tmp go
    // to the Desktop; method 2 with a folder ignores where the input lies; methods 0 and 7 are
    // unknown.
    const struct {
        const char* input;
        QVariantMap settings;
        QString expected; // empty: an exception with the reason in error
        const char* error;
    } cases[] = {
        {"/data/in/report.PDF", outputSettings(1, true, " (shrunk)"), "/data/in/report (shrunk).pdf", ""},
        {"/data/in/report.PDF", outputSettings(1, true, ""), "/data/in/report (shrunk).pdf", ""},
        {"/data/in/a.b.pdf", outputSettings(1, true, "-small"), "/data/in/a.b-small.pdf", ""},
        {"/data/in/report.pdf", outputSettings(1, false), "/data/in/report.pdf", ""},
        {"/data/in/report.pdf", outputSettings(2, true, "-s", "/data/out"), "/data/out/report-s.pdf", ""},
        {"/data/in/report.pdf", outputSettings(2, false, "", "/data/out"), "/data/out/report.pdf", ""},
        {"/data/in/report.pdf", outputSettings(2, true), "", "Could not get path."},
        {"/data/in/report.pdf", outputSettings(3, true), "/work/temporary/report.pdf", ""},
        {"/tmp/x/report.PDF", outputSettings(1, true, ""), desktop + "/report (shrunk).pdf", ""},
        {"/var/tmp/report.pdf", outputSettings(3, true), desktop + "/report.pdf", ""},
        {"/tmp/report.pdf", outputSettings(2, false, "", "/data/out"), "/data/out/report.pdf", ""},
        {"/data/in/report.pdf", outputSettings(7, true), "", "Unknown saving method (7)."},
        {"/data/in/report.pdf", outputSettings(0, true), "", "Unknown saving method (0)."},
        {"/data/in/caf\xe9.pdf", outputSettings(1, true), CFileNaming::decodeName("/data/in/caf\xe9 (shrunk).pdf"),
         ""}, // a Latin-1 byte
        {"/data/in/report.pdf", suffixEscapes, "", "The suffix of output files (\"/../../evil\") must not hold \"/\"."},
        {"/data/in/report.pdf", methodAsText, "", "The setting \"common.output.savingMethod\" must hold an integer."},
        {"/data/in/report.pdf", methodAsReal, "", "The setting \"common.output.savingMethod\" must hold an integer."},
        {"/data/in/report.pdf", methodAsBoolean, "",
         "The setting \"common.output.savingMethod\" must hold an integer."},
        {"/data/in/report.pdf", relativeFolder, "", "The output folder \"out\" is no absolute path."},
        {"/data/in/report.pdf", folderAsText, "", "The setting \"common.output.savingURL\" must hold a URL."},
    };
    // Each case copies its map into a CKeyValueTree and passes "/work/temporary" as the temporary
    // folder that method 3 uses. A case that expects a path but throws fails the first expectation
    // in the catch, and the reason is printed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        try {
            CKeyValueTree settings;
            for (auto it = c.settings.cbegin(); it != c.settings.cend(); ++it)
                settings.setValue(it.key(), it.value());
            // The input bytes are decoded like file names, so the Latin-1 case reaches the job in
            // the same form as its expected path.
            const QString path = CZederoJob::outputPathForInput(CFileNaming::decodeName(c.input), settings.values(),
                                                                QStringLiteral("/work/temporary"));
            // Both sides are compared as encoded file-name bytes, the form that reaches the file
            // system.
            EXPECT_EQ(CFileNaming::encodeName(path), CFileNaming::encodeName(c.expected));
        } catch (const CException& e) {
            EXPECT_TRUE(c.expected.isEmpty()) << qPrintable(e.reason());
            EXPECT_EQ(e.reason().toStdString(), c.error);
        }
    }
    EXPECT_TRUE(QFileInfo(desktop).isDir()); // made when missing
    // QDir::tempPath() counts as a temporary area while the fixture's areas are unset, which is
    // the state for this fixture-less test.
    EXPECT_TRUE(CZederoJob::isInTemporaryArea(QDir::tempPath() + "/a.pdf"));
    // The area is matched as a folder, not as a text prefix: "/tmpfiles" starts with "/tmp" but is
    // not inside it.
    EXPECT_FALSE(CZederoJob::isInTemporaryArea("/tmpfiles/a.pdf"));
}

// Runs a real job for each saving method on copies of one corpus file, each copy with its own
// settings file. It checks the output path, that qpdf accepts the output, the history entry's
// sizes, dates and percentage, and the final progress. The in-place case also checks that mode,
// comment and an empty temporary folder are kept.
TEST_F(JobTest, EverySavingMethodWritesACheckedFileAndACompletedEntry)
{
    const QString outFolder = path(QStringLiteral("out"));
    QDir().mkpath(outFolder);
    const QString tmp = path(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    // TMPDIR points at the registered "tmp", so the in-place job's working copy lands there and
    // its removal can be checked.
    qputenv("TMPDIR", QFile::encodeName(tmp));
    const struct {
        QVariantMap settings;
        QString output;
    } cases[] = {
        {outputSettings(1, true), path("m1 (shrunk).pdf")},
        {outputSettings(1, false), path("m1b 2.pdf")}, // beside its own input: a numbered name
        {outputSettings(2, true, "-small", outFolder), outFolder + "/m2-small.pdf"},
        {outputSettings(3, true), path("m3.pdf")},
    };
    const QStringList inputs = {"m1.pdf", "m1b.pdf", "m2.pdf", "m3.pdf"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(inputs[i].toStdString());
        const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"), inputs[i]);
        // Owner read-write plus group read is 0640, the mode the in-place case expects to find
        // again.
        ASSERT_TRUE(
            QFile::setPermissions(input, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        // Records whether a comment could be set at all; the check later depends on it.
        const bool commented = setFileComment(input, QStringLiteral("kept"));
        const QString settingsPath = path(QStringLiteral("s%1.vantrim4").arg(i));
        writeSettings(settingsPath, cases[i].settings);
        // The size is read before the run because the in-place case overwrites the input.
        const qint64 inputSize = QFileInfo(input).size();
        auto job = enqueue(input, settingsPath);
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(job->mode(), CZederoJob::Complete) << qPrintable(job->log().join('\n'));
        EXPECT_EQ(job->outputUrl().toLocalFile(), cases[i].output);
        EXPECT_TRUE(qpdfCheckPasses(cases[i].output));
        // One job runs per iteration, so the last entry belongs to this job.
        const CLogEntry entry = history().last();
        EXPECT_EQ(entry.status, "Completed");
        EXPECT_EQ(entry.inputSize, inputSize);
        EXPECT_EQ(entry.outputSize, QFileInfo(cases[i].output).size());
        EXPECT_TRUE(entry.startDate && entry.finishDate && *entry.startDate <= *entry.finishDate);
        EXPECT_EQ(entry.outputUrl().toLocalFile(), cases[i].output);
        // A completed entry has both sizes, so a shrink percentage can be computed.
        EXPECT_TRUE(entry.shrunkPercentage().has_value());
        EXPECT_DOUBLE_EQ(job->progress()->doubleValue(), 1.0);
        if (i == 3) { // in place: the input's permission bits stay, the temporary folder goes
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(input).constData(), &st), 0);
            // The 07777 mask keeps the setuid, setgid and sticky bits as well, so any extra bit
            // would also fail.
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (commented) { // file systems without extended attributes keep no comments
                EXPECT_EQ(fileComment(input), QStringLiteral("kept"));
            }
            EXPECT_TRUE(QDir(tmp).isEmpty());
        }
    }
    EXPECT_TRUE(errors->errors.isEmpty());
}

// A regular file named in TMPDIR means no temporary folder can be made. The in-place job must fail
// with one error and a Failed entry, leave the input's bytes as they were, and have no percentage.
TEST_F(JobTest, InPlaceWithoutATemporaryFolderFailsAndKeepsTheInput)
{
    const QString blocker = path(QStringLiteral("not-a-folder"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("TMPDIR", QFile::encodeName(blocker)); // a file where the temporary folder must be
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    const QByteArray before = contents(input);
    writeSettings(settings, outputSettings(3, false));
    auto job = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(job->mode(), CZederoJob::Failed);
    EXPECT_EQ(contents(input), before);
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(history().last().status, "Failed");
    EXPECT_FALSE(history().last().shrunkPercentage().has_value());
}

// When the job reaches Scanning, the input is renamed to ".moved" and a folder is made under its
// old name, so the in-place replace cannot go there. The job must fail with this exact message,
// and neither the work folder nor tmp may keep a copy.
TEST_F(JobTest, AFailedReplaceInPlaceFailsTheJobAndLeavesNoCopy)
{
    const QString tmp = path(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    qputenv("TMPDIR", QFile::encodeName(tmp));
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    writeSettings(settings, outputSettings(3, false));
    auto job = enqueue(input);
    // While the engine runs, a folder takes the input's name, so the result cannot go there.
    QObject::connect(job.get(), &CZederoJob::modeChanged, [&](int mode) {
        if (mode == CZederoJob::Scanning) {
            QFile::rename(input, input + QStringLiteral(".moved"));
            QDir().mkdir(input);
        }
    });
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(job->mode(), CZederoJob::Failed);
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(errors->errors.first().localizedDescription(),
              "Could not put the shrunk file in place of " + input + ": it is not a regular file.");
    EXPECT_EQ(history().last().status, "Failed");
    // The folder made under the input's name is absent here only because filesInWork lists files
    // alone.
    EXPECT_EQ(filesInWork(), QStringList({"Settings.vantrim4", "pdflatex-image.pdf.moved"}));
    EXPECT_TRUE(QDir(tmp).isEmpty());
}

// A settings file that does not parse and one with a value the engine refuses must each fail the
// job without writing anything. Each job is waited on alone, so each failure is the last of its
// run and two errors are shown, unlike the three queued together in OnlyTheLastFailureIsShown.
TEST_F(JobTest, SettingsThatCannotBeUsedFailTheJob)
{
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    const QString damaged = path(QStringLiteral("Damaged.vantrim4"));
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The XML stops inside an open element, so the document is cut off.
    file.write("<?xml version=\"1.0\"?><value><value type=\"integer\" name=\"x\">");
    file.close();
    const QString refused = path(QStringLiteral("Refused.vantrim4"));
    // The JPEG quality is given as text where a number is needed.
    writeSettings(
        refused,
        {{"mode", "advanced"}, {"advanced.color.imageCompression", 1}, {"advanced.color.imageJPEGQuality", "abc"}});
    for (const QString& settingsPath : {damaged, refused}) {
        SCOPED_TRACE(settingsPath.toStdString());
        auto job = enqueue(input, settingsPath);
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(job->mode(), CZederoJob::Failed);
        EXPECT_EQ(filesInWork(),
                  QStringList({"Damaged.vantrim4", "Refused.vantrim4", "Settings.vantrim4", "pdflatex-image.pdf"}));
    }
    EXPECT_EQ(errors->errors.size(), 2);
}

// The scripted answers are used in order by the three asking jobs: nullopt skips the first, the
// correct password opens the second, and "wrong" fails the third. With AlwaysSkipEncryptedPDFFiles
// set, the fourth job is skipped without asking, so the prompt's count stays at 3. Skipped jobs
// still add Canceled entries, which makes four in all.
TEST_F(JobTest, PasswordsAreAskedForAndGivenAsBothPasswords)
{
    const QString input = copyOfCorpus(QStringLiteral("libreoffice-writer-password.pdf"));
    auto prompt = std::make_shared<CScriptedPasswordPrompt>(
        std::deque<std::optional<QString>>{std::nullopt, QStringLiteral("openpassword"), QStringLiteral("wrong")});
    CInteraction::setPasswordPrompt(prompt);

    auto skipped = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(skipped->statistics().value("status"), "Canceled");
    // A job skipped before it starts gets no start date.
    EXPECT_FALSE(skipped->statistics().contains("startDate"));
    EXPECT_TRUE(skipped->log().contains("User skipped encrypted PDF file."));

    auto opened = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(opened->statistics().value("status"), "Completed") << qPrintable(opened->log().join('\n'));
    EXPECT_TRUE(qpdfCheckPasses(opened->outputUrl().toLocalFile()));

    auto refused = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(refused->statistics().value("status"), "Failed");
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(errors->errors.first().localizedDescription(), "The provided password was incorrect.");
    EXPECT_EQ(prompt->files.size(), 3);

    CUserDefaults::standard().setValue(QStringLiteral("AlwaysSkipEncryptedPDFFiles"), true);
    auto automatic = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(automatic->statistics().value("status"), "Canceled");
    EXPECT_FALSE(automatic->statistics().contains("startDate"));
    EXPECT_TRUE(automatic->log().contains("Automatically skipped encrypted file."));
    EXPECT_EQ(prompt->files.size(), 3);
    EXPECT_EQ(history().size(), 4);
}

// With debugLogETSOPT set, the job writes Dump.txt on the Desktop. The dump must be readable by
// its owner alone (0600), must mention encryption, and must not contain either password. The
// output must open with the open password.
TEST_F(JobTest, TheOptionDumpIsPrivateAndHoldsNoPassword)
{
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    writeSettings(settings, {{"mode", "advanced"},
                             {"common.output.savingMethod", 1},
                             {"advanced.security.protected", true},
                             {"advanced.security.requireDocumentOpenPassword", true},
                             {"advanced.security.documentOpenPassword", "opensesame"},
                             {"advanced.security.password", "ownersecret"}});
    // Set just before the job and removed once it is idle, so the dump is written only for this
    // run.
    CUserDefaults::standard().setValue(QStringLiteral("debugLogETSOPT"), true);
    auto job = enqueue(input);
    ASSERT_TRUE(waitUntilIdle());
    CUserDefaults::standard().removeValue(QStringLiteral("debugLogETSOPT"));
    ASSERT_EQ(job->mode(), CZederoJob::Complete) << qPrintable(job->log().join('\n'));
    EXPECT_TRUE(qpdfCheckPasses(job->outputUrl().toLocalFile(), QStringLiteral("opensesame")));
    const QString dump =
        QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/Dump.txt");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dump).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QByteArray text = contents(dump);
    EXPECT_TRUE(text.contains("encrypt")) << text.constData();
    EXPECT_FALSE(text.contains("opensesame"));
    EXPECT_FALSE(text.contains("ownersecret"));
}

// First part: the queue is held when the job reaches Scanning. The engine stays busy while the job
// is paused, and cancelling then ends the job as Cancelled with a Canceled entry. Second part: the
// prompt cancels its job while asking. Neither part may leave files or errors behind.
TEST_F(JobTest, CancellingWhilePausedOrAskingLeavesNothingBehind)
{
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    auto paused = enqueue(input);
    // The worker waits while the main thread handles its mode change, so Hold lands mid-run.
    QObject::connect(paused.get(), &CZederoJob::modeChanged, [&](int mode) {
        if (mode == CZederoJob::Scanning)
            queue->actionPauseJobs();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return paused->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
    EXPECT_TRUE(CEngine::isBusy());
    paused->cancel();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(paused->mode(), CZederoJob::Cancelled);
    EXPECT_EQ(history().last().status, "Canceled");
    // The queue is resumed after the first part, otherwise the second job would never start.
    queue->actionResumeJobs();

    const QString locked = copyOfCorpus(QStringLiteral("libreoffice-writer-password.pdf"));
    auto prompt = std::make_shared<CancellingPrompt>();
    std::shared_ptr<CZederoJob> asking;
    // Captures asking by reference; it is assigned on the following lines, before any prompt can
    // be shown.
    prompt->whileUp = [&] { asking->cancel(); };
    CInteraction::setPasswordPrompt(prompt);
    asking = enqueue(locked);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(asking->statistics().value("status"), "Canceled");
    EXPECT_EQ(filesInWork(),
              QStringList({"Settings.vantrim4", "libreoffice-writer-password.pdf", "pdflatex-image.pdf"}));
    EXPECT_TRUE(errors->errors.isEmpty());
}

// Drives a job without the queue and holds it between start and run. With the hold kept, the job
// must reach Paused with no finish date and complete once resumed. With the hold withdrawn, it
// must run straight through. Either way the input stays unchanged.
TEST_F(JobTest, HoldBeforeTheJobRunsStartsItPaused)
{
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    const QByteArray original = contents(input);
    for (bool withdrawn : {false, true}) {
        SCOPED_TRACE(withdrawn ? "Hold withdrawn before the run" : "Hold kept");
        auto job = CZederoJob::create(QUrl::fromLocalFile(input), QUrl::fromLocalFile(settings));
        job->start();
        // The run is prepared on the main thread, so the job cannot be running yet.
        ASSERT_EQ(job->condition(), CZederoJob::NotRunning);
        job->pause();
        if (withdrawn)
            job->resume();
        if (!withdrawn) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return job->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
            EXPECT_FALSE(job->statistics().contains("finishDate"));
            job->resume();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return job->statistics().contains("finishDate"); }, kJobTimeoutMs));
        EXPECT_EQ(job->statistics().value("status"), "Completed");
        // The finish date is recorded before the worker thread ends, so the test waits for the
        // worker as well.
        EXPECT_TRUE(job->waitForWorker(kJobTimeoutMs));
        // Removing the output lets the second round get the same name rather than a numbered one.
        QFile::remove(job->outputUrl().toLocalFile());
    }
    EXPECT_EQ(contents(input), original);
}

TEST_F(JobTest, AJobHoldsItsOutputNameFromStartToEnd)
{
    // While a job runs its output's name is taken on disk, so that another program choosing a name
    // meanwhile does not pick the same one (two instances at once: HeadlessRun).
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    // The first job is paused at once, so it holds its output name while it waits.
    auto first = CZederoJob::create(QUrl::fromLocalFile(input), QUrl::fromLocalFile(settings));
    first->start();
    first->pause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
    const QString firstOutput = path(QStringLiteral("pdflatex-image (shrunk).pdf"));
    EXPECT_EQ(first->outputUrl().toLocalFile(), firstOutput);
    // The file exists on disk while the job is paused, so the next name chosen for that output is
    // numbered 2.
    EXPECT_TRUE(QFileInfo::exists(firstOutput));
    EXPECT_EQ(CFileNaming::pathForProcessedFile(firstOutput), path(QStringLiteral("pdflatex-image (shrunk) 2.pdf")));

    first->resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->statistics().contains("finishDate"); }, kJobTimeoutMs));
    EXPECT_EQ(first->statistics().value("status"), "Completed");
    EXPECT_TRUE(first->waitForWorker(kJobTimeoutMs));
    EXPECT_TRUE(qpdfCheckPasses(firstOutput));
    // The result gets the permission bits of a new file, never wider than its input's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {
    }, in{};
    ASSERT_EQ(::stat(QFile::encodeName(firstOutput).constData(), &st), 0);
    ASSERT_EQ(::stat(QFile::encodeName(input).constData(), &in), 0);
    // Example: with umask 022 and an input mode of 0600, 0666 & 0755 & 0600 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask & in.st_mode);

    // A job stopped after taking a name gives it back, but never removes what another program
    // has put there meanwhile.
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "name replaced by another file" : "name still held");
        auto stopped = CZederoJob::create(QUrl::fromLocalFile(input), QUrl::fromLocalFile(settings));
        stopped->start();
        stopped->pause();
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
        const QString held = stopped->outputUrl().toLocalFile();
        EXPECT_EQ(held, path(QStringLiteral("pdflatex-image (shrunk) 2.pdf")));
        if (replaced) {
            ASSERT_TRUE(QFile::remove(held));
            QFile other(held);
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            other.close();
        }
        stopped->cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped->statistics().contains("finishDate"); }, kJobTimeoutMs));
        EXPECT_TRUE(stopped->waitForWorker(kJobTimeoutMs));
        EXPECT_EQ(QFileInfo::exists(held), replaced);
    }
}

// Deleting all jobs while one is paused mid-run and another waits must free the engine and empty
// the queue at once. The paused job then ends as Canceled, with no history entry and no files left
// behind.
TEST_F(JobTest, QuittingMidRunStopsTheWorkerAndRecordsNothing)
{
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    auto job = enqueue(input);
    // A second, waiting job for the same input; deleteAllJobs must also drop it.
    enqueue(input);
    QObject::connect(job.get(), &CZederoJob::modeChanged, [&](int mode) {
        if (mode == CZederoJob::Scanning)
            job->pause();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return job->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
    queue->deleteAllJobs();
    EXPECT_FALSE(CEngine::isBusy());
    EXPECT_TRUE(queue->activeJobs().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return job->condition() == CZederoJob::NotRunning; }, kJobTimeoutMs));
    EXPECT_EQ(job->statistics().value("status"), "Canceled");
    EXPECT_TRUE(history().isEmpty());
    EXPECT_EQ(filesInWork(), QStringList({"Settings.vantrim4", "pdflatex-image.pdf"}));
}

// Each job's mode changes are counted across all three jobs, and the most that are ever scanning
// or shrinking at one time must be one. The queue is held at the first Scanning; the job must stay
// paused for 300 ms; after resuming, the entries must be Completed in enqueue order.
TEST_F(JobTest, JobsRunOneAtATimeInOrderAndHoldStopsTheQueue)
{
    QList<std::shared_ptr<CZederoJob>> jobs;
    int maxRunning = 0;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
        auto job = enqueue(copyOfCorpus(QStringLiteral("pdflatex-image.pdf"), QString::fromLatin1(name)));
        // Captures jobs by reference and reads it only on mode changes, which come after all three
        // have been appended.
        QObject::connect(job.get(), &CZederoJob::modeChanged, [&] {
            int running = 0;
            for (const auto& j : jobs)
                running += j->mode() == CZederoJob::Scanning || j->mode() == CZederoJob::Shrinking;
            maxRunning = std::max(maxRunning, running);
        });
        jobs.append(job);
    }
    QObject::connect(jobs[0].get(), &CZederoJob::modeChanged, [&](int mode) {
        if (mode == CZederoJob::Scanning)
            queue->actionPauseJobs();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs[0]->condition() == CZederoJob::Paused; }, kJobTimeoutMs));
    // While the queue is held, holding it again is not offered.
    EXPECT_FALSE(queue->canHold());
    EXPECT_FALSE(QTest::qWaitFor([&] { return jobs[0]->condition() == CZederoJob::NotRunning; }, 300));
    queue->actionResumeJobs();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(maxRunning, 1);
    const QList<CLogEntry> entries = history();
    ASSERT_EQ(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].status, "Completed");
        EXPECT_EQ(entries[i].inputUrl(), jobs[i]->inputUrl());
    }
}

// Three ways of removing the running job 0 and the waiting job 1 while job 0 is scanning. Each
// must give a Canceled entry for job 0, no entry for job 1, and a Completed entry for job 2.
TEST_F(JobTest, RemovingTheRunningJobCancelsItAndAWaitingOneLeavesNoEntry)
{
    using Jobs = QList<std::shared_ptr<CZederoJob>>;
    const std::function<void(CJobQueueController&, const Jobs&)> removals[] = {
        [](CJobQueueController& q, const Jobs& jobs) {
            q.actionDeleteJob({jobs[0], jobs[1]});
        },
        [](CJobQueueController& q, const Jobs&) {
            // Index 1 is removed first: removing 0 first would shift job 2 to index 1, and the
            // second call would then remove it instead of job 1.
            q.removeObjectFromActiveJobsAtIndex(1);
            q.removeObjectFromActiveJobsAtIndex(0);
        },
        [](CJobQueueController& q, const Jobs& jobs) { q.setActiveJobs({jobs[2]}); },
    };
    const QString input = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    for (const auto& remove : removals) {
        // Cleared each round, so that exactly two entries are expected per removal.
        ASSERT_TRUE(CJobHistoryController::instance().clear());
        const Jobs jobs = {enqueue(input), enqueue(input), enqueue(input)};
        QObject::connect(jobs[0].get(), &CZederoJob::modeChanged, [&](int mode) {
            if (mode == CZederoJob::Scanning)
                remove(*queue, jobs);
        });
        ASSERT_TRUE(waitUntilIdle());
        const QList<CLogEntry> entries = history();
        ASSERT_EQ(entries.size(), 2);
        EXPECT_EQ(entries[0].status, "Canceled");
        EXPECT_EQ(entries[1].status, "Completed");
        // The removed waiting job has ended as cancelled, without an entry.
        EXPECT_EQ(jobs[1]->mode(), CZederoJob::Cancelled);
        EXPECT_EQ(jobs[1]->statistics().value("status"), "Canceled");
        // The removed waiting job is detached from the queue.
        EXPECT_EQ(jobs[1]->delegate(), nullptr);
        EXPECT_EQ(jobs[2]->mode(), CZederoJob::Complete);
        // Removes job 2's output so that the next round's output gets the same name.
        QFile::remove(jobs[2]->outputUrl().toLocalFile());
    }
}

// Three jobs for missing inputs, queued together, each log a Failed entry, but only the last
// failure, that of gone3, is presented.
TEST_F(JobTest, OnlyTheLastFailureIsShown)
{
    for (const char* name : {"gone1.pdf", "gone2.pdf", "gone3.pdf"})
        enqueue(path(QString::fromLatin1(name)));
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(errors->errors.first().localizedDescription(), "PDF file " + path("gone3.pdf") + " no longer exists.");
    EXPECT_EQ(errors->errors.first().domain(), CZederoJob::kErrorDomain4);
    EXPECT_EQ(history().size(), 3);
}

// Each input goes through the script processor, and its single CJobEnd must be Failed with exactly
// the expected text. The cases are a missing file, a folder, a FIFO, and a link to /dev/zero, all
// refused as not regular files; a name of 249 characters, which fits, while adding " (shrunk)"
// makes 258 and exceeds the usual 255-byte limit; and a method-2 folder that does not exist.
TEST_F(JobTest, AScriptedFailureSaysWhatIsWrong)
{
    // A failure to write the output also says what to do about it.
    const QString kDifferentFolder = QStringLiteral(" Try selecting a different output directory.");
    const QString pdf = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    ASSERT_TRUE(QDir().mkdir(path("folder.pdf")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.pdf")).constData(), 0600), 0);
    // The link itself is not a regular file target, so the test expects the input to be refused
    // before anything is read from /dev/zero.
    ASSERT_TRUE(QFile::link("/dev/zero", path("zero.pdf")));
    // An input whose name fits, but not with the suffix.
    const QString longName = path(QString(245, 'n') + ".pdf");
    ASSERT_TRUE(QFile::copy(pdf, longName));
    const QString missingFolder = path(QStringLiteral("Missing.vantrim4"));
    writeSettings(missingFolder, outputSettings(2, false, QString(), path("no/such/folder")));
    const struct {
        QString input;
        QString settings;
        QString error;
    } cases[] = {
        {path("gone.pdf"), settings, "PDF file " + path("gone.pdf") + " no longer exists."},
        {path("folder.pdf"), settings, "PDF file " + path("folder.pdf") + " is not a regular file."},
        {path("fifo.pdf"), settings, "PDF file " + path("fifo.pdf") + " is not a regular file."},
        {path("zero.pdf"), settings, "PDF file " + path("zero.pdf") + " is not a regular file."},
        {longName, settings,
         "Could not write output PDF \"" + path(QString(245, 'n') + " (shrunk).pdf") + "\": file name too long." +
             kDifferentFolder},
        {pdf, missingFolder,
         "Could not write output PDF: folder \"" + path("no/such/folder") + "\" does not exist." + kDifferentFolder},
    };
    CJobQueueProcessor processor(*queue);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        QList<CJobEnd> ends;
        // Each end is appended from the callback, and the wait below requires exactly one end per
        // request.
        processor.process({c.input}, c.settings, true, [&](const CJobEnd& end) { ends.append(end); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return ends.size() == 1; }, kJobTimeoutMs));
        EXPECT_EQ(ends[0].result, CJobEnd::Result::Failed);
        EXPECT_EQ(ends[0].error, c.error);
    }
    // No output, complete or partial, may remain for any case; QDir::Files leaves out the
    // "folder.pdf" folder.
    EXPECT_EQ(QDir(work->path()).entryList(QDir::Files | QDir::Hidden).filter("shrunk"), QStringList());
}

// With the queue not running, a drop of any list holding a PDF is accepted, and every dropped file
// becomes a job, the text file included. A drop of text only, or one carrying moved-rows data, is
// refused. A job inserted with no input asks for a file; one inserted with no settings gets the
// default document. After resuming, the text file's job fails with code 6, the others complete,
// and the queue asks to terminate when empty.
TEST_F(JobTest, DroppedFilesBecomeJobsAndTheQueueQuitsWhenEmpty)
{
    queue->setRunning(false);
    CActiveJobsArrayController drops(*queue);
    const QString pdf = copyOfCorpus(QStringLiteral("pdflatex-image.pdf"));
    const QString text = path(QStringLiteral("notes.txt"));
    QFile(text).open(QIODevice::WriteOnly);
    QMimeData both, textOnly, rows;
    both.setUrls({QUrl::fromLocalFile(pdf), QUrl::fromLocalFile(text)});
    textOnly.setUrls({QUrl::fromLocalFile(text)});
    rows.setUrls({QUrl::fromLocalFile(pdf)});
    rows.setData(CRowMoves::kMovedRowsType, "x");
    EXPECT_TRUE(drops.validateDrop(&both));
    EXPECT_FALSE(drops.validateDrop(&textOnly));
    EXPECT_FALSE(drops.validateDrop(&rows));
    EXPECT_FALSE(drops.acceptDrop(&rows));
    ASSERT_TRUE(drops.acceptDrop(&both));
    ASSERT_EQ(queue->countOfActiveJobs(), 2);
    // Drop order is kept: the text file is the second job.
    EXPECT_EQ(queue->objectInActiveJobsAtIndex(1)->inputUrl().toLocalFile(), text);
    for (const auto& job : queue->activeJobs())
        job->setSettingsUrl(QUrl::fromLocalFile(settings));

    // A job without input asks for a file; one without settings gets the default document.
    auto chooser = std::make_shared<CScriptedFileChooser>(std::deque<QStringList>{{pdf}});
    CInteraction::setFileChooser(chooser);
    // Removing the settings folder and the defaultDocument value leaves Email.vantrim4, copied in
    // next, as the only document to fall back on.
    QDir(CFolders::settingsFolder()).removeRecursively();
    CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
    const QString defaultSettings = CFolders::settingsFolder() + QStringLiteral("/Email.vantrim4");
    ASSERT_TRUE(QFile::copy(settings, defaultSettings));
    CDocumentListController::instance().setDocuments(std::nullopt);
    auto bare = CZederoJob::create();
    // Input and settings are filled in at insertion; the checks below run before the job starts.
    queue->insertObjectInActiveJobsAtIndex(bare, 0);
    // The file is removed and the list reset again, so the settings URL is checked as it was set
    // at insertion, not looked up afresh.
    QFile::remove(defaultSettings);
    CDocumentListController::instance().setDocuments(std::nullopt);
    EXPECT_EQ(bare->inputUrl().toLocalFile(), pdf);
    EXPECT_EQ(bare->settingsUrl().toLocalFile(), defaultSettings);
    ASSERT_EQ(chooser->choices.size(), 1);
    EXPECT_EQ(chooser->choices.first().title, "Choose PDF file to process");
    QFile::copy(settings, defaultSettings); // the job reads it when it runs

    queue->setQuitAfterProcessing(true);
    // The spy is created before resuming so that a signal sent while waitUntilIdle runs is not
    // missed.
    QSignalSpy quit(queue.get(), &CJobQueueController::terminateRequested);
    queue->actionResumeJobs();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(history().last().status, "Failed"); // the text file does not open
    ASSERT_EQ(errors->errors.size(), 1);
    EXPECT_EQ(errors->errors.first().code(), 6);
    EXPECT_EQ(errors->errors.first().domain(), CZederoJob::kErrorDomain4);
    EXPECT_FALSE(errors->errors.first().localizedDescription().startsWith("An unknown error")); // the logged error
    EXPECT_TRUE(quit.wait(10000));
    EXPECT_EQ(bare->mode(), CZederoJob::Complete);
    QFile::remove(defaultSettings);
}

// Owner, group and the low 12 mode bits of a file, for comparing before and after a job.
struct FileStatus {
    uid_t owner;
    gid_t group;
    mode_t mode;
};

// On a failed stat it returns -1 ids and mode 0, so a missing output fails the mode comparison
// instead of crashing the test.
FileStatus statusOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {uid_t(-1), gid_t(-1), 0};
    return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

// Beside outputs get at most their input's mode after the umask. In-place outputs keep mode, owner
// and group. Outputs of password-protected inputs become 0600 and log that they are no longer
// protected. Example: with umask 022, 0644 & ~022 gives 0644 for the readable input.
TEST_F(JobTest, OutputsAreNeverMoreOpenThanTheirInputsAndInPlaceKeepsOwnerAndMode)
{
    const QString tmp = path(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    qputenv("TMPDIR", QFile::encodeName(tmp));
    const bool root = ::geteuid() == 0;
    const struct passwd* nobody = ::getpwnam("nobody");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    auto prompt = std::make_shared<CScriptedPasswordPrompt>(
        std::deque<std::optional<QString>>(8, QStringLiteral("openpassword")));
    CInteraction::setPasswordPrompt(prompt);
    const struct {
        const char* name;
        const char* corpus;
        int method;
        mode_t inputMode;
        bool nobodysFile; // needs root
        mode_t outputMode;
        bool noLongerProtected;
    } cases[] = {
        {"private input beside", "pdflatex-image.pdf", 1, 0600, false, 0600, false},
        {"readable input beside", "pdflatex-image.pdf", 1, 0644, false, 0644 & ~mask, false},
        {"read-only input in place", "pdflatex-image.pdf", 3, 0444, false, 0444, false},
        {"nobody's private input in place", "pdflatex-image.pdf", 3, 0600, true, 0600, false},
        {"nobody's group-readable input in place", "pdflatex-image.pdf", 3, 0640, true, 0640, false},
        {"protected input beside", "libreoffice-writer-password.pdf", 1, 0644, false, 0600, true},
        {"protected input in place", "libreoffice-writer-password.pdf", 3, 0644, false, 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases owned by nobody need root and that account; they are skipped one by one so the
        // other cases still run.
        if (c.nobodysFile && (!root || !nobody))
            continue;
        const QString input = copyOfCorpus(QString::fromLatin1(c.corpus), QString::fromLatin1(c.name) + ".pdf");
        if (c.nobodysFile) {
            ASSERT_EQ(::chown(QFile::encodeName(input).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(input).constData(), c.inputMode), 0);
        const FileStatus before = statusOf(input);
        const QString settingsPath = path(QString::fromLatin1(c.name) + ".vantrim4");
        writeSettings(settingsPath, outputSettings(c.method, true));
        auto job = enqueue(input, settingsPath);
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(job->mode(), CZederoJob::Complete) << qPrintable(job->log().join('\n'));
        const QString output = job->outputUrl().toLocalFile();
        // Only method 3 writes back to the input's own path.
        EXPECT_EQ(output == input, c.method == 3);
        const FileStatus after = statusOf(output);
        // The mode is printed in octal so a failure reads as a permission.
        EXPECT_EQ(after.mode, c.outputMode) << std::oct << after.mode;
        if (c.method == 3) {
            EXPECT_EQ(after.owner, before.owner);
            EXPECT_EQ(after.group, before.group);
        }
        EXPECT_EQ(job->log().filter("no longer protected").size(), c.noLongerProtected ? 1 : 0)
            << qPrintable(job->log().join('\n'));
    }
    EXPECT_TRUE(QDir(tmp).isEmpty());
    EXPECT_TRUE(errors->errors.isEmpty());
}

// The quit comes from inside the prompt on the main thread. There the job must already count as
// canceled and not Running. Once the question closes, the job ends Canceled; a second
// deleteAllJobs, as at quit, then finds the worker ended, with no entry and no files left.
TEST_F(JobTest, QuittingWhileThePasswordIsAskedForEndsTheJobWhenTheQuestionCloses)
{
    const QString locked = copyOfCorpus(QStringLiteral("libreoffice-writer-password.pdf"));
    auto prompt = std::make_shared<CancellingPrompt>();
    std::shared_ptr<CZederoJob> asking;
    // The quit comes while the question is up, on the main thread further down the stack: the
    // queue cannot wait for the job there, and must not.
    prompt->whileUp = [&] {
        queue->deleteAllJobs();
        EXPECT_TRUE(asking->isCanceled());
        EXPECT_NE(asking->condition(), CZederoJob::Running);
    };
    CInteraction::setPasswordPrompt(prompt);
    asking = enqueue(locked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asking->statistics().contains("finishDate"); }, kJobTimeoutMs));
    EXPECT_EQ(asking->statistics().value("status"), "Canceled");
    queue->deleteAllJobs(); // as when the application then quits: it waits for the worker
    // A zero timeout passes only because the worker has already ended.
    EXPECT_TRUE(asking->waitForWorker(0));
    EXPECT_TRUE(history().isEmpty());
    EXPECT_EQ(filesInWork(), QStringList({"Settings.vantrim4", "libreoffice-writer-password.pdf"}));
}

// A command waiting for jobs that are removed before they start: each ends as cancelled, the
// command is answered, a launch to process files quits by itself, and a later Quit is not
// put off for jobs that are gone.
TEST(ScriptedJobs, RemovedWaitingJobsAnswerTheirCommandAndLetTheLaunchQuit)
{
    // A held queue with a controller that quits after processing and has no quit delay. A Process
    // request for two missing files makes two waiting jobs. Removing each must answer the command
    // with a Cancelled end; only after the last does the command finish with false, the scripted
    // jobs end, and the launch ask to quit.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    CUserDefaults defaults(home.filePath("defaults.conf"));
    defaults.setValue("DeactivateCrashReporter", true);
    auto errors = std::make_shared<CRecordingErrorPresenter>();
    CInteraction::setErrorPresenter(errors);
    CJobQueueController queue;
    queue.setRunning(false); // held: nothing starts
    CJobQueueProcessor processor(queue);
    CVantrimController controller(processor, defaults);
    controller.setQuitDelay(0);
    controller.setQuitAfterProcessing(true);
    QSignalSpy quit(&controller, &CVantrimController::quitRequested);

    // Records every job end and the command's final outcome; an outcome stays empty until finish
    // is called.
    struct Recording : CScriptReplyChannel {
        QList<CJobEnd> ends;
        std::optional<bool> result;
        void jobEnded(const CJobEnd& end) override { ends.append(end); }
        void finish(bool finished, const QString&) override { result = finished; }
    };
    auto channel = std::make_shared<Recording>();
    CScriptRequest request;
    request.command = CScriptRequest::Command::Process;
    request.files = {home.filePath("a.pdf"), home.filePath("b.pdf")};
    const QString settings = home.filePath("S.vantrim4");
    writeSettings(settings, outputSettings(1, true));
    request.settingsPath = settings;
    controller.handleOwnRequest(request, channel);
    ASSERT_EQ(queue.countOfActiveJobs(), 2);

    queue.actionDeleteJob({queue.objectInActiveJobsAtIndex(1)});
    // Removing one job reports that end at once, while the command waits for the other.
    ASSERT_EQ(channel->ends.size(), 1);
    EXPECT_EQ(channel->ends[0].file, home.filePath("b.pdf"));
    EXPECT_EQ(channel->ends[0].result, CJobEnd::Result::Cancelled);
    EXPECT_FALSE(channel->result.has_value());
    EXPECT_TRUE(processor.hasScriptedJobs());

    queue.removeObjectFromActiveJobsAtIndex(0);
    ASSERT_EQ(channel->ends.size(), 2);
    EXPECT_EQ(channel->result, std::optional<bool>(false));
    EXPECT_FALSE(processor.hasScriptedJobs());
    EXPECT_TRUE(quit.wait(10000)) << "the launch to process files quits by itself";
    EXPECT_EQ(controller.applicationShouldTerminate(), CVantrimController::TerminateReply::Now);
    EXPECT_TRUE(errors->errors.isEmpty());
    CInteraction::reset();
}

// The bar of a job as the queue window shows it: the engine's scan fills the first half, the
// rest of the engine's work the second.
TEST(JobProgress, TheBarNeverGoesBackAndMovesInSmallStepsWhileAnImageIsMade)
{
    // One page with an image of 800 x 800 grey pixels drawn two inches wide (400 dpi): the shipped
    // settings resample it, which is most of the job's work.
    testpdf::PdfBuilder b;
    // Fills 800 x 800 bytes, where row r and column c give (3r + c) mod 251; for example, i = 801
    // is row 1, column 1, giving 4. The modulo keeps each value below 251, so it fits one byte.
    std::string pixels;
    for (int i = 0; i < 800 * 800; ++i)
        pixels += static_cast<char>((i / 800 * 3 + i % 800) % 251);
    const int image =
        b.addImage(testpdf::imageSpec(800, 800, "/DeviceGray", 8, "/FlateDecode", testpdf::flate(pixels)));
    // 144 points at 72 per inch are two inches, and 800 pixels over two inches give the 400 dpi of
    // the comment above.
    b.addPage(testpdf::drawXObject("Im", 144, 144), "<< /XObject << /Im " + testpdf::ref(image) + " >> >>");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("image.pdf");
    ASSERT_TRUE(b.writeTo(QFile::encodeName(input).toStdString()));
    const QString settings = dir.filePath("Settings.vantrim4");
    // Writes into the same temporary folder with "-small", giving image-small.pdf.
    writeSettings(settings, outputSettings(2, true, "-small", dir.path()));

    CJobQueueController queue;
    auto job = CZederoJob::create(QUrl::fromLocalFile(input), QUrl::fromLocalFile(settings));
    struct Shown {
        double value;
        int mode;
    };
    QList<Shown> shown;
    // Records each value shown together with the job's mode at that moment; the progress object is
    // the context of the connection.
    QObject::connect(job->progress(), &CProgress::doubleValueChanged, job->progress(), [&](double value) {
        shown.append({value, job->mode()});
    });
    queue.runJob(job);
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue.activeJobs().isEmpty() && !queue.currentJob(); }, kJobTimeoutMs));
    EXPECT_EQ(job->mode(), CZederoJob::Complete) << qPrintable(job->log().join('\n'));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("image-small.pdf")));

    ASSERT_GE(shown.size(), 2);
    // The bar must start at exactly 0 and end at exactly 1.
    EXPECT_EQ(shown.first().value, 0.0);
    EXPECT_EQ(shown.last().value, 1.0);
    double largestStep = 0.0; // while shrinking
    for (qsizetype i = 1; i < shown.size(); ++i) {
        EXPECT_GE(shown[i].value, shown[i - 1].value) << "value " << i << " of " << shown.size();
        if (shown[i].mode == CZederoJob::Scanning) {
            // Scanning fills at most the first half of the bar.
            EXPECT_LE(shown[i].value, 0.5) << "value " << i;
        }
        // Each step counts toward the job's mode at the value before it. With 0.02 as the ceiling,
        // the half of the bar left after scanning takes at least 25 steps.
        if (shown[i - 1].mode == CZederoJob::Shrinking)
            largestStep = std::max(largestStep, shown[i].value - shown[i - 1].value);
    }
    // While the file is shrunk, the bar moves in small steps, the image's rows among them, and
    // never by a jump that a long wait would come before.
    EXPECT_LE(largestStep, 0.02);
}

// With the queue held, each job's priority is its index plus one over the queue length: with three
// jobs, 1/3, 1 + 1/3 and 2 + 1/3. A job that is not in the list gets 0.
TEST(JobPriority, IsTheIndexPlusOneOverTheLengthAndZeroOutsideTheList)
{
    CJobQueueController queue;
    // The inputs do not exist, but they are never opened because nothing starts.
    queue.setRunning(false); // nothing starts: only the order counts
    QList<std::shared_ptr<CZederoJob>> jobs;
    for (const char* name : {"/nowhere/a.pdf", "/nowhere/b.pdf", "/nowhere/c.pdf"}) {
        jobs.append(CZederoJob::create(QUrl::fromLocalFile(QString::fromLatin1(name)),
                                       QUrl::fromLocalFile(QStringLiteral("/nowhere/Settings.vantrim4"))));
        queue.runJob(jobs.last());
    }
    const double expected[] = {1.0 / 3.0, 1.0 + 1.0 / 3.0, 2.0 + 1.0 / 3.0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(*queue.priorityForJob(jobs[i].get()), expected[i]) << i;
        EXPECT_DOUBLE_EQ(jobs[i]->priority(), expected[i]) << i;
    }
    // A fresh job that was never added to the queue.
    EXPECT_EQ(*queue.priorityForJob(CZederoJob::create().get()), 0.0);
    queue.deleteAllJobs();
}

// A path with a space, "#", "%" and non-ASCII letters must come back unchanged after the store is
// reopened. The percentage is (1 - 250000 / 1000000) x 100 = 75. An entry with no output gets no
// percentage, no output URL and no start date.
TEST(JobHistory, UrlsRoundTripAndPercentagesOnlyForFinishedJobs)
{
    QTemporaryDir dir;
    const QString store = dir.filePath("CompletedJobs.db");
    const QString odd = dir.filePath("a b/#1 100%/Ünïcödé.pdf");
    {
        CJobHistoryController history(store);
        ASSERT_TRUE(history.log({{"inputUrl", QUrl::fromLocalFile(odd)},
                                 {"outputUrl", QUrl::fromLocalFile(odd + " (shrunk).pdf")},
                                 {"inputSize", qint64(1000000)},
                                 {"outputSize", qint64(250000)},
                                 {"startDate", QDateTime::currentDateTimeUtc()},
                                 {"finishDate", QDateTime::currentDateTimeUtc()},
                                 {"status", "Completed"}}));
        ASSERT_TRUE(
            history.log({{"inputUrl", QUrl::fromLocalFile(odd)}, {"inputSize", qint64(10)}, {"status", "Canceled"}}));
    }
    CJobHistoryController reopened(store);
    const QList<CLogEntry> entries = reopened.entries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].inputUrl().toLocalFile(), odd);
    EXPECT_EQ(entries[0].outputUrl().toLocalFile(), odd + " (shrunk).pdf");
    EXPECT_DOUBLE_EQ(*entries[0].shrunkPercentage(), 75.0);
    EXPECT_FALSE(entries[1].shrunkPercentage().has_value());
    // A missing output may come back either as an invalid URL or as an empty one.
    EXPECT_FALSE(entries[1].outputUrl().isValid() && !entries[1].outputUrl().isEmpty());
    EXPECT_FALSE(entries[1].startDate.has_value());
    EXPECT_TRUE(reopened.clear());
    EXPECT_TRUE(reopened.entries().isEmpty());
    // Clearing a history that is already empty still succeeds.
    EXPECT_TRUE(reopened.clear()); // an empty history clears quietly
}

// A store file holding 4096 bytes of junk instead of a database makes every log call fail and
// leaves no entries to read. The failure is presented once for both calls, and the file's bytes
// are not changed.
TEST(JobHistory, AStoreThatIsNoDatabaseIsReportedOnceAndKept)
{
    QTemporaryDir dir;
    const QString store = dir.filePath("CompletedJobs.db");
    const QByteArray junk(4096, 'x');
    QFile file(store);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(junk);
    file.close();
    auto errors = std::make_shared<CRecordingErrorPresenter>();
    CInteraction::setErrorPresenter(errors);
    {
        CJobHistoryController history(store);
        EXPECT_FALSE(history.log({{"status", "Completed"}}));
        EXPECT_FALSE(history.log({{"status", "Failed"}}));
        // The junk yields no entries instead of an error.
        EXPECT_TRUE(history.entries().isEmpty());
    }
    CInteraction::reset();
    EXPECT_EQ(errors->errors.size(), 1);
    // The store is left as found, not replaced by a new database.
    EXPECT_EQ(contents(store), junk);
}

} // namespace
