#pragma once
// Hands the report to the user's mail program as a mailto link opened with xdg-open.
//
// The recipient is defaults["recipient"] when it is one plain address; without one (none was set
// when the program was built, or it is no plain address) the link has no recipient and the user
// enters one in the mail program. The link is
// "mailto:" recipient "?Subject=" enc(subject) "&Body=" enc(report), where enc
// percent-encodes every UTF-8 byte but A-Z a-z 0-9 - . _ ~ and line breaks become %0D%0A, so no
// text can add recipients or headers. The link stays under 32 KiB: a longer report is cut at a
// line end and says so. xdg-open missing or exiting non-zero fails; still running after the
// hand-over time (10 s) it is left to open the link.

#include "crashreporter/Source/Senders/ReportSender.h"

#include <QTimer>

#include <chrono>
#include <sys/types.h>

class CMailtoReportSender : public CReportSender {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxLink = 32 * 1024;
    static constexpr std::chrono::milliseconds kHandOverTime{10'000};

    CMailtoReportSender(const QString &name, QObject *parent = nullptr);

    // defaults["recipient"] when it is one plain address, else empty.
    QString recipient() const;
    QString subject() const;
    // Always: without a recipient the user enters one in the mail program.
    bool isAvailable() const override { return true; }
    // The recipient; empty when the user enters one.
    QString destination() const override { return recipient(); }

    void sendReport(const QString &report) override;
    void setHandOverTime(std::chrono::milliseconds time) { m_handOverTime = time; }

    // The link for a report, cut to stay under kMaxLink bytes.
    static QByteArray mailtoLink(const QString &recipient, const QString &subject, const QString &report);

private:
    void pollMailProgram();
    void failWith(const QString &text);

    QTimer m_pollTimer;
    std::chrono::milliseconds m_handOverTime = kHandOverTime;
    std::chrono::steady_clock::time_point m_started;
    pid_t m_child = -1;
};
