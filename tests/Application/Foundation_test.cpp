/*
 * Tests the application's foundation classes one at a time: the key-path value tree and its change
 * signals, the notification center's matching by name and sender, the per-user folders and their
 * modes, the file-backed preferences store, the bundle's info and resource lookup, the serializing
 * of engine calls made from worker threads, and a document's edited state across undo, save and
 * revert. ScopedEnv and modeOf are helpers that several tests share. The Document test drives the
 * CDocument subclass TextDocument through the SetText undo command.
 */
#include "Application/Source/AppKit/Document.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Engine.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/MainThread.h"
#include "Application/Source/Foundation/NotificationCenter.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "engine/Engine.h"
#include "tests/common/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // The old value, and whether the variable was set at all, are read before qputenv. This lets
    // the destructor tell an empty value from an unset one.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // A variable that was absent before is unset again rather than left set to an empty value.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Points at the caller's string, so that string must outlive the object. Every caller here
    // passes a literal.
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// Returns the permission bits of path, including setuid, setgid and sticky. If stat fails, info
// stays zeroed, so a missing path reads as 0.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// ---- key-value tree ----------------------------------------------------------------------

TEST(KeyValueTree, SetsAndReadsKeyPathsWithOneSignalPerChange)
{
    // The steps run in table order and later ones build on earlier ones. For example, the removal
    // of settings.color.red depends on the step that created it.
    CKeyValueTree tree(QVariantMap{{"settings", QVariantMap{{"name", "Email"}, {"flat", 3}}}});
    QSignalSpy changed(&tree, &CKeyValueTree::valueChanged);
    const struct {
        const char* path;
        QVariant value;
        bool emits;
    } steps[] = {
        {"settings.name", "Web", true},           {"settings.name", "Web", false}, // equal value: no signal
        {"settings.color.red", 0.5, true},                                         // intermediate map made
        {"settings.flat.deeper", true, true},                                      // non-map value on the way replaced
        {"missing.key", QVariant(), false},                                        // removing what is absent
        {"settings.color.red", QVariant(), true},                                  // removed
    };
    for (const auto& step : steps) {
        changed.clear();
        // Setting an invalid QVariant removes the key, as the two removal steps show.
        tree.setValue(step.path, step.value);
        ASSERT_EQ(changed.size(), step.emits ? 1 : 0) << step.path;
        if (step.emits) {
            EXPECT_EQ(changed.first().first().toString(), step.path);
        }
        // After a removal, value() returns an invalid QVariant, which compares equal to the step's
        // value.
        EXPECT_EQ(tree.value(step.path), step.value) << step.path;
    }
    // settings.flat held 3. Writing settings.flat.deeper replaced it with a map that holds only
    // deeper.
    EXPECT_EQ(tree.value("settings.flat").toMap(), (QVariantMap{{"deeper", true}}));
    // Removing the only key leaves settings.color as an empty map rather than removing it.
    EXPECT_EQ(tree.value("settings.color").toMap(), QVariantMap());
    // A path that runs on through a string value finds nothing.
    EXPECT_FALSE(tree.value("settings.name.too.deep").isValid());
}

TEST(KeyValueTree, PathsAndWhatAChangeAffects)
{
    const QVariantMap map{{"a", 1}, {"b", QVariantMap{{"c", 2}, {"d", QVariantMap{{"e", 3}}}}}};
    // Every key is listed, keys of inner maps included, each as its dotted path, with parents
    // before their children.
    EXPECT_EQ(CKeyValueTree::allKeyValuePaths(map), (QStringList{"a", "b", "b.c", "b.d", "b.d.e"}));
    const struct {
        const char* changed;
        const char* observed;
        bool affects;
    } cases[] = {
        {"b.c", "b.c", true},   {"b", "b.c", true}, {"b.c", "b", true}, {"", "b.c", true},
        {"b.c", "b.cd", false}, {"bc", "b", false}, {"a", "b", false},
    };
    // A change affects an observed path when one equals the other or is its prefix up to a dot,
    // and an empty changed path affects everything. So b.c does not affect b.cd, and bc does not
    // affect b.
    for (const auto& c : cases)
        EXPECT_EQ(CKeyValueTree::affects(c.changed, c.observed), c.affects) << c.changed << " / " << c.observed;
}

