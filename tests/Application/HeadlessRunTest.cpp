// The built program run headless on real files: the README's main command.
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "tests/common/ClaimFiles.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/WatchedChild.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Pages of large, smooth, different colour images: a job that runs long enough to be stopped
// in the middle.
std::string slowPdf(int pages, int side)
{
    testpdf::PdfBuilder builder;
    for (int page = 0; page < pages; ++page) {
        std::string pixels(size_t(side) * side * 3, '\0');
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                char* p = &pixels[(size_t(y) * side + x) * 3];
                p[0] = char((x + page * 7) & 0xFF);
                p[1] = char((y + page * 13) & 0xFF);
                p[2] = char((x + y) & 0xFF);
            }
        const int image =
            builder.addImage(testpdf::imageSpec(side, side, "/DeviceRGB", 8, "/FlateDecode", testpdf::flate(pixels)));
        builder.addPage(testpdf::drawXObject("Im1", 612, 792), "<< /XObject << /Im1 " + testpdf::ref(image) + " >> >>");
    }
    return builder.build();
}

// Orphans of the test's children become its own children while it lives; children() names those
// still there (their command names, as the kernel keeps them).
class ChildSubreaper {
public:
    ChildSubreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~ChildSubreaper()
    {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        for (const pid_t pid : pids())
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids())
            waitpid(pid, nullptr, 0);
    }

    QStringList children() const
    {
        QStringList names;
        for (const pid_t pid : pids()) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            names << (comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString());
        }
        return names;
    }

private:
    static QList<pid_t> pids()
    {
        QList<pid_t> found;
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(gettid()));
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray& pid : children.readAll().split(' '))
                if (pid.trimmed().toInt() > 0)
                    found << pid.trimmed().toInt();
        return found;
    }
};

} // namespace

class HeadlessRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            environment.remove(variable);
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_STATE_HOME", home.filePath("state"));
        environment.insert("TMPDIR", home.filePath("tmp"));
        QDir().mkpath(home.filePath("tmp"));
    }

    void start(QProcess& process, const QStringList& arguments)
    {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.start(CBundle::mainBundle().executablesPath() + "/vantrim", arguments);
    }

    // The program with the arguments and this test's environment, to run watched.
    testpdf::WatchedRun watched(const QStringList& arguments) const
    {
        testpdf::WatchedRun run;
        run.arguments.push_back((CBundle::mainBundle().executablesPath() + "/vantrim").toStdString());
        for (const QString& argument : arguments)
            run.arguments.push_back(QFile::encodeName(argument).toStdString());
        for (const QString& variable : environment.toStringList())
            run.environment.push_back(variable.toStdString());
        return run;
    }

    // Where the job puts its output for an input in a temporary folder.
    QString outputFolder() const { return home.filePath("Desktop"); }

    // Jobs of the processes started from now on stop once their output's name is taken, before the
    // engine starts, until release() or until they are cancelled (PDFProcessor/JobHold.h).
    void holdJobs()
    {
        holdPath = home.filePath("hold");
        ASSERT_EQ(mkfifo(QFile::encodeName(holdPath).constData(), 0600), 0);
        environment.insert("VANTRIM_TEST_JOB_HOLD", holdPath);
    }
    void stopHoldingJobs() { environment.remove("VANTRIM_TEST_JOB_HOLD"); }

    // Waits until a job of vantrim is held; false when vantrim ended first.
    bool waitUntilHeld(const QProcess& vantrim)
    {
        // Opening the FIFO for writing succeeds once the held job has it open for reading.
        return QTest::qWaitFor(
                   [&] {
                       holdWriter = ::open(QFile::encodeName(holdPath).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                       return holdWriter >= 0 || vantrim.state() == QProcess::NotRunning;
                   },
                   300000) &&
               holdWriter >= 0;
    }

    // Lets the held job go on; 'o' makes it overflow its thread's stack instead.
    void release(char byte = 'g')
    {
        ASSERT_EQ(::write(holdWriter, &byte, 1), 1);
        ::close(std::exchange(holdWriter, -1));
    }

    void TearDown() override
    {
        if (holdWriter >= 0)
            ::close(holdWriter);
    }

    QString holdPath;
    int holdWriter = -1;
    QTemporaryDir home;
    QProcessEnvironment environment;
};

