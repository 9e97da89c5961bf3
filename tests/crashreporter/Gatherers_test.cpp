#include "crashreporter/Source/CrashReporterDefaults.h"
#include "crashreporter/Source/Gatherers/CrashLogReader.h"
#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/Gatherers/SystemProfile.h"
#include "crashreporter/Source/Gatherers/UserSources.h"
#include "crashreporter/Source/Toolkit/RegularFile.h"

#include "tests/crashreporter/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kMarker = "**********\n\n";
const QString kReplacement(QChar::ReplacementCharacter);

TEST(CrashLog, EntriesAndText)
{
    QTemporaryDir folder;
    const struct {
        const char *name;
        QByteArray contents;
        qint64 entries;
        QString text;
    } cases[] = {
        {"three entries", "first\n" + kMarker + "second\n" + kMarker + "third\n", 3, "third\n"},
        {"trailing marker", "first\n" + kMarker + "second\n" + kMarker, 2, "second\n"},
        {"empty pieces", kMarker + kMarker + "only\n" + kMarker + " \n" + kMarker, 1, "only\n"},
        {"asterisks before a marker", "a ********** b\n" + kMarker + "*************\n\nc", 3, "c"},
        {"empty file", "", 0, ""},
        {"bad UTF-8 and control bytes", "ok \xff\xfe bad \x01\x02 ctl\x1b[0m\n", 1,
         "ok " + kReplacement + kReplacement + " bad " + kReplacement + kReplacement + " ctl" + kReplacement + "[0m\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(writeFile(path, c.contents));
        const std::optional<CCrashLogContents> log = readCrashLog(path);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->entries, c.entries);
        EXPECT_EQ(log->text, c.text);
        EXPECT_TRUE(CXMLElement::parse(CXMLElement(QStringLiteral("crashLog")).toDocument()));
    }
}

TEST(CrashLog, LargeLogsKeepTheStartOfTheLastEntry)
{
    QTemporaryDir folder;
    QByteArray contents;
    for (int i = 0; i < 50; ++i)
        contents += "entry " + QByteArray::number(i) + "\n" + QByteArray(100 * 1024, 'e') + "\n" + kMarker;
    const QByteArray last = "last entry\n" + QByteArray(400 * 1024, 'l') + "\n";
    contents += last + kMarker;
    ASSERT_GT(contents.size(), 5 * 1024 * 1024);
    const QString path = folder.filePath(QStringLiteral("big.crash.log"));
    ASSERT_TRUE(writeFile(path, contents));

    const std::optional<CCrashLogContents> log = readCrashLog(path);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->entries, 51);
    EXPECT_TRUE(log->text.startsWith(QStringLiteral("last entry\nlll")));
    EXPECT_TRUE(log->text.endsWith(QStringLiteral("was cut here.]\n")));
    EXPECT_LT(log->text.size(), kCrashLogTextLimit + 100);
    EXPECT_GT(log->text.size(), kCrashLogTextLimit - 100);

    // One entry larger than the tail read: its end is what remains.
    const QString single = folder.filePath(QStringLiteral("single.crash.log"));
    ASSERT_TRUE(writeFile(single, QByteArray(3 * 1024 * 1024, 's')));
    const std::optional<CCrashLogContents> one = readCrashLog(single);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->entries, 1);
    EXPECT_TRUE(one->text.endsWith(QStringLiteral("was cut here.]\n")));
}

