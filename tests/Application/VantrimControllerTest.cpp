/*
 * Tests of the application controller against a private home folder. They cover first-launch
 * installation of default settings documents, icons, desktop entries and the MIME package, and a
 * single alert when a folder cannot be made. Also covered are desktop entries for a bundle path
 * full of shell-special characters, opening files before and after launch, the quit question, and
 * process requests answered once their last job ends. The rest cover quitting on signals, the
 * terminal password prompt, the about panel, the crash catcher and the bundled user guide. Most
 * tests take the controller, defaults, alert list, fake processor and asker from the PrivateHome
 * fixture. They swap window callbacks through CVantrimController::windows() to count what would be
 * shown, and end queued jobs with endNext or endAll in a chosen order.
 */
#include "tests/Application/ControllerSupport.h"
#include "tests/Application/DesktopEntryParsing.h"

#include "Application/Source/DesktopEntries.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/QuitSignals.h"
#include "Application/Source/Scripting/Headless.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <future>

namespace {

// Relative paths of every file below folder, hidden ones included, sorted so that two trees
// compare equal as lists whatever order the directory walk takes.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Reads through the program's capped reader with a 64 MiB limit.
QByteArray contents(const QString& path)
{
    QByteArray bytes;
    readFileCapped(path, 64 * 1024 * 1024, &bytes);
    return bytes;
}

// desktop-file-validate's complaints about the file; empty when it passes.
QString validateDesktopFile(const QString& path)
{
    // Standard output and standard error are judged together. The file passes only with exit code
    // 0 and no error: text, so warnings alone do not fail it. A timeout returns a message, which
    // then fails any comparison with an empty string.
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    if (!validate.waitForFinished(30000))
        return QStringLiteral("desktop-file-validate did not run");
    const QString output = QString::fromUtf8(validate.readAllStandardOutput() + validate.readAllStandardError());
    return validate.exitCode() == 0 && !output.contains(QLatin1String("error:")) ? QString() : output;
}

// (Not a static: the test main points the main bundle at the build's bundle first.)
QString bundleResources() { return CBundle::mainBundle().resourcesPath(); }

// Records what a process request is told: each job end, and each final answer counted, so tests
// can check that exactly one answer came and only after the last job.
struct RecordingChannel : CScriptReplyChannel {
    void jobEnded(const CJobEnd& end) override { ends.append(end); }
    // Keeps the flags of the latest answer; results counts how many answers arrived.
    void finish(bool finished, const QString& error) override
    {
        ++results;
        allFinished = finished;
        this->error = error;
    }
    QList<CJobEnd> ends;
    int results = 0;
    bool allFinished = false;
    QString error;
};

} // namespace

using Controller = PrivateHome;

TEST_F(Controller, FirstStartInstallsDocumentsIconsAndDesktopEntries)
{
    int documentListShown = 0;
    // The hook replaces the document list window and counts calls, so the test can require that it
    // is shown exactly once.
    CVantrimController::windows().showDocumentList = [&] { ++documentListShown; };
    auto controller = makeController();
    controller->applicationDidFinishLaunching(false);

    // Every shipped default settings file must be copied with the same relative path and identical
    // bytes.
    const QStringList shipped = filesUnder(bundleResources() + "/Default Settings");
    ASSERT_FALSE(shipped.isEmpty());
    EXPECT_EQ(filesUnder(CFolders::settingsFolder()), shipped);
    for (const QString& name : shipped)
        EXPECT_EQ(contents(CFolders::settingsFolder() + "/" + name),
                  contents(bundleResources() + "/Default Settings/" + name));
    EXPECT_EQ(filesUnder(CFolders::iconsFolder()), filesUnder(bundleResources() + "/AvatarIcons"));
    EXPECT_TRUE(defaults->boolValue("firstLaunch"));
    EXPECT_TRUE(defaults->boolValue("avatarsInstalled"));
    EXPECT_EQ(documentListShown, 1);
    EXPECT_TRUE(controller->finishedLaunching());
    EXPECT_TRUE(errors->errors.isEmpty());
    // Both desktop entries must exist in the private data folder and pass the validator, and the
    // MIME package must declare the settings document pattern.
    for (const QString entry : {"com.mirrat.Vantrim.desktop", "com.mirrat.Vantrim.shrink.desktop"}) {
        const QString path = home.filePath("data/applications/") + entry;
        ASSERT_TRUE(QFile::exists(path)) << entry.toStdString();
        EXPECT_EQ(validateDesktopFile(path), QString()) << entry.toStdString();
    }
    EXPECT_TRUE(contents(home.filePath("data/mime/packages/com.mirrat.Vantrim.xml")).contains("*.vantrim4"));
}

