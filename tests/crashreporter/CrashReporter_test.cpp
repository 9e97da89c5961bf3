/*
 * Tests CCrashReporter by driving it through a scripted UI that records each call as a string, so
 * a test can compare the exact sequence of windows, progress and errors. Each case builds a bundle
 * with makeBundle in a temporary folder and opens it with openFile; when an upload is involved, a
 * loopback server stands in for the report host. The cases cover holding one reporter at a time,
 * building the report from the bundle and its crash log, sending with success or error, looking up
 * the configuration file and refusing bad ones, choosing the sender, and presenting unhandled
 * exceptions.
 */
#include "crashreporter/Source/CrashReporter.h"

#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/ReporterUI.h"
#include "crashreporter/Source/Senders/RootReportSender.h"
#include "crashreporter/Source/Toolkit/Progress.h"
#include "crashreporter/Source/Toolkit/RegularFile.h"

#include "tests/common/TestFiles.h"
#include "tests/crashreporter/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>

namespace {

// Separates entries in a crash log: one marker means two entries, so the log written below gives
// logCount 2, and the report carries only the text after the last marker.
const QByteArray kMarker = "**********\n\n";

// Takes defaults by value, so each caller's map gets its own "enabled" flag.
QVariantMap helper(const char *className, bool enabled, QVariantMap defaults = {})
{
    defaults.insert(QStringLiteral("enabled"), enabled);
    return {{"class", QString::fromLatin1(className)}, {"defaults", defaults}};
}

// Enables three gatherers and the HTTP sender and disables the mail sender; a reporter built from
// it lists two senders, and http is the current one.
QVariantMap configurationUploadingTo(const QString &url)
{
    return {
        {"MainWindowNibName", "MainWindow"},
        {"informationGatherers", QVariantMap{{"basic", helper("CBasicInformationGatherer", true)},
                                             {"crashLog", helper("CCrashLogGatherer", true)},
                                             {"user", helper("CUserInformationGatherer", true)}}},
        {"reportSenders",
         QVariantMap{{"http", helper("CHTTPPostReportSender", true, {{"url", url}})},
                     {"mail", helper("CMailtoReportSender", false, {{"recipient", "crashes@vantrim.example"}})}}},
    };
}

// CFBundleDisplayName is what targetBundle().displayName() returns, as "Vantrim 4".
const QVariantMap kInfo{
    {"CFBundleName", "Vantrim"}, {"CFBundleIdentifier", "com.mirrat.Vantrim"}, {"CFBundleDisplayName", "Vantrim 4"}};

// Constructing registers the reporter as the instance and its configuration as the defaults
// instance; a second construction throws logic_error and leaves the first in place, and
// destruction clears the instance.
TEST(CrashReporter, OneInstanceAtATime)
{
    CScriptedReporterUI ui;
    {
        CCrashReporter reporter(&ui);
        EXPECT_EQ(CCrashReporter::instance(), &reporter);
        EXPECT_EQ(CCrashReporterDefaults::instance(), reporter.configuration());
        EXPECT_THROW(CCrashReporter second(&ui), std::logic_error);
        EXPECT_EQ(CCrashReporter::instance(), &reporter);
    }
    EXPECT_EQ(CCrashReporter::instance(), nullptr);
}

TEST(CrashReporter, ReportFromTheBundleAndItsCrashLog)
{
    QTemporaryDir folder;
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{}; });
    const QString bundle = makeBundle(folder.path(), kInfo, configurationUploadingTo(server.url("/upload")));
    // The log is looked up as CrashReporter/<CFBundleName>.crash.log in the user state folder. The
    // \x01 byte comes out as U+FFFD, while <, " and & come through as text.
    ASSERT_TRUE(writeFile(userStateFolder() + QStringLiteral("/CrashReporter/Vantrim.crash.log"),
                          "old crash\n" + kMarker + "Signal 11 <in> \"main\" & \x01\n"));

    CScriptedReporterUI ui;
    CCrashReporter reporter(&ui);
    // A successful open shows the main window once and nothing else.
    ASSERT_TRUE(reporter.openFile(bundle));
    EXPECT_EQ(ui.calls(), QStringList{"showMainWindow"});
    EXPECT_EQ(reporter.targetBundle().displayName(), QStringLiteral("Vantrim 4"));
    EXPECT_EQ(reporter.rootSender()->allSenders().size(), 2);
    EXPECT_EQ(reporter.rootSender()->currentSender()->name(), QStringLiteral("http"));

    const CXMLElement report = reporter.report();
    // One child for each enabled gatherer: basic, crashLog and user.
    ASSERT_EQ(report.children().size(), 3);
    const CXMLElement *crashLog = report.firstChild(QStringLiteral("crashLog"));
    ASSERT_TRUE(crashLog);
    EXPECT_EQ(crashLog->attribute(QStringLiteral("logCount")), QStringLiteral("2"));
    EXPECT_EQ(crashLog->text(), QStringLiteral("Signal 11 <in> \"main\" & \uFFFD\n"));

    // The text form is a document that reads back to the same tree.
    const QString text = reporter.transformedReport();
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml")));
    const std::optional<CXMLElement> parsed = CXMLElement::parse(text.toUtf8());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->firstChild(QStringLiteral("crashLog"))->text(), crashLog->text());

    // An edit drops the cached report; the next one has the new text and the same UUID.
    QSignalSpy changed(&reporter, &CCrashReporter::reportChanged);
    // Gatherers are keyed by their name in the configuration.
    auto *user = qobject_cast<CUserInformationGatherer *>(reporter.rootGatherer()->gatherers().value("user"));
    ASSERT_TRUE(user);
    user->setDetails(QStringLiteral("It crashed while saving"));
    // At least one signal, because an edit may emit it more than once.
    EXPECT_GE(changed.count(), 1);
    const CXMLElement again = reporter.report();
    EXPECT_EQ(again.firstChild(QStringLiteral("user"))->firstChild(QStringLiteral("details"))->text(),
              QStringLiteral("It crashed while saving"));
    // The UUID is kept when the report is rebuilt, so one crash keeps one identity.
    EXPECT_EQ(again.firstChild(QStringLiteral("basic"))->firstChild(QStringLiteral("uuid"))->text(),
              report.firstChild(QStringLiteral("basic"))->firstChild(QStringLiteral("uuid"))->text());
    EXPECT_FALSE(reporter.badgedParentAppIcon().isNull());
}

