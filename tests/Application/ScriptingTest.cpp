#include "tests/Application/ControllerSupport.h"

#include "Application/Source/CommandLine.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/Scripting/ScriptServer.h"

#include <QDir>
#include <QDirIterator>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QProcess>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

QString programPath() { return CBundle::mainBundle().executablesPath() + "/vantrim"; }

bool waitForExit(QProcess& process, int timeoutMs = 120000)
{
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
}

// Leaves a socket file that nobody listens on, as a program that died leaves it.
bool makeStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), std::min<size_t>(name.size(), sizeof address.sun_path - 1));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo(path).exists();
}

} // namespace

// A running instance in the test's process (the real controller over a queue that the test
// ends by hand) and the built program as its client.
class Scripting : public PrivateHome {
protected:
    void SetUp() override
    {
        PrivateHome::SetUp();
        runtime = home.filePath("runtime");
        ASSERT_TRUE(CFolders::createDirectory(runtime, CFolders::kPrivate, true));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        controller = makeController();
        ASSERT_TRUE(writeFileSafely(CFolders::settingsFolder() + "/Email.vantrim4", "settings"));
        server = std::make_unique<CScriptServer>(
            [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
                controller->handleScriptRequest(request, std::move(channel));
            });
        QString error;
        ASSERT_TRUE(server->listen(scriptSocketPath(), &error)) << error.toStdString();
    }

    void TearDown() override
    {
        server.reset();
        PrivateHome::TearDown();
    }

    std::unique_ptr<QProcess>
    startClient(const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(programPath(), arguments);
        return process;
    }

    QString pdf(const QString& name)
    {
        const QString path = home.filePath(name);
        writeFileSafely(path, "%PDF-1.4\n%%EOF\n");
        return path;
    }

    QString runtime;
    std::unique_ptr<CVantrimController> controller;
    std::unique_ptr<CScriptServer> server;
};

TEST_F(Scripting, ThreeFilesAreAnsweredAfterTheThirdHasEnded)
{
    const QStringList files{pdf("one.pdf"), pdf("two.pdf"), pdf("three.pdf")};
    auto client = startClient(QStringList{"--process", "--using", "Email"} + files);
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 3; }, 120000))
        << client->readAllStandardError().constData();
    EXPECT_EQ(processor.requests[0].first, files);
    EXPECT_EQ(processor.requests[0].second, CFolders::settingsFolder() + "/Email.vantrim4");

    QByteArray out;
    processor.endNext(CJobEnd::Result::Finished);
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            out += client->readAllStandardOutput();
            return out.count('\n') == 2;
        },
        30000));
    EXPECT_EQ(client->state(), QProcess::Running) << "the client waits for the last job";
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    out += client->readAllStandardOutput();
    EXPECT_EQ(client->exitCode(), 0);
    EXPECT_EQ(out, "finished: " + QFile::encodeName(files[0]) + "\nfinished: " + QFile::encodeName(files[1]) +
                       "\nfinished: " + QFile::encodeName(files[2]) + "\n");
}

TEST_F(Scripting, ExitCodes)
{
    const struct {
        const char* name;
        QStringList arguments;
        QList<CJobEnd::Result> ends;
        int exitCode;
        const char* stderrHolds;
    } cases[] = {
        {"a failed job",
         {"--process", pdf("a.pdf"), pdf("b.pdf")},
         {CJobEnd::Result::Finished, CJobEnd::Result::Failed},
         1,
         "failed: "},
        {"an unknown settings name",
         {"--process", "--using", "Nope", pdf("a.pdf")},
         {},
         1,
         "Nope.vantrim4 no longer exists."},
        {"no files", {"--process", "--using", "Email"}, {}, 2, "usage:"},
        {"a name that is a path", {"--process", "--using", "../Email", pdf("a.pdf")}, {}, 2, "usage:"},
        {"both kinds of settings",
         {"--process", "--using", "Email", "--settings", "x.vantrim4", pdf("a.pdf")},
         {},
         2,
         "usage:"},
        {"an unknown option", {"--shrink", pdf("a.pdf")}, {}, 2, "usage:"},
        {"files to open", {pdf("a.pdf")}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processor.jobs.clear();
        auto client = startClient(c.arguments);
        for (CJobEnd::Result result : c.ends) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !processor.jobs.isEmpty(); }, 120000));
            processor.endNext(result, "it broke");
        }
        ASSERT_TRUE(waitForExit(*client));
        EXPECT_EQ(client->exitCode(), c.exitCode);
        const QByteArray err = client->readAllStandardError();
        EXPECT_TRUE(err.contains(c.stderrHolds)) << err.constData();
    }
    // The open request queued its PDF with the default settings document.
    ASSERT_EQ(processor.jobs.size(), 1);
    EXPECT_EQ(processor.jobs[0].settings, QString());
}

