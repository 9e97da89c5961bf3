/*
 * Helpers for the crash reporter tests. They pump the event loop until a condition holds, write
 * files and shell scripts, build a bundle folder with Info.plist and an optional configuration
 * property list, unpack base64 zlib preferences, and check the frame around a multipart upload.
 * LoopbackHttpServer listens on localhost and rebuilds each request from its socket as bytes
 * arrive. It records each request and answers with what the script given at construction returns:
 * a normal reply, silence, an abort, an endless stream or a slow drip. All of it runs on the
 * caller's event loop, so tests must pump events, for example with waitUntil or settle, before
 * requests are served.
 */
#include "tests/crashreporter/TestSupport.h"

#include "Application/Source/PropertyList/PropertyList.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <zlib.h>

// The condition is checked before each pump, so a condition that is already true returns at once
// with no events processed. Each pump runs for up to 20 ms. The result is false once the deadline
// passes with the condition still false.
bool waitUntil(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settle(int milliseconds)
{
    // The condition is never true, so this always pumps events for the whole time.
    waitUntil([] { return false; }, milliseconds);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folder, everything before the last '/' (for "a/b/c.sh" that is "a/b").
    // The result is true only when all the bytes were written.
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeScript(const QString &path, const QByteArray &body)
{
    // Adds an sh shebang line and gives the owner read, write and execute permission, nothing for
    // anyone else.
    return writeFile(path, "#!/bin/sh\n" + body) &&
           QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

LoopbackHttpServer::LoopbackHttpServer(std::function<HttpAnswer(const HttpRequest &)> script)
    : m_script(std::move(script))
{
    // No port is given, so a free one is picked; url reads it back from the server.
    m_server.listen(QHostAddress::LocalHost);
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        // Takes every pending connection on each signal, since one signal can stand for several.
        while (QTcpSocket *socket = m_server.nextPendingConnection())
            serve(socket);
    });
}

LoopbackHttpServer::~LoopbackHttpServer() { m_server.close(); }

QString LoopbackHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

void LoopbackHttpServer::serve(QTcpSocket *socket)
{
    ++m_connections;
    // Parenting the socket to the server makes it deleted with the server.
    socket->setParent(&m_server);
    // The shared buffer keeps this socket's bytes from one readyRead to the next, because a
    // request can arrive in pieces.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        HttpRequest request;
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        // A request line "POST /upload HTTP/1.1" gives method "POST" and path "/upload". Header
        // names are trimmed and lowercased, and lines without a colon, or with a colon first, are
        // skipped.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing content-length counts as 0. The handler waits until the header, the 4 bytes of
        // CRLF CRLF and length body bytes are all buffered.
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        if (buffer->size() < headerEnd + 4 + length)
            return;
        request.body = buffer->mid(headerEnd + 4, length);
        // Drops the request just read, so a following request on the same connection starts at the
        // front of the buffer.
        buffer->remove(0, headerEnd + 4 + length);
        m_requests << request;
        answer(socket, request);
    });
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const HttpRequest &request)
{
    const HttpAnswer reply = m_script(request);
    // Silent leaves the connection open with no reply, and Close aborts it at once.
    if (reply.kind == HttpAnswer::Kind::Silent)
        return;
    if (reply.kind == HttpAnswer::Kind::Close) {
        socket->abort();
        return;
    }
    // Every reply has the reason text "Status" and Connection: close. reply.headers are put in as
    // they are, so each of their lines must end in CRLF.
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n" + reply.headers + "Connection: close\r\n";
    if (reply.kind == HttpAnswer::Kind::Normal) {
        // A normal reply carries Content-Length and the body. disconnectFromHost closes only after
        // the queued bytes are written.
        socket->write(head + "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(head + "Content-Type: text/plain\r\n\r\n");
    auto sent = std::make_shared<qint64>(0);
    // Endless: no length is sent. Each time bytes are written, another 64 KiB of 'x' is added
    // while less than 256 KiB is queued, and the connection closes once 64 MiB has gone out.
    if (reply.kind == HttpAnswer::Kind::Endless) {
        const auto more = [socket, sent] {
            if (*sent >= 64 * 1024 * 1024) {
                socket->disconnectFromHost();
                return;
            }
            if (socket->bytesToWrite() < 256 * 1024)
                *sent += socket->write(QByteArray(64 * 1024, 'x'));
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    // Any other kind drips one "d" every 50 ms. On the 201st tick it stops and disconnects, so 200
    // bytes go out over about 10 s.
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, sent, timer] {
        if (++*sent > 200) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write("d");
    });
    timer->start(50);
}

QByteArray formFieldOfUpload(const HttpRequest &request)
{
    // The header must be exactly this, with a boundary of 36 uppercase hex digits and hyphens.
    static const QRegularExpression contentType(QStringLiteral("^multipart/form-data; boundary=([0-9A-F-]{36})$"));
    const QRegularExpressionMatch match = contentType.match(QString::fromLatin1(request.headers.value("content-type")));
    EXPECT_TRUE(match.hasMatch()) << request.headers.value("content-type").constData();
    if (!match.hasMatch())
        return {};
    const QByteArray boundary = match.captured(1).toLatin1();
    const QByteArray head = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"sf_upload\";  filename=\"Vantrim4\"\r\n"
                            "Content-Type: text/plain\r\n\r\n";
    const QByteArray tail = "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(request.body.startsWith(head));
    EXPECT_TRUE(request.body.endsWith(tail));
    // Returns the bytes between the part header and the trailer. A mismatch fails the test but the
    // slice is still returned.
    return request.body.mid(head.size(), request.body.size() - head.size() - tail.size());
}

QString makeBundle(const QString &folder, const QVariantMap &info, const QVariantMap &configuration,
                   const QString &configurationName)
{
    // The bundle is folder/Vantrim with Contents/Resources. The configuration file is written only
    // when it is not empty.
    const QString bundle = folder + QStringLiteral("/Vantrim");
    QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
    EXPECT_TRUE(CPropertyList::writeFile(bundle + QStringLiteral("/Contents/Info.plist"), info));
    if (!configuration.isEmpty()) {
        EXPECT_TRUE(CPropertyList::writeFile(bundle + QStringLiteral("/Contents/Resources/") + configurationName,
                                             configuration));
    }
    return bundle;
}

QByteArray inflatedPreferences(const CXMLElement &element)
{
    // Strips the CRLF line breaks from the base64 before decoding, then uncompresses into a 2 MiB
    // buffer. Output that does not fit, or data that zlib rejects, gives an empty result.
    const QByteArray zlib = QByteArray::fromBase64(element.text().toLatin1().replace("\r\n", ""));
    QByteArray bytes(2 * 1024 * 1024, '\0');
    uLongf length = uLongf(bytes.size());
    if (uncompress(reinterpret_cast<Bytef *>(bytes.data()), &length, reinterpret_cast<const Bytef *>(zlib.constData()),
                   uLong(zlib.size())) != Z_OK)
        return {};
    bytes.truncate(qsizetype(length));
    return bytes;
}