TEST_F(Controller, ALaterStartCopiesNothingUnlessDefaultsAreReinstalled)
{
    // After a first launch the test deletes one settings document, overwrites another as a user
    // would and removes one icon, before starting again.
    makeController()->applicationDidFinishLaunching(false);
    const QString settings = CFolders::settingsFolder();
    ASSERT_TRUE(QFile::remove(settings + "/Web.vantrim4"));
    ASSERT_TRUE(writeFileSafely(settings + "/Email.vantrim4", "edited by the user"));
    const QString icon = filesUnder(CFolders::iconsFolder()).value(0);
    ASSERT_TRUE(QFile::remove(CFolders::iconsFolder() + "/" + icon));

    // A second ordinary start copies nothing back.
    makeController()->applicationDidFinishLaunching(false);
    EXPECT_FALSE(QFile::exists(settings + "/Web.vantrim4"));

    // Reinstalling brings back what is missing, keeps what the user changed, and runs the
    // first-launch steps again, which do not copy the icons a second time.
    makeController()->applicationDidFinishLaunching(true);
    EXPECT_EQ(contents(settings + "/Web.vantrim4"), contents(bundleResources() + "/Default Settings/Web.vantrim4"));
    EXPECT_EQ(contents(settings + "/Email.vantrim4"), "edited by the user");
    EXPECT_FALSE(QFile::exists(CFolders::iconsFolder() + "/" + icon));
    EXPECT_TRUE(defaults->boolValue("firstLaunch"));
    EXPECT_TRUE(errors->errors.isEmpty());
}

TEST_F(Controller, AFolderThatCannotBeMadeIsOneAlertNamingItAndStartUpGoesOn)
{
    // A file where a folder should be stands for any folder that cannot be made (the tests may
    // run as root, whom permission bits do not stop).
    const QString support = home.filePath("data/Mirrat/Vantrim");
    const struct {
        const char* blocked; // the file, below the data folder
        QString alert;
        bool documents;
        bool icons;
    } cases[] = {
        {"Mirrat/Vantrim/Settings",
         "The settings folder " + support + "/Settings cannot be made: Not a directory.", false, true},
        // The icons wait for a start that can make the application support folder.
        {"Mirrat", "The settings folder " + support + "/Settings cannot be made: Not a directory.", false, false},
        {"Mirrat/Vantrim/Icons", "The icons folder " + support + "/Icons cannot be made: Not a directory.", true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        // What the last case made goes (the rest of the data folder stays: the desktop's tools
        // may still be writing there).
        const QString mirrat = home.filePath("data/Mirrat");
        // Removes the previous case's tree, whether it is a folder or the blocking file itself;
        // existence is checked first because QFile::remove reports false for a missing path.
        ASSERT_TRUE(QFileInfo(mirrat).isDir() ? QDir(mirrat).removeRecursively()
                                              : !QFileInfo::exists(mirrat) || QFile::remove(mirrat));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(home.filePath("data/") + c.blocked).path()));
        ASSERT_TRUE(writeFileSafely(home.filePath("data/") + c.blocked, "not a folder"));
        // Clears the launch flags and earlier alerts so each case starts like a first launch.
        defaults->removeValue("firstLaunch");
        defaults->removeValue("avatarsInstalled");
        errors->errors.clear();
        int documentListShown = 0;
        CVantrimController::windows().showDocumentList = [&] { ++documentListShown; };
        auto controller = makeController();
        controller->applicationDidFinishLaunching(false);

        // Exactly one alert per start, even in the case where neither folder can be made. Start-up
        // still finishes, shows the document list once and installs the desktop entries.
        ASSERT_EQ(errors->errors.size(), 1);
        EXPECT_EQ(errors->errors[0].localizedDescription(), c.alert);
        EXPECT_EQ(!filesUnder(support + "/Settings").isEmpty(), c.documents);
        EXPECT_EQ(!filesUnder(support + "/Icons").isEmpty(), c.icons);
        // firstLaunch is recorded only when the settings documents or the icons were installed.
        EXPECT_EQ(defaults->boolValue("firstLaunch"), c.icons || c.documents);
        EXPECT_TRUE(controller->finishedLaunching());
        EXPECT_EQ(documentListShown, 1);
        EXPECT_TRUE(QFile::exists(home.filePath("data/applications/com.mirrat.Vantrim.desktop")));
    }
}