TEST_F(HeadlessRun, TheEmailSettingsShrinkACorpusFile)
{
    const std::filesystem::path corpus = testpdf::corpusDir();
    if (corpus.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
    const QString input = home.filePath("cmyk image.pdf");
    ASSERT_TRUE(QFile::copy(QString::fromStdString((corpus / "cmyk-image.pdf").string()), input));

    QProcess vantrim;
    start(vantrim, {"--headless", "--process", "--using", "Email", input});
    ASSERT_TRUE(vantrim.waitForFinished(300000));
    const QString out = QString::fromLocal8Bit(vantrim.readAllStandardOutput());
    ASSERT_EQ(vantrim.exitCode(), 0) << out.toStdString() << vantrim.readAllStandardError().constData();
    const QString prefix = "finished: " + input + " -> ";
    ASSERT_TRUE(out.startsWith(prefix)) << out.toStdString();
    const QString output = out.mid(prefix.size()).trimmed();
    EXPECT_TRUE(output.startsWith(outputFolder()));
    ASSERT_TRUE(QFileInfo(output).isFile());
    EXPECT_LT(QFileInfo(output).size(), QFileInfo(input).size());
    EXPECT_EQ(testpdf::runCommand("qpdf --check " + testpdf::shellQuote(output.toStdString()) + " >/dev/null"), 0);

    {
        QSqlDatabase history = QSqlDatabase::addDatabase("QSQLITE", "HeadlessRunHistory");
        history.setDatabaseName(home.filePath("data/Mirrat/Vantrim/CompletedJobs.db"));
        ASSERT_TRUE(history.open());
        QSqlQuery rows(history);
        ASSERT_TRUE(rows.exec("SELECT inputUrl_, outputUrl_, status FROM LogEntry"));
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(QUrl(rows.value(0).toString()).toLocalFile(), input);
        EXPECT_EQ(QUrl(rows.value(1).toString()).toLocalFile(), output);
        EXPECT_EQ(rows.value(2).toString(), "Completed");
        EXPECT_FALSE(rows.next()) << "one row";
    }
    QSqlDatabase::removeDatabase("HeadlessRunHistory");
}

TEST_F(HeadlessRun, SIGTERMMidJobEndsTheRunOnceTheEngineHasStoppedWithoutOutput)
{
    const QString input = home.filePath("slow.pdf");
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(4, 600)));
    holdJobs();
    QProcess vantrim;
    start(vantrim, {"--headless", "--process", input});
    ASSERT_TRUE(waitUntilHeld(vantrim)) << vantrim.readAllStandardError().constData();
    ASSERT_EQ(::kill(pid_t(vantrim.processId()), SIGTERM), 0); // the quit cancels the held job

    ASSERT_TRUE(vantrim.waitForFinished(120000));
    EXPECT_EQ(vantrim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vantrim.exitCode(), 1);
    const QByteArray err = vantrim.readAllStandardError();
    EXPECT_TRUE(err.contains("cancelled: " + QFile::encodeName(input))) << err.constData();
    for (const QString& folder : {outputFolder(), home.filePath("tmp")})
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
            << "no partial output in " << folder.toStdString();
}

TEST_F(HeadlessRun, TwoInstancesOnOneInputWriteTwoFiles)
{
    // The second instance runs while the first is held in the middle of shrinking the same file
    // into the same folder: each must end with a result of its own under its own name.
    const QString input = home.filePath("slow.pdf");
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(4, 600)));
    const QString firstName = outputFolder() + "/slow (shrunk).pdf";
    QProcess first, second;
    holdJobs();
    start(first, {"--headless", "--process", input});
    ASSERT_TRUE(waitUntilHeld(first)) << first.readAllStandardError().constData();
    stopHoldingJobs();
    start(second, {"--headless", "--process", input});
    ASSERT_TRUE(second.waitForFinished(300000));
    release();
    ASSERT_TRUE(first.waitForFinished(300000));
    QStringList outputs;
    for (QProcess* vantrim : {&first, &second}) {
        const QString out = QString::fromLocal8Bit(vantrim->readAllStandardOutput());
        ASSERT_EQ(vantrim->exitCode(), 0) << out.toStdString() << vantrim->readAllStandardError().constData();
        const QString prefix = "finished: " + input + " -> ";
        ASSERT_TRUE(out.startsWith(prefix)) << out.toStdString();
        outputs << out.mid(prefix.size()).trimmed();
    }
    EXPECT_EQ(outputs.join(" | ").toStdString(),
              (firstName + " | " + outputFolder() + "/slow (shrunk) 2.pdf").toStdString());
    for (const QString& output : outputs)
        EXPECT_EQ(testpdf::runCommand("qpdf --check " + testpdf::shellQuote(output.toStdString()) + " >/dev/null"), 0)
            << output.toStdString();
}

