/*
 * Runs one PDF job. start() checks and opens the input on the main thread, and a worker thread
 * then probes the input's access. For each probe the worker asks the main thread to decide through
 * afterProbe(): prompt for a password, skip the file, or prepare the run. The engine then runs on
 * the worker, with C callbacks that report progress, status and cancel or pause checks back to the
 * job. The worker hands its result to workerDidEnd() on the main thread, which ends the job
 * through didFinish(), didCancel() or didFail(); m_ended turns every later end into a no-op.
 * Fields that both threads touch go through m_lock, and pause and resume go through
 * m_conditionLock.
 */
#include "Application/Source/PDFProcessor/ZederoJob.h"

#include <cmath>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/CrashCatcher/CCrashCatcher.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/DocumentRef.h"
#include "Application/Source/Foundation/Engine.h"
#include "Application/Source/Foundation/FileComment.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/MainThread.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PDFProcessor/JobHold.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "engine/Engine.h"
#include "logging/ALF.h"

namespace {

// The context is the job, given to the engine as the first member of StatusCallbacks and to ALF as
// userData.
CZederoJob* jobOf(void* context) { return static_cast<CZederoJob*>(context); }

// Set by tests in place of the temporary areas.
std::optional<QStringList> g_temporaryAreas;

// Answers -1 for a cancelled job, waits while it is paused; 0 to go on.
int goOn(CZederoJob* job)
{
    // Cancelling is checked both before and after the pause wait, so a cancel that arrives while
    // paused stops the engine as soon as the wait ends; cancel() calls resume() to end it.
    if (job->isCanceled())
        return -1;
    job->blockForPause();
    return job->isCanceled() ? -1 : 0;
}

int MyStartPhase(void* context, const char*)
{
    CZederoJob* job = jobOf(context);
    if (goOn(job) != 0)
        return -1;
    // 0 maps to 0.5 once in Shrinking; workerSetProgress() shows it only if the bar has not
    // already passed that point.
    job->workerSetProgress(0.0);
    return 0;
}

int MyCheckCancel(void* context) { return goOn(jobOf(context)); }

int MySetProgress(void* context, double fraction)
{
    CZederoJob* job = jobOf(context);
    if (goOn(job) != 0)
        return -1;
    job->workerSetProgress(fraction);
    return 0;
}

int MySetStatusMessage(void* context, const char* text)
{
    CZederoJob* job = jobOf(context);
    // The text is logged even when the job has been cancelled, because logging comes before the
    // cancel check.
    job->appendLog(QString::fromUtf8(text));
    if (goOn(job) != 0)
        return -1;
    job->workerStatusMessage(QString::fromUtf8(text));
    return 0;
}

int MyNoOpCallback(void*) { return 0; }

QString renderedMessage(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format)
{
    // A missing formatter, or a formatter that answers false, gives an empty text. The zeroed
    // buffer ends the text at its first NUL.
    if (!format)
        return QString();
    char buffer[1024] = {};
    size_t size = sizeof buffer;
    if (!format(client, message, buffer, &size, nullptr))
        return QString();
    return QString::fromUtf8(buffer);
}

int ErrorDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData)
{
    const QString text = renderedMessage(client, message, format);
    CZederoJob* job = jobOf(userData);
    // Each error replaces the last one, so the latest engine error is the text that workerDidEnd()
    // and didFail() report.
    job->setErrorMessage(text);
    job->appendLog(text);
    return 0;
}

int InfoDestination(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format, void* userData)
{
    jobOf(userData)->appendLog(renderedMessage(client, message, format));
    return 0;
}

QString modeName(int mode)
{
    switch (mode) {
    case CZederoJob::Idle:
        return QStringLiteral("Idle");
    case CZederoJob::Scanning:
        return QStringLiteral("Scanning");
    case CZederoJob::Shrinking:
        // Named after the engine's phase text, which workerStatusMessage() maps to Shrinking. Any
        // mode not listed gives "Unknown".
        return QStringLiteral("Zederoing");
    case CZederoJob::Complete:
        return QStringLiteral("Complete");
    case CZederoJob::Failed:
        return QStringLiteral("Failed");
    default:
        return QStringLiteral("Unknown");
    }
}