TEST_F(Controller, DesktopEntriesStartTheProgramOfABundleWhosePathNeedsQuoting)
{
    // The path holds a double quote, a dollar sign, backticks, a percent sign, a backslash and
    // blanks, each special in a desktop entry's Exec field, so the written command line must quote
    // or escape all of them.
    const QString bundlePath = home.filePath("odd \"name\" with $HOME `x` 100% \\ back/Vantrim");
    ASSERT_TRUE(QDir().mkpath(bundlePath + "/Contents"));
    // A folder with Contents/Info.plist copied from the running bundle is enough for isValid here.
    ASSERT_TRUE(QFile::copy(CBundle::mainBundle().infoPlistPath(), bundlePath + "/Contents/Info.plist"));
    const CBundle bundle(bundlePath);
    ASSERT_TRUE(bundle.isValid());
    EXPECT_EQ(CDesktopEntries::install(bundle, home.filePath("share")), QStringList());

    const QString program = bundlePath + "/Contents/bin/vantrim";
    const struct {
        const char* file;
        QStringList arguments;
    } cases[] = {
        {"com.mirrat.Vantrim.desktop", {program, "%F"}},
        {"com.mirrat.Vantrim.shrink.desktop", {program, "--process", "%F"}},
    };
    for (const auto& c : cases) {
        const QString path = home.filePath("share/applications/") + c.file;
        EXPECT_EQ(validateDesktopFile(path), QString()) << c.file;
        // Parsing the Exec value back must give the exact program path as one argument followed by
        // the %F field code, with the shrink entry putting --process in between.
        EXPECT_EQ(parseExec(execValue(path)), c.arguments) << c.file;
    }
    // Written again only when the text differs.
    const QDateTime written = QFileInfo(home.filePath("share/applications/com.mirrat.Vantrim.desktop")).lastModified();
    ASSERT_TRUE(QFile::remove(home.filePath("share/applications/com.mirrat.Vantrim.shrink.desktop")));
    EXPECT_EQ(CDesktopEntries::install(bundle, home.filePath("share")), QStringList());
    EXPECT_TRUE(QFile::exists(home.filePath("share/applications/com.mirrat.Vantrim.shrink.desktop")));
    EXPECT_EQ(QFileInfo(home.filePath("share/applications/com.mirrat.Vantrim.desktop")).lastModified(), written);
}

TEST_F(Controller, OpenFile)
{
    // A minimal PDF, a copy of a shipped settings document and a plain text file cover the kinds
    // openFile tells apart.
    ASSERT_TRUE(writeFileSafely(home.filePath("a.pdf"), "%PDF-1.4\n%%EOF\n"));
    ASSERT_TRUE(
        writeFileSafely(home.filePath("Web.vantrim4"), contents(bundleResources() + "/Default Settings/Web.vantrim4")));
    ASSERT_TRUE(writeFileSafely(home.filePath("notes.txt"), "text"));
    const struct {
        const char* file;
        bool afterLaunching;
        bool opensWindow;
        bool queuesJob;
        bool quitAfterProcessing;
    } cases[] = {
        {"a.pdf", false, false, true, true},         {"a.pdf", true, false, true, false},
        {"Web.vantrim4", false, true, false, false}, // a settings document is no launch to process files
        {"Web.vantrim4", true, true, false, false},  {"notes.txt", false, false, false, false},
    };
    // Each case gets a new processor and controller. A PDF opened before launch has finished
    // queues a job with the default settings and marks the run to quit after processing; after
    // launch it only queues. A settings document opens a window either way. A text file does
    // nothing, yet openFile still returns true.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.afterLaunching ? " after launching" : " before launching"));
        FakeProcessor fresh;
        CVantrimController controller(fresh, *defaults);
        QStringList opened;
        CVantrimController::windows().openSettingsDocument = [&](const QString& path) { opened << path; };
        if (c.afterLaunching)
            controller.applicationDidFinishLaunching(false);
        EXPECT_TRUE(controller.openFile(home.filePath(c.file)));
        EXPECT_EQ(opened, c.opensWindow ? QStringList{home.filePath(c.file)} : QStringList());
        ASSERT_EQ(fresh.jobs.size(), c.queuesJob ? 1 : 0);
        if (c.queuesJob) {
            EXPECT_EQ(fresh.jobs[0].file, home.filePath(c.file));
            EXPECT_EQ(fresh.jobs[0].settings, QString()) << "the default settings document";
        }
        EXPECT_EQ(controller.quitAfterProcessing(), c.quitAfterProcessing);
    }
}