// A crash of a headless run, by a signal from outside or by a stack overflow on the thread that runs
// the engine: the crash log gains its entry, no reporter (whose window could not open) is started,
// and one line on stderr says where the entry is and how to send it later.
TEST_F(HeadlessRun, ACrashIsLoggedAndStderrTellsHowToSendTheReport)
{
    const QString input = home.filePath("slow.pdf");
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 100)));
    const QString log = home.filePath("state/CrashReporter/Vantrim.crash.log");
    const QString bundle = CBundle::mainBundlePath();
    // Only the catcher's own alternate signal stacks count, not the address sanitizer's.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":use_sigaltstack=0");
    holdJobs();
    ChildSubreaper subreaper; // a reporter, had one started, would become a child of the test
    const struct {
        const char* name;
        std::function<void(QProcess&)> crash;
    } cases[] = {
        {"SIGSEGV from outside", [](QProcess& vantrim) { ::kill(pid_t(vantrim.processId()), SIGSEGV); }},
        {"stack overflow in the job's thread", [this](QProcess&) { release('o'); }},
    };
    int entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess vantrim;
        start(vantrim, {"--headless", "--process", input});
        ASSERT_TRUE(waitUntilHeld(vantrim)) << vantrim.readAllStandardError().constData();
        c.crash(vantrim);
        ASSERT_TRUE(vantrim.waitForFinished(120000));
        if (holdWriter >= 0)
            ::close(std::exchange(holdWriter, -1));
        const QByteArray err = vantrim.readAllStandardError();
        EXPECT_EQ(vantrim.exitStatus(), QProcess::CrashExit) << err.constData();
        EXPECT_EQ(vantrim.exitCode(), SIGSEGV) << err.constData();
        EXPECT_EQ(err.count('\n'), 1) << err.constData();
        for (const QString& part :
             {QStringLiteral("vantrim: crashed by signal 11. The crash log entry is in ") + log,
              QStringLiteral("/QuorvelCrashReporter.app/Contents/bin/QuorvelCrashReporter ") + bundle,
              QStringLiteral("--print-report ") + bundle})
            EXPECT_TRUE(err.contains(QFile::encodeName(part))) << part.toStdString() << "\n" << err.constData();
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_EQ(text.count("**********\n\n"), entries++) << "one more entry";
        EXPECT_TRUE(text.contains("Signal: 11\n"));
        // The reporter (or the crashed program's fork that was to start it); other helpers, such as
        // the desktop's database updates a first start runs, may come back too.
        const QStringList children = subreaper.children();
        EXPECT_TRUE(children.filter(QRegularExpression("^(QuorvelCrashRep|vantrim)")).isEmpty())
            << children.join(' ').toStdString();
    }
}

// The terminal gets what a user needs and nothing else: a failed file once, with what to do about
// it, and none of the program's chatter.
TEST_F(HeadlessRun, VersionAndHelpArePrintedAndEndWithZero)
{
    const CBundle& bundle = CBundle::mainBundle();
    const QByteArray version = (bundle.infoValue("CFBundleName").toString() + ' ' +
                                bundle.infoValue("CFBundleShortVersionString").toString() + '\n')
                                   .toUtf8();
    const struct {
        QStringList arguments;
        QStringList printed; // what stdout must hold
    } cases[] = {
        {{"--version"}, {QString::fromUtf8(version)}},
        {{"--version", "in.pdf"}, {QString::fromUtf8(version)}},
        {{"--help"},
         {"--headless", "--reinstall-defaults", "--process", "--using", "--settings", "--import-legacy", "--help",
          "--version"}},
        {{"-h"}, {"--help", "--version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess vantrim;
        start(vantrim, c.arguments);
        ASSERT_TRUE(vantrim.waitForFinished(120000));
        const QString printed = QString::fromUtf8(vantrim.readAllStandardOutput());
        EXPECT_EQ(vantrim.exitCode(), 0) << vantrim.readAllStandardError().constData();
        for (const QString& text : c.printed)
            EXPECT_TRUE(printed.contains(text)) << text.toStdString() << " not in:\n" << printed.toStdString();
    }
    ASSERT_FALSE(bundle.infoValue("CFBundleShortVersionString").toString().isEmpty());
}

TEST_F(HeadlessRun, AFailureIsPrintedOnceWithItsRecoverySuggestion)
{
    const QString input = home.filePath("in.pdf");
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 50)));
    ASSERT_TRUE(testpdf::writeFile(outputFolder().toStdString(), "a file where the Desktop folder should be"));
    QProcess vantrim;
    start(vantrim, {"--headless", "--process", input});
    ASSERT_TRUE(vantrim.waitForFinished(120000));
    EXPECT_EQ(vantrim.exitCode(), 1);
    EXPECT_EQ(vantrim.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(QString::fromLocal8Bit(vantrim.readAllStandardError()),
              "failed: " + input +
                  ": Could not write output PDF to folder \"Desktop\": Not a directory. Try selecting a different "
                  "output directory.\n");
}

