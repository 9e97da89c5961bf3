/*
 * Tests the scripting path end to end. The built program, acting as a client, sends a one-line
 * JSON request over a local socket to a CScriptServer. The server hands the request to a
 * controller, which queues jobs on the fixture's processor, and the test ends those jobs one at a
 * time; the client prints a line for each ended job and exits with a code. Scripting runs the
 * server in-process, SocketPlace checks where the socket path resolves, and ScriptedInstance runs
 * the real program as both instance and client. Tests that need another user run this program as
 * nobody through setpriv and skip without root; unit tests cover argument parsing, request
 * round-trips and the escaping of printed names.
 */
#include "tests/Application/ControllerSupport.h"

#include "Application/Source/CommandLine.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/Scripting/ScriptServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The built program, found among the main bundle's executables; startClient and ScriptedInstance
// both run it.
QString programPath() { return CBundle::mainBundle().executablesPath() + "/vantrim"; }

// This test program, which setpriv can run as nobody in a role of ForeignPeer.h.
QString testProgramPath() { return QCoreApplication::applicationFilePath(); }

// setpriv options that switch the real and effective user and group to nobody and drop
// supplementary groups; "--" keeps setpriv from reading the command's own options.
QStringList asNobody(const QStringList& command)
{
    return QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"} + command;
}

// Whether nobody may run the test program (a checkout in a private home folder is out of reach).
bool nobodyCanRun()
{
    // Only root can switch users with setpriv, so without root or without setpriv the foreign-user
    // tests skip.
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        return false;
    QProcess probe;
    // Runs "test -x" as nobody on the test program; exit 0 means nobody can pass through every
    // folder on its path and run it.
    probe.start("setpriv", asNobody({"test", "-x", testProgramPath()}));
    // A probe that does not finish within 30 seconds also counts as not runnable.
    return probe.waitForFinished(30000) && probe.exitCode() == 0;
}