bool isFinalMode(int mode)
{
    // Once the job reaches one of these modes, setMode() refuses any other mode.
    return mode == CZederoJob::Complete || mode == CZederoJob::Failed || mode == CZederoJob::Cancelled;
}

QString desktopFolder()
{
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty())
        desktop = QDir::homePath() + QStringLiteral("/Desktop");
    // The folder is made when it is missing, so that both the dump and the desktop outputs of
    // outputPathForInput() have a place.
    QDir().mkpath(desktop);
    return desktop;
}

// Writes the option set's command line (secret options left out) to Dump.txt on the Desktop,
// readable by the user only.
void dumpOptions(ETSopt_handle options)
{
    char* command = etsopt_mkcmd(options, 0);
    if (!command)
        return;
    const QByteArray text(command);
    etsopt_freestr(command);
    // QSaveFile writes to a temporary file and renames it only on commit(), so a failed step
    // leaves any earlier Dump.txt whole.
    QSaveFile file(desktopFolder() + QStringLiteral("/Dump.txt"));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text) != text.size() || !file.commit())
        qWarning("Could not write the option dump: %s", qPrintable(file.errorString()));
}

// Routes the current ALF client's error and information messages to the job while runEngine()
// runs. The destructor removes them again however runEngine() returns.
class CLogDestinations {
public:
    CLogDestinations(CZederoJob* job) : m_client(ALF_GetCurrentClient())
    {
        ALF_AddFuncDestination(m_client, "error", "formatter:fancy", ErrorDestination, job);
        ALF_AddFilter(m_client, "error", "Level == ALF_LEVEL_ERROR", "error");
        ALF_AddFuncDestination(m_client, "info", "formatter:fancy", InfoDestination, job);
        ALF_AddFilter(m_client, "info", "Level == ALF_LEVEL_INFORMATION", "info");
    }
    ~CLogDestinations()
    {
        ALF_RemoveFilter(m_client, "info");
        ALF_RemoveDestination(m_client, "info");
        ALF_RemoveFilter(m_client, "error");
        ALF_RemoveDestination(m_client, "error");
    }

private:
    CALFClient* m_client;
};

// The size of the file at path (a symbolic link followed), or nothing.
QVariant fileSize(const QString& path)
{
    struct stat info;
    // A failure gives an invalid QVariant, which is what the "outputSize" statistic then holds.
    if (::stat(CFileNaming::encodeName(path).constData(), &info) != 0)
        return QVariant();
    return qint64(info.st_size);
}

std::optional<QByteArray> passwordBytes(const std::optional<QString>& password)
{
    if (!password)
        return std::nullopt;
    return password->toUtf8();
}

} // namespace

std::shared_ptr<CZederoJob> CZederoJob::create(const QUrl& inputUrl, const QUrl& settingsUrl)
{
    // The last owner may be a worker thread; the job, a main-thread object, dies on the main thread.
    std::shared_ptr<CZederoJob> job(new CZederoJob, [](CZederoJob* doomed) {
        // When the worker drops the last reference, delete is deferred with deleteLater() to the
        // job's own thread.
        if (QThread::currentThread() == doomed->thread())
            delete doomed;
        else
            doomed->deleteLater();
    });
    job->setInputUrl(inputUrl);
    job->setSettingsUrl(settingsUrl);
    return job;
}

CZederoJob::CZederoJob() : m_progress(new CProgress(this)) { m_progress->setStatus(QStringLiteral("Queued")); }

CZederoJob::~CZederoJob()
{
    // Waiting first keeps the worker from using a deleted job.
    if (m_worker)
        m_worker->wait();
    // Closed here only when workerDidEnd() never took this descriptor.
    if (m_placedOutput >= 0) // its end never came (the application quit first)
        ::close(m_placedOutput);
}

