// The job queue: runs jobs one at a time, in list order, and records their ends.
#pragma once
#include <QList>
#include <QObject>
#include <QStringList>
#include <memory>

#include "Application/Source/PDFProcessor/ZederoJob.h"

class QMimeData;
class CLogEntry;

// The list of active jobs (the waiting ones and the running one, in processing order). While the
// queue runs, the first job is started whenever none is current; the start is posted to the
// event loop, so one job's end never starts the next inside itself. Every end is recorded in the
// job history; a failure is shown only when no other job waits. Main thread only.
//
//   CJobQueueController::instance().runJob(CZederoJob::create(QUrl::fromLocalFile(pdf)));
class CJobQueueController : public QObject, public CZederoJobDelegate {
    Q_OBJECT
public:
    using Job = std::shared_ptr<CZederoJob>;
    // The shared queue; when the application is about to quit it stops as deleteAllJobs() says.
    static CJobQueueController& instance();
    explicit CJobQueueController(QObject* parent = nullptr);
    ~CJobQueueController() override;

    const QList<Job>& activeJobs() const { return m_activeJobs; }
    const Job& currentJob() const { return m_currentJob; }
    bool isRunning() const { return m_running; }
    void setRunning(bool running);

    void runJob(const Job& job);
    qsizetype countOfActiveJobs() const { return m_activeJobs.size(); }
    Job objectInActiveJobsAtIndex(qsizetype index) const { return m_activeJobs.at(index); }
    void insertObjectInActiveJobsAtIndex(const Job& job, qsizetype index);
    void replaceObjectInActiveJobsAtIndex(qsizetype index, const Job& job);
    // Removing the running job cancels it; it keeps the controller as its delegate, so its end
    // is recorded and the next job starts.  A removed waiting job ends at once as cancelled,
    // without a history entry.
    void removeObjectFromActiveJobsAtIndex(qsizetype index);
    void setActiveJobs(const QList<Job>& jobs);
    // A job without input asks for one; a job without settings gets the default document.
    void validateJob(const Job& job);
    void checkJobs();
    // Stops the queue at shutdown: the waiting jobs end as cancelled, the running job is
    // cancelled and waited for however long its engine call takes to stop (unless its
    // password question is open further down the stack: it then ends when the question
    // closes), no end is recorded, and the list is empty.
    void deleteAllJobs();

    // When set (the program was started to process files), terminateRequested() is emitted
    // 2.0 seconds after the queue runs empty.
    void setQuitAfterProcessing(bool quit) { m_quitAfterProcessing = quit; }
    bool quitAfterProcessing() const { return m_quitAfterProcessing; }
    static constexpr int kQuitDelayMs = 2000;

    // Whether a failure is presented (when no other job waits). A run that prints every job's end
    // itself, as the headless run does, turns it off.
    void setPresentsFailures(bool presents) { m_presentsFailures = presents; }

    // What the toolbar items may do now.
    bool canDelete(const QList<Job>& selection) const { return !selection.isEmpty(); }
    bool canHold() const { return m_running; }
    bool canResume() const { return !m_running; }

    // CZederoJobDelegate
    void zederoJobDidFinish(CZederoJob* job) override;
    void zederoJobDidCancel(CZederoJob* job) override;
    void zederoJobDidFail(CZederoJob* job, const CError& error) override;
    std::optional<double> priorityForJob(const CZederoJob* job) const override;

public slots:
    void actionDeleteJob(const QList<std::shared_ptr<CZederoJob>>& selection);
    void actionPauseJobs();
    void actionResumeJobs();
    void actionClearHistory();
    void actionOpenCompletedJob(const CLogEntry& entry);

signals:
    void activeJobsChanged();
    void currentJobChanged();
    void runningChanged(bool running);
    void terminateRequested();

private:
    void adopt(const Job& job);
    void release(const Job& job);
    void drop(const Job& job);
    void startNext();
    void jobEnded(CZederoJob* job);
    qsizetype indexOf(const CZederoJob* job) const;

    QList<Job> m_activeJobs;
    Job m_currentJob;
    QList<Job> m_stopping; // cancelled by deleteAllJobs() while they asked for a password
    bool m_running = true;
    bool m_startPosted = false;
    bool m_quitAfterProcessing = false;
    bool m_quitScheduled = false;
    bool m_presentsFailures = true;
};

// The active-jobs table's drop target: PDF files dropped on the queue window become jobs.
class CActiveJobsArrayController : public QObject {
    Q_OBJECT
public:
    explicit CActiveJobsArrayController(CJobQueueController& queue, QObject* parent = nullptr)
        : QObject(parent), m_queue(queue)
    {}
    // A drop of files is accepted when one of them ends in ".pdf" or ".PDF"; rows of the
    // table itself are never dropped.
    bool validateDrop(const QMimeData* data) const;
    // One job per dropped file, whatever its extension, in order.
    bool acceptDrop(const QMimeData* data);
    void addJobs(const QList<std::shared_ptr<CZederoJob>>& jobs);

private:
    static bool carriesRows(const QMimeData* data);
    CJobQueueController& m_queue;
};
