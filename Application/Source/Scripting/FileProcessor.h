// What the application's front doors (open-file requests, scripting commands, the headless
// run) need of the job queue.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// How one job ended.
struct CJobEnd {
    enum class Result { Finished, Cancelled, Failed };
    QString file;
    Result result = Result::Failed;
    QString error;  // the failure's text; empty unless Failed
    QString output; // where the shrunk file went; empty unless Finished
};

// Queues PDF files as jobs and tells when each has ended.  Main thread only.
//
//   processor.process({"/tmp/a.pdf", "/tmp/b.pdf"}, settingsPath, true,
//                     [](const CJobEnd& end) { ... });   // called once per file, as each ends
//   connect(&processor, &CFileProcessor::queueEmptied, ...);
class CFileProcessor : public QObject {
    Q_OBJECT
public:
    using EndHandler = std::function<void(const CJobEnd&)>;

    using QObject::QObject;

    // Queues one job per file, in order, with the settings document at settingsPath (empty:
    // the default settings document).  ended is called on the main thread once for every
    // file when its job has ended, also when it could not even start.  scripted marks jobs
    // that a waiting command (or a launch to process files) is waiting for.
    virtual void process(const QStringList& files, const QString& settingsPath, bool scripted, EndHandler ended) = 0;

    // Jobs queued or running.
    virtual int activeJobCount() const = 0;
    // Whether any queued or running job is one that a command waits for.
    virtual bool hasScriptedJobs() const = 0;
    // Removes every job; a running one is cancelled, and the queue is empty (queueEmptied)
    // once its engine call has stopped and its partial output is gone.
    virtual void deleteAllJobs() = 0;

signals:
    // The last job has ended and nothing is queued.
    void queueEmptied();
};