QUrl CZederoJob::inputUrl() const
{
    std::lock_guard lock(m_lock);
    return m_inputUrl;
}

QUrl CZederoJob::outputUrl() const
{
    std::lock_guard lock(m_lock);
    return m_outputUrl;
}

QUrl CZederoJob::settingsUrl() const
{
    std::lock_guard lock(m_lock);
    return m_settingsUrl;
}

void CZederoJob::setInputUrl(const QUrl& url)
{
    std::lock_guard lock(m_lock);
    m_inputUrl = url;
    // An empty URL is not recorded, so the previous statistic stays.
    if (!url.isEmpty())
        m_statistics.insert(QStringLiteral("inputUrl"), url);
}

void CZederoJob::setOutputUrl(const QUrl& url)
{
    std::lock_guard lock(m_lock);
    m_outputUrl = url;
    if (!url.isEmpty())
        m_statistics.insert(QStringLiteral("outputUrl"), url);
}

void CZederoJob::setSettingsUrl(const QUrl& url)
{
    std::lock_guard lock(m_lock);
    m_settingsUrl = url;
    if (!url.isEmpty())
        m_statistics.insert(QStringLiteral("settingsUrl"), url);
}

QString CZederoJob::inputPath() const { return CFileNaming::pathForUrl(inputUrl()); }

QString CZederoJob::outputPath() const { return CFileNaming::pathForUrl(outputUrl()); }

QString CZederoJob::filename() const { return QFileInfo(inputPath()).fileName(); }

void CZederoJob::askForInputUrl()
{
    CFileChoice choice;
    choice.title = QStringLiteral("Choose PDF file to process");
    choice.directory = QDir::homePath();
    choice.nameFilters = {QStringLiteral("PDF files (*.pdf *.PDF)")};
    const QStringList chosen = CInteraction::fileChooser().choose(choice);
    // Only the first chosen path is used; a dismissed chooser leaves the URL unchanged.
    if (!chosen.isEmpty())
        setInputUrl(CFileNaming::urlForPath(chosen.first()));
}

double CZederoJob::priority() const
{
    // A delegate may decline with nullopt, which gives 0.
    if (m_delegate)
        if (const std::optional<double> priority = m_delegate->priorityForJob(this))
            return *priority;
    return 0.0;
}

int CZederoJob::mode() const
{
    std::lock_guard lock(m_lock);
    return m_mode;
}

// Stores the mode under the job's lock; the progress text follows on the main thread (the
// worker waits for it, without holding the lock).
void CZederoJob::setMode(int mode)
{
    {
        std::lock_guard lock(m_lock);
        // Ignores a repeat, and any change once a final mode is set. For example, after cancel()
        // has set Cancelled, the Complete of didCancel() is dropped. Returning here also skips the
        // main-thread update.
        if (mode == m_mode || isFinalMode(m_mode))
            return;
        m_mode = mode;
    }
    // The lock is already released, so main-thread code that reads mode() or other locked fields
    // cannot deadlock against this waiting worker.
    CMainThread::run(
        this,
        [this, mode] {
            setActivity(QString());
            m_progress->setStatus(modeName(mode));
            emit modeChanged(mode);
        },
        true);
}

QStringList CZederoJob::log() const
{
    std::lock_guard lock(m_lock);
    return m_log;
}

void CZederoJob::appendLog(const QString& text)
{
    {
        std::lock_guard lock(m_lock);
        m_log.append(text);
    }
    // Emitted after the lock is released, so receivers on this thread may read log().
    emit logChanged(); // queued to receivers on other threads
}

QString CZederoJob::errorMessage() const
{
    std::lock_guard lock(m_lock);
    return m_errorMessage;
}

void CZederoJob::setErrorMessage(const QString& text)
{
    std::lock_guard lock(m_lock);
    m_errorMessage = text;
}

