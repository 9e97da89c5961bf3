#pragma once
// The sender named "root": builds the configured senders and forwards a report to the current one.

#include "crashreporter/Source/Senders/ReportSender.h"

#include <QMap>

class CCrashReporterDefaults;

class CRootReportSender : public CReportSender {
    Q_OBJECT

public:
    // The configuration is read from configuration when the table is first asked for.
    CRootReportSender(const QString &name, CCrashReporterDefaults *configuration, QObject *parent = nullptr);

    // The table name -> sender, in name order, built on first use from "reportSenders". An
    // entry whose class is unknown is logged and left out.
    const QMap<QString, CReportSender *> &reportSenders();
    QList<CReportSender *> allSenders();
    // The last enabled sender of the table, or none.
    CReportSender *currentSender();
    // Makes the given sender the only enabled one.
    void setCurrentSender(CReportSender *sender);
    // Forwards to the current sender; with none enabled the delegate learns of a failure.
    void sendReport(const QString &report) override;

private:
    CCrashReporterDefaults *m_configuration;
    QMap<QString, CReportSender *> m_senders;
    bool m_built = false;
};