// A listening socket of nobody's at path, answering with a forged result (ForeignPeer.h).
class ForeignServer {
public:
    // Starts this test program as nobody in its foreign-server role at path. Nothing waits here,
    // so callers must call waitUntilListening before they rely on the socket.
    explicit ForeignServer(const QString& path)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Leak detection of the address sanitizer is switched off for the child, so that a kill or
        // exit does not end in leak reports.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        m_process.setProcessEnvironment(environment);
        m_process.start("setpriv", asNobody({testProgramPath(), "--foreign-server", path}));
    }
    // Kill and then wait, so that no process of nobody outlives the test case or keeps its socket
    // open.
    ~ForeignServer()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }
    bool waitUntilListening()
    {
        // m_output gathers stdout across calls; the server prints "ready\n" once it listens. The
        // wait gives up after 60 seconds.
        return QTest::qWaitFor([&] { return m_output.append(m_process.readAllStandardOutput()).contains("ready\n"); },
                               60000);
    }
    // What the server printed about the connections it got before this call: it serves one
    // connection after the other, so once a probe of ours is reported, every earlier one is.
    QByteArray reportUpToNow(const QString& path)
    {
        // Sends a 7-byte probe and half-closes the socket, so the server sees the end of input and
        // reports "received 7" for this connection.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // address was zeroed, so the copied name is null-terminated as long as it is shorter than
        // sun_path.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::write(fd, "probe\n\n", 7) == 7 && ::shutdown(fd, SHUT_WR) == 0;
        // Read the answer to its end: a socket closed with unread data resets the connection.
        char buffer[4096];
        while (sent && ::read(fd, buffer, sizeof buffer) > 0) {}
        ::close(fd);
        // The report is everything printed before this probe's marker. In the own-folder case of
        // AServerOfAnotherUserIsNeverSentARequest that is "ready\nreceived 0\n", the client's
        // connection that sent nothing.
        const QByteArray marker = "received 7\n";
        if (!sent || !QTest::qWaitFor(
                         [&] { return m_output.append(m_process.readAllStandardOutput()).contains(marker); }, 60000))
            return "no report: " + QByteArray(std::strerror(errno)) + " " + m_output + m_process.readAllStandardError();
        return m_output.left(m_output.indexOf(marker));
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

bool waitForExit(QProcess& process, int timeoutMs = 120000)
{
    // Polls while the event loop runs, which QProcess needs in order to notice the exit; the
    // default limit is two minutes.
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
}

// Leaves a socket file that nobody listens on, as a program that died leaves it.
bool makeStaleSocket(const QString& path)
{
    // Binding creates the socket file; closing it without listen or unlink leaves a file that
    // refuses connections, as a program that died leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // At most sizeof sun_path - 1 bytes are copied, so the zeroed last byte always ends the name.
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
    // The order matters. The runtime folder is made private and XDG_RUNTIME_DIR points at it
    // before the server is built, so scriptSocketPath() resolves into it. The Email settings file
    // must exist so that "--using Email" resolves.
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
                // Every request goes to the controller, which queues jobs on the fixture's
                // processor; the channel is moved so that the controller holds the way back to the
                // client.
                controller->handleScriptRequest(request, std::move(channel));
            });
        QString error;
        ASSERT_TRUE(server->listen(scriptSocketPath(), &error)) << error.toStdString();
    }

    void TearDown() override
    {
        // The server is destroyed first, so it stops listening before the base fixture's teardown
        // runs.
        server.reset();
        PrivateHome::TearDown();
    }

    // By default the client gets the test's own environment, including XDG_RUNTIME_DIR, so it
    // looks for the socket in the same folder as the server.
    std::unique_ptr<QProcess>
    startClient(const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(programPath(), arguments);
        return process;
    }

    // A PDF header and end marker are enough for the file to be queued.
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
    // The client stays running until all three jobs have ended, printing one line as each one
    // ends.
    const QStringList files{pdf("one.pdf"), pdf("two.pdf"), pdf("three.pdf")};
    auto client = startClient(QStringList{"--process", "--using", "Email"} + files);
    // All three files come in one request; the processor records the file list and the settings
    // path that "--using Email" resolved to.
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 3; }, 120000))
        << client->readAllStandardError().constData();
    EXPECT_EQ(processor.requests[0].first, files);
    EXPECT_EQ(processor.requests[0].second, CFolders::settingsFolder() + "/Email.vantrim4");

    QByteArray out;
    processor.endNext(CJobEnd::Result::Finished);
    processor.endNext(CJobEnd::Result::Finished);
    // The two ended jobs must show up as two output lines while the third is still open.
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
    // Lines follow the order in which the jobs ended, which here is the order of the request.
    EXPECT_EQ(out, "finished: " + QFile::encodeName(files[0]) + "\nfinished: " + QFile::encodeName(files[1]) +
                       "\nfinished: " + QFile::encodeName(files[2]) + "\n");
}

TEST_F(Scripting, ExitCodes)
{
    // Each case lists how its queued jobs end, in order, plus the expected exit code and a text
    // that stderr must contain. Job failures give 1, usage errors caught before sending give 2,
    // and merely opening files gives 0.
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
        // Queued all the same: the job fails at its start (the real queue's message is tested
        // with the headless run).
        {"an unknown settings name",
         {"--process", "--using", "Nope", pdf("a.pdf")},
         {CJobEnd::Result::Failed},
         1,
         "failed: "},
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
        // Cleared for each case so that each one waits for its own jobs; only the last case's open
        // request is left for the check after the loop.
        processor.jobs.clear();
        auto client = startClient(c.arguments);
        for (CJobEnd::Result result : c.ends) {
            // Each listed result ends the oldest queued job once there is one; cases with no
            // results expect the client to exit without any job ending.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !processor.jobs.isEmpty(); }, 120000));
            processor.endNext(result, "it broke");
        }
        ASSERT_TRUE(waitForExit(*client));
        EXPECT_EQ(client->exitCode(), c.exitCode);
        const QByteArray err = client->readAllStandardError();
        // An empty stderrHolds always matches, so the open case checks only the exit code.
        EXPECT_TRUE(err.contains(c.stderrHolds)) << err.constData();
    }
    // The open request queued its PDF with the default settings document.
    ASSERT_EQ(processor.jobs.size(), 1);
    EXPECT_EQ(processor.jobs[0].settings, QString());
}

