#pragma once
// Helpers of the crash reporter's tests: time-limited waits, files and scripts, a loopback HTTP
// server, a delegate that records outcomes, and a fixture bundle.

#include "Application/Source/PropertyList/XMLElement.h"
#include "crashreporter/Source/Senders/ReportSender.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTcpServer>
#include <QVariantMap>

#include <functional>

// Runs the event loop until the condition holds or the time is up; answers the condition.
bool waitUntil(const std::function<bool()> &condition, int milliseconds = 10000);
// Runs the event loop for a short while, to see that nothing more happens.
void settle(int milliseconds = 200);

bool writeFile(const QString &path, const QByteArray &bytes);
// An executable shell script at path.
bool writeScript(const QString &path, const QByteArray &body);

// A request the server received.
struct HttpRequest {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// What the server does with a request.
struct HttpAnswer {
    // Silent never answers; Close closes the connection at once without answering.
    enum class Kind { Normal, Silent, Endless, Drip, Close };
    Kind kind = Kind::Normal;
    int status = 200;
    QByteArray headers; // extra header lines, each ending in CRLF
    QByteArray body;
};

// An HTTP/1.1 server on 127.0.0.1 that answers each request by a script and records it. Endless
// answers stop by themselves after 64 MiB, drips after 200 bytes.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::function<HttpAnswer(const HttpRequest &)> script);
    ~LoopbackHttpServer();
    bool isListening() const { return m_server.isListening(); }
    QString url(const QString &path) const;
    const QList<HttpRequest> &requests() const { return m_requests; }
    int connections() const { return m_connections; }

private:
    void serve(class QTcpSocket *socket);
    void answer(class QTcpSocket *socket, const HttpRequest &request);

    QTcpServer m_server;
    std::function<HttpAnswer(const HttpRequest &)> m_script;
    QList<HttpRequest> m_requests;
    int m_connections = 0;
};

// Records the outcomes a sender reports.
class RecordingDelegate : public CReportSenderDelegate {
public:
    void reportSenderDidSucceedSendingReport(CReportSender *) override { ++successes; }
    void reportSenderDidFailSendingReport(CReportSender *, const CReporterError &error) override { errors << error; }
    int outcomes() const { return successes + int(errors.size()); }

    int successes = 0;
    QList<CReporterError> errors;
};

// The report a multipart/form-data body carries in its one field, checking every byte around it;
// empty with a test failure when the body is not what the upload must send.
QByteArray formFieldOfUpload(const HttpRequest &request);

// A bundle <folder>/Vantrim with Contents/Info.plist and, when configuration is not empty, the
// configuration file of the given name in Contents/Resources. Answers the bundle path.
QString makeBundle(const QString &folder, const QVariantMap &info, const QVariantMap &configuration,
                   const QString &configurationName = QStringLiteral("QuorvelCrashReporterDefaults.plist"));

// The file a "preferences" element carries: base64 text of a zlib stream, inflated (at most 2 MiB);
// empty when it does not inflate.
QByteArray inflatedPreferences(const CXMLElement &element);
