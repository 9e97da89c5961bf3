#include "Application/Source/JobQueueController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "Application/Source/AppKit/RowMoves.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/PDFProcessor/JobLeftovers.h"

CJobQueueController& CJobQueueController::instance()
{
    static CJobQueueController* shared = [] {
        // What jobs of processes killed mid-job left on disk goes before any new job names a file.
        CJobLeftovers::removeLeftovers();
        auto* queue = new CJobQueueController(QCoreApplication::instance());
        // The process never ends in the middle of an engine call.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, queue,
                         [queue] { queue->deleteAllJobs(); });
        return queue;
    }();
    return *shared;
}

CJobQueueController::CJobQueueController(QObject* parent) : QObject(parent) {}

CJobQueueController::~CJobQueueController()
{
    for (const Job& job : m_activeJobs)
        release(job);
    if (m_currentJob && m_currentJob->delegate() == this)
        m_currentJob->setDelegate(nullptr);
}

void CJobQueueController::adopt(const Job& job) { job->setDelegate(this); }

// The running job keeps its delegate: its end must still reach the queue.
void CJobQueueController::release(const Job& job)
{
    if (job != m_currentJob)
        job->setDelegate(nullptr);
}

// A job taken out of the list: the running one is cancelled and still ends through the queue; a
// waiting one ends at once as cancelled without a history entry, so whoever waits for it hears.
void CJobQueueController::drop(const Job& job)
{
    if (!job)
        return;
    release(job);
    job->cancel();
}

qsizetype CJobQueueController::indexOf(const CZederoJob* job) const
{
    for (qsizetype i = 0; i < m_activeJobs.size(); ++i)
        if (m_activeJobs[i].get() == job)
            return i;
    return -1;
}

void CJobQueueController::setRunning(bool running)
{
    if (m_running != running) {
        m_running = running;
        emit runningChanged(running);
    }
    checkJobs();
}

void CJobQueueController::runJob(const Job& job)
{
    adopt(job);
    m_activeJobs.append(job);
    emit activeJobsChanged();
    checkJobs();
}

void CJobQueueController::insertObjectInActiveJobsAtIndex(const Job& job, qsizetype index)
{
    validateJob(job);
    adopt(job);
    m_activeJobs.insert(index, job);
    emit activeJobsChanged();
    checkJobs();
}

void CJobQueueController::replaceObjectInActiveJobsAtIndex(qsizetype index, const Job& job)
{
    validateJob(job);
    const Job old = m_activeJobs.at(index);
    adopt(job);
    m_activeJobs.replace(index, job);
    if (old != job)
        drop(old);
    emit activeJobsChanged();
    checkJobs();
}

void CJobQueueController::removeObjectFromActiveJobsAtIndex(qsizetype index)
{
    const Job job = m_activeJobs.takeAt(index);
    emit activeJobsChanged();
    drop(job);
    checkJobs();
}

void CJobQueueController::setActiveJobs(const QList<Job>& jobs)
{
    if (jobs == m_activeJobs)
        return;
    QList<Job> dropped;
    for (const Job& job : m_activeJobs) {
        if (!jobs.contains(job))
            dropped.append(job);
    }
    for (const Job& job : jobs)
        adopt(job);
    m_activeJobs = jobs;
    emit activeJobsChanged();
    for (const Job& job : dropped)
        drop(job);
    checkJobs();
}

void CJobQueueController::validateJob(const Job& job)
{
    if (job->inputUrl().isEmpty())
        job->askForInputUrl();
    if (job->settingsUrl().isEmpty())
        if (const auto settings = CDocumentListController::instance().defaultDocument())
            job->setSettingsUrl(settings->url());
}

// The start is posted: a job's end calls this, and the next start must not run inside it.
void CJobQueueController::checkJobs()
{
    if (m_running && !m_activeJobs.isEmpty() && !m_currentJob) {
        if (!m_startPosted) {
            m_startPosted = true;
            QMetaObject::invokeMethod(this, &CJobQueueController::startNext, Qt::QueuedConnection);
        }
        return;
    }
    if (m_activeJobs.isEmpty() && m_quitAfterProcessing && !m_quitScheduled) {
        m_quitScheduled = true;
        QTimer::singleShot(kQuitDelayMs, this, [this] {
            m_quitScheduled = false;
            emit terminateRequested();
        });
    }
}

void CJobQueueController::startNext()
{
    m_startPosted = false;
    if (!m_running || m_activeJobs.isEmpty() || m_currentJob)
        return;
    m_currentJob = m_activeJobs.first();
    emit currentJobChanged();
    const Job job = m_currentJob; // a job that ends inside start() is dropped from the list there
    job->start();
}

