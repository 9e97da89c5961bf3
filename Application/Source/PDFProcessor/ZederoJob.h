// One PDF file run through the engine with one settings document.
#pragma once
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Application/Source/EngineOptions.h"
#include "Application/Source/Foundation/ConditionLock.h"
#include "Application/Source/Foundation/Error.h"
#include "Application/Source/PDFProcessor/JobFiles.h"

class CProgress;
class CZederoJob;
class QThread;

// Told of a job's start and end, on the main thread. The queue controller is one.
class CZederoJobDelegate {
public:
    virtual ~CZederoJobDelegate() = default;
    virtual void zederoJobDidStart(CZederoJob*) {}
    virtual void zederoJobDidFinish(CZederoJob*) {}
    virtual void zederoJobDidCancel(CZederoJob*) {}
    virtual void zederoJobDidFail(CZederoJob*, const CError&) {}
    virtual std::optional<double> priorityForJob(const CZederoJob*) const { return std::nullopt; }
};

// A job checks its files and opens its input on the main thread (start()), then its worker
// thread asks the engine whether the file needs a password; the main thread asks the user for
// one, works out the options and the output path and proves the folder writable; the worker then
// runs the engine and the job ends on the main thread as finished, cancelled or failed. Its
// statistics then become one entry of the job history.
//
// The input is opened once, by start(), a link the user gave followed then; the access check,
// the engine, the output's permission bits, owner, group, ACL and comment all read that open
// file, never the name again, so whatever is put at the name later is never read. The folders
// the job writes into are held open as well; a folder that no longer has the path the job names
// when it ends (moved, or replaced by a link to another) fails the job. Its files are kept by a
// CJobFiles; the job itself keeps its states and talks to the engine.
//
// Jobs are shared: the queue holds them, and a running worker holds its job until it ends.
//
//   auto job = CZederoJob::create(QUrl::fromLocalFile(pdf), settingsUrl);
//   job->setDelegate(queue);
//   job->start();
class CZederoJob : public QObject, public std::enable_shared_from_this<CZederoJob> {
    Q_OBJECT
public:
    enum Mode { New = 0, Idle = 1, Scanning = 2, Shrinking = 3, Complete = 4, Failed = 5, Cancelled = 6 };
    enum Condition { NotRunning = 0, Running = 1, Paused = 2 };
    enum SavingMethod { BesideInput = 1, IntoFolder = 2, InPlace = 3 };
    static inline const QString kErrorDomain4 = QStringLiteral("com.mirrat.Vantrim4");

    // Jobs are made here (and so always owned by shared pointers, released on the main thread).
    static std::shared_ptr<CZederoJob> create(const QUrl& inputUrl = {}, const QUrl& settingsUrl = {});
    ~CZederoJob() override;

    CZederoJobDelegate* delegate() const { return m_delegate; }
    void setDelegate(CZederoJobDelegate* delegate) { m_delegate = delegate; }

    QUrl inputUrl() const;
    QUrl outputUrl() const;
    QUrl settingsUrl() const;
    // The paths of the URLs, every byte of a name kept (CFileNaming::pathForUrl()).
    QString inputPath() const;
    QString outputPath() const;
    void setInputUrl(const QUrl& url);
    void setOutputUrl(const QUrl& url);
    void setSettingsUrl(const QUrl& url);
    QString filename() const;
    // Asks the user for the PDF file (CInteraction's file chooser); a choice becomes inputUrl.
    void askForInputUrl();
    double priority() const;

    int mode() const;
    void setMode(int mode);
    bool isCanceled() const { return mode() == Cancelled; }
    CProgress* progress() const { return m_progress; }
    // Main thread: what the engine said it is busy with while the progress stood still ("Making
    // image 12"); empty once the progress moves on or the mode changes.
    QString activity() const { return m_activity; }
    QStringList log() const;
    void appendLog(const QString& text);
    QString errorMessage() const;
    void setErrorMessage(const QString& text);
    // What the user may do about the failure, when its error suggests something.
    QString recoverySuggestion() const { return m_recoverySuggestion; }
    // Statistics: "inputUrl", "outputUrl", "settingsUrl" (QUrl), "inputSize", "outputSize"
    // (qint64), "startDate", "finishDate" (QDateTime, UTC), "status" (text).
    QVariantMap statistics() const;
    int condition() const { return m_conditionLock.condition(); }