TEST_F(HeadlessRun, FilesThatAreNoPDFsAreSkippedAndTheRunDoesNotCountAsFinished)
{
    const QString notes = home.filePath("notes.txt");
    ASSERT_TRUE(testpdf::writeFile(notes.toStdString(), "not a PDF\n"));
    const struct {
        QStringList arguments;
        int exitCode;
    } cases[] = {
        {{"--headless"}, 0},        // start-up only
        {{"--headless", notes}, 1}, // nothing could be shrunk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess vantrim;
        start(vantrim, c.arguments);
        ASSERT_TRUE(vantrim.waitForFinished(120000));
        const QByteArray err = vantrim.readAllStandardError();
        EXPECT_EQ(vantrim.exitCode(), c.exitCode) << err.constData();
        EXPECT_EQ(err.contains("notes.txt is no PDF file; skipped"), c.exitCode == 1) << err.constData();
    }
}

// The most memory a headless run of a few tiny files may take. The suite's program is built with
// AddressSanitizer, which adds its own memory to the program's: a good part from the start, an
// eighth more for all the program touches, and freed blocks held back to catch late uses. Such a
// run takes about 190 MB here (about 60 MB without the sanitizer); room for the 33 million objects
// one of the files claims would take more than 1.3 GB in the PDF library alone.
constexpr long kTinyRunPeakKb = 400 * 1024;

TEST_F(HeadlessRun, FilesClaimingTensOfMillionsOfObjectsAreRefusedInLittleMemory)
{
    QStringList arguments = {"--headless", "--process"};
    const std::vector<testpdf::ClaimFile> claims = testpdf::claimFiles();
    qsizetype claimNothing = 0;
    for (const testpdf::ClaimFile& claim : claims) {
        arguments << home.filePath(QString::fromStdString(claim.name) + ".pdf");
        ASSERT_TRUE(testpdf::writeFile(arguments.last().toStdString(), claim.bytes));
        claimNothing += !claim.claims;
    }
    testpdf::WatchedRun run = watched(arguments);
    run.killAboveKb = kTinyRunPeakKb;
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(end.exited && end.exitCode == 1) << end.describe();
    EXPECT_LT(end.peakKb, kTinyRunPeakKb) << end.describe();

    // Each file that claims too many objects fails with the reason.
    for (const testpdf::ClaimFile& claim : claims) {
        const std::string path = home.filePath(QString::fromStdString(claim.name) + ".pdf").toStdString();
        const std::string failed = "failed: " + path + ": Error: PDF can't be opened: " + path +
                                   " claims more than 8388607 objects, the most a PDF file may hold\n";
        EXPECT_EQ(end.err.find(failed) != std::string::npos, claim.claims) << claim.name << "\n" << end.err;
    }
    const QStringList lines = QString::fromStdString(end.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), claimNothing) << end.out;
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const qsizetype arrow = line.indexOf(" -> ");
        ASSERT_TRUE(line.startsWith("finished: ") && arrow > 0);
        const QString output = line.mid(arrow + 4);
        EXPECT_TRUE(output.startsWith(outputFolder()));
        // A page in a file about as small as its input: no table for millions of objects.
        EXPECT_LT(QFileInfo(output).size(), 4096);
        EXPECT_EQ(testpdf::runCommand("qpdf --check " + testpdf::shellQuote(output.toStdString()) + " >/dev/null 2>&1"),
                  0);
    }
}

