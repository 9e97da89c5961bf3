// The whole road: a program with the crash catcher crashes inside a fixture bundle, the catcher
// starts the built reporter from the bundle's SharedSupport, and the reporter, sending unattended,
// uploads the report to a loopback server.
#include "Application/Source/PropertyList/PropertyList.h"
#include "crashreporter/Source/Toolkit/PropertyLists.h"

#include "tests/crashreporter/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kUploadWait = 60000;
const QByteArray kPreferences = "[General]\nfirstLaunch=false\nlastSettings=Screen\n";

bool copyExecutable(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    return QFile::copy(from, to) &&
           QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Orphans of this process's children become its own children while it lives, so the test can
// wait for the reporter that a crashed program started.
class ChildSubreaper {
public:
    ChildSubreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~ChildSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The pid of a child of this process whose command name is name (at most 15 characters, as the
// kernel keeps it), or 0. Read from /proc/<pid>/stat, which a child that already ended and waits
// to be reaped still has.
pid_t childNamed(const QByteArray &name)
{
    const QByteArray parent = QByteArray::number(getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!isPid || !stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open || line.mid(open + 1, close - open - 1) != name.left(15))
            continue;
        if (line.mid(close + 2).split(' ').value(1) == parent)
            return pid;
    }
    return 0;
}

class CrashRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && folder.isValid());
        bundle = folder.path() + QStringLiteral("/Vantrim");
        program = bundle + QStringLiteral("/Contents/bin/crashcatcher_testprog");
        reporter = bundle +
                   QStringLiteral("/Contents/SharedSupport/QuorvelCrashReporter.app/Contents/bin/QuorvelCrashReporter");
        ASSERT_TRUE(copyExecutable(QStringLiteral(CRASHCATCHER_TESTPROG), program));
        ASSERT_TRUE(copyExecutable(QStringLiteral(QUORVEL_CRASHREPORTER), reporter));
        ASSERT_TRUE(CPropertyList::writeFile(bundle + QStringLiteral("/Contents/Info.plist"),
                                             QVariantMap{{"CFBundleName", "Vantrim"},
                                                         {"CFBundleIdentifier", "com.mirrat.Vantrim"},
                                                         {"CFBundleExecutable", "crashcatcher_testprog"}}));
        environment = QProcessEnvironment::systemEnvironment();
        const struct {
            const char *variable;
            const char *folder;
        } folders[] = {{"XDG_DATA_HOME", ".local/share"},
                       {"XDG_CONFIG_HOME", ".config"},
                       {"XDG_STATE_HOME", ".local/state"},
                       {"XDG_CACHE_HOME", ".cache"}};
        environment.insert(QStringLiteral("HOME"), home.path());
        for (const auto &f : folders) {
            const QString path = home.path() + QLatin1Char('/') + QLatin1String(f.folder);
            QDir().mkpath(path);
            environment.insert(QLatin1String(f.variable), path);
        }
        // The crash catcher starts the reporter's window only where there is a display; the reporter
        // then draws offscreen all the same.
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QUORVEL_CRASHREPORTER_AUTOSEND"), QStringLiteral("1"));
        ASSERT_TRUE(writeFile(home.path() + QStringLiteral("/.config/com.mirrat.Vantrim.conf"), kPreferences));
        crashLog = home.path() + QStringLiteral("/.local/state/CrashReporter/Vantrim.crash.log");
    }

    // The configuration the build ships, uploading to url.
    void configureUploadTo(const QString &url)
    {
        std::optional<QVariantMap> configuration =
            readPropertyListDictionary(QStringLiteral(QUORVEL_CRASHREPORTER_DEFAULTS));
        ASSERT_TRUE(configuration);
        QVariantMap senders = configuration->value("reportSenders").toMap();
        QVariantMap upload = senders.value("upload").toMap();
        upload.insert("defaults", QVariantMap{{"enabled", true}, {"url", url}});
        senders.insert("upload", upload);
        configuration->insert("reportSenders", senders);
        QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
        ASSERT_TRUE(CPropertyList::writeFile(
            bundle + QStringLiteral("/Contents/Resources/QuorvelCrashReporterDefaults.plist"), *configuration));
    }

    struct Crash {
        int signal = 0;        // the signal the program died by, 0: it did not
        int reporterExit = -1; // the reporter's exit status, -1: it did not exit normally in time
    };

    // Runs the program to crash as how says and waits for the reporter it starts.
    Crash crash(const char *how)
    {
        ChildSubreaper subreaper;
        Crash result;
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {QStringLiteral("-"), QString::fromLatin1(how)});
        if (!waitUntil([&process] { return process.state() == QProcess::NotRunning; }, kUploadWait)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "the program did not end";
            return result;
        }
        if (process.exitStatus() == QProcess::CrashExit)
            result.signal = process.exitCode();
        // The reporter outlives the program; it became a child of this process.
        pid_t pid = 0;
        int status = 0;
        const bool ended = waitUntil(
            [&] {
                if (!pid)
                    pid = childNamed("QuorvelCrashReporter");
                return pid && waitpid(pid, &status, WNOHANG) == pid;
            },
            kUploadWait);
        if (!ended) {
            ADD_FAILURE() << "the reporter did not end";
            if (pid) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            return result;
        }
        result.reporterExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    int logEntries() const
    {
        QFile log(crashLog);
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = log.readAll();
        return text.isEmpty() ? 0 : int(text.count("**********\n\n")) + 1;
    }

    QTemporaryDir home;
    QTemporaryDir folder;
    QString bundle;
    QString program;
    QString reporter;
    QString crashLog;
    QProcessEnvironment environment;
};

