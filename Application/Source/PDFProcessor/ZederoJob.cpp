#include "Application/Source/PDFProcessor/ZederoJob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/CrashCatcher/CCrashCatcher.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/DocumentRef.h"
#include "Application/Source/Foundation/Engine.h"
#include "Application/Source/Foundation/FileComment.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/MainThread.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PDFProcessor/FileAccess.h"
#include "Application/Source/PDFProcessor/JobHold.h"
#include "Application/Source/PDFProcessor/JobLeftovers.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "engine/Engine.h"
#include "logging/ALF.h"

namespace {

CZederoJob* jobOf(void* context) { return static_cast<CZederoJob*>(context); }

// Set by tests in place of the temporary areas.
std::optional<QStringList> g_temporaryAreas;

// Answers -1 for a cancelled job, waits while it is paused; 0 to go on.
int goOn(CZederoJob* job)
{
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
    job->appendLog(QString::fromUtf8(text));
    if (goOn(job) != 0)
        return -1;
    job->workerStatusMessage(QString::fromUtf8(text));
    return 0;
}

int MyNoOpCallback(void*) { return 0; }

QString renderedMessage(CALFClient* client, CALFMessage* message, ALF_FormatterCallback format)
{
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
    return mode == CZederoJob::Complete || mode == CZederoJob::Failed || mode == CZederoJob::Cancelled;
}

QString desktopFolder()
{
    QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty())
        desktop = QDir::homePath() + QStringLiteral("/Desktop");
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
    QSaveFile file(desktopFolder() + QStringLiteral("/Dump.txt"));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text) != text.size() || !file.commit())
        qWarning("Could not write the option dump: %s", qPrintable(file.errorString()));
}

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

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The folder part of a path: "/" for a name in the root, "." for a bare name.
QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// Whether path (links followed) leads to the file with that device and inode.
bool leadsTo(const QByteArray& path, dev_t device, ino_t inode)
{
    struct stat info;
    return ::stat(path.constData(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// The size of the file at path (a symbolic link followed), or nothing.
QVariant fileSize(const QString& path)
{
    struct stat info;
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
    if (m_worker)
        m_worker->wait();
    releaseOutput();
    closeInput();
    removeTemporaryFolder();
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
    if (!chosen.isEmpty())
        setInputUrl(CFileNaming::urlForPath(chosen.first()));
}

double CZederoJob::priority() const
{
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
        if (mode == m_mode || isFinalMode(m_mode))
            return;
        m_mode = mode;
    }
    CMainThread::run(
        this,
        [this, mode] {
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
    checkFile(inputPath(), QStringLiteral("PDF file"));
    if (settingsUrl().isEmpty()) // given no settings, and the settings folder had no default to give
        throw CException(CException::kGeneric, CDocumentListController::whyNoDocuments());
    checkFile(CFileNaming::pathForUrl(settingsUrl()), QStringLiteral("Settings file"));
}

// A file the job reads must be a regular file (a symbolic link to one will do): a FIFO would
// block the engine, a device such as /dev/zero would feed it without end.
void CZederoJob::checkFile(const QString& path, const QString& what)
{
    struct stat info;
    if (path.isEmpty())
        raiseUnusable(path, what, ENOENT);
    if (::stat(CFileNaming::encodeName(path).constData(), &info) != 0)
        raiseUnusable(path, what, errno);
    if (!S_ISREG(info.st_mode))
        raiseUnusable(path, what, 0);
}

// Raises the message for a file the job cannot use: error is the system's reason, 0 for a file
// that is not regular.
void CZederoJob::raiseUnusable(const QString& path, const QString& what, int error)
{
    QString problem;
    if (error == 0)
        problem = QStringLiteral("is not a regular file.");
    else if (error == ENOENT || error == ENOTDIR)
        problem = QStringLiteral("no longer exists.");
    else if (error == ENAMETOOLONG)
        problem = QStringLiteral("cannot be opened: file name too long.");
    else
        problem = QStringLiteral("cannot be opened: %1.").arg(errorText(error));
    throw CException(CException::kGeneric, QStringLiteral("%1 %2 %3").arg(what, path, problem));
}

// Opens the input once, following a link the user gave, with the folder of its path as given and,
// for saving in place, its own name in its own folder. From here on the job reads the input only
// through the open file. Raises CException.
void CZederoJob::openInput()
{
    closeInput();
    const QString input = inputPath();
    const QString what = QStringLiteral("PDF file");
    checkFile(input, what); // looked at first: a FIFO or a device is never opened
    const QByteArray path = CFileNaming::encodeName(input);
    HeldInput held;
    const auto failed = [&](int error) {
        if (held.file >= 0)
            ::close(held.file);
        raiseUnusable(input, what, error);
    };
    held.file = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (held.file < 0)
        failed(errno);
    struct stat info;
    if (::fstat(held.file, &info) != 0)
        failed(errno);
    if (!S_ISREG(info.st_mode))
        failed(0);
    held.folderPath = folderOf(path);
    held.folder = ::open(held.folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held.folder < 0)
        failed(errno);
    m_input = held;
    holdInPlaceTarget(path);
}

void CZederoJob::closeInput()
{
    releaseInPlaceTarget();
    if (!m_input)
        return;
    ::close(m_input->file);
    ::close(m_input->folder);
    m_input.reset();
}

// The open input's status now. Raises CException.
struct stat CZederoJob::inputStatus() const
{
    struct stat info {};
    if (!m_input || ::fstat(m_input->file, &info) != 0)
        throw CException(CException::kGeneric, QStringLiteral("PDF file %1 cannot be opened: %2.")
                                                   .arg(inputPath(), errorText(m_input ? errno : EBADF)));
    return info;
}

// Main thread. The files are checked and the input opened here; the access probe and the engine
// run on the worker.
void CZederoJob::start()
{
    failOnException([this] {
        checkFilesExist();
        openInput();
        setStatistic(QStringLiteral("inputSize"), qint64(inputStatus().st_size));
        startWorker();
    });
}

// Any exception of the steps ends the job as failed, so the queue always goes on.
void CZederoJob::failOnException(const std::function<void()>& steps)
{
    try {
        steps();
    } catch (const CException& e) {
        didFail(CError(kErrorDomain4, -1, e.reason()));
    } catch (const std::exception& e) {
        didFail(CError(kErrorDomain4, -1, QString::fromLocal8Bit(e.what())));
    }
}

void CZederoJob::startWorker()
{
    std::shared_ptr<CZederoJob> self = shared_from_this();
    m_worker.reset(QThread::create([self, input = m_input->file]() mutable {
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
    m_workerResult = result;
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
    return m_ended ? Next::Stop : next;
}

CZederoJob::Next CZederoJob::askForPassword()
{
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
    m_password = *answer;
    checkFilesExist();
    setStatistic(QStringLiteral("inputSize"), qint64(inputStatus().st_size));
    return Next::Probe;
}

// Main thread: options, output path, the write test. Raises CException; a failed write test
// ends the job here.
void CZederoJob::prepareRun(RunPlan* plan)
{
    const QString input = inputPath();
    setStatistic(QStringLiteral("startDate"), QDateTime::currentDateTimeUtc());
    m_finderComment = fileComment(m_input->file);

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
    if (m_savingMethod == InPlace && m_temporaryFolder.isEmpty()) {
        m_temporaryFolder = CFolders::temporaryDirectory(&reason);
        if (m_temporaryFolder.isEmpty())
            throw CException(CException::kGeneric, QStringLiteral("Could not make a temporary folder: %1").arg(reason));
        struct stat info {};
        ::lstat(CFileNaming::encodeName(m_temporaryFolder).constData(), &info);
        CJobLeftovers::process().addFolder(CFileNaming::encodeName(m_temporaryFolder), info);
    }
    const QVariantMap engineOptions = engineOptionsForModel(*model);
    // An output that anyone may open is kept from other users when its input needed a password.
    const bool outputProtected = engineOptions.value(QStringLiteral("encrypt")).toBool() &&
                                 !engineOptions.value(QStringLiteral("openPass")).toString().isEmpty();
    m_protectionLost = m_inputProtected && !outputProtected;
    plan->options = makeOptionSet(engineOptions);
    const QString wanted = outputPathForInput(input, settings, m_temporaryFolder);
    QString output = CFileNaming::pathForProcessedFile(wanted);
    setOutputUrl(CFileNaming::urlForPath(output));

    // A new output is never readable by more people than its input.
    mode_t mode = 0666 & inputStatus().st_mode;
    if (m_protectionLost)
        mode &= 0600;
    if (m_savingMethod == InPlace && !m_inPlaceTarget)
        throw CException(CException::kGeneric, m_inPlaceProblem);

    if (m_delegate)
        m_delegate->zederoJobDidStart(this);
    m_conditionLock.setCondition(m_holdRequested ? Paused : Running);
    if (!reserveOutput(wanted, &output, mode, !m_protectionLost))
        return;
    setOutputUrl(CFileNaming::urlForPath(output));
    checkFilesExist();
    plan->inputPath = input;
    plan->inputFile = m_input->file;
    plan->outputPath = output;
    plan->reservation = QByteArray::number(m_reservedOutput->folder) + ' ' + QByteArray::number(m_reservedOutput->file);
    plan->password = passwordBytes(m_password);
    plan->dumpOptions = CUserDefaults::standard().boolValue(QStringLiteral("debugLogETSOPT"));
}

// Takes the output's name: writes "TEST" to a new file there (never over a file or link that is
// there) and keeps the file, emptied and open, with its folder, until the engine writes the
// result in its place through that folder. Another job or program that picks a name meanwhile
// sees it taken. When the name was taken between naming and creating, the next free name is
// tried. A job that ends without a result removes the file (releaseOutput). When the new file's
// group is not the input's (a set-group-ID folder gives it the folder's group), it gets the
// input's group where the process may give it, else loses the permission bits of its group; its
// ACL is the input's (withInputAcl, and the group kept) or none beyond its bits, whatever the
// folder's default ACL would give: the output, which the engine gives all of these, is never
// readable by more people than its input.
bool CZederoJob::reserveOutput(const QString& wanted, QString* outputPath, mode_t mode, bool withInputAcl)
{
    int error = 0;
    const gid_t inputGroup = inputStatus().st_gid;
    const QByteArray folderPath = folderOf(CFileNaming::encodeName(*outputPath));
    // Every numbered name lies in the same folder; beside the input, the one its path led to when
    // the job opened it.
    const int folder = folderPath == m_input->folderPath
                           ? ::fcntl(m_input->folder, F_DUPFD_CLOEXEC, 0)
                           : ::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        error = errno;
    for (int attempt = 0; folder >= 0 && attempt < 100; ++attempt) {
        if (attempt > 0)
            *outputPath = CFileNaming::pathForProcessedFile(wanted);
        const QByteArray path = CFileNaming::encodeName(*outputPath);
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        // The engine gives the result the placeholder's bits, owner and group.
        const int fd = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            error = errno;
            if (error == EEXIST)
                continue;
            break;
        }
        struct stat st {};
        bool written = ::write(fd, "TEST", 4) == 4 && ::ftruncate(fd, 0) == 0 && ::fstat(fd, &st) == 0;
        if (written && st.st_gid != inputGroup && ::fchown(fd, uid_t(-1), inputGroup) != 0)
            written = ::fchmod(fd, st.st_mode & 07777 & ~mode_t(02070)) == 0;
        written = written && ::fstat(fd, &st) == 0 &&
                  giveInputAccess(m_input->file, fd, st.st_mode & 07777, withInputAcl && st.st_gid == inputGroup) &&
                  ::fstat(fd, &st) == 0;
        if (written) {
            ReservedOutput held;
            held.path = path;
            held.name = name;
            held.folder = folder;
            held.device = st.st_dev;
            held.inode = st.st_ino;
            held.file = fd;
            held.changed = st.st_ctim;
            m_reservedOutput = held;
            CJobLeftovers::process().addFile(path, st, true);
            return true;
        }
        error = errno;
        ::unlinkat(folder, name.constData(), 0);
        ::close(fd);
        break;
    }
    if (folder >= 0)
        ::close(folder);
    const QString folderName = QFileInfo(*outputPath).absolutePath();
    struct stat folderInfo {};
    const bool folderThere =
        ::stat(CFileNaming::encodeName(folderName).constData(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode);
    QString message;
    if (error == ENAMETOOLONG)
        message = QStringLiteral("Could not write output PDF \"%1\": file name too long.").arg(*outputPath);
    else if (error == ENOENT && !folderThere)
        message = QStringLiteral("Could not write output PDF: folder \"%1\" does not exist.").arg(folderName);
    else if (error == ENOENT) // a folder that is there yet takes no new files (/proc/sys)
        message = QStringLiteral("Could not write output PDF to folder \"%1\": new files cannot be made in it.")
                      .arg(QFileInfo(folderName).fileName());
    else
        message = QStringLiteral("Could not write output PDF to folder \"%1\": %2.")
                      .arg(QFileInfo(folderName).fileName(), errorText(error == 0 ? EEXIST : error));
    didFail(CError(
        kApplicationErrorDomain, -1, message,
        {{QStringLiteral("recoverySuggestion"), QStringLiteral("Try selecting a different output directory.")}}));
    return false;
}

// Removes the file that holds the output's name, when it is still the empty one reserveOutput made:
// the same inode, empty and unchanged since (a file made in its place may get the same inode number).
// Whatever else stands at the name (a link, another file) stays as it is.
void CZederoJob::releaseOutput()
{
    if (!m_reservedOutput)
        return;
    struct stat st {};
    const ReservedOutput& held = *m_reservedOutput;
    if (::fstatat(held.folder, held.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == held.device && st.st_ino == held.inode && st.st_size == 0 &&
        st.st_ctim.tv_sec == held.changed.tv_sec && st.st_ctim.tv_nsec == held.changed.tv_nsec)
        ::unlinkat(held.folder, held.name.constData(), 0);
    CJobLeftovers::process().remove(held.path);
    closeReservation();
}

void CZederoJob::closeReservation()
{
    if (!m_reservedOutput)
        return;
    ::close(m_reservedOutput->file);
    ::close(m_reservedOutput->folder);
    m_reservedOutput.reset();
}

// A result beside the input or in a chosen folder lies in the folder the job holds; the path the
// job names must still lead there. When that folder was moved meanwhile (and a link to another
// folder, or another folder, put at its path), the result is removed from the held folder and
// the job fails. Raises CException.
void CZederoJob::checkOutputFolder()
{
    if (!m_reservedOutput)
        return;
    const ReservedOutput& held = *m_reservedOutput;
    const QByteArray folderPath = folderOf(held.path);
    struct stat folder {};
    if (::fstat(held.folder, &folder) == 0 && leadsTo(folderPath, folder.st_dev, folder.st_ino))
        return;
    struct stat result {};
    if (::fstatat(held.folder, held.name.constData(), &result, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(result.st_mode))
        ::unlinkat(held.folder, held.name.constData(), 0);
    throw CException(CException::kGeneric,
                     QStringLiteral("The output folder \"%1\" was moved or replaced while the job ran; the output was "
                                    "removed.")
                         .arg(CFileNaming::decodeName(folderPath)));
}

// Saving method 3 replaces the input under its own name in its own folder (where a link the user
// gave leads). That name is found once, as the job opens the input, and must then hold the open
// input; its folder is held, and the replacement happens only while the name there still holds
// that same file. Should the name not be found, m_inPlaceProblem says why (a job that does not
// save in place goes on).
void CZederoJob::holdInPlaceTarget(const QByteArray& input)
{
    releaseInPlaceTarget();
    m_inPlaceProblem.clear();
    const auto failed = [&](const QString& reason) {
        m_inPlaceProblem = QStringLiteral("PDF file %1 cannot be opened: %2.").arg(inputPath(), reason);
    };
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(input.constData(), nullptr), &std::free);
    if (!resolved)
        return failed(errorText(errno));
    HeldName held;
    held.path = resolved.get();
    held.name = held.path.mid(held.path.lastIndexOf('/') + 1);
    held.folder = ::open(folderOf(held.path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held.folder < 0)
        return failed(errorText(errno));
    struct stat there {}, opened {};
    if (::fstatat(held.folder, held.name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(m_input->file, &opened) != 0 || !S_ISREG(there.st_mode) || there.st_dev != opened.st_dev ||
        there.st_ino != opened.st_ino) {
        ::close(held.folder);
        return failed(QStringLiteral("it was replaced while the job opened it"));
    }
    held.device = there.st_dev;
    held.inode = there.st_ino;
    m_inPlaceTarget = held;
}

void CZederoJob::releaseInPlaceTarget()
{
    if (!m_inPlaceTarget)
        return;
    ::close(m_inPlaceTarget->folder);
    m_inPlaceTarget.reset();
}

// Worker: the engine call with the job's callbacks and log destinations.
int CZederoJob::runEngine(RunPlan& plan)
{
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
    plan.options.reset();
    return result;
}

void CZederoJob::blockForPause()
{
    m_conditionLock.lockWhenCondition(Running);
    m_conditionLock.unlock();
}

void CZederoJob::workerSetProgress(double fraction)
{
    const double value = mode() == Shrinking ? 0.5 + fraction / 2 : fraction / 2;
    CMainThread::run(
        this, [this, value] { m_progress->setDoubleValue(value); }, true);
}

void CZederoJob::workerStatusMessage(const QString& text)
{
    if (text == QLatin1String("Scanning PDF..."))
        setMode(Scanning);
    else if (text == QLatin1String("Zederoing PDF..."))
        setMode(Shrinking);
    else
        qWarning("MySetStatusMessage: unexpected status message - %s", qPrintable(text));
}

void CZederoJob::workerDidEnd(int result)
{
    if (m_ended)
        return;
    if (m_worker)
        m_worker->wait();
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
    resume();
    if (!m_worker && !m_ended)
        didCancel(); // it never started: nothing else would end it
}

bool CZederoJob::cancelAndWait()
{
    cancel();
    if (m_askingPassword)
        return false;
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
        if (m_savingMethod == InPlace)
            replaceInputWithOutput();
        else
            checkOutputFolder();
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
    if (status == QLatin1String("Completed")) {
        if (m_reservedOutput) // the result took the name
            CJobLeftovers::process().remove(m_reservedOutput->path);
        closeReservation();
    } else
        releaseOutput();
    closeInput();
    m_conditionLock.setCondition(NotRunning);
    m_progress->setDoubleValue(1.0);
    setStatistic(QStringLiteral("status"), status);
    setStatistic(QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc());
    removeTemporaryFolder();
    emit ended();
}

// Saving method 3: the result is copied beside the input under a temporary name, gets the
// input's owner, group, permission bits, ACL and comment, and is renamed over the input in one
// step. Everything happens through the input's folder as start() found it and through open files:
// a symbolic link the user gave as input stays and the file it led to is replaced, but a link, a
// FIFO or another file put at that name meanwhile is never followed and fails the job, and so
// does a folder moved away from the input's path. Any failure before the rename leaves the input
// as it was.
void CZederoJob::replaceInputWithOutput()
{
    const QString input = inputPath();
    const auto failed = [&](const QString& reason) {
        throw CException(CException::kGeneric,
                         QStringLiteral("Could not put the shrunk file in place of %1: %2.").arg(input, reason));
    };
    if (!m_inPlaceTarget || !m_reservedOutput)
        failed(QStringLiteral("the job holds no output"));
    const HeldName& target = *m_inPlaceTarget;
    const QByteArray inputName = CFileNaming::encodeName(input);
    const QString pathChanged =
        QStringLiteral("the path no longer leads to the file the job read: a folder or link on its way was moved or "
                       "replaced while the job ran");
    // The name in the held folder still holds the input, and the path the job names leads there
    // (no folder on its way moved, no link changed). Looked at before the copy and just before
    // the rename.
    const auto checkTarget = [&] {
        struct stat info;
        if (::fstatat(target.folder, target.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            failed(errno == ENOENT ? QStringLiteral("it no longer exists") : errorText(errno));
        if (S_ISLNK(info.st_mode))
            failed(QStringLiteral("it was replaced by a symbolic link"));
        if (!S_ISREG(info.st_mode))
            failed(QStringLiteral("it is not a regular file"));
        if (info.st_dev != target.device || info.st_ino != target.inode)
            failed(QStringLiteral("it was replaced by another file"));
        if (!leadsTo(inputName, target.device, target.inode))
            failed(pathChanged);
    };
    checkTarget();

    const int source = ::openat(m_reservedOutput->folder, m_reservedOutput->name.constData(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        failed(errorText(errno));
    struct stat sourceInfo;
    if (::fstat(source, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        ::close(source);
        failed(QStringLiteral("the shrunk file is not a regular file"));
    }
    const qsizetype slash = target.path.lastIndexOf('/');
    const QByteArray folderPath = target.path.left(slash + 1);
    QByteArray copyName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        copyName = '.' + target.name + '.' +
                   QByteArray::number(quint64(QRandomGenerator::global()->generate64()), 36).right(6);
        fd = ::openat(target.folder, copyName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(source);
        failed(errorText(error));
    }
    struct Cleanup {
        int source, fd, folder;
        QByteArray name, path;
        bool keep = false;
        ~Cleanup()
        {
            ::close(source);
            if (fd >= 0)
                ::close(fd);
            if (!keep)
                ::unlinkat(folder, name.constData(), 0);
            CJobLeftovers::process().remove(path);
        }
    } cleanup{source, fd, target.folder, copyName, folderPath + copyName};
    struct stat copyInfo {};
    if (::fstat(fd, &copyInfo) != 0)
        failed(errorText(errno));
    CJobLeftovers::process().addFile(cleanup.path, copyInfo, false);

    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            failed(errorText(errno));
        if (count == 0)
            break;
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(fd, buffer + done, size_t(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                failed(errorText(errno));
            done += written;
        }
    }
    keepOwnerAndMode(fd, input);
    if (m_finderComment)
        setFileComment(fd, *m_finderComment);
    if (::fsync(fd) != 0)
        failed(errorText(errno));
    const int closed = ::close(fd);
    cleanup.fd = -1;
    if (closed != 0)
        failed(errorText(errno));
    checkTarget();
    if (::renameat(target.folder, copyName.constData(), target.folder, target.name.constData()) != 0)
        failed(errorText(errno));
    cleanup.keep = true;
    // Changed in the moment before the rename: the result took the input's place in its folder.
    if (!leadsTo(inputName, copyInfo.st_dev, copyInfo.st_ino))
        throw CException(CException::kGeneric,
                         QStringLiteral("The shrunk file took the place of %1 in its folder, but %2.")
                             .arg(input, pathChanged));
    setOutputUrl(CFileNaming::urlForPath(input));
}

// The copy that replaces the input gets the open input's owner, group, permission bits and ACL as
// fstat() and its ACL report them (never as derived from access rights, which root has
// everywhere).  What cannot be kept is said in the log; permission bits and ACL entries meant for
// the input's group are then dropped.
void CZederoJob::keepOwnerAndMode(int fd, const QString& target)
{
    const struct stat input = inputStatus();
    mode_t mode = input.st_mode & 07777;
    if (m_protectionLost)
        mode &= 0600;
    // The owner first: changing it clears the set-user and set-group bits.
    bool ownerKept = true, groupKept = true;
    int error = 0;
    if (::fchown(fd, input.st_uid, input.st_gid) != 0) {
        error = errno;
        ownerKept = input.st_uid == ::geteuid();
        groupKept = ::fchown(fd, uid_t(-1), input.st_gid) == 0;
    }
    if (!groupKept)
        mode &= ~mode_t(02070);
    if (!ownerKept)
        mode &= ~mode_t(04000);
    if (!giveInputAccess(m_input->file, fd, mode, !m_protectionLost && groupKept))
        throw CException(
            CException::kGeneric,
            QStringLiteral("Could not put the shrunk file in place of %1: %2.").arg(target, errorText(errno)));
    if (!ownerKept || !groupKept) {
        struct stat now {};
        ::fstat(fd, &now);
        appendLog(QStringLiteral("Could not keep the %1 of %2 (%3): the file now belongs to user %4 and group %5, "
                                 "with permissions %6.")
                      .arg(ownerKept ? QStringLiteral("group") : QStringLiteral("owner"), target, errorText(error))
                      .arg(now.st_uid)
                      .arg(now.st_gid)
                      .arg(QString::number(now.st_mode & 07777, 8)));
    }
}

void CZederoJob::removeTemporaryFolder()
{
    if (m_temporaryFolder.isEmpty())
        return;
    QDir(m_temporaryFolder).removeRecursively();
    CJobLeftovers::process().remove(CFileNaming::encodeName(m_temporaryFolder));
    m_temporaryFolder.clear();
}

bool CZederoJob::isInTemporaryArea(const QString& path)
{
    if (g_temporaryAreas)
        return std::any_of(g_temporaryAreas->begin(), g_temporaryAreas->end(),
                           [&](const QString& area) { return path.startsWith(area); });
    const QString temporary = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/');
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
        return temporaryFolder + QLatin1Char('/') + name;
    } else if (method == IntoFolder) {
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
    return info.dir().filePath(CFileNaming::nameWithoutExtension(info.fileName()) + suffix + QStringLiteral(".pdf"));
}
