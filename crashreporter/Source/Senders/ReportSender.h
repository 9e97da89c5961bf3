#pragma once
// The base of the report senders: it tells its delegate the one outcome of each send.

#include "crashreporter/Source/HelperObject.h"
#include "crashreporter/Source/ReporterError.h"
#include "crashreporter/Source/Toolkit/Progress.h"

#include <QPointer>

class CReportSender;
class CRootReportSender;

// Receives the outcome of a send (the reporter).
class CReportSenderDelegate {
public:
    virtual ~CReportSenderDelegate() = default;
    virtual void reportSenderDidSucceedSendingReport(CReportSender *sender) = 0;
    virtual void reportSenderDidFailSendingReport(CReportSender *sender, const CReporterError &error) = 0;
};

class CReportSender : public CHelperObject {
    Q_OBJECT

public:
    using CHelperObject::CHelperObject;

    CRootReportSender *rootReportSender() const { return m_rootReportSender; }
    void setRootReportSender(CRootReportSender *root) { m_rootReportSender = root; }
    CReportSenderDelegate *delegate() const { return m_delegate; }
    void setDelegate(CReportSenderDelegate *delegate) { m_delegate = delegate; }
    CProgress *progress() const { return m_progress; }
    void setProgress(CProgress *progress) { m_progress = progress; }

    // Sends the report text; the base class does nothing.
    virtual void sendReport(const QString &report);
    // Whether the settings name a place this sender can send to; the base class has none.
    virtual bool isAvailable() const { return false; }
    // Where the report goes, as the user reads it (an address); empty when unavailable.
    virtual QString destination() const { return {}; }
    // True from the start of a send until its outcome.
    bool isSending() const { return m_sending; }

protected:
    // Marks a send as started; false (logged) while another send of this sender runs.
    bool beginSending();
    // Each tells the delegate once per send; a second outcome is dropped.
    void sendReportDidSucceed();
    void sendReportDidFailWithError(const CReporterError &error);

private:
    bool endSending();

    CRootReportSender *m_rootReportSender = nullptr;
    CReportSenderDelegate *m_delegate = nullptr;
    QPointer<CProgress> m_progress;
    bool m_sending = false;
};