// Checks the uploaded report of the entries-th crash, which died by signal.
void expectReport(const CXMLElement &report, int entries, int signal, const QString &crashLog)
{
    EXPECT_EQ(report.name(), QStringLiteral("root"));
    const CXMLElement *basic = report.firstChild("basic");
    ASSERT_TRUE(basic);
    static const QRegularExpression uuid(QStringLiteral("^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$"));
    EXPECT_TRUE(uuid.match(basic->firstChild("uuid")->text()).hasMatch());

    const CXMLElement *log = report.firstChild("crashLog");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->attribute("logCount"), QString::number(entries));
    EXPECT_EQ(log->attribute("path"), crashLog);
    EXPECT_TRUE(log->text().startsWith(QStringLiteral("Signal: %1\n").arg(signal)))
        << log->text().left(200).toStdString();

    const CXMLElement *system = report.firstChild("systemProfile");
    ASSERT_TRUE(system);
    EXPECT_TRUE(system->text().contains(QSysInfo::kernelVersion()));
    const QRegularExpression hostWord(
        QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(QSysInfo::machineHostName())));
    EXPECT_FALSE(hostWord.match(system->text()).hasMatch());

    const CXMLElement *preferences = report.firstChild("preferences");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->attribute("encoding"), QStringLiteral("base64"));
    EXPECT_EQ(inflatedPreferences(*preferences), kPreferences);
    EXPECT_TRUE(report.firstChild("user"));
    EXPECT_TRUE(report.firstChild("contact"));
}

TEST_F(CrashRoad, EachCrashUploadsOneReportAndTheReporterExitsZero)
{
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{}; });
    configureUploadTo(server.url(QStringLiteral("/crash")));
    const struct {
        const char *how;
        int signal;
    } crashes[] = {{"null-write", SIGSEGV}, {"stack-overflow", SIGSEGV}, {"divide-by-zero", SIGFPE}, {"trap", SIGILL}};
    int entries = 0;
    for (const auto &c : crashes) {
        SCOPED_TRACE(c.how);
        const Crash run = crash(c.how);
        ++entries;
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(logEntries(), entries);
        EXPECT_EQ(run.reporterExit, 0);
        ASSERT_EQ(server.requests().size(), entries);
        const HttpRequest &request = server.requests().last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/crash");
        const std::optional<CXMLElement> report = CXMLElement::parse(formFieldOfUpload(request));
        ASSERT_TRUE(report);
        expectReport(*report, entries, c.signal, crashLog);
    }
}

TEST_F(CrashRoad, AFailedUploadEndsTheReporterWithOne)
{
    for (const int status : {500, 401}) {
        SCOPED_TRACE(status);
        LoopbackHttpServer server([status](const HttpRequest &) {
            return HttpAnswer{HttpAnswer::Kind::Normal, status, {}, {}};
        });
        configureUploadTo(server.url(QStringLiteral("/crash")));
        const Crash run = crash("null-write");
        EXPECT_EQ(run.signal, SIGSEGV);
        EXPECT_EQ(run.reporterExit, 1);
        EXPECT_EQ(server.requests().size(), 1);
    }
}

} // namespace
