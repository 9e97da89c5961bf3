/*
 * Runs start-up, file opening, scripted requests and the decision to quit. At start-up, default
 * settings documents and icons are copied from the bundle into the user's folders by
 * copyMissingItems, which only fills gaps, and every failure is presented to the user. Quitting
 * has several entry points: terminate (unsaved documents are reviewed, then
 * applicationShouldTerminate), terminateWithoutAsking, lastWindowClosed, and the quit timer for
 * launches that process files. All of them end in requestQuit, which emits quitRequested at most
 * once. The flags m_quitRequested, m_terminating, m_reviewingForQuit and m_ownRequestPending are
 * shared by these paths and keep them from running twice or crossing.
 */
#include "Application/Source/VantrimController.h"

#include "Application/Source/AppKit/ValueTransformers.h"
#include "Application/Source/CrashCatcher/CCrashCatcher.h"
#include "Application/Source/DesktopEntries.h"
#include "Application/Source/DocumentRef.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/LegacyImport.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/SettingsDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMimeDatabase>

#include <algorithm>

namespace {

// Holds the first controller constructed. Only that controller's destructor clears it, so a second
// controller never takes its place.
CVantrimController* g_instance = nullptr;

const QString kDeactivateCrashReporter = QStringLiteral("DeactivateCrashReporter");
const QString kFirstLaunch = QStringLiteral("firstLaunch");
const QString kAvatarsInstalled = QStringLiteral("avatarsInstalled");
const QString kOldSettingsUpgraded = QStringLiteral("oldSettingsUpgraded");
// Passed to readFileCapped for each resource file. 64 × 1024 × 1024 = 67,108,864 bytes; when the
// read is refused, the item is reported as a problem.
constexpr qint64 kMaxResourceBytes = 64 * 1024 * 1024;
// Default interval of m_quitTimer, which setQuitDelay can change.
constexpr int kQuitDelayMs = 2000;

// The relative paths of the items under folder (sub-folders before their contents), without
// those whose relative path begins with ".".
QStringList resourceItems(const QString& folder)
{
    QStringList items;
    // Hidden entries are listed so that the filter below decides what is left out. Only relative
    // paths whose first component begins with "." are skipped: ".cache/x" is dropped, but "sub/.x"
    // is kept.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // For folder "/r" and the entry "/r/a/b.txt", this gives "a/b.txt".
        const QString relative = QDir(folder).relativeFilePath(it.next());
        if (!relative.startsWith(QLatin1Char('.')))
            items.append(relative);
    }
    // A string sorts before every longer string it begins, so "a" comes before "a/b.txt". A folder
    // is therefore created before the files copied into it.
    std::sort(items.begin(), items.end());
    return items;
}