TEST_F(HeadlessRun, SIGTERMWhileAHugeFileIsReadEndsTheRunWithNothingLeft)
{
    // Half a gigabyte of zero bytes (a sparse file: no room on disk) between a page and an object
    // header numbered beyond what a file of that size could hold: the access check and the engine
    // each read the whole file, checking its claims and rebuilding its missing table.
    const QString input = home.filePath("huge.pdf");
    testpdf::PdfBuilder page;
    page.addPage("BT ET\n");
    const std::string head = page.build();
    const std::string tail = "\n999999999999 0 obj\n<< >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    {
        const int fd = ::open(QFile::encodeName(input).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(512) << 20), ssize_t(tail.size()));
        ::close(fd);
    }
    bool signalled = false;
    testpdf::WatchedRun run = watched({"--headless", "--process", input});
    run.killAboveKb = kTinyRunPeakKb;
    run.hangGuard = std::chrono::seconds(180);
    run.whileRunning = [&](pid_t pid) {
        if (!signalled && testpdf::holdsOpen(pid, QFile::encodeName(input).toStdString()))
            signalled = ::kill(pid, SIGTERM) == 0;
    };
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(signalled) << end.describe();
    EXPECT_TRUE(end.exited && end.exitCode == 1) << end.describe();
    EXPECT_NE(end.err.find("cancelled: " + QFile::encodeName(input).toStdString()), std::string::npos) << end.err;
    EXPECT_LT(end.peakKb, kTinyRunPeakKb) << end.describe();
    for (const QString& folder : {outputFolder(), home.filePath("tmp"), home.filePath("state/CrashReporter")})
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
            << "nothing left in " << folder.toStdString();
}

TEST_F(HeadlessRun, SIGTERMWhileTheLibraryDecodesALargePageEndsTheRunAndTheDecoding)
{
    // A JBIG2 page whose decoding takes the library a minute, in one call.
    const QString input = home.filePath("slow.pdf");
    testpdf::PdfBuilder slow;
    const int image = slow.addStream("/Type /XObject /Subtype /Image /Width 20000 /Height 20000 /ImageMask true "
                                     "/Filter /JBIG2Decode",
                                     testpdf::jbig2SlowPage(20000, 20000));
    slow.addPage("q 612 0 0 792 0 0 cm /Im Do Q", "<< /XObject << /Im " + testpdf::ref(image) + " >> >>");
    ASSERT_TRUE(slow.writeTo(input.toStdString()));
    std::vector<pid_t> decoding;
    testpdf::WatchedRun run = watched({"--headless", "--process", input});
    run.hangGuard = std::chrono::seconds(600);
    run.terminateWhen = [&](pid_t pid) {
        for (pid_t child : testpdf::decodingProcessesOf(pid))
            if (testpdf::processRunning(child))
                decoding.push_back(child);
        return !decoding.empty();
    };
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    ASSERT_TRUE(end.signalled) << end.describe();
    EXPECT_TRUE(end.exited && end.exitCode == 1) << end.describe();
    EXPECT_NE(end.err.find("cancelled: " + QFile::encodeName(input).toStdString()), std::string::npos) << end.err;
    for (pid_t pid : decoding)
        EXPECT_TRUE(testpdf::processGone(pid)) << pid;
    for (const QString& folder : {outputFolder(), home.filePath("tmp")})
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
            << "nothing left in " << folder.toStdString();
}