TEST_F(Scripting, BadRequestsAreRefusedAndTheServerStaysUp)
{
    // A 300 ms timeout makes the cases that send nothing, or no line end, end quickly with an
    // error instead of hanging.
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
        // Reads until the server closes the connection. Each bad request must get a JSON error
        // answer with a failed result before the close.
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
    // No bad request may reach the controller.
    EXPECT_TRUE(processor.requests.isEmpty());

    // A well-formed request afterwards shows that the server kept listening.
    auto client = startClient({"--process", pdf("a.pdf")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000));
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    EXPECT_EQ(client->exitCode(), 0);
}

TEST_F(Scripting, APeerOfAnotherUserIsRefusedUnread)
{
    if (!nobodyCanRun())
        GTEST_SKIP() << "needs root, setpriv and a test program that nobody may run";
    // A socket that everybody may reach, so that only the peer check stands in the way.
    QTemporaryDir open;
    ASSERT_TRUE(open.isValid());
    // 0x7777 sets every Qt read, write and execute flag, so any user may enter the folder.
    ASSERT_TRUE(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777)));
    // The fixture's server is replaced by one in this open folder. The socket file is also made
    // 0777, so that permissions never stop nobody from connecting.
    server.reset();
    server = std::make_unique<CScriptServer>(
        [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
            controller->handleScriptRequest(request, std::move(channel));
        });
    const QString socket = open.filePath("com.mirrat.Vantrim.socket");
    ASSERT_TRUE(server->listen(socket));
    ASSERT_EQ(::chmod(QFile::encodeName(socket).constData(), 0777), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    QProcess nobody;
    nobody.setProcessEnvironment(environment);
    // In its foreign-client role the program connects, sends a request, and prints "answer: "
    // followed by what it read.
    nobody.start("setpriv", asNobody({testProgramPath(), "--foreign-client", socket}));
    ASSERT_TRUE(waitForExit(nobody));
    EXPECT_EQ(nobody.exitCode(), 0) << nobody.readAllStandardError().constData();
    EXPECT_EQ(nobody.readAllStandardOutput(), "answer: \n") << "disconnected before anything was read";
    EXPECT_TRUE(processor.requests.isEmpty());

    // The server still answers its own user.
    server.reset();
    server = std::make_unique<CScriptServer>(
        [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
            controller->handleScriptRequest(request, std::move(channel));
        });
    // Back at the usual path, a client of the same user still gets its job queued and exits with
    // 0.
    ASSERT_TRUE(server->listen(scriptSocketPath()));
    auto client = startClient({"--process", pdf("a.pdf")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000));
    processor.endNext(CJobEnd::Result::Finished);
    ASSERT_TRUE(waitForExit(*client));
    EXPECT_EQ(client->exitCode(), 0);
}