TEST_F(Controller, QuitCheck)
{
    using Reply = CVantrimController::TerminateReply;
    // An empty queue quits at once without a question. With user jobs the question is asked: the
    // first button, OK, empties the queue and quits, while Cancel or closing the question keeps
    // both. When a scripted job waits, no question is asked, the quit is cancelled and
    // quitAfterProcessing is set instead.
    const struct {
        const char* name;
        int userJobs;
        int scriptedJobs;
        int answer; // of the question, when it is asked
        bool asked;
        Reply reply;
        bool queueEmptied;
        bool quitAfterProcessing;
    } cases[] = {
        {"empty queue", 0, 0, 0, false, Reply::Now, true, false},
        {"user jobs, OK", 2, 0, CAsker::kFirstButton, true, Reply::Now, true, false},
        {"user jobs, Cancel", 2, 0, CAsker::kFirstButton + 1, true, Reply::Cancel, false, false},
        {"user jobs, question closed", 2, 0, CAsker::kNoAnswer, true, Reply::Cancel, false, false},
        {"a scripted job waits", 1, 1, 0, false, Reply::Cancel, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor fresh;
        // The scripted asker answers the one question from its queue and records it; it is
        // installed globally before the controller is made.
        auto scriptedAsker = std::make_shared<CScriptedAsker>(std::deque<int>{c.answer});
        CInteraction::setAsker(scriptedAsker);
        CVantrimController controller(fresh, *defaults);
        // User and scripted jobs differ only in the flag passed to process.
        for (int i = 0; i < c.userJobs; ++i)
            fresh.process({QString("/user%1.pdf").arg(i)}, QString(), false, [](const CJobEnd&) {});
        for (int i = 0; i < c.scriptedJobs; ++i)
            fresh.process({QString("/script%1.pdf").arg(i)}, QString(), true, [](const CJobEnd&) {});
        EXPECT_EQ(controller.applicationShouldTerminate(), c.reply);
        ASSERT_EQ(scriptedAsker->questions.size(), c.asked ? 1 : 0);
        if (c.asked) {
            EXPECT_EQ(scriptedAsker->questions[0].messageText,
                      "Are you sure you wish to quit with files left in the queue?");
            EXPECT_EQ(scriptedAsker->questions[0].buttons, (QStringList{"OK", "Cancel"}));
        }
        EXPECT_EQ(fresh.jobs.isEmpty(), c.queueEmptied);
        EXPECT_EQ(controller.quitAfterProcessing(), c.quitAfterProcessing);
    }
}

TEST_F(Controller, AScriptedCommandIsAnsweredAfterItsLastJob)
{
    auto controller = makeController();
    controller->applicationDidFinishLaunching(false);
    auto channel = std::make_shared<RecordingChannel>();
    CScriptRequest request;
    request.command = CScriptRequest::Command::Process;
    request.files = {"/in/one.pdf", "/in/two.pdf", "/in/three.pdf"};
    request.usingName = "Email";
    // A process request naming Email reaches the processor as one request for all three files,
    // with the Email document from the settings folder.
    controller->handleScriptRequest(request, channel);

    ASSERT_EQ(processor.requests.size(), 1);
    EXPECT_EQ(processor.requests[0].first, request.files);
    EXPECT_EQ(processor.requests[0].second, CFolders::settingsFolder() + "/Email.vantrim4");
    EXPECT_TRUE(processor.hasScriptedJobs());
    // Two of the three jobs have ended: both ends are forwarded, but the answer waits.
    processor.endNext(CJobEnd::Result::Finished);
    processor.endNext(CJobEnd::Result::Finished);
    EXPECT_EQ(channel->ends.size(), 2);
    EXPECT_EQ(channel->results, 0) << "no answer while a job still runs";
    // The last end brings the single answer, with allFinished true because every job finished.
    processor.endNext(CJobEnd::Result::Finished);
    EXPECT_EQ(channel->ends.size(), 3);
    EXPECT_EQ(channel->results, 1);
    EXPECT_TRUE(channel->allFinished);
}

TEST_F(Controller, ScriptedCommandResults)
{
    using R = CJobEnd::Result;
    ASSERT_TRUE(writeFileSafely(home.filePath("Droplet.vantrim4"), "settings"));
    const struct {
        const char* name;
        QString usingName;
        QString settings;
        QList<R> ends;
        bool queued;
        QString expectedSettings; // the settings the jobs get
        bool allFinished;
        QString error;
    } cases[] = {
        {"all finished", "", "", {R::Finished, R::Finished}, true, "", true, ""},
        {"one failed", "", "", {R::Finished, R::Failed}, true, "", false, ""},
        {"one cancelled", "", "", {R::Cancelled, R::Finished}, true, "", false, ""},
        {"a settings file",
         "",
         home.filePath("Droplet.vantrim4"),
         {R::Finished},
         true,
         home.filePath("Droplet.vantrim4"),
         true,
         ""},
        // Queued all the same: each job fails at its start, saying that the file is missing.
        {"an unknown name",
         "Nope",
         "",
         {R::Failed, R::Failed},
         true,
         CFolders::settingsFolder() + "/Nope.vantrim4",
         false,
         ""},
        {"a missing settings file",
         "",
         home.filePath("gone.vantrim4"),
         {R::Failed},
         true,
         home.filePath("gone.vantrim4"),
         false,
         ""},
    };
    // allFinished is true only when every job finished. A failed or cancelled job makes it false
    // but leaves error empty, since job failures reach the channel through the job ends. An
    // explicit settings path is passed on as given even when the file is missing. An unknown name
    // resolves to a path in the settings folder and is still queued.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor fresh;
        CVantrimController controller(fresh, *defaults);
        auto channel = std::make_shared<RecordingChannel>();
        CScriptRequest request;
        request.command = CScriptRequest::Command::Process;
        request.usingName = c.usingName;
        request.settingsPath = c.settings;
        // One file per listed end, and never fewer than one.
        for (qsizetype i = 0; i < std::max<qsizetype>(c.ends.size(), 1); ++i)
            request.files << QString("/in/%1.pdf").arg(i);
        controller.handleScriptRequest(request, channel);
        ASSERT_EQ(fresh.requests.size(), c.queued ? 1 : 0);
        if (c.queued) {
            EXPECT_EQ(fresh.requests[0].second, c.expectedSettings);
        }
        for (R result : c.ends)
            fresh.endNext(result, result == R::Failed ? "it broke" : "");
        EXPECT_EQ(channel->results, 1);
        EXPECT_EQ(channel->allFinished, c.allFinished);
        EXPECT_EQ(channel->error, c.error);
    }
}