QVariantMap CZederoJob::statistics() const
{
    std::lock_guard lock(m_lock);
    return m_statistics;
}

void CZederoJob::setStatistic(const QString& key, const QVariant& value)
{
    std::lock_guard lock(m_lock);
    m_statistics.insert(key, value);
}

void CZederoJob::checkFilesExist() const
{
    CJobFiles::checkFile(inputPath(), QStringLiteral("PDF file"));
    // This check also runs again after a password is given and in prepareRun(), catching files
    // that disappeared while the job waited.
    if (settingsUrl().isEmpty()) // given no settings, and the settings folder had no default to give
        throw CException(CException::kGeneric, CDocumentListController::whyNoDocuments());
    CJobFiles::checkFile(CFileNaming::pathForUrl(settingsUrl()), QStringLiteral("Settings file"));
}

// Main thread. The files are checked and the input opened here; the access probe and the engine
// run on the worker.
void CZederoJob::start()
{
    // Any CException thrown by the steps ends the job through failOnException() before a worker
    // exists.
    failOnException([this] {
        checkFilesExist();
        m_files.openInput(inputPath());
        setStatistic(QStringLiteral("inputSize"), qint64(m_files.inputStatus().st_size));
        startWorker();
    });
}

// Any exception of the steps ends the job as failed, so the queue always goes on.
void CZederoJob::failOnException(const std::function<void()>& steps)
{
    try {
        // Only CException and std::exception are caught; other exception types propagate to the
        // caller.
        steps();
    } catch (const CException& e) {
        didFail(CError(kErrorDomain4, -1, e.reason()));
    } catch (const std::exception& e) {
        didFail(CError(kErrorDomain4, -1, QString::fromLocal8Bit(e.what())));
    }
}

void CZederoJob::startWorker()
{
    // The lambda's copy of self keeps the job alive for as long as the worker needs it. The input
    // descriptor is copied as a plain int.
    std::shared_ptr<CZederoJob> self = shared_from_this();
    m_worker.reset(QThread::create([self, input = m_files.input()]() mutable {
        CZederoJob* job = self.get();
        job->workerMain(std::move(self), input);
    }));
    // The engine runs there: a stack overflow in it must still reach the crash catcher.
    CCrashCatcher::watchThread(m_worker.get());
    m_worker->start();
}

// Worker: the access probe of the open input until the main thread decides, then the engine; the
// end goes to the main thread without waiting, carrying the last reference the worker had.
void CZederoJob::workerMain(std::shared_ptr<CZederoJob> self, int input)
{
    RunPlan plan;
    // Each pass probes, then lets the main thread decide: Probe repeats with a newly given
    // password, Run leaves the loop, and Stop ends the worker.
    for (;;) {
        const std::optional<QByteArray> password = passwordBytes(m_password);
        const int access = CEngine::checkDocumentAccess(
            inputPath(), password, password, [this] { return isCanceled(); }, input);
        Next next = Next::Stop;
        if (!CMainThread::run(
                this, [&] { next = afterProbe(access, &plan); }, true))
            return; // the application is quitting
        if (next == Next::Stop)
            return;
        if (next == Next::Run)
            break;
    }
    const int result = runEngine(plan);
    // Written by the worker before it posts its end. The main thread reads them in workerDidEnd(),
    // or in cancelAndWait() after waiting for the thread.
    m_placedOutput = plan.placedOutput;
    m_workerResult = result;
    // Not waited for. self is moved into the queued call so that the worker keeps no reference.
    CMainThread::run([job = std::move(self), result] { job->workerDidEnd(result); }, false);
}