TEST_F(Scripting, AServerOfAnotherUserIsNeverSentARequest)
{
    if (!nobodyCanRun())
        GTEST_SKIP() << "needs root, setpriv and a test program that nobody may run";
    // In both cases nobody's server listens in the folder that XDG_RUNTIME_DIR names. The cases
    // differ in who owns that folder.
    const struct {
        const char* name;
        bool folderIsOurs;
    } cases[] = {
        // $XDG_RUNTIME_DIR still names the folder of the user before "su": the client (and an
        // instance) ignore it and use their own private folder, where this test's server waits.
        {"a runtime folder of another user", false},
        // A private folder of ours in which another user's program listens: the client checks
        // who answers before it sends.
        {"another user's server in our folder", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder nobody can reach while it makes its socket there.
        QTemporaryDir foreign("/tmp/vantrim-foreign-XXXXXX");
        ASSERT_TRUE(foreign.isValid());
        const QByteArray folder = QFile::encodeName(foreign.path());
        ASSERT_EQ(::chmod(folder.constData(), 0777), 0); // nobody makes its socket there
        ForeignServer nobody(foreign.filePath("com.mirrat.Vantrim.socket"));
        ASSERT_TRUE(nobody.waitUntilListening());
        // Only in the first case is the folder handed to another uid. This happens after nobody
        // has made its socket there; the folder is then closed to 0700, so it is private but not
        // ours.
        if (!c.folderIsOurs) {
            ASSERT_EQ(::chown(folder.constData(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
        // Our own instance waits in the fallback folder.
        qputenv("TMPDIR", QFile::encodeName(home.path()));
        // Set before the server is built, because the server resolves its socket path afterwards.
        qputenv("XDG_RUNTIME_DIR", folder);
        server.reset();
        server = std::make_unique<CScriptServer>(
            [this](const CScriptRequest& request, std::shared_ptr<CScriptReplyChannel> channel) {
                controller->handleScriptRequest(request, std::move(channel));
            });
        const QString ours = scriptSocketPath();
        // In the first case the path falls back to TMPDIR/vantrim-<euid>. In the second the
        // private folder is ours, so the path lies in it, on nobody's socket.
        EXPECT_EQ(ours, (c.folderIsOurs ? foreign.path() : home.filePath(QString("vantrim-%1").arg(::geteuid()))) +
                            "/com.mirrat.Vantrim.socket");
        // Our server listens only in the fallback case; in the other, nobody's server is the only
        // listener there.
        if (!c.folderIsOurs) {
            ASSERT_TRUE(server->listen(ours));
        }

        processor.jobs.clear();
        processor.requests.clear();
        auto client = startClient({"--process", pdf("a.pdf")});
        if (!c.folderIsOurs) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return processor.jobs.size() == 1; }, 120000))
                << client->readAllStandardError().constData();
            processor.endNext(CJobEnd::Result::Finished);
        }
        ASSERT_TRUE(waitForExit(*client));
        const QByteArray out = client->readAllStandardOutput(), err = client->readAllStandardError();
        EXPECT_FALSE(out.contains("forged")) << out.constData();
        // Exit 1 when the client refuses nobody's server and sends nothing; 0 when its job ran in
        // our server.
        EXPECT_EQ(client->exitCode(), c.folderIsOurs ? 1 : 0) << err.constData();
        if (c.folderIsOurs) {
            EXPECT_TRUE(err.contains("is not run by this user; nothing was sent")) << err.constData();
        }
        // Nobody's server must have seen no connection in the fallback case, and in the other only
        // a connection that sent 0 bytes.
        EXPECT_EQ(nobody.reportUpToNow(foreign.filePath("com.mirrat.Vantrim.socket")),
                  "ready\n" + QByteArray(c.folderIsOurs ? "received 0\n" : ""));
        ::chown(folder.constData(), 0, 0);
    }
}

TEST_F(Scripting, ABusyInstanceKeepsItsSocket)
{
    // A live instance that does not accept (its main thread busy): its backlog fills, and a
    // connection then neither succeeds nor is refused.
    server.reset();
    const QString path = scriptSocketPath();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog of 0 and nobody accepting, nonblocking connects succeed until the queue is
    // full and then fail; at most 16 are tried.
    ASSERT_EQ(::listen(fd, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool queued = ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // The peer whose connect failed is kept too, so that it is closed at the end.
        waiting.push_back(peer);
        if (!queued)
            break;
    }
    // The inode is recorded to prove later that the socket file was neither removed nor replaced.
    struct stat before {};
    ASSERT_EQ(::stat(name.constData(), &before), 0);

    CScriptServer second([](const CScriptRequest&, std::shared_ptr<CScriptReplyChannel>) {});
    QString error;
    // The socket is live though full, so a second server must refuse the path with a "busy" error
    // rather than take it over.
    EXPECT_FALSE(second.listen(path, &error));
    EXPECT_TRUE(error.contains("busy")) << error.toStdString();
    EXPECT_TRUE(scriptInstanceAnswers(path));

    char* errText = nullptr;
    size_t errSize = 0;
    // open_memstream collects the client's error output in memory; the buffer and size are valid
    // only after fclose.
    FILE* err = open_memstream(&errText, &errSize);
    CScriptRequest request;
    request.files = {home.filePath("a.pdf")};
    const std::optional<int> sent = sendScriptRequest(path, request, stdout, err, 0);
    std::fclose(err);
    // The client must give up with kExitNotFinished and a "does not take requests" message, not
    // report that no instance runs.
    EXPECT_EQ(sent, std::optional<int>(kExitNotFinished)) << "a busy instance is no reason to start a second one";
    EXPECT_TRUE(std::string(errText, errSize).find("does not take requests") != std::string::npos);
    std::free(errText);

    struct stat after {};
    ASSERT_EQ(::stat(name.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live instance's socket is still there";
    for (int peer : waiting)
        ::close(peer);
    ::close(fd);
}

TEST_F(Scripting, AStaleSocketIsTakenOverAndALiveOneIsNot)
{
    // While the fixture's server listens, a second server must not take the path.
    CScriptServer second([](const CScriptRequest&, std::shared_ptr<CScriptReplyChannel>) {});
    QString error;
    EXPECT_FALSE(second.listen(scriptSocketPath(), &error)) << "an instance answers there";

    server.reset();
    // A socket file that is bound but has no listener must be replaced by the new server, which
    // then serves a client.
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

// What a server still has to send when it goes (an instance that quits during a long request)
// is written out for as long as the peer reads, however long that takes in all; a peer that stops
// reading is given up once it has read nothing for the delivery time limit.
TEST_F(Scripting, AnAnswerLeftAtTheEndIsWrittenOutWhileThePeerReads)
{
    constexpr int kLines = 60000; // some 13 MB, far more than a socket's buffer
    constexpr int kDeliveryTimeoutMs = 5000;
    // A socket path of its own, apart from the fixture's server.
    const QString path = runtime + "/answers.socket";
    const struct {
        const char* name;
        bool stopsReading;
    } cases[] = {{"a peer that reads slowly", false}, {"a peer that stops reading", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool handled = false;
        auto quitting =
            std::make_unique<CScriptServer>([&](const CScriptRequest&, std::shared_ptr<CScriptReplyChannel> channel) {
                for (int i = 0; i < kLines; ++i)
                    channel->jobEnded(CJobEnd{QString("/%1 %2.pdf").arg(i).arg(QString(200, 'x')),
                                              CJobEnd::Result::Cancelled, QString(), QString()});
                channel->finish(false);
                handled = true;
            });
        // Delivery limit of 5 s. The slow peer needs at least twice that in all, but never pauses
        // longer than it.
        quitting->setDeliveryTimeout(kDeliveryTimeoutMs);
        ASSERT_TRUE(quitting->listen(path));

        // Reading it all takes the slow peer twice the limit at the least, in pauses far shorter.
        std::atomic<bool> serverGone{false};
        QByteArray answer;
        // A plain thread with blocking calls, because the main thread has to run the event loop
        // for the server to write.
        std::thread peer([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            CScriptRequest request;
            request.command = CScriptRequest::Command::Process;
            request.files = {"/a.pdf"};
            const QByteArray line = request.toLine();
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::write(fd, line.constData(), size_t(line.size())) == line.size()) {
                std::vector<char> buffer(64 * 1024);
                ssize_t count;
                while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
                    answer.append(buffer.data(), count);
                    // The stopping peer reads one chunk and then waits until the server is gone.
                    // After 12000 waits of 10 ms, 120 s, the process aborts instead of hanging.
                    for (int waited = 0; c.stopsReading && !serverGone; ++waited) {
                        if (waited == 12000) {
                            ADD_FAILURE() << "the server still waits for a peer that stopped reading";
                            std::_Exit(1);
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    // 50 ms between reads of at most 64 KiB: some 13 MB take about 200 reads, so
                    // at least 10 s, twice the delivery limit.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
            ::close(fd);
        });
        // Destroying the server must keep writing for the slow peer and give up on the stopped
        // one. serverGone is set only after that returns, so the stopped peer keeps waiting until
        // then.
        const bool answered = QTest::qWaitFor([&] { return handled; }, 120000);
        quitting.reset();
        serverGone = true;
        peer.join();
        ASSERT_TRUE(answered);
        if (!c.stopsReading) {
            // One line for each job plus the final result line.
            EXPECT_EQ(answer.count('\n'), kLines + 1);
        }
        // Only the slow peer gets the result line at the end; the stopped peer's answer is cut
        // off.
        EXPECT_EQ(answer.endsWith(CScriptReply::resultLine(false)), !c.stopsReading) << answer.size() << " bytes read";
    }
}

TEST_F(Scripting, ADropletHandsItsFilesAndSettingsOnWithoutAShellReadingThem)
{
    // The droplet's folder name contains shell syntax. If any script passed it through a shell, a
    // file named pwned would appear in home.
    const QString droplet = home.filePath("My $(touch pwned) droplet");
    const QString shell = CBundle::mainBundle().sharedSupportPath() + "/DropletShell";
    // Copies the droplet files, hidden ones included, keeping their relative layout.
    QDirIterator it(shell, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = droplet + "/" + QDir(shell).relativeFilePath(source);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        ASSERT_TRUE(QFile::copy(source, target));
    }
    // The settings document inside the droplet must be the path that the request names.
    const QString settings = droplet + "/Contents/SharedSupport/Droplet.vantrim4";
    ASSERT_TRUE(writeFileSafely(settings, "settings"));
    // The file name holds spaces, command substitutions, backticks, quotes and a percent sign; all
    // must arrive unchanged.
    const QString file = pdf("a b $(touch pwned) `touch pwned` \"q\" 100%.pdf");

    QProcess launcher;
    // Home as the working directory makes a stray relative "touch pwned" land where the check
    // looks.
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
    // Each test starts with no runtime folder variable and TMPDIR at home, so the fallback folder
    // is home/vantrim-<euid>.
    void SetUp() override
    {
        PrivateHome::SetUp();
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(home.path()));
        folder = home.filePath(QString("vantrim-%1").arg(::geteuid()));
    }
    QString folder;
};

TEST_F(SocketPlace, ThePrivateRuntimeFolderHoldsTheSocketAndAnyOtherIsPassedOver)
{
    const QString run = home.filePath("run");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));
    // Each case gives the runtime folder a different shape. Only an existing directory owned by
    // this user, private, and not a symbolic link is used; otherwise the fallback folder is used.
    const struct {
        const char* name;
        std::function<bool()> make;
        bool used;
    } cases[] = {
        {"ours and private",
         [&] { return QDir().mkdir(run) && ::chmod(QFile::encodeName(run).constData(), 0700) == 0; }, true},
        {"missing", [] { return true; }, false},
        {"open to others", [&] { return QDir().mkdir(run) && ::chmod(QFile::encodeName(run).constData(), 0755) == 0; },
         false},
        {"a symbolic link to a private folder",
         [&] {
             return QDir().mkdir(home.filePath("real")) &&
                    ::chmod(QFile::encodeName(home.filePath("real")).constData(), 0700) == 0 &&
                    QFile::link(home.filePath("real"), run);
         },
         false},
        {"another user's",
         [&] {
             return ::geteuid() == 0 && QDir().mkdir(run) && ::chmod(QFile::encodeName(run).constData(), 0700) == 0 &&
                    ::chown(QFile::encodeName(run).constData(), 65534, 65534) == 0;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the previous case are removed, whether a folder, a link or a file.
        QDir(run).removeRecursively();
        QFile::remove(run);
        QDir(home.filePath("real")).removeRecursively();
        if (!c.make())
            continue; // "another user's" needs root
        EXPECT_EQ(scriptSocketPath(), (c.used ? run : folder) + "/com.mirrat.Vantrim.socket");
    }
}

TEST_F(SocketPlace, WithoutARuntimeFolderAPrivateFolderIsMadeOrRefused)
{
    // The first call creates the fallback folder.
    EXPECT_EQ(scriptSocketPath(), folder + "/com.mirrat.Vantrim.socket");
    struct stat info;
    // lstat, so that a symbolic link at this path would be seen as a link and not followed.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(scriptSocketPath(), folder + "/com.mirrat.Vantrim.socket") << "an existing private folder is used";

    // Each case puts something other than a private folder of ours at the fallback path. The call
    // must then return an empty path and an error, and must neither use nor repair what it found.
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

// Finished jobs print to stdout with " -> " and the output path; cancelled and failed jobs print
// to stderr, failed ones with their message. Newline and tab become \n and \t, other control bytes
// become \xNN (CR is \x0d), backslashes are doubled, and non-ASCII text is kept, so no name can
// start a line of its own.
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
        {{"/data/x\nfinished: /etc/passwd.pdf", R::Failed,
          "PDF file /data/x\nfinished: /etc/passwd.pdf is not a regular file.", ""},
         "",
         "failed: /data/x\\nfinished: /etc/passwd.pdf: PDF file /data/x\\nfinished: /etc/passwd.pdf is not a regular "
         "file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.file.toStdString());
        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0, errSize = 0;
        // Both streams write to memory; their buffers are read only after fclose.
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

// Relative files are resolved against cwd, ".." included, and "--settings" is made absolute.
// "--using" takes a name without '/', and "--" ends the options, so "--odd.pdf" is a file.
// "--using" together with "--settings", "--using" without "--process", and unknown options are
// rejected.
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

// The built program as the running instance (offscreen), with a home of its own, and the built
// program as its client.
class ScriptedInstance : public ::testing::Test {
protected:
    // HOME, TMPDIR and every XDG folder point into the temporary home, and the display variables
    // are removed, so the instance runs offscreen and makes its socket in home/runtime.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(variable);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_STATE_HOME", home.filePath("state"));
        environment.insert("TMPDIR", home.filePath("tmp"));
        environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
        ASSERT_TRUE(QDir().mkpath(home.filePath("tmp")));
        ASSERT_TRUE(CFolders::createDirectory(home.filePath("runtime"), CFolders::kPrivate, true));
        // The instance's jobs stop before the engine starts until they are cancelled.
        hold = home.filePath("hold");
        // With no reader, a nonblocking open of the FIFO for writing fails; waitUntilHeld uses
        // this to see when a job is waiting.
        ASSERT_EQ(::mkfifo(QFile::encodeName(hold).constData(), 0600), 0);
        environment.insert("VANTRIM_TEST_JOB_HOLD", hold);
    }

    void TearDown() override
    {
        if (holdWriter >= 0)
            ::close(holdWriter);
        // Processes still running are killed and waited for, so none outlives the temporary home.
        for (QProcess* process : {&client, &instance}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(30000);
            }
        }
    }

    void start(QProcess& process, const QStringList& arguments)
    {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home.path());
        process.start(programPath(), arguments);
    }

    // Whether a job of the instance is held (opening the FIFO for writing succeeds once it reads).
    bool waitUntilHeld()
    {
        return QTest::qWaitFor(
                   [&] {
                       // Succeeds only once a job has the FIFO open for reading. The loop also
                       // stops if the instance has exited, and then returns false.
                       holdWriter = ::open(QFile::encodeName(hold).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                       return holdWriter >= 0 || instance.state() == QProcess::NotRunning;
                   },
                   300000) &&
               holdWriter >= 0;
    }

    QTemporaryDir home;
    QProcessEnvironment environment;
    QString hold;
    int holdWriter = -1;
    QProcess instance, client;
};

TEST_F(ScriptedInstance, StoppedDuringALongRequestItAnswersEveryFileFirst)
{
    start(instance, {});
    const QString socket = home.filePath("runtime/com.mirrat.Vantrim.socket");
    // Waits up to 5 minutes for the socket file; if the instance exits first, its stderr explains
    // why.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QFileInfo::exists(socket) || instance.state() == QProcess::NotRunning; }, 300000));
    ASSERT_TRUE(QFileInfo::exists(socket)) << instance.readAllStandardError().constData();

    // Long names make the answer far larger than what a socket's buffer holds.
    QStringList files;
    // 2000 files whose names are padded to four digits and carry 150 x's, such as "file 0007
    // xxx...".
    for (int i = 0; i < 2000; ++i) {
        files << home.filePath(QString("file %1 %2.pdf").arg(i, 4, 10, QChar('0')).arg(QString(150, 'x')));
        ASSERT_TRUE(writeFileSafely(files.last(), "%PDF-1.4\n%%EOF\n"));
    }
    start(client, QStringList{"--process"} + files);
    ASSERT_TRUE(waitUntilHeld()) << instance.readAllStandardError().constData();
    // SIGTERM arrives while a job is held; the instance must still send a cancelled line for each
    // of the 2000 files before it exits.
    ASSERT_EQ(::kill(pid_t(instance.processId()), SIGTERM), 0);

    ASSERT_TRUE(waitForExit(client, 300000));
    const QByteArray err = client.readAllStandardError();
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_FALSE(err.contains("without an answer")) << err.right(300).constData();
    QSet<QByteArray> answered;
    // mid(11) skips the 11 characters of "cancelled: ", leaving the encoded file name.
    for (const QByteArray& line : err.split('\n'))
        if (line.startsWith("cancelled: "))
            answered.insert(line.mid(11));
    QStringList unanswered;
    // The names are compared in their encoded form, as the client printed them.
    for (const QString& file : files)
        if (!answered.contains(QFile::encodeName(file)))
            unanswered << file;
    EXPECT_TRUE(unanswered.isEmpty()) << unanswered.size() << " files unanswered, such as "
                                      << unanswered.value(0).toStdString();
    EXPECT_TRUE(waitForExit(instance, 120000));
}
