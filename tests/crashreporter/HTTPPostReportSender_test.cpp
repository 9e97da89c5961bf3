#include "crashreporter/Source/Senders/HTTPPostReportSender.h"

#include "tests/crashreporter/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kReport = QStringLiteral("<root><user><details>Grüße &amp; \"quotes\"\r\nline</details></user></root>\n");

TEST(UploadAddresses, OnlyHttpsOrLoopbackHttp)
{
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://reports.example.org/upload", true},
        {"http://127.0.0.1:8080/upload", true},
        {"http://127.9.8.7/upload", true},
        {"http://[::1]:8080/upload", true},
        {"http://localhost/upload", true},
        {"http://reports.example.org/upload", false},
        {"http://10.0.0.1/upload", false},
        {"ftp://127.0.0.1/upload", false},
        {"https://user:secret@reports.example.org/", false},
        {"http://user@127.0.0.1/", false},
        {"", false},
        {"reports.example.org/upload", false},
        {"file:///etc/passwd", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CHTTPPostReportSender::isAllowedUploadUrl(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;

    const QUrl loopback(QStringLiteral("http://127.0.0.1/a"));
    const QUrl remote(QStringLiteral("https://reports.example.org/a"));
    EXPECT_TRUE(CHTTPPostReportSender::isAllowedRedirect(loopback, QUrl(QStringLiteral("http://localhost/b"))));
    EXPECT_TRUE(CHTTPPostReportSender::isAllowedRedirect(remote, QUrl(QStringLiteral("https://other.example.org/b"))));
    EXPECT_FALSE(CHTTPPostReportSender::isAllowedRedirect(remote, QUrl(QStringLiteral("http://127.0.0.1/b"))));
    EXPECT_FALSE(CHTTPPostReportSender::isAllowedRedirect(remote, QUrl(QStringLiteral("https://127.0.0.1/b"))));
    EXPECT_FALSE(
        CHTTPPostReportSender::isAllowedRedirect(loopback, QUrl(QStringLiteral("http://reports.example.org/b"))));
}

struct Upload {
    RecordingDelegate delegate;
    CProgress progress;
    CHTTPPostReportSender sender{QStringLiteral("upload")};

    explicit Upload(const QString &url)
    {
        sender.setDelegate(&delegate);
        sender.setProgress(&progress);
        sender.setDefaults({{"enabled", true}, {"url", url}});
    }
    // Sends and waits for the outcome, then a little longer to see that no second one comes.
    void run()
    {
        sender.sendReport(kReport);
        EXPECT_TRUE(waitUntil([this] { return delegate.outcomes() > 0; }, 20000));
        settle();
        EXPECT_EQ(delegate.outcomes(), 1);
        EXPECT_FALSE(sender.isSending());
    }
};

HttpAnswer redirectTo(int status, const QByteArray &location)
{
    return {HttpAnswer::Kind::Normal, status, "Location: " + location + "\r\n", {}};
}

TEST(HTTPPostReportSender, AnswersAndRedirects)
{
    const struct {
        const char *name;
        std::function<HttpAnswer(const HttpRequest &)> script;
        int expectedCode; // 0: success
        QList<QByteArray> expectedMethods;
    } cases[] = {
        {"200",
         [](const HttpRequest &) {
             return HttpAnswer{HttpAnswer::Kind::Normal, 200, {}, "thanks"};
         },
         0,
         {"POST"}},
        {"302 to a page",
         [](const HttpRequest &r) { return r.path == "/upload" ? redirectTo(302, "/thanks") : HttpAnswer{}; },
         0,
         {"POST", "GET"}},
        {"303 to a page",
         [](const HttpRequest &r) { return r.path == "/upload" ? redirectTo(303, "/thanks") : HttpAnswer{}; },
         0,
         {"POST", "GET"}},
        {"307 then 200",
         [](const HttpRequest &r) { return r.path == "/upload" ? redirectTo(307, "/again") : HttpAnswer{}; },
         0,
         {"POST", "POST"}},
        {"404",
         [](const HttpRequest &) {
             return HttpAnswer{HttpAnswer::Kind::Normal, 404, {}, "gone"};
         },
         404,
         {"POST"}},
        {"500",
         [](const HttpRequest &) {
             return HttpAnswer{HttpAnswer::Kind::Normal, 500, {}, "oops"};
         },
         500,
         {"POST"}},
        {"401",
         [](const HttpRequest &) {
             return HttpAnswer{HttpAnswer::Kind::Normal, 401, "WWW-Authenticate: Basic realm=\"reports\"\r\n", {}};
         },
         401,
         {"POST"}},
        {"six redirects",
         [](const HttpRequest &r) {
             const int hop = r.path.mid(2).toInt();
             return redirectTo(302, "/r" + QByteArray::number(hop + 1));
         },
         -1,
         {"POST", "GET", "GET", "GET", "GET", "GET"}},
        {"redirect out of loopback",
         [](const HttpRequest &) { return redirectTo(307, "http://crash-reports.invalid/upload"); },
         -1,
         {"POST"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.script);
        ASSERT_TRUE(server.isListening());
        Upload upload(
            server.url(QString::fromLatin1(c.expectedCode == -1 && c.expectedMethods.size() > 1 ? "/r0" : "/upload")));
        upload.run();

        QList<QByteArray> methods;
        for (const HttpRequest &request : server.requests()) {
            methods << request.method;
            EXPECT_FALSE(request.headers.contains("authorization"));
        }
        EXPECT_EQ(methods, c.expectedMethods);
        for (const HttpRequest &request : server.requests()) {
            if (request.method == "POST")
                EXPECT_EQ(formFieldOfUpload(request), kReport.toUtf8());
            else
                EXPECT_TRUE(request.body.isEmpty());
        }
        if (c.expectedCode == 0) {
            EXPECT_EQ(upload.delegate.successes, 1);
        } else {
            ASSERT_EQ(upload.delegate.errors.size(), 1);
            EXPECT_EQ(upload.delegate.errors[0].code, c.expectedCode);
        }
        EXPECT_EQ(upload.progress.status(), QStringLiteral("Uploading"));
    }
}

TEST(HTTPPostReportSender, StatusErrorsUseOurTexts)
{
    LoopbackHttpServer server([](const HttpRequest &) {
        return HttpAnswer{HttpAnswer::Kind::Normal, 404, "X-Note: server text\r\n", "<h1>Server says: click here</h1>"};
    });
    Upload upload(server.url(QStringLiteral("/upload")));
    upload.run();
    ASSERT_EQ(upload.delegate.errors.size(), 1);
    EXPECT_EQ(upload.delegate.errors[0].domain, QStringLiteral("com.quorvel.CrashCatcher"));
    EXPECT_EQ(upload.delegate.errors[0].localizedDescription, QStringLiteral("not found"));
}

TEST(HTTPPostReportSender, TimeoutsAndEndlessAnswers)
{
    const struct {
        const char *name;
        HttpAnswer::Kind kind;
        std::chrono::milliseconds idle;
        std::chrono::milliseconds total;
        bool succeeds;
    } cases[] = {
        {"silent server", HttpAnswer::Kind::Silent, 400ms, 60s, false},
        {"answer that drips past the total time", HttpAnswer::Kind::Drip, 5s, 1500ms, false},
        {"endless answer", HttpAnswer::Kind::Endless, CHTTPPostReportSender::kIdleTimeout,
         CHTTPPostReportSender::kTotalTimeout, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&c](const HttpRequest &) { return HttpAnswer{c.kind, 200, {}, {}}; });
        Upload upload(server.url(QStringLiteral("/upload")));
        upload.sender.setTimeouts(c.idle, c.total);
        upload.run();
        if (c.succeeds) {
            EXPECT_EQ(upload.delegate.successes, 1);
            EXPECT_EQ(upload.sender.answer().size(), CHTTPPostReportSender::kMaxAnswer);
        } else {
            ASSERT_EQ(upload.delegate.errors.size(), 1);
            EXPECT_EQ(upload.delegate.errors[0].code, int(QNetworkReply::TimeoutError));
            EXPECT_TRUE(upload.delegate.errors[0].localizedDescription.contains(QStringLiteral("timed out")));
        }
    }
}

TEST(HTTPPostReportSender, RefusedAddressesFailBeforeSending)
{
    for (const char *url : {"", "http://crash-reports.invalid/upload", "https://user:pw@crash-reports.invalid/"}) {
        Upload upload(QString::fromLatin1(url));
        upload.run();
        ASSERT_EQ(upload.delegate.errors.size(), 1) << url;
        EXPECT_EQ(upload.delegate.errors[0].code, -1);
    }
}

// Qt's HTTP layer sends a request again by itself when the connection closes before an answer; a
// report must reach the server once per Send, and the failure must say what happened.
TEST(HTTPPostReportSender, AServerThatClosesWithoutAnsweringGetsOnePost)
{
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{HttpAnswer::Kind::Close, 0, {}, {}}; });
    Upload upload(server.url(QStringLiteral("/upload")));
    upload.run();
    settle(1000); // a second request would come now
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(formFieldOfUpload(server.requests()[0]), kReport.toUtf8());
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(upload.delegate.errors.size(), 1);
    EXPECT_TRUE(upload.delegate.errors[0].localizedDescription.contains(QStringLiteral("closed the connection")))
        << upload.delegate.errors[0].localizedDescription.toStdString();
}