// Main thread, after the probe: a password is asked for, or the run is prepared, or the job ends.
CZederoJob::Next CZederoJob::afterProbe(int access, RunPlan* plan)
{
    Next next = Next::Stop;
    failOnException([&] {
        if (isCanceled())
            return didCancel();
        if (access == kResultPasswordNeeded) {
            m_inputProtected = true;
            if (CUserDefaults::standard().boolValue(QStringLiteral("AlwaysSkipEncryptedPDFFiles"))) {
                appendLog(QStringLiteral("Automatically skipped encrypted file."));
                return didCancel();
            }
            if (!m_password) {
                next = askForPassword();
                return;
            }
            appendLog(QStringLiteral("No password entered for encrypted file."));
            return didFail(CError(kApplicationErrorDomain, -1, QStringLiteral("The provided password was incorrect.")));
        }
        prepareRun(plan);
        next = m_ended ? Next::Stop : Next::Run;
    });
    // Stop whenever the job ended inside, even when prepareRun() had already filled part of the
    // plan.
    return m_ended ? Next::Stop : next;
}

CZederoJob::Next CZederoJob::askForPassword()
{
    // While this is set, cancelAndWait() returns false instead of waiting: the worker is blocked
    // in CMainThread::run() until this prompt returns.
    m_askingPassword = true;
    std::optional<QString> answer;
    try {
        answer = CInteraction::passwordPrompt().askPassword(filename());
    } catch (...) {
        m_askingPassword = false;
        throw;
    }
    m_askingPassword = false;
    if (isCanceled()) {
        didCancel();
        return Next::Stop;
    }
    if (!answer) {
        appendLog(QStringLiteral("User skipped encrypted PDF file."));
        didCancel();
        return Next::Stop;
    }
    // The new password is checked by a fresh probe, after the files and the input size are checked
    // again.
    m_password = *answer;
    checkFilesExist();
    setStatistic(QStringLiteral("inputSize"), qint64(m_files.inputStatus().st_size));
    return Next::Probe;
}

// Main thread: options, output path, the write test. Raises CException; a failed write test
// ends the job here.
void CZederoJob::prepareRun(RunPlan* plan)
{
    const QString input = inputPath();
    setStatistic(QStringLiteral("startDate"), QDateTime::currentDateTimeUtc());
    m_finderComment = fileComment(m_files.input());

    CDocumentRef ref(settingsUrl());
    CError error;
    CZederoDocumentModel* model = ref.model(&error);
    if (!model)
        throw CException(CException::kGeneric, error.localizedDescription());
    if (model->needsUpdate())
        model->update();
    const QVariantMap settings = model->settings().values();
    QString reason;
    if (!SettingsMapping::checkSettings(settings, &reason))
        throw CException(CException::kGeneric, reason);
    m_savingMethod = CKeyValueTree::valueAtPath(settings, QStringLiteral("common.output.savingMethod")).toInt();
    // The temporary folder must exist before outputPathForInput() below, which names the output
    // inside it.
    if (m_savingMethod == InPlace)
        m_files.makeTemporaryFolder();
    const QVariantMap engineOptions = engineOptionsForModel(*model);
    // An output that anyone may open is kept from other users when its input needed a password.
    const bool outputProtected = engineOptions.value(QStringLiteral("encrypt")).toBool() &&
                                 !engineOptions.value(QStringLiteral("openPass")).toString().isEmpty();
    // For example, an input that needed a password, with encrypt set but an empty openPass, loses
    // its protection.
    m_protectionLost = m_inputProtected && !outputProtected;
    plan->options = makeOptionSet(engineOptions);
    const QString wanted = outputPathForInput(input, settings, m_files.temporaryFolder());
    QString output = CFileNaming::pathForProcessedFile(wanted);
    setOutputUrl(CFileNaming::urlForPath(output));

    // A new output is never readable by more people than its input.
    mode_t mode = 0666 & m_files.inputStatus().st_mode;
    if (m_protectionLost)
        mode &= 0600;
    if (m_savingMethod == InPlace)
        if (const std::optional<QString> problem = m_files.inPlaceProblem())
            throw CException(CException::kGeneric, *problem);

    if (m_delegate)
        m_delegate->zederoJobDidStart(this);
    // A pause that was requested before this point (m_holdRequested) starts the run Paused, so the
    // engine's first callback blocks.
    m_conditionLock.setCondition(m_holdRequested ? Paused : Running);
    // reserveOutput() may settle on another name than output held, so the URL is set again below.
    if (!m_files.reserveOutput(wanted, &output, mode, !m_protectionLost, &error))
        return didFail(error);
    setOutputUrl(CFileNaming::urlForPath(output));
    checkFilesExist();
    plan->inputPath = input;
    plan->inputFile = m_files.input();
    plan->outputPath = output;
    plan->reservation = m_files.reservation();
    plan->password = passwordBytes(m_password);
    plan->dumpOptions = CUserDefaults::standard().boolValue(QStringLiteral("debugLogETSOPT"));
}