void CJobQueueController::deleteAllJobs()
{
    setRunning(false);
    const Job current = m_currentJob;
    if (current)
        current->setDelegate(nullptr); // the end at shutdown is not recorded
    m_currentJob.reset();
    const QList<Job> waiting = std::exchange(m_activeJobs, {});
    emit activeJobsChanged();
    emit currentJobChanged();
    for (const Job& job : waiting) {
        if (job != current)
            drop(job);
    }
    // The process must not go on (and end) while the engine runs on the worker.  A job whose
    // password question is open further down the stack ends when the question closes; it is
    // waited for at the next call (the last one comes when the application quits).
    if (current)
        m_stopping.append(current);
    QList<Job> stopping;
    for (const Job& job : std::exchange(m_stopping, {})) {
        if (!job->cancelAndWait())
            stopping.append(job);
    }
    m_stopping = stopping;
}

namespace {

// The job's log for its history entry; a failure whose reason the log does not hold yet (a file
// check or a refused password before the engine ran) ends with it.
QStringList logWithReason(const CZederoJob& job)
{
    QStringList lines = job.log();
    const QString reason = job.errorMessage();
    if (job.mode() == CZederoJob::Failed && !reason.isEmpty() &&
        std::none_of(lines.cbegin(), lines.cend(), [&reason](const QString& line) { return line.contains(reason); }))
        lines.append(reason);
    return lines;
}

} // namespace

void CJobQueueController::jobEnded(CZederoJob* job)
{
    if (m_currentJob.get() == job) {
        m_currentJob.reset();
        emit currentJobChanged();
    }
    const qsizetype index = indexOf(job);
    if (index >= 0) {
        m_activeJobs.removeAt(index);
        emit activeJobsChanged();
    }
    job->setDelegate(nullptr);
    CJobHistoryController::instance().log(job->statistics(), logWithReason(*job));
}

void CJobQueueController::zederoJobDidFinish(CZederoJob* job)
{
    jobEnded(job);
    checkJobs();
}

void CJobQueueController::zederoJobDidCancel(CZederoJob* job)
{
    jobEnded(job);
    checkJobs();
}

void CJobQueueController::zederoJobDidFail(CZederoJob* job, const CError& error)
{
    jobEnded(job);
    if (m_presentsFailures && m_activeJobs.isEmpty()) {
        // The alert names the file that failed: the message alone may fit any of the files queued.
        QVariantMap details = error.userInfo();
        if (!job->inputPath().isEmpty())
            details.insert(kFilePathErrorKey, job->inputPath());
        CInteraction::errorPresenter().presentError(
            CError(error.domain(), error.code(), error.localizedDescription(), details));
    }
    checkJobs();
}

std::optional<double> CJobQueueController::priorityForJob(const CZederoJob* job) const
{
    const qsizetype index = indexOf(job);
    if (index < 0)
        return 0.0;
    return double(index) + 1.0 / double(m_activeJobs.size());
}

// The running job is cancelled and stays in the list, shown as cancelled, until it has really ended
// (its end takes it out); waiting jobs go at once.
void CJobQueueController::actionDeleteJob(const QList<std::shared_ptr<CZederoJob>>& selection)
{
    const QList<Job> jobs = selection;
    QList<Job> dropped;
    for (const Job& job : jobs) {
        const qsizetype index = indexOf(job.get());
        if (index < 0)
            continue;
        if (job != m_currentJob)
            m_activeJobs.removeAt(index);
        dropped.append(job);
    }
    emit activeJobsChanged();
    for (const Job& job : dropped)
        drop(job);
    checkJobs();
}

void CJobQueueController::actionPauseJobs()
{
    if (!m_running)
        return;
    setRunning(false);
    if (m_currentJob)
        m_currentJob->pause();
}

void CJobQueueController::actionResumeJobs()
{
    if (m_running)
        return;
    setRunning(true);
    if (m_currentJob)
        m_currentJob->resume();
}

void CJobQueueController::actionClearHistory() { CJobHistoryController::instance().clear(); }

void CJobQueueController::actionOpenCompletedJob(const CLogEntry& entry)
{
    const QUrl url = entry.outputUrl();
    if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile()))
        QDesktopServices::openUrl(url);
}

bool CActiveJobsArrayController::carriesRows(const QMimeData* data)
{
    return data->hasFormat(CRowMoves::kMovedRowsType) || data->hasFormat(CRowMoves::kCopiedRowsType);
}

bool CActiveJobsArrayController::validateDrop(const QMimeData* data) const
{
    if (!data || carriesRows(data) || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls()) {
        const QString suffix = QFileInfo(url.toLocalFile()).suffix();
        if (url.isLocalFile() && (suffix == QLatin1String("pdf") || suffix == QLatin1String("PDF")))
            return true;
    }
    return false;
}

bool CActiveJobsArrayController::acceptDrop(const QMimeData* data)
{
    if (!data || carriesRows(data))
        return false;
    QList<std::shared_ptr<CZederoJob>> jobs;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            jobs.append(CZederoJob::create(url));
    addJobs(jobs);
    return true;
}

void CActiveJobsArrayController::addJobs(const QList<std::shared_ptr<CZederoJob>>& jobs)
{
    for (const auto& job : jobs)
        m_queue.insertObjectInActiveJobsAtIndex(job, m_queue.countOfActiveJobs());
}
