// The front doors' view of the job queue.
#pragma once

#include "Application/Source/Scripting/FileProcessor.h"

#include <map>

class CJobQueueController;
class CZederoJob;

// Queues each file as a CZederoJob on the job queue and tells its end: "Completed" is
// finished, "Canceled" cancelled, anything else failed (with the job's error message and, when
// the error has one, its recovery suggestion).  A job removed from the queue ends as cancelled
// like any other, so a command waiting for it is answered.  Jobs removed by deleteAllJobs() that
// have not ended by then end as cancelled.
class CJobQueueProcessor : public CFileProcessor {
    Q_OBJECT
public:
    explicit CJobQueueProcessor(CJobQueueController& queue, QObject* parent = nullptr);

    void process(const QStringList& files, const QString& settingsPath, bool scripted, EndHandler ended) override;
    int activeJobCount() const override;
    bool hasScriptedJobs() const override;
    void deleteAllJobs() override;

private:
    struct Waiting {
        QString file;
        bool scripted;
        EndHandler ended;
    };
    void jobEnded(CZederoJob* job);

    CJobQueueController& m_queue;
    std::map<CZederoJob*, Waiting> m_waiting; // jobs queued here that have not ended yet
};
