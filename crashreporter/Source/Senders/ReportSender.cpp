/*
 * Keeps one flag per sender. beginSending sets it, and the first outcome clears it through
 * endSending before calling the delegate, so the delegate may start a new send and any second
 * outcome is dropped.
 */
#include "crashreporter/Source/Senders/ReportSender.h"

#include <QDebug>

void CReportSender::sendReport(const QString &) {}

bool CReportSender::beginSending()
{
    if (m_sending) {
        qWarning().noquote() << "A report is being sent already by" << name();
        return false;
    }
    m_sending = true;
    return true;
}

bool CReportSender::endSending()
{
    if (!m_sending)
        return false;
    m_sending = false;
    return true;
}

void CReportSender::sendReportDidSucceed()
{
    if (endSending() && m_delegate)
        m_delegate->reportSenderDidSucceedSendingReport(this);
}

void CReportSender::sendReportDidFailWithError(const CReporterError &error)
{
    if (endSending() && m_delegate)
        m_delegate->reportSenderDidFailSendingReport(this, error);
}
