// The program QuorvelCrashReporter run as the crash catcher and a user would run it.
#include "Application/Source/PropertyList/XMLElement.h"

#include "tests/crashreporter/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Exit code stays -1 unless the process reports one; out and err hold all of standard output and
// standard error, read once the process has ended.
struct ReporterRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the reporter, serving the event loop meanwhile (the loopback server answers from it).
ReporterRun runReporter(const QStringList &arguments)
{
    // Polling with waitUntil keeps the test's own event loop turning, where a blocking wait would
    // not; on a timeout the reporter is killed and reaped, so the test fails instead of hanging.
    QProcess process;
    process.start(QStringLiteral(QUORVEL_CRASHREPORTER), arguments);
    const bool finished = waitUntil([&process] { return process.state() == QProcess::NotRunning; }, 60000);
    EXPECT_TRUE(finished);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// Builds a reporter configuration with a basic and a user gatherer and one HTTP POST sender to
// url; the lambda marks each part enabled. The subject "<b>&" carries XML special characters, so
// the printed report must escape them and read back to the same text.
QVariantMap uploadingTo(const QString &url)
{
    const auto helper = [](const char *className, QVariantMap defaults) {
        defaults.insert(QStringLiteral("enabled"), true);
        return QVariantMap{{"class", QString::fromLatin1(className)}, {"defaults", defaults}};
    };
    return {
        {"MainWindowNibName", "MainWindow"},
        {"informationGatherers", QVariantMap{{"basic", helper("CBasicInformationGatherer", {})},
                                             {"user", helper("CUserInformationGatherer", {{"subject", "<b>&"}})}}},
        {"reportSenders", QVariantMap{{"upload", helper("CHTTPPostReportSender", {{"url", url}})}}},
    };
}

// Each case gives the arguments, the expected exit code and a fragment of standard error. Every
// exit code 2 must also print the usage; --help prints it on standard output; --print-report
// prints an XML report there; all other cases leave standard output empty.
TEST(CommandLine, WrongUseAndThePrintedReport)
{
    QTemporaryDir folder;
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{}; });
    const QVariantMap info{{"CFBundleName", "Vantrim"}};
    const QString bundle = makeBundle(folder.path() + "/with", info, uploadingTo(server.url("/upload")));
    // Its configuration is empty, so opening it must fail with exit code 1, not with a usage
    // error.
    const QString unconfigured = makeBundle(folder.path() + "/without", info, {});
    // A folder with no Contents/Info.plist, which the reporter must refuse as a bundle.
    QDir().mkpath(folder.path() + "/empty");

    const struct {
        const char *name;
        QStringList arguments;
        int exitCode;
        const char *errorText; // in standard error
    } cases[] = {
        {"no argument", {}, 2, "no bundle is given"},
        {"relative path", {"with/Vantrim"}, 2, "not absolute"},
        {"no Info.plist", {folder.path() + "/empty"}, 2, "no bundle with Contents/Info.plist"},
        {"two paths", {bundle, unconfigured}, 2, "wrong arguments"},
        {"unknown option", {"--send", bundle}, 2, "wrong arguments"},
        {"print-report without a bundle", {"--print-report"}, 2, "wrong arguments"},
        {"no configuration", {unconfigured}, 1, "no crash reporter configuration"},
        {"help", {"--help"}, 0, ""},
        {"print-report", {"--print-report", bundle}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReporterRun run = runReporter(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.constData();
        // An empty errorText is contained in any output, so the cases with exit code 0 check
        // nothing in standard error here.
        EXPECT_TRUE(run.err.contains(c.errorText)) << run.err.constData();
        if (c.exitCode == 2) {
            EXPECT_TRUE(run.err.contains("Usage: QuorvelCrashReporter BUNDLE"));
        }
        if (QByteArray(c.name) == "help")
            EXPECT_TRUE(run.out.startsWith("Usage: QuorvelCrashReporter BUNDLE"));
        else if (QByteArray(c.name) == "print-report") {
            const std::optional<CXMLElement> report = CXMLElement::parse(run.out);
            ASSERT_TRUE(report) << run.out.constData();
            EXPECT_EQ(report->name(), QStringLiteral("root"));
            ASSERT_TRUE(report->firstChild("user"));
            // The subject comes back as "<b>&" only if printing escaped it and parsing unescaped
            // it.
            EXPECT_EQ(report->firstChild("user")->firstChild("subject")->text(), QStringLiteral("<b>&"));
            EXPECT_TRUE(report->firstChild("basic"));
        } else {
            EXPECT_TRUE(run.out.isEmpty());
        }
    }
    // Gives any request that was sent time to reach the server before the check that nothing
    // arrived.
    settle();
    EXPECT_TRUE(server.requests().isEmpty()); // printing sends nothing
}

// Unattended sending only ever uploads to the loopback host: otherwise the reporter logs that it
// ignores the request and waits for the user like any other start.
TEST(CommandLine, AutoSendIsIgnoredUnlessItUploadsToLoopback)
{
    QTemporaryDir folder;
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{}; });
    const QVariantMap info{{"CFBundleName", "Vantrim"}};
    const QString remote =
        makeBundle(folder.path() + "/remote", info, uploadingTo("https://reports.example.org/crash"));
    const QString local = makeBundle(folder.path() + "/local", info, uploadingTo(server.url("/upload")));
    const struct {
        const char *name;
        QString bundle;
        const char *value;
        const char *logged;
    } cases[] = {
        {"upload to another host", remote, "1", "Unattended sending is ignored"},
        {"a value other than 1", local, "yes", "QUORVEL_CRASHREPORTER_AUTOSEND is ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The offscreen platform lets the reporter open its window without a display.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Set per case: "1" with a remote upload URL, then "yes" with a loopback URL, and each
        // must be refused.
        environment.insert(QStringLiteral("QUORVEL_CRASHREPORTER_AUTOSEND"), QString::fromLatin1(c.value));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUORVEL_CRASHREPORTER), {c.bundle});
        QByteArray err;
        // Standard error is gathered in pieces as it comes, until the expected log line shows up
        // or the process ends.
        EXPECT_TRUE(waitUntil(
            [&] {
                err += process.readAllStandardError();
                return err.contains(c.logged) || process.state() == QProcess::NotRunning;
            },
            30000))
            << err.constData();
        // Half a second more, so that a reporter that went on to send and quit would no longer be
        // running.
        settle(500);
        EXPECT_EQ(process.state(), QProcess::Running); // the window waits for the user
        // A reporter that waits for the user never quits by itself, so the test ends it.
        process.kill();
        process.waitForFinished();
    }
    // In neither case did anything reach the loopback server.
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