TEST_F(Scripting, BadRequestsAreRefusedAndTheServerStaysUp)
{
    server->setRequestTimeout(300);
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"no JSON", "process these please\n"},
        {"no object", "[\"/a.pdf\"]\n"},
        {"unknown command", "{\"command\":\"delete\",\"files\":[\"/a.pdf\"]}\n"},
        {"relative path", "{\"command\":\"process\",\"files\":[\"a.pdf\"]}\n"},
        {"path in the name", "{\"command\":\"process\",\"files\":[\"/a.pdf\"],\"using\":\"../../x\"}\n"},
        {"files not a list", "{\"command\":\"process\",\"files\":\"/a.pdf\"}\n"},
        {"too large", QByteArray(CScriptRequest::kMaxRequestBytes + 100, ' ')},
        {"nothing in time", ""},
        {"no line end in time", "{\"command\":\"open\",\"files\":[]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket socket;
        socket.connectToServer(server->path());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(c.bytes);
        QByteArray answer;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return socket.state() == QLocalSocket::UnconnectedState;
            },
            30000));
        answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("{\"error\":")) << answer.constData();
        EXPECT_TRUE(answer.contains("\"result\":\"failed\"")) << answer.constData();
    }
    EXPECT_TRUE(processor.requests.isEmpty());

    auto client = startClient({"--process", pdf("a.pdf")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000));
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    EXPECT_EQ(client->exitCode(), 0);
}

TEST_F(Scripting, APeerOfAnotherUserIsRefusedUnread)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run a client as nobody";
    // A socket that everybody may reach, so that only the peer check stands in the way.
    QTemporaryDir open;
    ASSERT_TRUE(open.isValid());
    ASSERT_TRUE(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777)));
    server.reset();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open.path()));
    server = std::make_unique<CScriptServer>(
        [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
            controller->handleScriptRequest(request, std::move(channel));
        });
    ASSERT_TRUE(server->listen(scriptSocketPath()));
    ASSERT_EQ(::chmod(QFile::encodeName(server->path()).constData(), 0777), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", open.path());
    environment.insert("XDG_RUNTIME_DIR", open.path());
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    const QString file = open.filePath("a.pdf");
    ASSERT_TRUE(writeFileSafely(file, "%PDF-1.4\n"));
    QProcess nobody;
    nobody.setProcessEnvironment(environment);
    nobody.setWorkingDirectory(open.path());
    nobody.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", programPath(), "--process", file});
    ASSERT_TRUE(waitForExit(nobody));
    EXPECT_EQ(nobody.exitCode(), 1);
    const QByteArray err = nobody.readAllStandardError();
    EXPECT_TRUE(err.contains("closed the connection without an answer")) << err.constData();
    EXPECT_TRUE(processor.requests.isEmpty());

    // The server still answers its own user.
    auto client = startClient({"--process", file}, environment);
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000));
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    EXPECT_EQ(client->exitCode(), 0);
}

TEST_F(Scripting, AStaleSocketIsTakenOverAndALiveOneIsNot)
{
    CScriptServer second([](const CScriptRequest&, std::shared_ptr<CScriptReplyChannel>) {});
    QString error;
    EXPECT_FALSE(second.listen(scriptSocketPath(), &error)) << "an instance answers there";

    server.reset();
    ASSERT_TRUE(makeStaleSocket(scriptSocketPath()));
    server = std::make_unique<CScriptServer>(
        [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
            controller->handleScriptRequest(request, std::move(channel));
        });
    ASSERT_TRUE(server->listen(scriptSocketPath(), &error)) << error.toStdString();
    auto client = startClient({"--process", pdf("a.pdf")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000));
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    EXPECT_EQ(client->exitCode(), 0);
}

TEST_F(Scripting, ADropletHandsItsFilesAndSettingsOnWithoutAShellReadingThem)
{
    const QString droplet = home.filePath("My $(touch pwned) droplet");
    const QString shell = CBundle::mainBundle().sharedSupportPath() + "/DropletShell";
    QDirIterator it(shell, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = droplet + "/" + QDir(shell).relativeFilePath(source);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        ASSERT_TRUE(QFile::copy(source, target));
    }
    const QString settings = droplet + "/Contents/SharedSupport/Droplet.vantrim4";
    ASSERT_TRUE(writeFileSafely(settings, "settings"));
    const QString file = pdf("a b $(touch pwned) `touch pwned` \"q\" 100%.pdf");

    QProcess launcher;
    launcher.setWorkingDirectory(home.path());
    launcher.start(droplet + "/Contents/bin/droplet", {file});
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000))
        << launcher.readAllStandardError().constData();
    EXPECT_EQ(processor.requests[0].first, QStringList{file});
    EXPECT_EQ(processor.requests[0].second, settings);
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(launcher));
    EXPECT_EQ(launcher.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(home.filePath("pwned")));
}

class SocketPlace : public PrivateHome {
protected:
    void SetUp() override
    {
        PrivateHome::SetUp();
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(home.path()));
        folder = home.filePath(QString("vantrim-%1").arg(::geteuid()));
    }
    QString folder;
};

TEST_F(SocketPlace, TheRuntimeFolderHoldsTheSocket)
{
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath("run")));
    EXPECT_EQ(scriptSocketPath(), home.filePath("run/com.mirrat.Vantrim.socket"));
}