namespace {

// Runs the program with arguments that are bytes (QProcess would turn a byte that is no UTF-8
// into "?"), its output into files; answers the exit status, or -1.
int runWithByteArguments(const QByteArray& program, const QList<QByteArray>& arguments,
                         const QProcessEnvironment& environment, const QString& workingFolder, QByteArray* out,
                         QByteArray* err)
{
    const QByteArray outFile = QFile::encodeName(workingFolder + "/stdout.txt");
    const QByteArray errFile = QFile::encodeName(workingFolder + "/stderr.txt");
    std::vector<QByteArray> storage{program};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (QByteArray& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentStorage;
    for (const QString& entry : environment.toStringList())
        environmentStorage.push_back(QFile::encodeName(entry));
    std::vector<char*> envp;
    for (QByteArray& entry : environmentStorage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(workingFolder).constData());
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    QFile o(QFile::decodeName(outFile)), e(QFile::decodeName(errFile));
    *out = o.open(QIODevice::ReadOnly) ? o.readAll() : QByteArray();
    *err = e.open(QIODevice::ReadOnly) ? e.readAll() : QByteArray();
    return WEXITSTATUS(status);
}

bool existsAsBytes(const QByteArray& path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

} // namespace

TEST_F(HeadlessRun, NamesWithLineBreaksEscapesAndLatin1BytesAreProcessedAndPrintedEscaped)
{
    const QByteArray folder = QFile::encodeName(home.path());
    const QByteArray names[] = {"caf\xe9.pdf", "line\nfinished: forged.pdf", "esc \x1b[31m red \\ .pdf"};
    QList<QByteArray> arguments{"--headless", "--process"};
    QByteArray expectedOut;
    for (const QByteArray& name : names) {
        ASSERT_TRUE(testpdf::writeFile((folder + '/' + name).toStdString(), slowPdf(1, 32)));
        arguments << folder + '/' + name;
        const QByteArray output = QFile::encodeName(outputFolder()) + '/' + name.chopped(4) + " (shrunk).pdf";
        expectedOut += "finished: " + CFileNaming::printableBytes(folder + '/' + name) + " -> " +
                       CFileNaming::printableBytes(output) + '\n';
    }
    // A file that is missing, named to forge a line through the error text.
    const QByteArray gone = folder + "/gone\nfinished: /etc/passwd.pdf";
    arguments << gone;

    QByteArray out, err;
    const int status = runWithByteArguments(QFile::encodeName(CBundle::mainBundle().executablesPath() + "/vantrim"),
                                            arguments, environment, home.path(), &out, &err);
    EXPECT_EQ(status, 1) << err.constData();
    EXPECT_EQ(out, expectedOut) << err.constData();
    for (const QByteArray& name : names)
        EXPECT_TRUE(existsAsBytes(QFile::encodeName(outputFolder()) + '/' + name.chopped(4) + " (shrunk).pdf"))
            << name.toHex().constData();
    EXPECT_TRUE(err.contains("failed: " + CFileNaming::printableBytes(gone) + ": PDF file " +
                             CFileNaming::printableBytes(gone) + " no longer exists.\n"))
        << err.constData();
    for (const QByteArray& line : (out + err).split('\n'))
        EXPECT_FALSE(line.startsWith("finished: /etc/passwd")) << "a forged line";
    // Qt lists no names that are no UTF-8, so these go by hand.
    for (const QByteArray& name : names) {
        ::unlink((folder + '/' + name).constData());
        ::unlink((QFile::encodeName(outputFolder()) + '/' + name.chopped(4) + " (shrunk).pdf").constData());
    }
}

TEST_F(HeadlessRun, WhatAKilledRunLeftIsGoneAtTheNextStart)
{
    // Inputs beside the test program: outside the temporary areas the outputs go beside them and
    // in-place saving uses a temporary folder; in a checkout under /tmp both go to the Desktop.
    QTemporaryDir work(QCoreApplication::applicationDirPath() + "/headless-XXXXXX");
    ASSERT_TRUE(work.isValid());
    const bool temporaryArea = work.path().startsWith("/tmp/") || work.path().startsWith("/var/tmp/");
    const QString outputs = temporaryArea ? outputFolder() : work.path();
    const struct {
        const char* name;
        int savingMethod;
    } cases[] = {{"beside", 1}, {"in place", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = work.filePath("slow.pdf");
        ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(4, 600)));
        CKeyValueTree settings(CZederoDocumentModel::templateSettings());
        settings.setValue("common.output.savingMethod", c.savingMethod);
        CZederoDocumentModel model;
        model.setSettings(settings.values());
        const QString settingsPath = work.filePath("Settings.vantrim4");
        ASSERT_TRUE(testpdf::writeFile(settingsPath.toStdString(), model.dataOfType(QString(), nullptr).toStdString()));

        const QString placeholder =
            outputs + (c.savingMethod == 1 || !temporaryArea ? "/slow (shrunk).pdf" : "/slow.pdf");
        const auto leftovers = [&] {
            if (c.savingMethod == 1 || temporaryArea) // the empty file that holds the output's name
                return QFileInfo(placeholder).exists() && QFileInfo(placeholder).size() == 0 ? QStringList{placeholder}
                                                                                             : QStringList();
            return QDir(home.filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        };
        QProcess killed;
        holdJobs();
        start(killed, {"--headless", "--process", "--settings", settingsPath, input});
        stopHoldingJobs();
        // The job holds its output's name (and its temporary folder) from before the engine starts,
        // and lists it in its journal; it is killed while it is held there.
        const QString journals = home.filePath("state/Mirrat/Vantrim/Jobs");
        const auto listed = [&] {
            QByteArray text;
            for (const QFileInfo& journal : QDir(journals).entryInfoList(QDir::Files)) {
                QFile file(journal.filePath());
                if (file.open(QIODevice::ReadOnly))
                    text += file.readAll();
            }
            return text.contains("\nP ") &&
                   (c.savingMethod == 3 || text.contains(QFile::encodeName(placeholder).toHex()));
        };
        ASSERT_TRUE(waitUntilHeld(killed)) << killed.readAllStandardError().constData();
        ASSERT_TRUE(listed());
        ASSERT_EQ(::kill(pid_t(killed.processId()), SIGKILL), 0);
        ASSERT_TRUE(killed.waitForFinished(60000));
        ::close(std::exchange(holdWriter, -1));
        QFile::remove(holdPath);
        ASSERT_FALSE(leftovers().isEmpty()) << "the kill left something to clear away";

        QProcess next;
        start(next, {"--headless"});
        ASSERT_TRUE(next.waitForFinished(120000));
        EXPECT_EQ(next.exitCode(), 0) << next.readAllStandardError().constData();
        EXPECT_EQ(leftovers(), QStringList());
        EXPECT_EQ(QDir(journals).entryList(QDir::Files), QStringList());

        // The output's name is free again.
        if (c.savingMethod == 1) {
            ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 32)));
            QProcess again;
            start(again, {"--headless", "--process", "--settings", settingsPath, input});
            ASSERT_TRUE(again.waitForFinished(120000));
            EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().constData();
            EXPECT_EQ(again.readAllStandardOutput(),
                      "finished: " + QFile::encodeName(input) + " -> " + QFile::encodeName(placeholder) + "\n");
        }
        QDir(work.path()).removeRecursively();
        QDir().mkpath(work.path());
    }
}