// Worker: the engine call with the job's callbacks and log destinations.
int CZederoJob::runEngine(RunPlan& plan)
{
    // The struct lives on this frame and etsopt_put() gets its address. It stays valid through
    // processDocument(), which runs in this same function.
    StatusCallbacks callbacks{this, MyStartPhase, MyCheckCancel, MySetProgress, MySetStatusMessage, MyNoOpCallback};
    if (etsopt_put(plan.options.get(), "StatusCallbacks", reinterpret_cast<const char*>(&callbacks)) != 0)
        return 1;
    CLogDestinations destinations(this);
    if (plan.dumpOptions)
        dumpOptions(plan.options.get());
    if (!plan.reservation.isEmpty() &&
        etsopt_put(plan.options.get(), kReservedOutputOption, plan.reservation.constData()) != 0)
        return 1;
    if (etsopt_put(plan.options.get(), kInputDescriptorOption, QByteArray::number(plan.inputFile).constData()) != 0)
        return 1;
    holdJobBeforeEngine([this] { return isCanceled(); });
    const int result =
        CEngine::processDocument(plan.inputPath, plan.outputPath, plan.password, plan.password, plan.options.get());
    bool placed = false;
    // A placed-output option that is absent or non-numeric gives -1.
    plan.placedOutput = QByteArray(etsopt_getstr(plan.options.get(), kPlacedOutputOption)).toInt(&placed);
    if (!placed)
        plan.placedOutput = -1;
    holdJobAfterEngine([this] { return isCanceled(); });
    // The option set is freed on the worker once the engine and the test hold are done.
    plan.options.reset();
    return result;
}

void CZederoJob::blockForPause()
{
    m_conditionLock.lockWhenCondition(Running);
    m_conditionLock.unlock();
}

// The bar never goes back within a job; once it moves on, what the engine was busy with while it
// stood still is no longer shown.
void CZederoJob::workerSetProgress(double fraction)
{
    // Scanning fills the first half of the bar and Shrinking the second. For example, a fraction
    // of 0.4 shows as 0.2 while scanning and as 0.7 while shrinking.
    const double value = mode() == Shrinking ? 0.5 + fraction / 2 : fraction / 2;
    CMainThread::run(
        this,
        [this, value] {
            const double shown = m_progress->doubleValue();
            // An indeterminate (NaN) bar is always replaced.
            if (!std::isnan(shown) && value <= shown)
                return;
            setActivity(QString());
            m_progress->setDoubleValue(value);
        },
        true);
}

// The engine names its phases by these texts; any other names what it is busy with while the
// progress stands still.
void CZederoJob::workerStatusMessage(const QString& text)
{
    if (text == QLatin1String("Scanning PDF..."))
        setMode(Scanning);
    else if (text == QLatin1String("Zederoing PDF..."))
        setMode(Shrinking);
    else
        CMainThread::run(this, [this, text] { setActivity(text); }, true);
}

void CZederoJob::setActivity(const QString& text)
{
    if (text == m_activity)
        return;
    m_activity = text;
    emit activityChanged();
}