    void start();
    // Stops the job: a running one at its engine's next callback, one that has not started
    // (a waiting job removed from the queue) ends at once as cancelled.
    void cancel();
    // Main thread: cancel(), then waits until the worker has ended, however long that takes,
    // and ends the job if its end has not come yet (the application may be quitting, with no
    // event loop to bring it).  While the job's own password question is open further down
    // the main thread's stack nothing can end, so then it only cancels and answers false.
    bool cancelAndWait();
    bool isAskingForPassword() const { return m_askingPassword; }
    // Main thread. A Hold that comes before the job runs is kept: the job starts paused.
    void pause();
    void resume();
    // Main thread: waits until the worker thread (if any) has ended, serving its hops
    // meanwhile. Answers false when the time ran out.
    bool waitForWorker(int timeoutMs);

    // Where the output of input goes with the settings (the dotted key paths of a settings
    // document: "common.output.savingMethod", ".savingURL", ".addSuffix", ".suffix"). For
    // saving method 3, temporaryFolder is the folder the output is written to. Raises CException,
    // also for settings that SettingsMapping::checkSettings() refuses (a value of the wrong
    // type, a suffix with "/", an output folder that is no absolute path).
    static QString outputPathForInput(const QString& inputPath, const QVariantMap& settings,
                                      const QString& temporaryFolder = QString());
    // Whether a path lies in a temporary area whose files may vanish ("/tmp/", "/var/tmp/",
    // the system's temporary folder).
    static bool isInTemporaryArea(const QString& path);
    // Replaces the temporary areas (folder paths ending in "/") until it is called with nothing.
    // For tests, whose work folders lie in a temporary area wherever the project itself does:
    // they name their own folder instead. Main thread only.
    static void setTemporaryAreas(const std::optional<QStringList>& areas);

    // The engine's callbacks and log destinations (the job is their context).
    void blockForPause();
    void workerSetProgress(double fraction);
    void workerStatusMessage(const QString& text);

signals:
    void modeChanged(int mode);
    void activityChanged();
    void logChanged();
    void ended();

private:
    enum class Next { Probe, Run, Stop };
    struct RunPlan {
        COptionSet options;
        QString inputPath;
        QString outputPath;
        std::optional<QByteArray> password;
        QByteArray reservation; // the engine's kReservedOutputOption: the folder and file held open
        int inputFile = -1;     // the engine's kInputDescriptorOption: the input held open
        bool dumpOptions = false;
        int placedOutput = -1; // the engine's answer of kPlacedOutputOption, the job's to close
    };

    CZederoJob();
    void checkFilesExist() const;
    void failOnException(const std::function<void()>& steps);
    void startWorker();
    void workerMain(std::shared_ptr<CZederoJob> self, int input);
    Next afterProbe(int access, RunPlan* plan);
    Next askForPassword();
    void prepareRun(RunPlan* plan);
    int runEngine(RunPlan& plan);
    void workerDidEnd(int result);
    void didFinish();
    void didCancel();
    void didFail(const CError& error);
    void endWith(const QString& status);
    void setStatistic(const QString& key, const QVariant& value);
    void setActivity(const QString& text);

    mutable std::recursive_mutex m_lock; // mode, URLs, log, error message, statistics
    CZederoJobDelegate* m_delegate = nullptr;
    QUrl m_inputUrl, m_outputUrl, m_settingsUrl;
    int m_mode = New;
    CConditionLock m_conditionLock{NotRunning};
    bool m_holdRequested = false; // main thread: pause() came, resume() has not
    CProgress* m_progress;
    QStringList m_log;
    QString m_activity; // main thread
    QString m_errorMessage;
    QString m_recoverySuggestion;
    QVariantMap m_statistics;
    std::optional<QString> m_password;
    std::optional<QString> m_finderComment;
    bool m_askingPassword = false;    // the password question is open on the main thread
    bool m_inputProtected = false;    // the input needed a password to open
    bool m_protectionLost = false;    // ... and the settings protect the output with none
    int m_savingMethod = BesideInput; // as start() read it
    CJobFiles m_files;                // the input, the output's name, in-place saving, the temporary folder
    std::unique_ptr<QThread> m_worker;
    std::atomic<int> m_workerResult{-1}; // the engine's result once it has returned
    int m_placedOutput = -1;             // and its answer of kPlacedOutputOption, set before the result
    bool m_ended = false;
};