TEST_F(Controller, ALaunchToProcessFilesQuitsOnceItsJobsHaveEndedAndTheQueueIsEmpty)
{
    auto controller = makeController();
    // With a zero quit delay the test does not wait out a longer delay before quitRequested.
    controller->setQuitDelay(0);
    QSignalSpy quit(controller.get(), &CVantrimController::quitRequested);
    controller->setQuitAfterProcessing(true);
    controller->applicationDidFinishLaunching(false);
    CScriptRequest request;
    request.command = CScriptRequest::Command::Process;
    request.files = {"/in/one.pdf", "/in/two.pdf"};
    auto channel = std::make_shared<RecordingChannel>();
    controller->handleOwnRequest(request, channel);
    processor.endNext(CJobEnd::Result::Finished);
    // With one job still queued, 20 ms must pass without a quit; after the second end the signal
    // must arrive within five seconds, and the channel gets its one answer.
    QTest::qWait(20);
    EXPECT_EQ(quit.count(), 0);
    processor.endNext(CJobEnd::Result::Finished);
    EXPECT_TRUE(quit.wait(5000));
    EXPECT_EQ(channel->results, 1);

    // A refused request of a launch to process files quits as well.
    FakeProcessor fresh;
    CVantrimController refused(fresh, *defaults);
    refused.setQuitDelay(0);
    refused.setQuitAfterProcessing(true);
    QSignalSpy refusedQuit(&refused, &CVantrimController::quitRequested);
    // An empty file list makes a refused request, and a launch to process files must quit after
    // that too.
    request.files.clear();
    refused.handleOwnRequest(request, std::make_shared<RecordingChannel>());
    EXPECT_TRUE(refusedQuit.wait(5000));
}

