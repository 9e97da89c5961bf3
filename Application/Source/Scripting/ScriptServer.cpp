#include "Application/Source/Scripting/ScriptServer.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const QString kSocketName = QStringLiteral("com.mirrat.Vantrim.socket");
const char* const kRequestTaken = "vantrimRequestTaken";

// The answer to a request that came over the socket.
class CSocketReplyChannel : public CScriptReplyChannel {
public:
    explicit CSocketReplyChannel(QLocalSocket* socket) : m_socket(socket) {}

    void jobEnded(const CJobEnd& end) override
    {
        if (!m_finished && m_socket)
            m_socket->write(CScriptReply::jobLine(end));
    }

    void finish(bool finished, const QString& error) override
    {
        if (m_finished)
            return;
        m_finished = true;
        if (!m_socket)
            return;
        m_socket->write(CScriptReply::resultLine(finished, error));
        m_socket->disconnectFromServer(); // after the bytes are written
    }

private:
    QPointer<QLocalSocket> m_socket;
    bool m_finished = false;
};

bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

// The private folder that holds the socket when there is no runtime folder.
QString privateSocketFolder(QString* error)
{
    const QString folder = QDir::tempPath() + QStringLiteral("/vantrim-%1").arg(::geteuid());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        fail(error, QStringLiteral("%1 cannot be made: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    struct stat info;
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        fail(error, QStringLiteral("%1 is not a private folder of this user").arg(folder));
        return QString();
    }
    return folder;
}

// The peer's user id is ours.
bool isOwnPeer(QLocalSocket* socket)
{
    struct ucred credentials;
    socklen_t size = sizeof credentials;
    return ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) ==
               0 &&
           size == sizeof credentials && credentials.uid == ::geteuid();
}

void refuse(QLocalSocket* socket, const QString& reason)
{
    socket->setProperty(kRequestTaken, true);
    socket->write(CScriptReply::resultLine(false, reason));
    socket->disconnectFromServer();
}

} // namespace

void CPrintingReplyChannel::jobEnded(const CJobEnd& end)
{
    if (!m_printer.done())
        m_printer.handleLine(CScriptReply::jobLine(end));
}

void CPrintingReplyChannel::finish(bool finished, const QString& error)
{
    if (!m_printer.done())
        m_printer.handleLine(CScriptReply::resultLine(finished, error));
}

QString scriptSocketPath(QString* error)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString folder = QDir::isAbsolutePath(runtime) ? QDir::cleanPath(runtime) : privateSocketFolder(error);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + kSocketName;
}

CScriptServer::CScriptServer(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &CScriptServer::acceptConnections);
}

CScriptServer::~CScriptServer()
{
    m_server->close(); // removes the socket file
}

bool CScriptServer::listen(const QString& path, QString* error)
{
    if (scriptInstanceAnswers(path))
        return fail(error, QStringLiteral("another instance answers on %1").arg(path));
    QLocalServer::removeServer(path); // a socket left by a program that died
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return fail(error, QStringLiteral("cannot listen on %1: %2").arg(path, m_server->errorString()));
    return true;
}

QString CScriptServer::path() const { return m_server->fullServerName(); }

void CScriptServer::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isOwnPeer(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A request larger than the limit fills the buffer without a line end.
        socket->setReadBufferSize(CScriptRequest::kMaxRequestBytes + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        QTimer::singleShot(m_requestTimeoutMs, socket, [socket] {
            if (!socket->property(kRequestTaken).toBool())
                refuse(socket, QStringLiteral("no request came in time"));
        });
        readRequest(socket);
    }
}

void CScriptServer::readRequest(QLocalSocket* socket)
{
    if (socket->property(kRequestTaken).toBool())
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > CScriptRequest::kMaxRequestBytes)
            refuse(socket, QStringLiteral("the request is too large"));
        return;
    }
    socket->setProperty(kRequestTaken, true);
    QString reason;
    const std::optional<CScriptRequest> request =
        CScriptRequest::fromLine(socket->readLine(CScriptRequest::kMaxRequestBytes + 1), &reason);
    if (!request) {
        refuse(socket, reason);
        return;
    }
    m_handler(*request, std::make_shared<CSocketReplyChannel>(socket));
}

bool scriptInstanceAnswers(const QString& path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    return socket.waitForConnected(1000);
}

std::optional<int> sendScriptRequest(const QString& path, const CScriptRequest& request, FILE* out, FILE* err)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000))
        return std::nullopt;
    socket.write(request.toLine());
    socket.waitForBytesWritten(10000);
    CScriptReplyPrinter printer(out, err);
    constexpr qint64 kMaxReplyLine = CScriptRequest::kMaxRequestBytes;
    while (!printer.done()) {
        while (socket.canReadLine() && !printer.done())
            printer.handleLine(socket.readLine(kMaxReplyLine));
        if (printer.done() || !socket.waitForReadyRead(-1)) {
            while (socket.canReadLine() && !printer.done())
                printer.handleLine(socket.readLine(kMaxReplyLine));
            break;
        }
    }
    if (!printer.done())
        std::fprintf(err, "vantrim: the running Vantrim closed the connection without an answer\n");
    return printer.exitCode();
}