void CZederoJob::workerDidEnd(int result)
{
    // The output the engine put in place is looked after by the job's files, however the job ends.
    m_files.outputPlaced(std::exchange(m_placedOutput, -1));
    if (m_ended)
        return;
    // Waits until the thread has fully returned before the job ends.
    if (m_worker)
        m_worker->wait();
    // A negative result is the engine's stop after a callback answered -1.
    if (isCanceled() || result < 0)
        didCancel();
    else if (result == kResultDone)
        didFinish();
    else {
        QString message = errorMessage();
        if (message.isEmpty())
            message = QStringLiteral("An unknown error of type %1 occured.").arg(result);
        didFail(CError(kErrorDomain4, result, message));
    }
}

void CZederoJob::pause()
{
    m_holdRequested = true;
    // A timeout of 0 only tries the lock, flipping Running to Paused. Before prepareRun() sets the
    // condition, only m_holdRequested is recorded, and prepareRun() applies it.
    if (m_conditionLock.lockWhenCondition(Running, 0))
        m_conditionLock.unlockWithCondition(Paused);
}

void CZederoJob::resume()
{
    m_holdRequested = false;
    if (m_conditionLock.lockWhenCondition(Paused, 0))
        m_conditionLock.unlockWithCondition(Running);
}

void CZederoJob::cancel()
{
    setMode(Cancelled);
    // Resuming wakes a paused worker so that its callbacks can see the cancel.
    resume();
    if (!m_worker && !m_ended)
        didCancel(); // it never started: nothing else would end it
}

bool CZederoJob::cancelAndWait()
{
    cancel();
    if (m_askingPassword)
        return false;
    // Waits 3 seconds, then logs and waits without a limit.
    if (m_worker && !waitForWorker(3000)) {
        qInfo("Waiting for the running job to stop...");
        waitForWorker(-1);
    }
    // The worker has ended; its end may still be queued, or dropped because the application quits.
    if (!m_ended)
        workerDidEnd(m_workerResult);
    return true;
}

bool CZederoJob::waitForWorker(int timeoutMs)
{
    return !m_worker || CMainThread::waitForThread(m_worker.get(), timeoutMs);
}

void CZederoJob::didFinish()
{
    if (m_ended)
        return;
    try {
        // A failure while replacing the input or checking the folder still ends the job, through
        // didFail(), since m_ended is not yet set.
        if (m_savingMethod == InPlace) {
            m_files.replaceInput(m_finderComment, m_protectionLost, [this](const QString& text) { appendLog(text); });
            setOutputUrl(CFileNaming::urlForPath(inputPath()));
        } else {
            m_files.checkOutputFolder();
        }
    } catch (const CException& e) {
        didFail(CError(kErrorDomain4, -1, e.reason()));
        return;
    }
    if (m_protectionLost)
        appendLog(QStringLiteral("The PDF file needed a password to open; the output does not, so it is no longer "
                                 "protected. Only its owner may read it."));
    setMode(Complete);
    setStatistic(QStringLiteral("outputSize"), fileSize(outputPath()));
    endWith(QStringLiteral("Completed"));
    if (m_delegate)
        m_delegate->zederoJobDidFinish(this);
}

void CZederoJob::didCancel()
{
    if (m_ended)
        return;
    // After cancel() the mode is already Cancelled, and this Complete is refused by setMode(); it
    // applies only to cancels from afterProbe() or askForPassword().
    setMode(Complete);
    endWith(QStringLiteral("Canceled"));
    if (m_delegate)
        m_delegate->zederoJobDidCancel(this);
}

void CZederoJob::didFail(const CError& error)
{
    if (m_ended)
        return;
    // A failure before the engine ran (a missing file, an unwritable folder) has only this text.
    if (errorMessage().isEmpty())
        setErrorMessage(error.localizedDescription());
    m_recoverySuggestion = error.userInfo().value(QStringLiteral("recoverySuggestion")).toString();
    setMode(Failed);
    endWith(QStringLiteral("Failed"));
    if (m_delegate)
        m_delegate->zederoJobDidFail(this, error);
}

