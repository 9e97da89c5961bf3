/*
 * Builds the configured senders when the table is first asked for and gives each the root,
 * delegate and progress the root has at that moment. It forwards sendReport to the enabled sender.
 * A delegate or progress set on the root later does not reach senders already built.
 */
#include "crashreporter/Source/Senders/RootReportSender.h"

#include "crashreporter/Source/CrashReporterDefaults.h"
#include "crashreporter/Source/Senders/HTTPPostReportSender.h"
#include "crashreporter/Source/Senders/MailtoReportSender.h"

CRootReportSender::CRootReportSender(const QString &name, CCrashReporterDefaults *configuration, QObject *parent)
    : CReportSender(name, parent), m_configuration(configuration)
{}

const QMap<QString, CReportSender *> &CRootReportSender::reportSenders()
{
    if (m_built)
        return m_senders;
    const std::optional<QVariantMap> configuration = m_configuration->defaults();
    // A missing configuration leaves m_built false, so the next call tries again.
    if (!configuration)
        return m_senders;
    m_built = true;
    const QMap<QString, std::function<CReportSender *(const QString &)>> classes{
        {QStringLiteral("CHTTPPostReportSender"),
         [this](const QString &n) { return new CHTTPPostReportSender(n, this); }},
        {QStringLiteral("CMailtoReportSender"), [this](const QString &n) { return new CMailtoReportSender(n, this); }},
    };
    m_senders = makeHelpers(configuration->value(QStringLiteral("reportSenders")).toMap(), classes);
    for (CReportSender *sender : std::as_const(m_senders)) {
        sender->setRootReportSender(this);
        sender->setDelegate(delegate());
        sender->setProgress(progress());
    }
    return m_senders;
}

QList<CReportSender *> CRootReportSender::allSenders() { return reportSenders().values(); }

CReportSender *CRootReportSender::currentSender()
{
    CReportSender *current = nullptr;
    // Keys are walked in name order, so when several senders are enabled the one with the last
    // name wins.
    for (CReportSender *sender : reportSenders()) {
        if (sender->enabled())
            current = sender;
    }
    return current;
}

void CRootReportSender::setCurrentSender(CReportSender *sender)
{
    for (CReportSender *other : reportSenders())
        other->setEnabled(false);
    if (sender)
        sender->setEnabled(true);
}

void CRootReportSender::sendReport(const QString &report)
{
    // The root never calls beginSending: the chosen sender guards its own send, and the failure
    // below goes to the delegate directly.
    if (CReportSender *sender = currentSender()) {
        sender->sendReport(report);
        return;
    }
    qWarning("No report sender is enabled.");
    if (delegate())
        delegate()->reportSenderDidFailSendingReport(this, {QStringLiteral("QuorvelCrashReporter"), -1,
                                                            QStringLiteral("No way of sending the report is chosen.")});
}
