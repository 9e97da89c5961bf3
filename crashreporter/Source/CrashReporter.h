#pragma once
// The reporter's controller: takes the crashed application's bundle path, builds the gatherers
// and senders its configuration names, assembles the XML report and sends it.

#include "Application/Source/PropertyList/XMLElement.h"
#include "crashreporter/Source/CrashReporterDefaults.h"
#include "crashreporter/Source/Senders/ReportSender.h"
#include "crashreporter/Source/Toolkit/TargetBundle.h"

#include <QImage>
#include <QObject>

#include <exception>
#include <optional>

class CProgress;
class CReporterUI;
class CRootInformationGatherer;
class CRootReportSender;

class CCrashReporter : public QObject, public CReportSenderDelegate {
    Q_OBJECT
    Q_PROPERTY(QString transformedReport READ transformedReport NOTIFY reportChanged)

public:
    // One reporter at a time: a second throws std::logic_error
    // "Should not create two instances of singleton (CCrashReporter).".
    explicit CCrashReporter(CReporterUI *ui, QObject *parent = nullptr);
    ~CCrashReporter() override;
    static CCrashReporter *instance();

    // Takes the crashed application's bundle path: builds the senders and shows the main window.
    // Without a configuration there is nothing to report with: false, and no window.
    bool openFile(const QString &path);
    const CTargetBundle &targetBundle() const { return m_targetBundle; }
    CCrashReporterDefaults *configuration() { return &m_configuration; }

    CRootInformationGatherer *rootGatherer();
    CRootReportSender *rootSender();
    CProgress *progress();

    // The report document's root element, gathered on first use and kept until the gathered
    // information changes.
    CXMLElement report();
    void setReport(const std::optional<CXMLElement> &report);
    // The report as a pretty-printed UTF-8 XML document.
    QString transformedReport();

    // Hides the main window, shows the progress and hands the report to the current sender.
    void sendReport();
    // Success hides the progress and ends the program. A failure is presented; then the progress
    // goes and the main window comes back with everything typed, to try again or send otherwise.
    void reportSenderDidSucceedSendingReport(CReportSender *sender) override;
    void reportSenderDidFailSendingReport(CReportSender *sender, const CReporterError &error) override;

    // Presents "An unhandled exception was caught (%@)." (domain "QuorvelCrashReporter", -1).
    void presentUnhandledException(const QString &description);

    CTargetBundle parentApplicationBundle() const;
    // The caution image with the crashed application's icon in its lower right quarter.
    QImage badgedParentAppIcon() const;

signals:
    void reportChanged();

private:
    CReporterUI *m_ui;
    CTargetBundle m_targetBundle;
    CCrashReporterDefaults m_configuration;
    CProgress *m_progress = nullptr;
    CRootInformationGatherer *m_rootGatherer = nullptr;
    CRootReportSender *m_rootSender = nullptr;
    std::optional<CXMLElement> m_report;
};

// The handler for exceptions nothing else catches: presents them through the running reporter.
void MyNSUncaughtExceptionHandler(const std::exception &exception);