// Copies every item of the resource folder that is missing at the same relative path in
// target; answers the items that could not be copied.
QStringList copyMissingItems(const QString& resourceFolder, const QString& target)
{
    // An empty resource path produces a single problem, and nothing is copied.
    if (resourceFolder.isEmpty())
        return {QStringLiteral("Could not copy file: the resource folder is missing")};
    QStringList problems;
    for (const QString& relative : resourceItems(resourceFolder)) {
        const QString source = resourceFolder + QLatin1Char('/') + relative;
        const QString destination = target + QLatin1Char('/') + relative;
        // An existing item, or a symlink at the destination even if it is dangling, is left alone.
        // The user's files are never overwritten, and a rerun copies only what is still missing.
        if (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
            continue;
        QString reason;
        QByteArray bytes;
        // Folders are created private. For files, && stops at a failed read, so nothing is written
        // and the read's reason is kept.
        const bool copied = QFileInfo(source).isDir() ? CFolders::createDirectory(destination, CFolders::kPrivate, true)
                                                      : readFileCapped(source, kMaxResourceBytes, &bytes, &reason) &&
                                                            writeFileSafely(destination, bytes, &reason);
        // The reason is appended after ": " only when it is non-empty; otherwise the message ends
        // with the destination path.
        if (!copied)
            problems.append(
                QStringLiteral("Could not copy file %1 to %2%3")
                    .arg(source, destination, reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    return problems;
}

// Looks only at the folder's top level. A missing or unreadable folder lists nothing and answers
// false.
bool holdsSettingsDocument(const QString& folder)
{
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return std::any_of(names.begin(), names.end(), [](const QString& name) {
        return !name.startsWith(QLatin1Char('.')) && CDocumentRef::isSettingsFile(name);
    });
}

// Passes the answer on and tells when it is complete.
class CObservedReplyChannel : public CScriptReplyChannel {
public:
    CObservedReplyChannel(std::shared_ptr<CScriptReplyChannel> inner, std::function<void()> finished)
        : m_inner(std::move(inner)), m_finished(std::move(finished))
    {}
    void jobEnded(const CJobEnd& end) override { m_inner->jobEnded(end); }
    void finish(bool finished, const QString& error) override
    {
        m_inner->finish(finished, error);
        // m_finished is cleared before it is called. A second finish still reaches the inner
        // channel but does not run the callback again.
        if (m_finished)
            std::exchange(m_finished, nullptr)();
    }

private:
    std::shared_ptr<CScriptReplyChannel> m_inner;
    std::function<void()> m_finished;
};

template <typename Hook, typename... Arguments>
void callHook(const Hook& hook, Arguments&&... arguments)
{
    // Hooks in CApplicationWindows stay empty until window code fills them; an empty std::function
    // is skipped instead of being called.
    if (hook)
        hook(std::forward<Arguments>(arguments)...);
}

} // namespace

CVantrimController::CVantrimController(CFileProcessor& processor, CUserDefaults& defaults, QObject* parent)
    : QObject(parent), m_processor(processor), m_defaults(defaults), m_launchDate(QDateTime::currentDateTimeUtc())
{
    if (!g_instance)
        g_instance = this;
    // A missing file, or one whose top level is not a dictionary, registers nothing.
    const std::optional<QVariant> registration = CPropertyList::readFile(
        CBundle::mainBundle().pathForResource(QStringLiteral("RegistrationDefaults"), QStringLiteral("plist")));
    if (registration && registration->typeId() == QMetaType::QVariantMap)
        m_defaults.registerDefaults(registration->toMap());
    // This is read after registration, so RegistrationDefaults.plist supplies the value when the
    // user has not set one.
    if (!m_defaults.boolValue(kDeactivateCrashReporter))
        m_crashCatcherInstalled = CCrashCatcher::install(CBundle::mainBundlePath());
    CValueTransformer::installStandardTransformers();

    m_quitTimer.setSingleShot(true);
    m_quitTimer.setInterval(kQuitDelayMs);
    // Rechecks when the timer fires, because a job or the own request may have started during the
    // delay; only an idle controller quits.
    connect(&m_quitTimer, &QTimer::timeout, this, [this] {
        if (m_processor.activeJobCount() == 0 && !m_ownRequestPending)
            requestQuit();
    });
    connect(&m_processor, &CFileProcessor::queueEmptied, this, &CVantrimController::queueEmptied);
}

CVantrimController::~CVantrimController()
{
    if (g_instance == this)
        g_instance = nullptr;
}

CVantrimController* CVantrimController::instance() { return g_instance; }

// A function-local static shared by all controllers and created on the first call.
CApplicationWindows& CVantrimController::windows()
{
    static CApplicationWindows windows;
    return windows;
}

void CVantrimController::setQuitAfterProcessing(bool quit) { m_quitAfterProcessing = quit; }

void CVantrimController::requestQuit()
{
    // std::exchange answers the previous value, so only the first call emits.
    if (!std::exchange(m_quitRequested, true))
        emit quitRequested();
}

void CVantrimController::applicationDidFinishLaunching(bool reinstallDefaults)
{
    // The Debug menu itself shows only with the user default "debugmenu".
    callHook(windows().installDebugMenu);
    installSettings(reinstallDefaults);
    // The icons go into the application support folder as well: when that folder cannot be
    // made, the settings folder's alert has told why, and the first-launch steps wait for a
    // start that can make it.
    if (QFileInfo(CFolders::applicationSupportFolder()).isDir()) {
        // firstLaunch being true records that the first-launch steps have run. Clearing it here
        // makes them run again.
        if (reinstallDefaults)
            m_defaults.setValue(kFirstLaunch, false);
        if (!m_defaults.boolValue(kFirstLaunch))
            applicationDidLaunchForTheFirstTime();
        else
            installIcons(); // icons that an earlier start could not put in place
    }
    if (!m_quitAfterProcessing)
        callHook(windows().showDocumentList);
    // Set only after the document list is shown. A PDF opened before this point marks the launch
    // as one that processes files.
    m_finishedLaunching = true;
    installFinderService();
}

void CVantrimController::applicationDidLaunchForTheFirstTime()
{
    // Marked done before the icons are copied. A failed icon copy is therefore retried on later
    // starts by installIcons alone, not by the whole first-launch step.
    m_defaults.setValue(kFirstLaunch, true);
    installIcons();
}

QStringList CVantrimController::installSettings(bool force)
{
    const QString folder = CFolders::settingsFolder();
    QStringList problems;
    QString reason;
    // A folder that cannot be made is one problem, not one for each file that would go there.
    if (!CFolders::createDirectory(folder, CFolders::kPrivate, true, &reason))
        problems.append(tr("The settings folder %1 cannot be made: %2.").arg(folder, reason));
    else if (!force && holdsSettingsDocument(folder))
        return {};
    else
        problems = copyMissingItems(CBundle::mainBundle().pathForResource(QStringLiteral("Default Settings")), folder);
    // Synchronized even after a failure, so any changes to the defaults are written out before the
    // problems are shown.
    m_defaults.synchronize();
    reportProblems(problems);
    return problems;
}

QStringList CVantrimController::installIcons()
{
    // Once all icons have been put in place, later calls return without touching the folder.
    if (m_defaults.boolValue(kAvatarsInstalled))
        return {};
    const QString folder = CFolders::iconsFolder();
    QStringList problems;
    QString reason;
    if (!CFolders::createDirectory(folder, CFolders::kPrivate, true, &reason))
        problems.append(tr("The icons folder %1 cannot be made: %2.").arg(folder, reason));
    else
        problems = copyMissingItems(CBundle::mainBundle().pathForResource(QStringLiteral("AvatarIcons")), folder);
    // Only icons that are all in place are done with: otherwise the next start copies what is missing.
    if (problems.isEmpty())
        m_defaults.setValue(kAvatarsInstalled, true);
    m_defaults.synchronize();
    reportProblems(problems);
    return problems;
}

QStringList CVantrimController::installFinderService()
{
    // Like the service it stands for, a failure here is not shown to the user.
    return CDesktopEntries::install(CBundle::mainBundle(), CFolders::dataHome());
}

CVantrimController::FileKind CVantrimController::kindOfFile(const QString& path)
{
    // The settings-document check comes first. The MIME check accepts application/pdf and any type
    // that inherits from it.
    if (CDocumentRef::isSettingsFile(path))
        return FileKind::SettingsDocument;
    if (QMimeDatabase().mimeTypeForFile(path).inherits(QStringLiteral("application/pdf")))
        return FileKind::PDF;
    return FileKind::Other;
}

bool CVantrimController::openFile(const QString& path)
{
    switch (kindOfFile(path)) {
    case FileKind::SettingsDocument:
        callHook(windows().openSettingsDocument, path);
        break;
    case FileKind::PDF:
        // A PDF arriving before launch has finished means the launch is one that processes files,
        // so it quits once the queue is idle.
        if (!m_finishedLaunching)
            m_quitAfterProcessing = true;
        // The false flag makes this a user-added job, which applicationShouldTerminate asks about,
        // unlike scripted jobs. The callback ignores how the job ends.
        m_processor.process({path}, QString(), false, [](const CJobEnd&) {});
        break;
    case FileKind::Other:
        break;
    }
    return true;
}

CVantrimController::TerminateReply CVantrimController::applicationShouldTerminate()
{
    if (m_processor.activeJobCount() > 0) {
        // No question is asked while scripted jobs wait. Setting m_quitAfterProcessing lets
        // scheduleQuitWhenIdle quit after the queue empties.
        if (m_processor.hasScriptedJobs()) {
            setQuitAfterProcessing(true);
            callHook(windows().showJobQueueUntilQuit); // a quit that waits is told, held queue or not
            return TerminateReply::Cancel;
        }
        const CQuestion question{QStringLiteral("Are you sure you wish to quit with files left in the queue?"),
                                 QString(),
                                 {QStringLiteral("OK"), QStringLiteral("Cancel")}};
        // Only "OK" quits: a question closed without an answer keeps the queue.
        if (CInteraction::asker().ask(question) != CAsker::kFirstButton)
            return TerminateReply::Cancel;
    }
    // Reached with no jobs, or after the user chose OK.
    m_processor.deleteAllJobs();
    return TerminateReply::Now;
}

void CVantrimController::terminate() { terminate(nullptr); }

void CVantrimController::terminate(std::function<void()> stayed)
{
    if (m_reviewingForQuit || m_quitRequested)
        return; // the questions of an earlier Quit are still up, or the application is going
    m_reviewingForQuit = true;
    // The answers may arrive after the controller is gone; the QPointer is then null and the
    // callback does nothing.
    QPointer<CVantrimController> self(this);
    auto afterReview = [self, stayed](bool mayQuit) {
        if (!self)
            return;
        // Cleared before the quit check, so a Quit after Cancel can start a new review.
        self->m_reviewingForQuit = false;
        if (mayQuit && self->applicationShouldTerminate() == TerminateReply::Now)
            self->requestQuit();
        else if (stayed)
            stayed();
    };
    // With no document controller there is nothing to review, and the quit check runs at once.
    if (auto* documents = CBetterDocumentController::sharedDocumentController())
        documents->reviewUnsavedDocuments(afterReview);
    else
        afterReview(true);
}

void CVantrimController::terminateWithoutAsking()
{
    if (m_terminating)
        return;
    m_terminating = true;
    // Stopped so the idle quit cannot fire while jobs are being removed.
    m_quitTimer.stop();
    m_processor.deleteAllJobs();
    // While a job is still running, the quit waits for queueEmptied, which sees m_terminating and
    // quits.
    if (m_processor.activeJobCount() == 0)
        requestQuit();
}

void CVantrimController::lastWindowClosed(bool queueWindowWentLast)
{
    if (m_quitRequested || m_terminating)
        return;
    // Jobs remain and some other window went last: the queue window comes back instead of a Quit.
    if (m_processor.activeJobCount() > 0 && !queueWindowWentLast)
        return callHook(windows().showJobQueue);
    QPointer<CVantrimController> self(this);
    terminate([self] {
        // Kept running with jobs (Cancel): the queue window shows them. A quit postponed until
        // scripted jobs are done has shown it already.
        if (self && self->m_processor.activeJobCount() > 0 && !self->m_quitAfterProcessing)
            callHook(windows().showJobQueue);
    });
}

void CVantrimController::queueEmptied()
{
    if (m_terminating)
        requestQuit();
    else
        scheduleQuitWhenIdle();
}

void CVantrimController::scheduleQuitWhenIdle()
{
    // Starts the timer only when all four conditions hold. For example, while the own request is
    // unanswered the timer stays off; that request's callback calls here again.
    if (m_quitAfterProcessing && !m_terminating && !m_ownRequestPending && m_processor.activeJobCount() == 0)
        m_quitTimer.start();
}

void CVantrimController::handleScriptRequest(const CScriptRequest& request,
                                             std::shared_ptr<CScriptReplyChannel> channel)
{
    if (request.command == CScriptRequest::Command::Open) {
        // During launch, applicationDidFinishLaunching shows the document list itself.
        if (request.files.isEmpty() && m_finishedLaunching)
            callHook(windows().showDocumentList);
        for (const QString& file : request.files)
            openFile(file);
        // An Open request is answered finished at once, without waiting for any PDF jobs it
        // queued.
        channel->finish(true);
        return;
    }
    if (request.files.isEmpty()) {
        channel->finish(false, QStringLiteral("No files to process were given."));
        return;
    }
    // The settings file is checked by each job at its start: a missing one (or one that is no
    // regular file) fails every job with the reason, and each failure is in the history.
    QString settingsPath = request.settingsPath;
    // usingName takes precedence over settingsPath. For example, "Draft" gives the settings folder
    // + "/Draft." + kExtension.
    if (!request.usingName.isEmpty())
        settingsPath =
            CFolders::settingsFolder() + QLatin1Char('/') + request.usingName + QLatin1Char('.') + CDocumentRef::kExtension;
    // The answer comes when the last of the jobs has ended; it is "finished" only when all did.
    struct Outcome {
        qsizetype remaining;
        bool allFinished = true;
    };
    // Counts one end per file given, duplicates included. With three files, two Finished and one
    // otherwise, the third end answers finish(false).
    auto outcome = std::make_shared<Outcome>(Outcome{request.files.size()});
    m_processor.process(request.files, settingsPath, true, [channel, outcome](const CJobEnd& end) {
        channel->jobEnded(end);
        outcome->allFinished = outcome->allFinished && end.result == CJobEnd::Result::Finished;
        if (--outcome->remaining == 0)
            channel->finish(outcome->allFinished);
    });
}

void CVantrimController::handleOwnRequest(const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel)
{
    // Set before the request is handled, so neither the timer nor queueEmptied quits before the
    // answer. The observed channel clears it.
    m_ownRequestPending = true;
    handleScriptRequest(request, std::make_shared<CObservedReplyChannel>(std::move(channel), [this] {
                            m_ownRequestPending = false;
                            scheduleQuitWhenIdle();
                        }));
}

QVariantMap CVantrimController::aboutPanelParameters()
{
    const CBundle& bundle = CBundle::mainBundle();
    QString name = bundle.infoValue(QStringLiteral("CFBundleName")).toString();
    // Falls back to the Qt application name when Info.plist gives none.
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    const QString version = bundle.infoValue(QStringLiteral("CFBundleShortVersionString")).toString();
    // With version "4.0", "ApplicationVersion" is "Version 4.0"; an empty version gives "Version
    // ".
    return {{QStringLiteral("ApplicationName"), name},
            {QStringLiteral("ApplicationIcon"),
             bundle.pathForResource(bundle.infoValue(QStringLiteral("CFBundleIconFile")).toString())},
            {QStringLiteral("Version"), version},
            {QStringLiteral("Copyright"), bundle.infoValue(QStringLiteral("NSHumanReadableCopyright")).toString()},
            {QStringLiteral("ApplicationVersion"), QStringLiteral("Version %1").arg(version)}};
}

void CVantrimController::orderFrontStandardAboutPanel() { callHook(windows().showAboutPanel, aboutPanelParameters()); }

bool CVantrimController::actionShowUserGuide()
{
    const QString guide = CBundle::mainBundle().helpBookPath();
    // An empty help path returns false without asking the opener.
    return !guide.isEmpty() && CInteraction::urlOpener().openFile(guide);
}

void CVantrimController::upgradeOldSettings()
{
    if (m_defaults.boolValue(kOldSettingsUpgraded))
        return;
    // Marked before asking, so the offer is made once even when the user cancels or the import
    // fails.
    m_defaults.setValue(kOldSettingsUpgraded, true);
    const auto confirm = [] {
        const CQuestion question{
            QStringLiteral("Would you like to import settings files from a previous version of Vantrim?"),
            QString(),
            {QStringLiteral("OK"), QStringLiteral("Cancel")}};
        // Only the first button, "OK", confirms.
        return CInteraction::asker().ask(question) == CAsker::kFirstButton;
    };
    QStringList problems;
    for (const CLegacyImportItem& item :
         CLegacyImporter::importFolder(CLegacyImporter::defaultFolder(), CFolders::settingsFolder(), confirm)) {
        // An empty destination marks a failed item, and its error is collected. Imported items are
        // added to the document list.
        if (item.destination.isEmpty())
            problems.append(item.error);
        else
            callHook(windows().addDocument, item.destination);
    }
    reportProblems(problems);
}

void CVantrimController::reportProblems(const QStringList& problems)
{
    // Each problem becomes its own error with code -1, presented one after another.
    for (const QString& problem : problems)
        CInteraction::errorPresenter().presentError(CError(kApplicationErrorDomain, -1, problem));
}
