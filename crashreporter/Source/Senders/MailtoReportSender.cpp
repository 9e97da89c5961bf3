/*
 * Builds a mailto link from the report and starts xdg-open on it with posix_spawn, then checks the
 * child every 50 ms without blocking the event loop. sendReport claims the send through
 * beginSending first. Every later exit then reports through sendReportDidSucceed or failWith,
 * which ends the send: xdg-open not found, the spawn failing, the child exiting, or the hand-over
 * time passing.
 */
#include "crashreporter/Source/Senders/MailtoReportSender.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStandardPaths>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

const QString kCutMark = QStringLiteral("[The report is longer than a mail link can carry and was cut here.]");

QByteArray encoded(const QString &text) { return text.toUtf8().toPercentEncoding(); }

// Every line break (CR LF, CR or LF) as CR LF.
QString withCrlfLineBreaks(QString text)
{
    // Order matters: CR LF is folded to LF first, so the lone-CR step cannot turn it into two
    // breaks. For example, "a\r\nb" becomes "a\nb" and then "a\r\nb" again.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}

// The encoded body: whole lines while they fit into room, then the cut mark.
QByteArray encodedCutBody(const QString &body, qsizetype room)
{
    // The mark's size is counted in every test, so kept plus mark stays below room. When even the
    // first line does not fit, only the mark is returned.
    const QByteArray mark = encoded(QStringLiteral("\r\n") + kCutMark);
    QByteArray kept;
    for (const QString &line : body.split(QLatin1String("\r\n"))) {
        const QByteArray piece = encoded(line + QLatin1String("\r\n"));
        if (kept.size() + piece.size() + mark.size() >= room)
            break;
        kept += piece;
    }
    return kept + mark;
}

} // namespace

CMailtoReportSender::CMailtoReportSender(const QString &name, QObject *parent) : CReportSender(name, parent)
{
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CMailtoReportSender::pollMailProgram);
}

QString CMailtoReportSender::recipient() const
{
    static const QRegularExpression plainAddress(QStringLiteral("^[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"));
    const QString address = defaultValue(QStringLiteral("recipient")).toString();
    // Only a plain address passes, so toLatin1 in mailtoLink sees only ASCII, and the recipient
    // cannot carry a "?" or "&" that would start headers.
    return plainAddress.match(address).hasMatch() ? address : QString();
}

QString CMailtoReportSender::subject() const { return QStringLiteral("TODO: Some random subject"); }

QByteArray CMailtoReportSender::mailtoLink(const QString &recipient, const QString &subject, const QString &report)
{
    const QByteArray head = "mailto:" + recipient.toLatin1() + "?Subject=" + encoded(subject) + "&Body=";
    const QString body = withCrlfLineBreaks(report);
    QByteArray encodedBody = encoded(body);
    // Example: a 40-byte head and a 40,000-byte encoded body reach 32 KiB, so the body is rebuilt
    // to fit the remaining 32,728 bytes.
    if (head.size() + encodedBody.size() >= kMaxLink)
        encodedBody = encodedCutBody(body, kMaxLink - head.size());
    return head + encodedBody;
}

void CMailtoReportSender::sendReport(const QString &report)
{
    if (!beginSending())
        return;
    const QString configured = defaultValue(QStringLiteral("recipient")).toString();
    if (!configured.isEmpty() && recipient().isEmpty())
        qWarning().noquote() << "The mail recipient is no plain address and is left out:" << configured;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        failWith(QStringLiteral("No program to open a mail link (xdg-open) was found."));
        return;
    }
    QByteArray path = program.toLocal8Bit();
    QByteArray link = mailtoLink(recipient(), subject(), report);
    char *argv[] = {path.data(), link.data(), nullptr};
    if (posix_spawn(&m_child, path.constData(), nullptr, nullptr, argv, environ) != 0) {
        failWith(QStringLiteral("The mail program could not be started."));
        return;
    }
    m_started = std::chrono::steady_clock::now();
    m_pollTimer.start();
}

void CMailtoReportSender::pollMailProgram()
{
    int status = 0;
    // With WNOHANG, waitpid answers 0 while the child runs, the child's pid once it has exited,
    // and -1 on error. An error falls into the failure branch below.
    const pid_t done = waitpid(m_child, &status, WNOHANG);
    if (done == 0) {
        if (std::chrono::steady_clock::now() - m_started < m_handOverTime)
            return;
        qInfo("The mail program is still running; the link is left to it.");
        m_pollTimer.stop();
        m_child = -1;
        sendReportDidSucceed();
        return;
    }
    m_pollTimer.stop();
    m_child = -1;
    if (done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        sendReportDidSucceed();
    else
        failWith(QStringLiteral("The mail program could not open the mail link."));
}

void CMailtoReportSender::failWith(const QString &text)
{
    sendReportDidFailWithError({QStringLiteral("QuorvelCrashReporter"), -1, text});
}
