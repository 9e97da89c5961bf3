/*
 * Implements the reporter's controller as a singleton recorded in g_instance. openFile points the
 * configuration and the root gatherer at the bundle, then builds the senders and shows the main
 * window, but only when a configuration exists. The root gatherer, root sender and progress are
 * made on first use and parented to the reporter. The report is cached in m_report and dropped
 * whenever the root gatherer signals informationChanged. sendReport hides the window, shows the
 * progress and hands the XML to the root sender, which calls back one of the two delegate methods.
 */
#include "crashreporter/Source/CrashReporter.h"

#include "crashreporter/Source/Gatherers/InformationGatherer.h"
#include "crashreporter/Source/ReporterUI.h"
#include "crashreporter/Source/Senders/RootReportSender.h"
#include "crashreporter/Source/Toolkit/Progress.h"

#include <QApplication>
#include <QDebug>
#include <QPainter>
#include <QStyle>

#include <limits>
#include <stdexcept>

namespace {

CCrashReporter *g_instance = nullptr;

} // namespace

CCrashReporter::CCrashReporter(CReporterUI *ui, QObject *parent) : QObject(parent), m_ui(ui)
{
    // The check comes before the assignment, so the first reporter stays registered when a second
    // one throws.
    if (g_instance)
        throw std::logic_error("Should not create two instances of singleton (CCrashReporter).");
    g_instance = this;
}

// After destruction instance() returns null, which CCrashReporterDefaults::instance and the
// exception handler both check; a new reporter may then be made.
CCrashReporter::~CCrashReporter() { g_instance = nullptr; }

CCrashReporter *CCrashReporter::instance() { return g_instance; }

bool CCrashReporter::openFile(const QString &path)
{
    m_targetBundle = CTargetBundle(path);
    // The path must reach the configuration before defaults() below reads the file from that
    // bundle.
    m_configuration.setTargetBundlePath(path);
    // This emits informationChanged, which clears any cached report through the connection made in
    // rootGatherer().
    rootGatherer()->setTargetBundlePath(path);
    if (!m_configuration.defaults())
        return false;
    // Called only to build the senders; the result is not used.
    rootSender()->reportSenders();
    m_ui->showMainWindow();
    return true;
}

CRootInformationGatherer *CCrashReporter::rootGatherer()
{
    if (!m_rootGatherer) {
        m_rootGatherer = new CRootInformationGatherer(QStringLiteral("root"), &m_configuration, this);
        // Any change forwarded by the root drops the cache, so the next report() gathers again;
        // setReport also emits reportChanged for the transformedReport property.
        connect(m_rootGatherer, &CInformationGatherer::informationChanged, this, [this] { setReport(std::nullopt); });
    }
    return m_rootGatherer;
}

CRootReportSender *CCrashReporter::rootSender()
{
    if (!m_rootSender) {
        m_rootSender = new CRootReportSender(QStringLiteral("root"), &m_configuration, this);
        m_rootSender->setDelegate(this);
        // The sender reports into the same progress object that sendReport shows.
        m_rootSender->setProgress(progress());
    }
    return m_rootSender;
}

CProgress *CCrashReporter::progress()
{
    if (!m_progress)
        m_progress = new CProgress(this);
    return m_progress;
}

CXMLElement CCrashReporter::report()
{
    if (!m_report)
        m_report = rootGatherer()->information().value_or(CXMLElement(QStringLiteral("root")));
    return *m_report;
}

void CCrashReporter::setReport(const std::optional<CXMLElement> &report)
{
    m_report = report;
    emit reportChanged();
}

QString CCrashReporter::transformedReport() { return QString::fromUtf8(report().toDocument()); }

void CCrashReporter::sendReport()
{
    m_ui->hideMainWindow();
    // A send after a failed one starts from an unknown amount again, not from the last one's.
    progress()->setDoubleValue(std::numeric_limits<double>::quiet_NaN());
    m_ui->showProgress(progress());
    rootSender()->sendReport(transformedReport());
}

void CCrashReporter::reportSenderDidSucceedSendingReport(CReportSender *)
{
    m_ui->hideProgress();
    m_ui->terminate();
}

void CCrashReporter::reportSenderDidFailSendingReport(CReportSender *, const CReporterError &error)
{
    // The error is presented before the progress goes away; the main window comes back over
    // gatherers that still hold what was typed.
    m_ui->presentError(error);
    m_ui->hideProgress();
    m_ui->showMainWindow();
}

void CCrashReporter::presentUnhandledException(const QString &description)
{
    m_ui->presentError({QStringLiteral("QuorvelCrashReporter"), -1,
                        QStringLiteral("An unhandled exception was caught (%1).").arg(description)});
}

CTargetBundle CCrashReporter::parentApplicationBundle() const
{
    // Until rootGatherer() has been called there is no gatherer, and this const method cannot make
    // one, so it returns an empty bundle.
    return m_rootGatherer ? m_rootGatherer->targetBundle() : CTargetBundle();
}

QImage CCrashReporter::badgedParentAppIcon() const
{
    const QIcon caution = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    const QImage base = caution.pixmap(64, 64).toImage();
    QImage badged(base.size(), QImage::Format_ARGB32_Premultiplied);
    badged.fill(Qt::transparent);
    QPainter painter(&badged);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QRect(QPoint(0, 0), base.size()), base);
    const int w = base.width();
    const int h = base.height();
    // For a 64×64 base this is the rectangle at (32, 32) with size 32×32.
    const QRect quarter(w / 2, h / 2, w / 2, h / 2); // lower right, in top-down coordinates
    painter.drawImage(quarter, parentApplicationBundle().icon().pixmap(quarter.size()).toImage());
    return badged;
}

void MyNSUncaughtExceptionHandler(const std::exception &exception)
{
    qCritical().noquote() << "An unhandled exception was caught:" << exception.what();
    // With no running reporter, the exception is only logged.
    if (CCrashReporter *reporter = CCrashReporter::instance())
        reporter->presentUnhandledException(QString::fromUtf8(exception.what()));
}