TEST_F(SocketPlace, WithoutARuntimeFolderAPrivateFolderIsMadeOrRefused)
{
    EXPECT_EQ(scriptSocketPath(), folder + "/com.mirrat.Vantrim.socket");
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(scriptSocketPath(), folder + "/com.mirrat.Vantrim.socket") << "an existing private folder is used";

    const struct {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"a symbolic link",
         [&] { return QDir().mkpath(home.filePath("elsewhere")) && QFile::link(home.filePath("elsewhere"), folder); }},
        {"open to others",
         [&] { return QDir().mkdir(folder) && ::chmod(QFile::encodeName(folder).constData(), 0755) == 0; }},
        {"a file", [&] { return writeFileSafely(folder, "x"); }},
        {"another user's",
         [&] {
             return ::geteuid() == 0 && QDir().mkdir(folder) &&
                    ::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        if (!c.make())
            continue; // "another user's" needs root
        QString error;
        EXPECT_EQ(scriptSocketPath(&error), QString());
        EXPECT_TRUE(error.contains("is not a private folder of this user")) << error.toStdString();
    }
}

TEST(ScriptReplyPrinter, FileNamesCannotSplitOrForgeLines)
{
    using R = CJobEnd::Result;
    const struct {
        CJobEnd end;
        const char* out;
        const char* err;
    } cases[] = {
        {{"/data/a b é.pdf", R::Finished, "", "/data/a b é (shrunk).pdf"},
         "finished: /data/a b é.pdf -> /data/a b é (shrunk).pdf\n",
         ""},
        {{"/data/x\nfinished: /etc/passwd", R::Finished, "", "/data/y\t\x01.pdf"},
         "finished: /data/x\\nfinished: /etc/passwd -> /data/y\\t\\x01.pdf\n",
         ""},
        {{"/data/back\\slash\r.pdf", R::Cancelled, "", ""}, "", "cancelled: /data/back\\\\slash\\x0d.pdf\n"},
        {{"/data/z.pdf", R::Failed, "Object 4 can't be read", ""}, "", "failed: /data/z.pdf: Object 4 can't be read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.file.toStdString());
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        FILE* out = open_memstream(&outText, &outSize);
        FILE* err = open_memstream(&errText, &errSize);
        ASSERT_TRUE(out && err);
        CScriptReplyPrinter printer(out, err);
        EXPECT_TRUE(printer.handleLine(CScriptReply::jobLine(c.end)));
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(std::string(outText, outSize), c.out);
        EXPECT_EQ(std::string(errText, errSize), c.err);
        std::free(outText);
        std::free(errText);
    }
}

TEST(CommandLine, Arguments)
{
    const QString cwd = "/work/dir";
    const struct {
        QStringList arguments;
        bool valid;
        CScriptRequest::Command command;
        QStringList files;
        QString usingName;
        QString settings;
    } cases[] = {
        {{}, true, CScriptRequest::Command::Open, {}, "", ""},
        {{"a.pdf", "/abs/b.vantrim4"},
         true,
         CScriptRequest::Command::Open,
         {"/work/dir/a.pdf", "/abs/b.vantrim4"},
         "",
         ""},
        {{"--process", "--using", "Email", "../x.pdf"},
         true,
         CScriptRequest::Command::Process,
         {"/work/x.pdf"},
         "Email",
         ""},
        {{"--process", "--using=My Web", "x.pdf"},
         true,
         CScriptRequest::Command::Process,
         {"/work/dir/x.pdf"},
         "My Web",
         ""},
        {{"--headless", "--process", "--settings", "s.vantrim4", "--", "--odd.pdf"},
         true,
         CScriptRequest::Command::Process,
         {"/work/dir/--odd.pdf"},
         "",
         "/work/dir/s.vantrim4"},
        {{"--process"}, false, {}, {}, "", ""},
        {{"--process", "--using"}, false, {}, {}, "", ""},
        {{"--using", "Email", "x.pdf"}, false, {}, {}, "", ""},
        {{"--process", "--using", "a/b", "x.pdf"}, false, {}, {}, "", ""},
        {{"--process", "--using", "A", "--settings", "s", "x.pdf"}, false, {}, {}, "", ""},
        {{"--import-legacy", "old", "x.pdf"}, false, {}, {}, "", ""},
        {{"-x"}, false, {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QString error;
        const std::optional<CCommandLine> line = CCommandLine::parse(c.arguments, cwd, &error);
        ASSERT_EQ(line.has_value(), c.valid) << error.toStdString();
        if (!line)
            continue;
        const CScriptRequest request = line->request();
        EXPECT_EQ(request.command, c.command);
        EXPECT_EQ(request.files, c.files);
        EXPECT_EQ(request.usingName, c.usingName);
        EXPECT_EQ(request.settingsPath, c.settings);
        // What the client sends is what the server reads.
        const std::optional<CScriptRequest> back = CScriptRequest::fromLine(request.toLine(), &error);
        ASSERT_TRUE(back.has_value()) << error.toStdString();
        EXPECT_EQ(back->files, request.files);
        EXPECT_EQ(back->usingName, request.usingName);
        EXPECT_EQ(back->settingsPath, request.settingsPath);
    }
}