// ---- notifications -----------------------------------------------------------------------

TEST(NotificationCenter, DeliversByNameAndSenderAndForgetsTheDead)
{
    CNotificationCenter center;
    QObject sender;
    QObject other;
    auto observer = std::make_unique<QObject>();
    QStringList heard;
    // One observer holds three observations: Saved from any sender, Saved from sender only, and
    // every name from other.
    center.addObserver(observer.get(), "Saved", nullptr, [&](const CNotification& n) { heard << "any:" + n.name; });
    center.addObserver(observer.get(), "Saved", &sender,
                       [&](const CNotification& n) { heard << "sender:" + n.userInfo.value("file").toString(); });
    // An empty name matches every notification name; here it is limited to the sender other.
    center.addObserver(observer.get(), QString(), &other, [&](const CNotification& n) { heard << "all:" + n.name; });

    center.post("Saved", &sender, {{"file", "a"}});
    center.post("Opened", &other);
    center.post("Saved", &other);
    // Observers are called in the order they were added. The Saved post from other reaches the
    // any-sender observation before the all-names one.
    EXPECT_EQ(heard, (QStringList{"any:Saved", "sender:a", "all:Opened", "any:Saved", "all:Saved"}));

    heard.clear();
    // Removing with a name drops only this observer's Saved observations. Its all-names
    // observation of other stays, as the next post shows.
    center.removeObserver(observer.get(), "Saved");
    center.post("Saved", &sender);
    center.post("Opened", &other);
    EXPECT_EQ(heard, QStringList{"all:Opened"});

    heard.clear();
    // The remaining observation ends without any removeObserver call.
    observer.reset(); // its observations end with it
    center.post("Opened", &other);
    EXPECT_TRUE(heard.isEmpty());
}

TEST(NotificationCenter, ADeadSendersObservationsDoNotPassToANewObject)
{
    CNotificationCenter center;
    QObject observer;
    int calls = 0;
    auto sender = std::make_unique<QObject>();
    center.addObserver(&observer, "Changed", sender.get(), [&](const CNotification&) { ++calls; });
    // The observed sender is destroyed while its observation still exists. A new object that comes
    // up at the freed address must not inherit that observation, so matching on the raw address
    // alone would fail this test.
    sender.reset();
    // Objects of one size are often made at the address just freed; try a few.
    std::vector<std::unique_ptr<QObject>> newcomers;
    // Eight tries raise the chance that some newcomer reuses the freed address.
    for (int i = 0; i < 8; ++i) {
        newcomers.push_back(std::make_unique<QObject>());
        center.post("Changed", newcomers.back().get());
    }
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, AnObserverRemovedDuringADeliveryIsNotCalled)
{
    CNotificationCenter center;
    QObject first;
    auto second = std::make_unique<QObject>();
    int secondCalls = 0;
    // The first callback destroys the second observer in the middle of the delivery. Its callback
    // must then be skipped, even though it was registered when post began.
    center.addObserver(&first, "N", nullptr, [&](const CNotification&) { second.reset(); });
    center.addObserver(second.get(), "N", nullptr, [&](const CNotification&) { ++secondCalls; });
    center.post("N");
    EXPECT_EQ(secondCalls, 0);
}

// ---- folders -----------------------------------------------------------------------------