namespace {

// The template's settings as a settings file, with extra elements inside its root dictionary.
QByteArray settingsFile(const QByteArray& extraElements = QByteArray())
{
    CZederoDocumentModel model;
    model.setSettings(CZederoDocumentModel::templateSettings());
    QByteArray xml = model.dataOfType(QString(), nullptr);
    xml.insert(xml.lastIndexOf("</value>"), extraElements);
    return xml;
}

// The run's environment and arguments, the arguments as bytes.
testpdf::WatchedRun watchedBytes(const QProcessEnvironment& environment, const QList<QByteArray>& arguments)
{
    testpdf::WatchedRun run;
    run.arguments.push_back(QFile::encodeName(CBundle::mainBundle().executablesPath() + "/vantrim").toStdString());
    for (const QByteArray& argument : arguments)
        run.arguments.push_back(argument.toStdString());
    for (const QString& variable : environment.toStringList())
        run.environment.push_back(variable.toStdString());
    run.hangGuard = std::chrono::seconds(180);
    return run;
}

} // namespace

TEST_F(HeadlessRun, SettingsFilesAreNamedByteForByteAndWhatIsNoFileIsSaidSo)
{
    const QByteArray folder = QFile::encodeName(home.path());
    const QByteArray settingsFolder = folder + "/data/Mirrat/Vantrim/Settings";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(settingsFolder)));
    ASSERT_TRUE(testpdf::writeFile((folder + "/caf\xe9.vantrim4").toStdString(), settingsFile().toStdString()));
    ASSERT_TRUE(testpdf::writeFile((settingsFolder + "/Caf\xe9.vantrim4").toStdString(), settingsFile().toStdString()));
    ASSERT_EQ(::mkfifo(folder + "/fifo.vantrim4", 0600), 0);
    ASSERT_TRUE(QDir().mkdir(QFile::decodeName(folder + "/folder.vantrim4")));
    const QByteArray input = folder + "/a.pdf";
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 32)));
    const struct {
        const char* name;
        QList<QByteArray> settings;
        int exitCode;
        QByteArray errHolds;
    } cases[] = {
        {"a Latin-1 settings file", {"--settings", folder + "/caf\xe9.vantrim4"}, 0, ""},
        {"a Latin-1 settings name", {"--using", "Caf\xe9"}, 0, ""},
        {"a FIFO",
         {"--settings", folder + "/fifo.vantrim4"},
         1,
         "Settings file " + folder + "/fifo.vantrim4 is not a regular file."},
        {"a folder",
         {"--settings", folder + "/folder.vantrim4"},
         1,
         "Settings file " + folder + "/folder.vantrim4 is not a regular file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testpdf::WatchedEnd end = testpdf::runWatched(watchedBytes(
            environment, QList<QByteArray>{"--headless", "--process"} + c.settings + QList<QByteArray>{input}));
        ASSERT_FALSE(end.hung) << "a FIFO is never waited on";
        EXPECT_TRUE(end.exited && end.exitCode == c.exitCode) << end.describe();
        if (c.exitCode == 0) {
            EXPECT_EQ(end.out.rfind("finished: " + input.toStdString() + " -> ", 0), 0u) << end.describe();
        } else {
            EXPECT_EQ(end.err, "failed: " + input.toStdString() + ": " + c.errHolds.toStdString() + "\n");
        }
    }
    ::unlink(folder + "/caf\xe9.vantrim4");
    ::unlink(settingsFolder + "/Caf\xe9.vantrim4");
}

