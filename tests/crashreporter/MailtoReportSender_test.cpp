#include "crashreporter/Source/Senders/MailtoReportSender.h"

#include "tests/crashreporter/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kRecipient = QStringLiteral("crashes@vantrim.example");

// A fake xdg-open first on PATH that records its arguments (NUL-separated) and exits as told.
class FakeXdgOpen {
public:
    explicit FakeXdgOpen(const QByteArray &afterRecording = "exit 0")
    {
        m_oldPath = qgetenv("PATH");
        writeScript(m_folder.filePath(QStringLiteral("xdg-open")),
                    "printf '%s\\0' \"$@\" > '" + QFile::encodeName(argumentsPath()) + "'\n" + afterRecording + "\n");
        qputenv("PATH", QFile::encodeName(m_folder.path()) + ":" + m_oldPath);
    }
    ~FakeXdgOpen() { qputenv("PATH", m_oldPath); }

    QString argumentsPath() const { return m_folder.filePath(QStringLiteral("arguments")); }
    QList<QByteArray> arguments() const
    {
        QFile file(argumentsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> arguments = file.readAll().split('\0');
        arguments.removeLast();
        return arguments;
    }

private:
    QTemporaryDir m_folder;
    QByteArray m_oldPath;
};

struct Mail {
    RecordingDelegate delegate;
    CMailtoReportSender sender{QStringLiteral("mail")};

    explicit Mail(const QString &recipient = kRecipient)
    {
        sender.setDelegate(&delegate);
        sender.setDefaults({{"enabled", true}, {"recipient", recipient}});
    }
    void run(const QString &report)
    {
        sender.sendReport(report);
        EXPECT_TRUE(waitUntil([this] { return delegate.outcomes() > 0; }, 15000));
        settle(100);
        EXPECT_EQ(delegate.outcomes(), 1);
    }
};

TEST(MailtoReportSender, LinkCarriesOnlySubjectAndBody)
{
    FakeXdgOpen xdgOpen;
    const QString report =
        QStringLiteral("<details>&cc=evil@attacker.example ?bcc=spy@attacker.example %41 #fragment \"double\" 'single' "
                       "$(touch /tmp/owned) `id`\r\nnext line\nlast line Grüße + plus</details>");
    Mail mail;
    mail.run(report);
    ASSERT_EQ(mail.delegate.successes, 1);

    const QList<QByteArray> arguments = xdgOpen.arguments();
    ASSERT_EQ(arguments.size(), 1);
    const QUrl link = QUrl::fromEncoded(arguments[0], QUrl::StrictMode);
    ASSERT_TRUE(link.isValid());
    EXPECT_EQ(link.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(link.path(), kRecipient);
    EXPECT_FALSE(link.hasFragment());
    const QUrlQuery query(link.query(QUrl::FullyEncoded));
    QStringList keys;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        keys << item.first;
    EXPECT_EQ(keys, (QStringList{"Subject", "Body"}));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Subject"), QUrl::FullyDecoded), mail.sender.subject());
    QString expected = report;
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("Body"), QUrl::FullyDecoded), expected);
    EXPECT_TRUE(arguments[0].contains("%0D%0Anext"));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/owned")));
}

TEST(MailtoReportSender, LongReportsAreCutAtALineEnd)
{
    FakeXdgOpen xdgOpen;
    QString report;
    for (int line = 0; report.size() < 1024 * 1024; ++line)
        report += QStringLiteral("line %1 of a long report <with markup> & more\n").arg(line);
    Mail mail;
    mail.run(report);
    ASSERT_EQ(mail.delegate.successes, 1);
    const QList<QByteArray> arguments = xdgOpen.arguments();
    ASSERT_EQ(arguments.size(), 1);
    EXPECT_LT(arguments[0].size(), CMailtoReportSender::kMaxLink);
    EXPECT_GT(arguments[0].size(), CMailtoReportSender::kMaxLink - 200);
    const QUrlQuery query(QUrl::fromEncoded(arguments[0]).query(QUrl::FullyEncoded));
    const QString body = query.queryItemValue(QStringLiteral("Body"), QUrl::FullyDecoded);
    const qsizetype markAt = body.lastIndexOf(QStringLiteral("\r\n["));
    ASSERT_GT(markAt, 0);
    EXPECT_TRUE(body.endsWith(QStringLiteral("was cut here.]")));
    QString kept = body.left(markAt);
    kept.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_TRUE(report.startsWith(kept));
    EXPECT_TRUE(kept.endsWith(QLatin1Char('\n')));
}

TEST(MailtoReportSender, Failures)
{
    {
        SCOPED_TRACE("xdg-open exits 1");
        FakeXdgOpen xdgOpen("exit 1");
        Mail mail;
        mail.run(QStringLiteral("report"));
        EXPECT_EQ(mail.delegate.errors.size(), 1);
    }
    {
        SCOPED_TRACE("no xdg-open");
        const QByteArray oldPath = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", QFile::encodeName(empty.path()));
        Mail mail;
        mail.run(QStringLiteral("report"));
        qputenv("PATH", oldPath);
        EXPECT_EQ(mail.delegate.errors.size(), 1);
    }
}

// Without a recipient (none set when building, or one that is no plain address) the mail program
// still gets the report, with no address for the user to fill in; a bad address never gets in.
TEST(MailtoReportSender, WithoutARecipientTheUserEntersTheAddress)
{
    const QString report = QStringLiteral("<root>\n<user>It quit & lost my work</user>\n</root>\n");
    for (const char *recipient :
         {"", "a@b.example?cc=c@d.example", "a@b.example,c@d.example", "Name <a@b.example>", "a@b.example&body=x"}) {
        SCOPED_TRACE(recipient);
        FakeXdgOpen xdgOpen;
        Mail mail{QString::fromLatin1(recipient)};
        EXPECT_TRUE(mail.sender.isAvailable());
        EXPECT_EQ(mail.sender.destination(), QString());
        mail.run(report);
        EXPECT_EQ(mail.delegate.successes, 1);
        const QList<QByteArray> arguments = xdgOpen.arguments();
        ASSERT_EQ(arguments.size(), 1);
        EXPECT_TRUE(arguments[0].startsWith("mailto:?Subject=")) << arguments[0].constData();
        const QUrl link = QUrl::fromEncoded(arguments[0], QUrl::StrictMode);
        ASSERT_TRUE(link.isValid());
        EXPECT_EQ(link.path(), QString());
        const QUrlQuery query(link.query(QUrl::FullyEncoded));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("Body"), QUrl::FullyDecoded),
                  QString(report).replace(QStringLiteral("\n"), QStringLiteral("\r\n")));
        EXPECT_FALSE(arguments[0].contains("b.example"));
    }
}

TEST(MailtoReportSender, AMailProgramStillRunningIsHandedTheLink)
{
    FakeXdgOpen xdgOpen("exec sleep 2 </dev/null >/dev/null 2>&1");
    Mail mail;
    mail.sender.setHandOverTime(300ms);
    mail.run(QStringLiteral("report"));
    EXPECT_EQ(mail.delegate.successes, 1);
}

} // namespace