TEST_F(Controller, ASignalQuitsWithoutAskingOnceTheRunningJobHasStopped)
{
    auto controller = makeController();
    QSignalSpy quit(controller.get(), &CVantrimController::quitRequested);
    // With cancelLater set, the fake's deleteAll leaves the running job open until endAll, as an
    // engine call that takes time to stop would.
    processor.cancelLater = true; // the running engine call takes a while to stop
    processor.process({"/in/one.pdf", "/in/two.pdf"}, QString(), false, [](const CJobEnd&) {});
    CQuitSignals* quitSignals = CQuitSignals::install(controller.get());
    ASSERT_NE(quitSignals, nullptr);
    // received is wired to terminateWithoutAsking, which skips the quit question.
    QObject::connect(quitSignals, &CQuitSignals::received, controller.get(),
                     &CVantrimController::terminateWithoutAsking);

    // SIGTERM must delete all jobs once and ask nothing, but quitRequested must wait until the
    // running job reports cancelled.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return processor.deleteAllCalls == 1; }, 5000));
    EXPECT_TRUE(asker->questions.isEmpty());
    EXPECT_EQ(quit.count(), 0) << "not while the engine still runs";
    processor.endAll(CJobEnd::Result::Cancelled);
    EXPECT_EQ(quit.count(), 1);
    // A later SIGHUP neither deletes again nor quits a second time.
    ASSERT_EQ(::raise(SIGHUP), 0);
    QTest::qWait(50);
    EXPECT_EQ(processor.deleteAllCalls, 1) << "a second signal changes nothing";
    EXPECT_EQ(quit.count(), 1);
    delete quitSignals;
}

// A pseudo terminal: the prompt opens its name, the test types on its master side.
struct PseudoTerminal {
    // Opens the master side without making it the controlling terminal; name stays empty if any
    // step fails, which the test asserts against.
    PseudoTerminal()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            name = ::ptsname(master);
    }
    ~PseudoTerminal()
    {
        if (master >= 0)
            ::close(master);
    }
    // The write result is discarded; the test judges by what shows and by the prompt's answer.
    void type(const char* text) { [[maybe_unused]] ssize_t written = ::write(master, text, strlen(text)); }
    // Waits (at most 30 s) until the terminal shows text.
    bool shows(const QByteArray& text)
    {
        // Reads in 100 ms poll slices and accumulates everything written, so text split across
        // reads still matches.
        QByteArray shown;
        QDeadlineTimer deadline(30000);
        while (!shown.contains(text) && !deadline.hasExpired()) {
            struct pollfd ready = {master, POLLIN, 0};
            char buffer[256];
            if (::poll(&ready, 1, 100) > 0) {
                const ssize_t count = ::read(master, buffer, sizeof buffer);
                if (count > 0)
                    shown.append(buffer, count);
            }
        }
        return shown.contains(text);
    }
    // Opens the slave side by name and reads its ECHO flag, so a test can see that the prompt
    // turned echo back on after reading.
    bool echoes() const
    {
        const int slave = ::open(name.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios mode = {};
        const bool ok = slave >= 0 && ::tcgetattr(slave, &mode) == 0;
        if (slave >= 0)
            ::close(slave);
        return ok && (mode.c_lflag & ECHO);
    }
    int master = -1;
    QByteArray name;
};