TEST(CrashLog, RefusesWhatIsNoRegularFileOfTheUser)
{
    QTemporaryDir folder;
    const QString secret = folder.filePath(QStringLiteral("secret"));
    ASSERT_TRUE(writeFile(secret, "password=hunter2\n"));
    const QString link = folder.filePath(QStringLiteral("link.crash.log"));
    ASSERT_TRUE(QFile::link(secret, link));
    EXPECT_FALSE(readCrashLog(link));

    const QString fifo = folder.filePath(QStringLiteral("fifo.crash.log"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDeadlineTimer limit(5000);
    EXPECT_FALSE(readCrashLog(fifo)); // answers at once: no writer is waited for
    EXPECT_FALSE(limit.hasExpired());

    EXPECT_FALSE(readCrashLog(folder.path()));
    EXPECT_FALSE(readCrashLog(folder.filePath(QStringLiteral("missing"))));

    const QString foreign = folder.filePath(QStringLiteral("foreign.crash.log"));
    ASSERT_TRUE(writeFile(foreign, "x\n"));
    if (chown(QFile::encodeName(foreign).constData(), getuid() + 1, getgid()) == 0) {
        EXPECT_FALSE(readCrashLog(foreign));
    }
}

TEST(CrashLog, PathFromTheBundleName)
{
    const QString expected =
        qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/CrashReporter/Vantrim.crash.log");
    EXPECT_EQ(crashLogPathForBundleName(QStringLiteral("Vantrim")), expected);
    for (const char *bad : {"", ".", "..", "../Vantrim", "a/b"})
        EXPECT_TRUE(crashLogPathForBundleName(QString::fromLatin1(bad)).isEmpty()) << bad;

    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(crashLogPathForBundleName(QStringLiteral("Vantrim")),
              QDir::homePath() + QStringLiteral("/.local/state/CrashReporter/Vantrim.crash.log"));
    qputenv("XDG_STATE_HOME", oldState);
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

TEST(SystemProfile, HoldsNoIdentifiersOfTheMachine)
{
    const std::optional<QString> profile = systemProfileText();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->contains(QStringLiteral("Kernel: Linux")));
    EXPECT_TRUE(profile->contains(QStringLiteral("Architecture: ")));
    if (QFile::exists(QStringLiteral("/etc/os-release"))) {
        EXPECT_TRUE(profile->contains(QStringLiteral("OS ID: "))); // read through Debian's link
    }

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const QRegularExpression hostWord(
        QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(QString::fromUtf8(host))));
    EXPECT_FALSE(hostWord.match(*profile).hasMatch()) << host;

    for (const QString &path : {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}) {
        const QString id = readText(path);
        if (!id.isEmpty()) {
            EXPECT_FALSE(profile->contains(id, Qt::CaseInsensitive)) << path.toStdString();
        }
    }
    const QDir net(QStringLiteral("/sys/class/net"));
    for (const QString &interface : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString address = readText(net.filePath(interface + QStringLiteral("/address")));
        if (!address.isEmpty() && address != QStringLiteral("00:00:00:00:00:00")) {
            EXPECT_FALSE(profile->contains(address, Qt::CaseInsensitive)) << interface.toStdString();
        }
    }
    static const QRegularExpression mac(QStringLiteral("([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}"));
    EXPECT_FALSE(mac.match(*profile).hasMatch());
}

TEST(SystemProfile, AllowlistAndFailingLscpu)
{
    QTemporaryDir folder;
    CSystemProfileSources sources;
    sources.osRelease = folder.filePath(QStringLiteral("os-release"));
    sources.meminfo = folder.filePath(QStringLiteral("meminfo"));
    sources.lscpu = folder.filePath(QStringLiteral("lscpu"));
    sources.lscpuTimeout = 500ms;
    ASSERT_TRUE(writeFile(sources.osRelease, "PRETTY_NAME=\"Debian GNU/Linux 12\"\nBUG_REPORT_URL=\"https://x\"\n"));
    ASSERT_TRUE(writeFile(sources.meminfo, "MemTotal:       16000000 kB\nMemFree:  12 kB\n"));
    ASSERT_TRUE(writeScript(sources.lscpu, "echo \"Model name: Test CPU $LC_ALL\"\necho 'Serial: SN-12345'\n"));
    const std::optional<QString> profile = systemProfileText(sources);
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->contains(QStringLiteral("OS PRETTY_NAME: Debian GNU/Linux 12\n")));
    EXPECT_TRUE(profile->contains(QStringLiteral("MemTotal: 16000000 kB\n")));
    EXPECT_TRUE(profile->contains(QStringLiteral("Model name: Test CPU C\n")));
    EXPECT_FALSE(profile->contains(QStringLiteral("SN-12345")));
    EXPECT_FALSE(profile->contains(QStringLiteral("MemFree")));
    EXPECT_FALSE(profile->contains(QStringLiteral("BUG_REPORT_URL")));

    const struct {
        const char *name;
        QByteArray script;
    } failures[] = {
        {"exits 1", "echo 'Architecture: x'\nexit 1\n"},
        {"takes too long", "sleep 5\n"},
        {"says too much", "head -c 200000 /dev/zero | tr '\\0' a\n"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(writeScript(sources.lscpu, f.script));
        QDeadlineTimer limit(4000);
        EXPECT_FALSE(systemProfileText(sources));
        EXPECT_FALSE(limit.hasExpired());
    }
    sources.lscpu = folder.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(systemProfileText(sources));
}

TEST(PreferencesGatherer, ReadsOnlyRegularFilesInsideTheConfigurationFolder)
{
    const QString config = userConfigFolder();
    QTemporaryDir outside;
    const QString secret = outside.filePath(QStringLiteral("secret"));
    ASSERT_TRUE(writeFile(secret, "token=abc\n"));
    ASSERT_TRUE(writeFile(config + QStringLiteral("/com.mirrat.Vantrim.conf"), "[General]\nfirstLaunch=false\n"));
    ASSERT_TRUE(writeFile(config + QStringLiteral("/big.conf"), QByteArray(1024 * 1024 + 1, 'b')));
    ASSERT_TRUE(writeFile(config + QStringLiteral("/limit.conf"), QByteArray(1024 * 1024, 'l')));
    QFile::remove(config + QStringLiteral("/link.conf"));
    ASSERT_TRUE(QFile::link(secret, config + QStringLiteral("/link.conf")));
    QFile::remove(config + QStringLiteral("/fifo.conf"));
    ASSERT_EQ(mkfifo(QFile::encodeName(config + QStringLiteral("/fifo.conf")).constData(), 0600), 0);

    const struct {
        QString path;
        QByteArray expected;
    } cases[] = {
        {QStringLiteral("com.mirrat.Vantrim.conf"), "[General]\nfirstLaunch=false\n"},
        {QStringLiteral("limit.conf"), QByteArray(1024 * 1024, 'l')},
        {QStringLiteral("big.conf"), {}},
        {QStringLiteral("link.conf"), {}},
        {QStringLiteral("fifo.conf"), {}},
        {QStringLiteral("../") + QDir(outside.path()).dirName() + QStringLiteral("/secret"), {}},
        {secret, {}},
        {QString(), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        CPreferencesGatherer gatherer(QStringLiteral("preferences"));
        gatherer.setDefaults({{"enabled", true}, {"path", c.path}});
        const std::optional<CXMLElement> element = gatherer.information();
        ASSERT_TRUE(element);
        EXPECT_EQ(element->name(), QStringLiteral("preferences"));
        EXPECT_EQ(element->attribute(QStringLiteral("encoding")), QStringLiteral("base64"));
        EXPECT_EQ(element->attribute(QStringLiteral("compression")), QStringLiteral("gz"));
        EXPECT_EQ(element->attribute(QStringLiteral("confidential")), QStringLiteral("unknown"));
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(element->text().isEmpty());
        } else {
            EXPECT_EQ(element->attribute(QStringLiteral("source")), config + QLatin1Char('/') + c.path);
            EXPECT_EQ(inflatedPreferences(*element), c.expected);
        }
    }
}

TEST(ContactGatherer, SettingsFirstThenTheAccount)
{
    qputenv("EMAIL", "user@vantrim.example");
    CContactInformationGatherer gatherer(QStringLiteral("contact"));
    QSignalSpy changed(&gatherer, &CInformationGatherer::informationChanged);
    EXPECT_EQ(gatherer.email(), QStringLiteral("user@vantrim.example"));
    EXPECT_EQ(changed.count(), 0); // keeping the found address does not drop a report being built
    EXPECT_EQ(gatherer.defaultValue(QStringLiteral("email")), QStringLiteral("user@vantrim.example"));
    EXPECT_EQ(gatherer.fullName(), accountFullName());

    gatherer.setFullName(QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(changed.count(), 1);
    const std::optional<CXMLElement> element = gatherer.information();
    ASSERT_TRUE(element);
    ASSERT_TRUE(element->firstChild(QStringLiteral("fullName")));
    EXPECT_EQ(element->firstChild(QStringLiteral("fullName"))->text(), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(element->firstChild(QStringLiteral("email"))->text(), QStringLiteral("user@vantrim.example"));
    qunsetenv("EMAIL");
}

QStringList childNames(const CXMLElement &element)
{
    QStringList names;
    for (const CXMLElement &child : element.children())
        names << child.name();
    return names;
}

TEST(RootGatherer, BuildsTheConfiguredGatherersInNameOrder)
{
    const auto entry = [](const char *className, bool enabled, QVariantMap defaults = {}) {
        defaults.insert(QStringLiteral("enabled"), enabled);
        return QVariantMap{{"class", QString::fromLatin1(className)}, {"defaults", defaults}};
    };
    CCrashReporterDefaults configuration;
    configuration.setDefaults(
        {{"informationGatherers",
          QVariantMap{{"b_user", entry("CUserInformationGatherer", true, {{"subject", "It crashed"}})},
                      {"a_basic", entry("CBasicInformationGatherer", true)},
                      {"c_missing", entry("CNoSuchGatherer", true)},
                      {"d_profile", entry("CSystemProfilerGatherer", true)},
                      {"e_contact", entry("CContactInformationGatherer", false)}}}});
    CRootInformationGatherer root(QStringLiteral("root"), &configuration);
    EXPECT_EQ(root.gatherers().keys(), (QStringList{"a_basic", "b_user", "d_profile", "e_contact"}));

    QTemporaryDir folder;
    CSystemProfileSources failing;
    failing.lscpu = folder.filePath(QStringLiteral("missing-lscpu"));
    qobject_cast<CSystemProfilerGatherer *>(root.gatherers().value(QStringLiteral("d_profile")))->setSources(failing);

    const std::optional<CXMLElement> first = root.information();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), QStringLiteral("root"));
    EXPECT_EQ(childNames(*first), (QStringList{"basic", "user"})); // the failing profile is left out
    EXPECT_EQ(first->children()[1].firstChild(QStringLiteral("subject"))->text(), QStringLiteral("It crashed"));

    QSignalSpy changed(&root, &CInformationGatherer::informationChanged);
    root.gatherers().value(QStringLiteral("e_contact"))->setEnabled(true);
    EXPECT_EQ(changed.count(), 1);
    const std::optional<CXMLElement> second = root.information();
    EXPECT_EQ(childNames(*second), (QStringList{"basic", "user", "contact"}));
    EXPECT_EQ(first->children()[0].firstChild(QStringLiteral("uuid"))->text(),
              second->children()[0].firstChild(QStringLiteral("uuid"))->text());
}

TEST(RootGatherer, NoConfigurationMeansAnEmptyRoot)
{
    CCrashReporterDefaults configuration;
    CRootInformationGatherer root(QStringLiteral("root"), &configuration);
    EXPECT_TRUE(root.gatherers().isEmpty());
    const std::optional<CXMLElement> element = root.information();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->name(), QStringLiteral("root"));
    EXPECT_TRUE(element->children().isEmpty());
}

} // namespace