TEST(Folders, PrivateFoldersUnderTheXDGHomesAreMadeOnEveryCall)
{
    QTemporaryDir home;
    // XDG_DATA_HOME points into a temporary home. XDG_STATE_HOME is given a relative path, which
    // is ignored, so the crash log folder falls back to ~/.local/state.
    ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    ScopedEnv state("XDG_STATE_HOME", "relative/is/ignored");
    const QString support = CFolders::applicationSupportFolder();
    EXPECT_EQ(support, home.filePath("data/Mirrat/Vantrim"));
    EXPECT_EQ(modeOf(support), 0700u);
    const QString settings = CFolders::settingsFolder();
    EXPECT_EQ(settings, support + "/Settings");
    // settingsFolder creates its folder on every call, so the deletion is undone by the next call.
    ASSERT_TRUE(QDir(settings).removeRecursively());
    EXPECT_TRUE(QFileInfo(CFolders::settingsFolder()).isDir()) << "made again";
    EXPECT_EQ(modeOf(settings), 0700u);
    EXPECT_EQ(CFolders::jobHistoryPath(), support + "/CompletedJobs.db");
    EXPECT_EQ(CFolders::iconsFolder(), support + "/Icons");
    EXPECT_EQ(CFolders::crashLogFolder(), QDir::homePath() + "/.local/state/CrashReporter");

    // An existing folder that others could read is made private.
    ASSERT_TRUE(QFile::setPermissions(support, QFileDevice::Permissions(0x7755)));
    CFolders::applicationSupportFolder();
    EXPECT_EQ(modeOf(support), 0700u);

    // A folder that is private already is left alone: a change of its mode, even to the same
    // mode, is an event for whoever watches it (the document list reloads on each).
    struct stat before {}, after{};
    ASSERT_EQ(::stat(QFile::encodeName(settings).constData(), &before), 0);
    // The pause stops a change made by the three calls from landing in the same timestamp tick as
    // the first stat, where it could not be seen.
    QThread::msleep(20);
    for (int call = 0; call < 3; ++call)
        CFolders::settingsFolder();
    ASSERT_EQ(::stat(QFile::encodeName(settings).constData(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(Folders, TemporaryDirectoryIsPrivateAndReportsFailure)
{
    QTemporaryDir tmp;
    {
        // TMPDIR is set only for this block, so the failure cases below start from a clean value.
        ScopedEnv env("TMPDIR", QFile::encodeName(tmp.path()));
        QString error;
        const QString made = CFolders::temporaryDirectory(&error);
        ASSERT_FALSE(made.isEmpty()) << error.toStdString();
        EXPECT_TRUE(made.startsWith(tmp.path()));
        EXPECT_EQ(modeOf(made), 0700u);
        // Each call makes a fresh directory, even without an error pointer, so two calls never
        // return the same path.
        EXPECT_NE(CFolders::temporaryDirectory(), made);
    }
    // A regular file standing where TMPDIR points is one of the two bad values tried below.
    QFile(tmp.filePath("file")).open(QIODevice::WriteOnly);
    // A TMPDIR that does not exist, or that is a regular file, must give an empty path together
    // with a non-empty error text.
    for (const char* bad : {"does/not/exist", "file"}) {
        ScopedEnv env("TMPDIR", QFile::encodeName(tmp.filePath(bad)));
        QString error;
        EXPECT_TRUE(CFolders::temporaryDirectory(&error).isEmpty()) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

TEST(Folders, CreatesFoldersAndListsEntriesByType)
{
    QTemporaryDir dir;
    // With the last argument false, missing parents are not created, so a nested path fails. With
    // true, the whole chain is created, and a chain that already exists counts as success.
    EXPECT_FALSE(CFolders::createDirectory(dir.filePath("a/b/c"), CFolders::kPrivate, false));
    EXPECT_TRUE(CFolders::createDirectory(dir.filePath("a/b/c"), CFolders::kPrivate, true));
    EXPECT_TRUE(CFolders::createDirectory(dir.filePath("a/b/c"), CFolders::kPrivate, true)) << "all exist";
    QFile(dir.filePath("a/file")).open(QIODevice::WriteOnly);
    QFile::link(dir.filePath("a/file"), dir.filePath("a/link"));
    QFile(dir.filePath("a/blocker")).open(QIODevice::WriteOnly);
    QString reason;
    // A regular file on the way fails the call, and the reason is the system's text for ENOTDIR.
    EXPECT_FALSE(CFolders::createDirectory(dir.filePath("a/blocker/x"), CFolders::kPrivate, true, &reason));
    EXPECT_EQ(reason, "Not a directory");

    using T = CFolders::EntryType;
    // Entries are filtered by their own type without following links, so the link to file appears
    // only under SymbolicLink. The names come back sorted, and a missing folder gives an empty
    // list.
    EXPECT_EQ(CFolders::directoryContents(dir.filePath("a"), T::Directory), QStringList{"b"});
    EXPECT_EQ(CFolders::directoryContents(dir.filePath("a"), T::Regular), (QStringList{"blocker", "file"}));
    EXPECT_EQ(CFolders::directoryContents(dir.filePath("a"), T::SymbolicLink), QStringList{"link"});
    EXPECT_TRUE(CFolders::directoryContents(dir.filePath("a"), T::Socket).isEmpty());
    EXPECT_TRUE(CFolders::directoryContents(dir.filePath("none"), T::Regular).isEmpty());
}

// ---- user defaults -----------------------------------------------------------------------

TEST(UserDefaults, RegisteredValuesAnswerUntilTheUserSetsOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("com.mirrat.Vantrim.conf");
    {
        CUserDefaults defaults(path);
        // Registered values answer reads, but contains stays false for them, because only values
        // the user sets count.
        defaults.registerDefaults({{"AlwaysSkipEncryptedPDFFiles", false}, {"Count", 3}});
        EXPECT_FALSE(defaults.boolValue("AlwaysSkipEncryptedPDFFiles"));
        EXPECT_FALSE(defaults.contains("Count"));
        QSignalSpy changed(&defaults, &CUserDefaults::valueChanged);
        defaults.setValue("AlwaysSkipEncryptedPDFFiles", true);
        // Setting an equal value a second time emits nothing, so the three setValue calls give two
        // signals.
        defaults.setValue("AlwaysSkipEncryptedPDFFiles", true);
        defaults.setValue("defaultDocument", "file:///tmp/Email.vantrim4");
        EXPECT_EQ(changed.size(), 2);
        EXPECT_TRUE(defaults.synchronize());
    }
    CUserDefaults again(path); // registered values are not kept, the user's are
    EXPECT_TRUE(again.boolValue("AlwaysSkipEncryptedPDFFiles"));
    EXPECT_EQ(again.stringValue("defaultDocument"), "file:///tmp/Email.vantrim4");
    // Count was only registered, so a new object on the same file has no value for it.
    EXPECT_FALSE(again.value("Count").isValid());
    again.removeValue("defaultDocument");
    // A fresh object on the same path no longer sees the key, even though synchronize was never
    // called after removeValue.
    EXPECT_FALSE(CUserDefaults(path).contains("defaultDocument"));
}

TEST(UserDefaults, ManyThreadsSetAndReadAtOnce)
{
    QTemporaryDir dir;
    CUserDefaults defaults(dir.filePath("d.conf"));
    std::vector<std::unique_ptr<QThread>> threads;
    // Four threads each write their own key twenty times while reading a neighbour's key. A second
    // object on the same file must then read each thread's last value, 19, while the first object
    // is still alive.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&defaults, t] {
            for (int i = 0; i < 20; ++i) {
                defaults.setValue(QString("key%1").arg(t), i);
                defaults.integerValue(QString("key%1").arg((t + 1) % 4));
            }
        }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        ASSERT_TRUE(thread->wait(20000));
    CUserDefaults reread(dir.filePath("d.conf"));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(reread.integerValue(QString("key%1").arg(t)), 19);
}

// A FIFO (or anything but a regular file) in the preferences file's place is left alone: nothing
// waits on it, the registered values answer and a change is not written.
TEST(UserDefaults, APreferencesFileThatIsNoRegularFileIsNeitherReadNorWritten)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("com.mirrat.Vantrim.conf");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    bool written = true;
    QVariant value;
    // The whole use of the store runs inside the helper from TestFiles, and the test expects the
    // helper to report true.
    EXPECT_TRUE(testpdf::returnsWithoutWaitingOnFifo(QFile::encodeName(fifo).toStdString(), [&] {
        CUserDefaults defaults(fifo);
        defaults.registerDefaults({{"debugmenu", false}});
        defaults.setValue("debugmenu", true);
        value = defaults.value("debugmenu");
        written = defaults.synchronize();
    }));
    EXPECT_TRUE(value.toBool()); // kept in memory for this run
    // synchronize reports false because nothing was written to the FIFO.
    EXPECT_FALSE(written);
    struct stat status {};
    EXPECT_TRUE(::stat(QFile::encodeName(fifo).constData(), &status) == 0 && S_ISFIFO(status.st_mode))
        << "the FIFO is still there";
}

TEST(UserDefaults, StandardFileIsInTheConfigHome)
{
    // The file name is joined directly onto XDG_CONFIG_HOME as the environment gives it.
    EXPECT_EQ(CUserDefaults::standardPath(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/com.mirrat.Vantrim.conf");
}

// ---- bundle ------------------------------------------------------------------------------

TEST(Bundle, TheBuildsBundleHasItsInfoAndFolders)
{
    const CBundle& bundle = CBundle::mainBundle();
    // The bundle path in the message shows where the lookup went when it fails.
    ASSERT_TRUE(bundle.isValid()) << bundle.bundlePath().toStdString();
    EXPECT_EQ(bundle.infoValue("CFBundleName").toString(), "Vantrim");
    EXPECT_EQ(bundle.identifier(), "com.mirrat.Vantrim");
    for (const char* key :
         {"CFBundleDisplayName", "CFBundleShortVersionString", "NSHumanReadableCopyright", "CFBundleIconFile"})
        EXPECT_FALSE(bundle.infoValue(key).toString().isEmpty()) << key;
    EXPECT_TRUE(QFileInfo(bundle.executablesPath()).isDir());
    EXPECT_TRUE(QFileInfo(bundle.resourcesPath()).isDir());
    EXPECT_TRUE(QFileInfo(bundle.sharedSupportPath()).isDir());
    // Info.plist is read from Contents, beside Resources, not from inside Resources.
    EXPECT_FALSE(QFileInfo::exists(bundle.resourcesPath() + "/Info.plist")) << "Info.plist lies in Contents";
    // The icon named in the info must exist as a resource.
    EXPECT_FALSE(bundle.pathForResource(bundle.infoValue("CFBundleIconFile").toString()).isEmpty());
}

TEST(Bundle, FindsResourcesInsideOnly)
{
    QTemporaryDir dir;
    // A minimal bundle: an Info.plist in Contents, one resource under Resources/Settings and one
    // file in Contents outside Resources.
    QDir(dir.path()).mkpath("B/Contents/Resources/Settings");
    QFile info(dir.filePath("B/Contents/Info.plist"));
    ASSERT_TRUE(info.open(QIODevice::WriteOnly));
    info.write("<plist><dict><key>CFBundleName</key><string>B</string></dict></plist>");
    info.close();
    QFile(dir.filePath("B/Contents/Resources/Settings/Email.vantrim4")).open(QIODevice::WriteOnly);
    QFile(dir.filePath("B/Contents/secret")).open(QIODevice::WriteOnly);

    const CBundle bundle(dir.filePath("B"));
    ASSERT_TRUE(bundle.isValid());
    // The resource name may hold a subfolder, and the extension is passed separately without its
    // dot.
    EXPECT_EQ(bundle.pathForResource("Settings/Email", "vantrim4"),
              dir.filePath("B/Contents/Resources/Settings/Email.vantrim4"));
    EXPECT_TRUE(bundle.pathForResource("Missing", "xml").isEmpty());
    // Lookup stays inside Resources: a .. step that reaches Contents/secret, and an absolute path,
    // both give an empty string.
    EXPECT_TRUE(bundle.pathForResource("../secret").isEmpty());
    EXPECT_TRUE(bundle.pathForResource("/etc/passwd").isEmpty());
    // A path that does not exist gives an invalid bundle.
    EXPECT_FALSE(CBundle(dir.filePath("none")).isValid());
}

TEST(Bundle, TheEnvironmentNamesTheMainBundle)
{
    ScopedEnv env("VANTRIM_BUNDLE", "/somewhere/Vantrim");
    // mainBundlePath returns the variable's value as it is; ScopedEnv restores the variable
    // afterwards.
    EXPECT_EQ(CBundle::mainBundlePath(), "/somewhere/Vantrim");
}

// ---- engine ------------------------------------------------------------------------------

TEST(Engine, RunsOnWorkersOnlyOneCallAtATime)
{
    // On the main thread the call is refused at once, before the file is even looked at.
    EXPECT_EQ(CEngine::checkDocumentAccess("/no/such/file.pdf"), CEngine::kRefusedOnMainThread);
    std::atomic<int> results[4];
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            QThread::create([&results, i] { results[i] = CEngine::checkDocumentAccess("/no/such/file.pdf"); }));
        threads.back()->start();
    }
    for (auto& thread : threads)
        ASSERT_TRUE(CMainThread::waitForThread(thread.get(), 60000));
    for (auto& result : results)
        EXPECT_EQ(result.load(), 6); // cannot open
    // Once every call has returned, the engine reports that it is not busy.
    EXPECT_FALSE(CEngine::isBusy());
}

// Records which worker each status callback came from.
struct CallbackLog {
    // The worker index that note records. mutex and callers are shared by both workers and owned
    // by the test.
    int worker;
    std::mutex* mutex;
    std::vector<int>* callers;

    // Every status callback in the Engine test funnels into this function. It appends the worker's
    // index under the shared mutex and returns 0.
    static int note(void* c)
    {
        auto* log = static_cast<CallbackLog*>(c);
        std::lock_guard lock(*log->mutex);
        log->callers->push_back(log->worker);
        return 0;
    }
};

// Engine calls made on two workers at once run one after the other: the status callbacks of
// one call all come before those of the other.
TEST(Engine, CallsOfTwoWorkersDoNotOverlap)
{
    const std::filesystem::path corpus = testpdf::corpusDir();
    // The test needs the PDF corpus and is skipped when the corpus is not found.
    if (corpus.empty())
        GTEST_SKIP() << testpdf::missingCorpus();
    const QString input = QString::fromStdString((corpus / "002-trivial-libre-office-writer.pdf").string());
    QTemporaryDir dir;
    std::mutex mutex;
    std::vector<int> callers; // the worker of each callback, in order
    // -9 marks a worker whose call never stored a result.
    std::atomic<int> results[2] = {-9, -9};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int worker = 0; worker < 2; ++worker) {
        threads.emplace_back(QThread::create([&, worker] {
            CallbackLog log{worker, &mutex, &callers};
            // Every callback goes to note, and the lambdas drop the string or number argument that
            // the engine passes.
            StatusCallbacks callbacks{&log,
                                      [](void* c, const char*) { return CallbackLog::note(c); },
                                      &CallbackLog::note,
                                      [](void* c, double) { return CallbackLog::note(c); },
                                      [](void* c, const char*) { return CallbackLog::note(c); },
                                      &CallbackLog::note};
            ETSopt_handle options = etsopt_initialize(EngineOptionTable(), 0);
            // The callbacks struct is passed by its address, cast to a char pointer. It therefore
            // has to live until processDocument returns, which holds because both live inside this
            // lambda.
            etsopt_put(options, "StatusCallbacks", reinterpret_cast<const char*>(&callbacks));
            results[worker] = CEngine::processDocument(input, dir.filePath(QString("out%1.pdf").arg(worker)),
                                                       std::nullopt, std::nullopt, options);
            etsopt_free(options);
        }));
    }
    // Both threads are built first and then started together, so their engine calls can overlap.
    for (auto& thread : threads)
        thread->start();
    for (auto& thread : threads)
        ASSERT_TRUE(CMainThread::waitForThread(thread.get(), 120000));
    EXPECT_EQ(results[0].load(), 0);
    EXPECT_EQ(results[1].load(), 0);
    ASSERT_FALSE(callers.empty());
    // Counts the changes of worker between neighbouring callbacks. With the calls serialized, the
    // log is one block from one worker followed by one block from the other, which gives exactly
    // 1.
    int switches = 0;
    for (std::size_t i = 1; i < callers.size(); ++i)
        switches += callers[i] != callers[i - 1];
    EXPECT_EQ(switches, 1) << "each call's callbacks form one block";
}

// ---- document ----------------------------------------------------------------------------

class TextDocument : public CDocument {
public:
    QString text;
    bool failWrite = false;

protected:
    // These are the hooks that CDocument calls to load and save. The text is kept as UTF-8.
    bool readFromData(const QByteArray& data, const QString&, CError*) override
    {
        text = QString::fromUtf8(data);
        return true;
    }
    QByteArray dataOfType(const QString&, CError* error) const override
    {
        // With failWrite set, code 7 is reported through error while the bytes are still returned,
        // and the save must fail on the error alone.
        if (failWrite)
            CError::set(error, kApplicationErrorDomain, 7, "cannot");
        return text.toUtf8();
    }
};

class SetText : public QUndoCommand {
public:
    // The old text is captured when the command is constructed, before QUndoStack::push calls
    // redo, so undo restores the text from before the push.
    SetText(TextDocument& doc, const QString& text) : m_doc(doc), m_new(text), m_old(doc.text) {}
    void redo() override { m_doc.text = m_new; }
    void undo() override { m_doc.text = m_old; }

private:
    TextDocument& m_doc;
    QString m_new, m_old;
};

TEST(Document, ChangeCountFollowsUndoRedoAndSaving)
{
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath("Note.txt"));
    TextDocument doc;
    QSignalSpy edited(&doc, &CDocument::documentEditedChanged);
    EXPECT_EQ(doc.displayName(), "Untitled");
    doc.undoStack()->push(new SetText(doc, "one"));
    doc.undoStack()->push(new SetText(doc, "two"));
    // Each push counts as one change and each undo takes one back.
    EXPECT_EQ(doc.changeCount(), 2);
    doc.undoStack()->undo();
    EXPECT_EQ(doc.changeCount(), 1);
    EXPECT_EQ(doc.text, "one");

    CError error;
    // Saving to a URL names the document after the file's base name and marks the current undo
    // state as the saved one.
    ASSERT_TRUE(doc.saveToURL(url, &error)) << error.localizedDescription().toStdString();
    EXPECT_FALSE(doc.isDocumentEdited());
    EXPECT_EQ(doc.displayName(), "Note");
    doc.undoStack()->undo(); // back past the saved state: edited again
    EXPECT_TRUE(doc.isDocumentEdited());
    doc.undoStack()->redo();
    EXPECT_FALSE(doc.isDocumentEdited());
    // The second push and the first undo leave the flag already set, so they add no signals.
    EXPECT_EQ(edited.size(), 4); // edited, saved, undone, redone

    doc.undoStack()->push(new SetText(doc, "three"));
    // revert reads the saved file again, so the text returns to what was saved, the edited flag
    // clears and the undo stack is emptied.
    ASSERT_TRUE(doc.revert(&error));
    EXPECT_EQ(doc.text, "one");
    EXPECT_FALSE(doc.isDocumentEdited());
    EXPECT_EQ(doc.undoStack()->count(), 0);

    doc.failWrite = true;
    // updateChangeCount marks the document edited without any undo command.
    doc.updateChangeCount(CDocument::ChangeDone);
    // The write fails through dataOfType's error, and the document stays edited. The file keeps
    // the old text, as the reread below shows.
    EXPECT_FALSE(doc.save(&error));
    EXPECT_EQ(error.code(), 7);
    EXPECT_TRUE(doc.isDocumentEdited());
    TextDocument reread;
    ASSERT_TRUE(reread.readFromURL(url, &error));
    EXPECT_EQ(reread.text, "one");
    // Reading a file that does not exist fails and fills in a readable description.
    EXPECT_FALSE(reread.readFromURL(QUrl::fromLocalFile(dir.filePath("none")), &error));
    EXPECT_FALSE(error.localizedDescription().isEmpty());
}

} // namespace