TEST_F(Controller, TheTerminalPromptReadsALineAndGivesUpOnAQuitSignal)
{
    PseudoTerminal terminal;
    ASSERT_FALSE(terminal.name.isEmpty());
    CTerminalPasswordPrompt prompt(terminal.name);
    // askPassword blocks while reading the terminal, so it runs on another thread while this one
    // waits for the prompt and types the answer.
    auto typed = std::async(std::launch::async, [&] { return prompt.askPassword("a b.pdf"); });
    ASSERT_TRUE(terminal.shows("Password for a b.pdf: "));
    terminal.type("openpassword\n");
    ASSERT_EQ(typed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(typed.get(), QString("openpassword"));
    EXPECT_TRUE(terminal.echoes()) << "echo is back on";

    // Ctrl+C while it waits: the run must not stay stuck at the prompt.
    CQuitSignals* quitSignals = CQuitSignals::install(nullptr);
    ASSERT_NE(quitSignals, nullptr);
    auto answer = std::async(std::launch::async, [&] { return prompt.askPassword("locked.pdf"); });
    ASSERT_EQ(::raise(SIGINT), 0);
    const bool gaveUp = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A std::async future blocks in its destructor until its thread ends, so a newline frees a
    // stuck prompt and the test fails instead of hanging.
    if (!gaveUp)
        terminal.type("\n"); // lets the thread end
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(answer.get(), std::nullopt);
    EXPECT_TRUE(terminal.echoes());
    delete quitSignals;
}

TEST_F(Controller, AboutPanelParametersComeFromTheBundle)
{
    QVariantMap shown;
    CVantrimController::windows().showAboutPanel = [&](const QVariantMap& parameters) { shown = parameters; };
    makeController()->orderFrontStandardAboutPanel();
    const CBundle& bundle = CBundle::mainBundle();
    EXPECT_EQ(shown.value("ApplicationName"), bundle.infoValue("CFBundleName"));
    EXPECT_EQ(shown.value("Version"), bundle.infoValue("CFBundleShortVersionString"));
    EXPECT_EQ(shown.value("ApplicationVersion"),
              "Version " + bundle.infoValue("CFBundleShortVersionString").toString());
    EXPECT_EQ(shown.value("Copyright"), bundle.infoValue("NSHumanReadableCopyright"));
    EXPECT_EQ(shown.value("ApplicationIcon"), bundle.pathForResource(bundle.infoValue("CFBundleIconFile").toString()));
}

TEST_F(Controller, TheCrashCatcherIsInstalledUnlessDeactivated)
{
    // With the defaults as the fixture leaves them, no catcher is installed; setting
    // DeactivateCrashReporter to false installs one for the next controller.
    EXPECT_FALSE(makeController()->crashCatcherInstalled());
    defaults->setValue("DeactivateCrashReporter", false);
    // Stays installed: the catcher keeps what it prepared for a crash to the end of the process.
    EXPECT_TRUE(makeController()->crashCatcherInstalled());
}

TEST_F(Controller, TheUserGuideIsAReadablePDFOfTheBundle)
{
    const QString guide = CBundle::mainBundle().pathForResource("Vantrim 4 User Guide", "pdf");
    ASSERT_FALSE(guide.isEmpty());
    QProcess check;
    // qpdf --check must pass on the bundled guide, and its output is shown on failure.
    check.start("qpdf", {"--check", guide});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().constData();
}

// The guide is made from docs/user-guide.txt by scripts/user-guide: a text changed without the
// PDF made again (or a PDF edited by hand) fails here.
TEST_F(Controller, TheUserGuideIsWhatItsTextMakes)
{
    // The source tree comes from an environment variable, falling back to the working folder, and
    // the script's --check mode must exit with 0.
    const QString root = qEnvironmentVariable("VANTRIM_SOURCE_DIR", QDir::currentPath());
    QProcess check;
    check.start("python3", {root + "/scripts/user-guide", "--check"});
    ASSERT_TRUE(check.waitForFinished(60000)) << "python3 did not run scripts/user-guide";
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().constData();
}
