// The built program run headless on real files: the README's main command.
#include "Application/Source/Foundation/Bundle.h"
#include "tests/common/PdfBuilder.h"
#include "tests/common/TestFiles.h"

#include <QDir>
#include <QFile>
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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
                  ": Could not write output PDF to folder \"Desktop\". Try selecting a different output directory.\n");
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