void CZederoJob::endWith(const QString& status)
{
    m_ended = true;
    // Only a completed job keeps the reserved output; every other end releases it.
    if (status == QLatin1String("Completed"))
        m_files.keepOutput();
    else
        m_files.releaseOutput();
    m_files.closeInput();
    // NotRunning ends any pause or run condition.
    m_conditionLock.setCondition(NotRunning);
    m_progress->setDoubleValue(1.0);
    setStatistic(QStringLiteral("status"), status);
    setStatistic(QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc());
    // The temporary folder is removed last, just before ended() is emitted.
    m_files.removeTemporaryFolder();
    emit ended();
}

bool CZederoJob::isInTemporaryArea(const QString& path)
{
    if (g_temporaryAreas)
        return std::any_of(g_temporaryAreas->begin(), g_temporaryAreas->end(),
                           [&](const QString& area) { return path.startsWith(area); });
    const QString temporary = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/');
    // A size of 1 means tempPath() was empty, which leaves just "/" and would match every absolute
    // path, so it is left out.
    return path.startsWith(QLatin1String("/tmp/")) || path.startsWith(QLatin1String("/var/tmp/")) ||
           (temporary.size() > 1 && path.startsWith(temporary));
}

void CZederoJob::setTemporaryAreas(const std::optional<QStringList>& areas) { g_temporaryAreas = areas; }

QString CZederoJob::outputPathForInput(const QString& inputPath, const QVariantMap& settings,
                                       const QString& temporaryFolder)
{
    QString reason;
    if (!SettingsMapping::checkSettings(settings, &reason))
        throw CException(CException::kGeneric, reason);
    const auto setting = [&](const char* key) {
        return CKeyValueTree::valueAtPath(settings, QStringLiteral("common.output.") + QLatin1String(key));
    };
    const auto noPath = [] { return CException(CException::kGeneric, QStringLiteral("Could not get path.")); };
    // For BesideInput and InPlace, an input in a temporary area is redirected to the Desktop.
    // InPlace then returns that path at once, so no suffix is added.
    const int method = setting("savingMethod").toInt();
    const QString name = QFileInfo(inputPath).fileName();
    QString path = inputPath;
    if ((method == BesideInput || method == InPlace) && isInTemporaryArea(inputPath)) {
        path = desktopFolder() + QLatin1Char('/') + name;
        if (method == InPlace)
            return path;
    } else if (method == InPlace) {
        if (temporaryFolder.isEmpty())
            throw noPath();
        // In place, the output is first written into the temporary folder under the input's name;
        // didFinish() later replaces the input with it.
        return temporaryFolder + QLatin1Char('/') + name;
    } else if (method == IntoFolder) {
        // The folder is made absolute by the checkSettings() call above, as its comment notes.
        const QString folder = CFileNaming::pathForUrl(setting("savingURL").toUrl()); // absolute, as checked
        if (folder.isEmpty())
            throw noPath();
        path = QDir(folder).filePath(name);
    } else if (method == BesideInput) {
        if (path.isEmpty())
            throw noPath();
    } else {
        throw CException(CException::kGeneric, QStringLiteral("Unknown saving method (%1).").arg(method));
    }
    if (!setting("addSuffix").toBool())
        return path;
    QString suffix = setting("suffix").toString();
    if (suffix.isEmpty())
        suffix = QStringLiteral(" (shrunk)");
    const QFileInfo info(path);
    // The suffix goes between the name without its extension (from
    // CFileNaming::nameWithoutExtension) and ".pdf". For example, "a.pdf" with the default suffix
    // gives a name that ends in " (shrunk).pdf".
    return info.dir().filePath(CFileNaming::nameWithoutExtension(info.fileName()) + suffix + QStringLiteral(".pdf"));
}