TEST_F(HeadlessRun, AMissingSettingsDocumentFailsEachJobAtItsStartIntoTheHistory)
{
    const QStringList inputs{home.filePath("a.pdf"), home.filePath("b.pdf")};
    for (const QString& input : inputs)
        ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 32)));
    QProcess vantrim;
    start(vantrim, QStringList{"--headless", "--process", "--using", "Nope"} + inputs);
    ASSERT_TRUE(vantrim.waitForFinished(300000));
    EXPECT_EQ(vantrim.exitCode(), 1);
    const QString missing = home.filePath("data/Mirrat/Vantrim/Settings/Nope.vantrim4");
    QByteArray expected;
    for (const QString& input : inputs)
        expected += "failed: " + QFile::encodeName(input) + ": Settings file " + QFile::encodeName(missing) +
                    " no longer exists.\n";
    EXPECT_EQ(vantrim.readAllStandardError(), expected);

    {
        QSqlDatabase history = QSqlDatabase::addDatabase("QSQLITE", "HeadlessRunHistory");
        history.setDatabaseName(home.filePath("data/Mirrat/Vantrim/CompletedJobs.db"));
        ASSERT_TRUE(history.open());
        QSqlQuery rows(history);
        ASSERT_TRUE(rows.exec("SELECT inputUrl_, settingsUrl_, status FROM LogEntry ORDER BY inputUrl_"));
        for (const QString& input : inputs) {
            ASSERT_TRUE(rows.next());
            EXPECT_EQ(QUrl(rows.value(0).toString()).toLocalFile(), input);
            EXPECT_EQ(QUrl(rows.value(1).toString()).toLocalFile(), missing);
            EXPECT_EQ(rows.value(2).toString(), "Failed");
        }
        EXPECT_FALSE(rows.next());
    }
    QSqlDatabase::removeDatabase("HeadlessRunHistory");
}

TEST_F(HeadlessRun, ASettingsFileWhoseImagesClaimTooManyPixelsIsRefusedInLittleMemory)
{
    // 24 images of 8192 x 4096 gray pixels, 32 MB each once decoded, in a file of a megabyte.
    QImage black(8192, 4096, QImage::Format_Grayscale8);
    black.fill(0);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(black.save(&buffer, "PNG"));
    black = QImage();
    QByteArray images;
    for (int i = 0; i < 24; ++i)
        images += "<value type=\"image\" name=\"picture " + QByteArray::number(i) + "\">" + png.toBase64() + "</value>";
    const QString settings = home.filePath("Pictures.vantrim4");
    ASSERT_TRUE(testpdf::writeFile(settings.toStdString(), settingsFile(images).toStdString()));
    ASSERT_LT(QFileInfo(settings).size(), 2 * 1024 * 1024);
    const QString input = home.filePath("a.pdf");
    ASSERT_TRUE(testpdf::writeFile(input.toStdString(), slowPdf(1, 32)));

    testpdf::WatchedRun run = watched({"--headless", "--process", "--settings", settings, input});
    run.killAboveKb = kTinyRunPeakKb;
    const testpdf::WatchedEnd end = testpdf::runWatched(run);
    EXPECT_TRUE(end.exited && end.exitCode == 1) << end.describe();
    EXPECT_LT(end.peakKb, kTinyRunPeakKb) << end.describe();
    EXPECT_NE(end.err.find("failed: " + input.toStdString() +
                           ": The settings document cannot be read: its images are too large: together they claim "
                           "more than 33554432 pixels"),
              std::string::npos)
        << end.err;
}