TEST(CrashReporter, SendingSucceedsOrPresentsTheError)
{
    // Each case gives the server's status and the full sequence of UI calls it must lead to.
    const struct {
        const char *name;
        int status;
        QStringList calls;
    } cases[] = {
        {"success quits", 200, {"showMainWindow", "hideMainWindow", "showProgress", "hideProgress", "terminate"}},
        {"404 is presented, then the main window comes back",
         404,
         {"showMainWindow", "hideMainWindow", "showProgress", "presentError 404 not found", "hideProgress",
          "showMainWindow"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        // The server answers every request with the case's status and an empty body.
        LoopbackHttpServer server([&c](const HttpRequest &) {
            return HttpAnswer{HttpAnswer::Kind::Normal, c.status, {}, {}};
        });
        const QString bundle = makeBundle(folder.path(), kInfo, configurationUploadingTo(server.url("/upload")));
        CScriptedReporterUI ui;
        CCrashReporter reporter(&ui);
        reporter.openFile(bundle);
        // With the bar left full, the next check shows that sendReport resets it to busy.
        reporter.progress()->setDoubleValue(1.0); // as a failed send before may have left it
        reporter.sendReport();
        EXPECT_FALSE(reporter.progress()->determinate()); // busy until the upload reports progress
        // Waits for the expected number of calls, settles so any extra call would arrive, then
        // compares the whole sequence.
        EXPECT_TRUE(waitUntil([&ui, &c] { return ui.calls().size() == c.calls.size(); }));
        settle();
        EXPECT_EQ(ui.calls(), c.calls);
        ASSERT_EQ(server.requests().size(), 1);
        // The upload's form field holds exactly the UTF-8 text of the transformed report.
        EXPECT_EQ(formFieldOfUpload(server.requests()[0]), reporter.transformedReport().toUtf8());
    }
}

// The configuration is found under the name that Info.plist gives or under the default name. It is
// not found when the name leads out of Resources, when the file is absent, when it carries about a
// million characters of padding, or when it is nested 40 levels deep.
TEST(CrashReporter, ConfigurationFileNames)
{
    QTemporaryDir folder;
    QVariantMap info = kInfo;
    info.insert(QStringLiteral("QuorvelCrashReporterDefaultsFilename"), QStringLiteral("Reporter.plist"));
    const QVariantMap configuration = configurationUploadingTo(QStringLiteral("https://reports.example.org/"));
    // The last argument is the name the configuration file is written under.
    const QString named = makeBundle(folder.path() + "/named", info, configuration, QStringLiteral("Reporter.plist"));
    info.insert(QStringLiteral("QuorvelCrashReporterDefaultsFilename"), QStringLiteral("../../Info.plist"));
    const QString climbing = makeBundle(folder.path() + "/climbing", info, configuration);
    const QString standard = makeBundle(folder.path() + "/standard", kInfo, configuration);
    const QString missing = makeBundle(folder.path() + "/missing", kInfo, {});
    QVariantMap padded = configuration;
    padded.insert(QStringLiteral("padding"), QString(1024 * 1024, QLatin1Char('p')));
    const QString oversized = makeBundle(folder.path() + "/oversized", kInfo, padded);
    QVariantMap deep = configuration;
    // Each pass wraps the previous map in one more dictionary, so the real configuration ends up
    // 40 levels down.
    for (int level = 0; level < 40; ++level)
        deep = QVariantMap{{"nested", deep}};
    const QString tooDeep = makeBundle(folder.path() + "/deep", kInfo, deep);

    for (const auto &[bundle, found] : {std::pair{named, true},
                                        {standard, true},
                                        {climbing, false},
                                        {missing, false},
                                        {oversized, false},
                                        {tooDeep, false}}) {
        SCOPED_TRACE(bundle.toStdString());
        CScriptedReporterUI ui;
        CCrashReporter reporter(&ui);
        // Without a configuration there is nothing to report with: no window.
        EXPECT_EQ(reporter.openFile(bundle), found);
        EXPECT_EQ(ui.calls(), found ? QStringList{"showMainWindow"} : QStringList{});
        EXPECT_EQ(reporter.configuration()->defaults().has_value(), found);
        EXPECT_EQ(reporter.rootSender()->allSenders().size(), found ? 2 : 0);
        if (!found) {
            EXPECT_TRUE(reporter.report().children().isEmpty());
            reporter.sendReport();
            // The third recorded call after sendReport; value() gives an empty string when fewer
            // calls exist, so a missing error also fails.
            EXPECT_EQ(ui.calls().value(2), QStringLiteral("presentError -1 No way of sending the report is chosen."));
        }
    }
}

// A FIFO in the configuration's place is refused at once (it used to hold the reporter for ever):
// there is no configuration then. One in the Info.plist's place is refused as well; the
// configuration then has its default name.
TEST(CrashReporter, ConfigurationThatIsAFifoIsRefusedAtOnce)
{
    QTemporaryDir folder;
    const QVariantMap configuration = configurationUploadingTo(QStringLiteral("https://reports.example.org/"));
    for (const auto &[replaced, found] : {std::pair{"Contents/Resources/QuorvelCrashReporterDefaults.plist", false},
                                          std::pair{"Contents/Info.plist", true}}) {
        SCOPED_TRACE(replaced);
        // Hashing the replaced path gives each case its own bundle folder.
        const QString bundle = makeBundle(folder.path() + QLatin1Char('/') + QString::number(qHash(replaced)), kInfo,
                                          configuration);
        const QByteArray fifo = QFile::encodeName(bundle + QLatin1Char('/') + QLatin1String(replaced));
        // The plain file is removed and a FIFO readable only by its owner takes its place.
        ASSERT_TRUE(QFile::remove(QString::fromLocal8Bit(fifo)));
        ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
        std::optional<QVariantMap> read;
        // The lambda reads the configuration as the reporter does, and it must return rather than
        // wait on the FIFO.
        EXPECT_TRUE(testpdf::returnsWithoutWaitingOnFifo(fifo.toStdString(), [&] {
            CCrashReporterDefaults defaults;
            defaults.setTargetBundlePath(bundle);
            read = defaults.defaults();
        }));
        // With the Info.plist refused, no custom file name can be read, so the configuration is
        // still found under its default name.
        EXPECT_EQ(read.has_value(), found);
    }
}

TEST(CrashReporter, ChoosingTheSenderAndUnhandledExceptions)
{
    QTemporaryDir folder;
    QVariantMap configuration = configurationUploadingTo(QStringLiteral("https://reports.example.org/"));
    QVariantMap senders = configuration.value("reportSenders").toMap();
    // A second enabled mail sender whose key sorts last, after http and mail.
    senders.insert("zz_mail", helper("CMailtoReportSender", true, {{"recipient", "b@vantrim.example"}}));
    configuration.insert("reportSenders", senders);
    CScriptedReporterUI ui;
    CCrashReporter reporter(&ui);
    reporter.openFile(makeBundle(folder.path(), kInfo, configuration));

    CRootReportSender *root = reporter.rootSender();
    // Of the enabled senders, the one whose key comes last becomes the current one.
    EXPECT_EQ(root->currentSender()->name(), QStringLiteral("zz_mail")); // the last enabled one
    root->setCurrentSender(root->reportSenders().value("mail"));
    int enabled = 0;
    for (CReportSender *sender : root->allSenders())
        enabled += sender->enabled() ? 1 : 0;
    // Choosing a sender leaves that one enabled and disables all the others.
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(root->currentSender()->name(), QStringLiteral("mail"));

    // The handler presents the exception's message as an error with code -1.
    MyNSUncaughtExceptionHandler(std::runtime_error("boom"));
    EXPECT_EQ(ui.calls().last(), QStringLiteral("presentError -1 An unhandled exception was caught (boom)."));
}

} // namespace
