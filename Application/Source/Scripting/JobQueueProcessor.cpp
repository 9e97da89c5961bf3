/*
 * Adapts the job queue controller to the CFileProcessor interface. process() creates one
 * CZederoJob per file, records in m_waiting who waits for it, and hands the job to the queue. When
 * a job emits ended, jobEnded() maps its status to a CJobEnd and calls the caller's handler. An
 * entry leaves m_waiting before its handler is called, so each handler runs at most once, whether
 * the job ends on its own or deleteAllJobs() answers for it.
 */
#include "Application/Source/Scripting/JobQueueProcessor.h"

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/PDFProcessor/ZederoJob.h"

#include <QUrl>

#include <algorithm>
#include <utility>

namespace {

// An error's text followed by what the user may do about it.
QString withSuggestion(const QString& error, const QString& suggestion)
{
    return suggestion.isEmpty() ? error : error + QLatin1Char(' ') + suggestion;
}

} // namespace

CJobQueueProcessor::CJobQueueProcessor(CJobQueueController& queue, QObject* parent)
    : CFileProcessor(parent), m_queue(queue)
{
    // The test uses the controller's own count, so jobs queued by other means also keep
    // queueEmptied back.
    connect(&m_queue, &CJobQueueController::activeJobsChanged, this, [this] {
        if (m_queue.countOfActiveJobs() == 0)
            emit queueEmptied();
    });
}

void CJobQueueProcessor::process(const QStringList& files, const QString& settingsPath, bool scripted, EndHandler ended)
{
    const QUrl settingsUrl = CFileNaming::urlForPath(settingsPath);
    for (const QString& file : files) {
        const std::shared_ptr<CZederoJob> job = CZederoJob::create(CFileNaming::urlForPath(file), settingsUrl);
        m_waiting[job.get()] = Waiting{file, scripted, ended};
        connect(job.get(), &CZederoJob::ended, this, [this, raw = job.get()] { jobEnded(raw); });
        m_queue.validateJob(job); // no settings: the default settings document
        m_queue.runJob(job);
    }
}

int CJobQueueProcessor::activeJobCount() const { return int(m_queue.countOfActiveJobs()); }

bool CJobQueueProcessor::hasScriptedJobs() const
{
    return std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto& entry) { return entry.second.scripted; });
}

void CJobQueueProcessor::deleteAllJobs()
{
    m_queue.deleteAllJobs(); // the jobs end as cancelled, the running one once its engine call has stopped
    // std::exchange empties m_waiting first, so a later ended signal from a cancelled job finds no
    // entry and jobEnded() returns without calling the handler a second time.
    for (auto& [job, waiting] : std::exchange(m_waiting, {}))
        waiting.ended(CJobEnd{waiting.file, CJobEnd::Result::Cancelled, QString(), QString()});
    emit queueEmptied();
}

void CJobQueueProcessor::jobEnded(CZederoJob* job)
{
    const auto found = m_waiting.find(job);
    if (found == m_waiting.end())
        return;
    const Waiting waiting = std::move(found->second);
    m_waiting.erase(found);
    // Anything but "Completed" or "Canceled" is a failure. For example, an empty error message
    // with the suggestion "Free space." gives the error "The job failed. Free space."
    const QString status = job->statistics().value(QStringLiteral("status")).toString();
    CJobEnd end{waiting.file, CJobEnd::Result::Failed, QString(), QString()};
    if (status == QLatin1String("Completed")) {
        end.result = CJobEnd::Result::Finished;
        end.output = job->outputPath();
    } else if (status == QLatin1String("Canceled"))
        end.result = CJobEnd::Result::Cancelled;
    else
        end.error = withSuggestion(job->errorMessage().isEmpty() ? QStringLiteral("The job failed.") : job->errorMessage(),
                                   job->recoverySuggestion());
    waiting.ended(end);
}