TEST(HTTPPostReportSender, NoSecondSendWhileOneRuns)
{
    LoopbackHttpServer server([](const HttpRequest &) { return HttpAnswer{}; });
    Upload upload(server.url(QStringLiteral("/upload")));
    upload.sender.sendReport(kReport);
    upload.run(); // the second send is refused while the first runs
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(upload.delegate.successes, 1);
}

// A certificate made now for 127.0.0.1, signed by itself.
bool makeSelfSignedCertificate(const QString &folder, QSslCertificate *certificate, QSslKey *key)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return false;
    QProcess process;
    process.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-keyout", folder + "/key.pem", "-out", folder + "/cert.pem"});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return false;
    QFile certFile(folder + "/cert.pem");
    QFile keyFile(folder + "/key.pem");
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;
    *certificate = QSslCertificate(certFile.readAll());
    *key = QSslKey(keyFile.readAll(), QSsl::Rsa);
    return !certificate->isNull() && !key->isNull();
}

TEST(HTTPPostReportSender, SelfSignedCertificateFails)
{
    if (!QSslSocket::supportsSsl())
        GTEST_SKIP() << "no TLS backend";
    QTemporaryDir folder;
    QSslCertificate certificate;
    QSslKey key;
    if (!makeSelfSignedCertificate(folder.path(), &certificate, &key))
        GTEST_SKIP() << "no openssl to make a certificate";
    QSslServer server;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    server.setSslConfiguration(configuration);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int requests = 0;
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setParent(&server);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&requests, socket] {
                ++requests;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            });
        }
    });

    Upload upload(QStringLiteral("https://127.0.0.1:%1/upload").arg(server.serverPort()));
    upload.run();
    ASSERT_EQ(upload.delegate.errors.size(), 1);
    EXPECT_EQ(upload.delegate.errors[0].code, int(QNetworkReply::SslHandshakeFailedError));
    EXPECT_EQ(requests, 0);
}

} // namespace
