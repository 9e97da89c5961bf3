#include "Application/Source/Scripting/ScriptServer.h"

#include "Application/Source/Foundation/FileNaming.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// A folder only this user can reach: a folder itself (no symbolic link), ours, nothing for group
// or others.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// The private folder that holds the socket when there is no usable runtime folder.
QString privateSocketFolder(QString* error)
{
    const QString folder = QDir::tempPath() + QStringLiteral("/vantrim-%1").arg(::geteuid());
    const QByteArray name = CFileNaming::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        fail(error, QStringLiteral("%1 cannot be made: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return QString();
    }
    if (!isPrivateFolder(name)) {
        fail(error, QStringLiteral("%1 is not a private folder of this user").arg(folder));
        return QString();
    }
    return folder;
}

// The user id of the program at the other end of a connected local socket.
std::optional<uid_t> peerUser(int fd)
{
    struct ucred credentials;
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

// What is at a socket path, found by connecting without waiting.  Only a refused connection
// proves that nobody listens there: a full backlog (a live but busy instance) is Busy.
enum class SocketState { Answering, Busy, Dead, Missing, Failed };

struct Probe {
    SocketState state = SocketState::Failed;
    int fd = -1; // the connection, for Answering
    int error = 0;
};

Probe probeSocket(const QByteArray& path)
{
    Probe probe;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path)) {
        probe.error = ENAMETOOLONG;
        return probe;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        probe.error = errno;
        return probe;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        probe.state = SocketState::Answering;
        probe.fd = fd;
        return probe;
    }
    probe.error = errno;
    ::close(fd);
    switch (probe.error) {
    case EAGAIN:
        probe.state = SocketState::Busy;
        break;
    case ECONNREFUSED:
        probe.state = SocketState::Dead;
        break;
    case ENOENT:
        probe.state = SocketState::Missing;
        break;
    default:
        break;
    }
    return probe;
}

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Held while an instance checks the socket path and starts listening there, so that two
// instances starting at once never both take a socket for dead and remove each other's.
class CListenLock {
public:
    explicit CListenLock(const QByteArray& socketPath)
        : m_fd(::open((socketPath + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~CListenLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CListenLock(const CListenLock&) = delete;
    CListenLock& operator=(const CListenLock&) = delete;

private:
    int m_fd;
};

// The peer's user id is ours.
bool isOwnPeer(QLocalSocket* socket)
{
    const std::optional<uid_t> user = peerUser(static_cast<int>(socket->socketDescriptor()));
    return user && *user == ::geteuid();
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
    // The runtime folder must pass the checks of the fallback: after "su" without "-l" it still
    // names the folder of the user before, whose instance would take the requests.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString folder;
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(CFileNaming::encodeName(QDir::cleanPath(runtime))))
        folder = QDir::cleanPath(runtime);
    else
        folder = privateSocketFolder(error);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + kSocketName;
}

CScriptServer::CScriptServer(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)), m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &CScriptServer::acceptConnections);
}

CScriptServer::~CScriptServer()
{
    deliverAnswers();
    m_server->close(); // removes the socket file
}

// The lines of an answer wait in their socket's buffer until the event loop writes them; an
// instance that quits (SIGTERM during a long request, say) ends its event loop with them still
// there.  They are written out here, waiting as long as each peer reads, however slowly: only a
// peer that has read nothing for the delivery time limit is taken to have stopped reading.
void CScriptServer::deliverAnswers()
{
    for (QLocalSocket* socket : m_server->findChildren<QLocalSocket*>()) {
        QDeadlineTimer stalled(m_deliveryTimeoutMs);
        while (socket->state() != QLocalSocket::UnconnectedState && socket->bytesToWrite() > 0 &&
               !stalled.hasExpired()) {
            const qint64 waiting = socket->bytesToWrite();
            socket->waitForBytesWritten(int(std::max<qint64>(1, stalled.remainingTime())));
            if (socket->bytesToWrite() < waiting)
                stalled.setRemainingTime(m_deliveryTimeoutMs);
        }
    }
}

bool CScriptServer::listen(const QString& path, QString* error)
{
    const QByteArray name = CFileNaming::encodeName(path);
    const CListenLock lock(name);
    const Probe probe = probeSocket(name);
    switch (probe.state) {
    case SocketState::Answering:
        ::close(probe.fd);
        return fail(error, QStringLiteral("another instance answers on %1").arg(path));
    case SocketState::Busy:
        return fail(error, QStringLiteral("another instance listens on %1 (busy)").arg(path));
    case SocketState::Dead: {
        // Left by a program that died; anything but a socket stays.
        struct stat info;
        if (::lstat(name.constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
            return fail(error, QStringLiteral("%1 is no socket").arg(path));
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            return fail(error, QStringLiteral("%1 cannot be removed: %2").arg(path, errorText(errno)));
        break;
    }
    case SocketState::Missing:
        break;
    case SocketState::Failed:
        return fail(error, QStringLiteral("%1 cannot be checked: %2").arg(path, errorText(probe.error)));
    }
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
    const Probe probe = probeSocket(CFileNaming::encodeName(path));
    if (probe.fd >= 0)
        ::close(probe.fd);
    return probe.state == SocketState::Answering || probe.state == SocketState::Busy;
}

std::optional<int> sendScriptRequest(const QString& path, const CScriptRequest& request, FILE* out, FILE* err,
                                     int busyWaitMs)
{
    const QByteArray name = CFileNaming::encodeName(path);
    // A live instance whose backlog is full takes the connection once it gets to it.
    Probe probe = probeSocket(name);
    QElapsedTimer waited;
    waited.start();
    while (probe.state == SocketState::Busy && waited.elapsed() < busyWaitMs) {
        QThread::msleep(20);
        probe = probeSocket(name);
    }
    if (probe.state == SocketState::Busy) {
        std::fprintf(err, "vantrim: the running Vantrim does not take requests on %s; nothing was sent\n",
                     CFileNaming::printable(path).constData());
        return kExitNotFinished;
    }
    if (probe.state != SocketState::Answering)
        return std::nullopt;
    // Only a program of this user may receive the request (and print its answer).
    const std::optional<uid_t> owner = peerUser(probe.fd);
    if (!owner || *owner != ::geteuid()) {
        ::close(probe.fd);
        std::fprintf(err, "vantrim: the program answering on %s is not run by this user; nothing was sent\n",
                     CFileNaming::printable(path).constData());
        return kExitNotFinished;
    }
    QLocalSocket socket;
    if (!socket.setSocketDescriptor(probe.fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(probe.fd);
        std::fprintf(err, "vantrim: %s\n", CFileNaming::printable(socket.errorString()).constData());
        return kExitNotFinished;
    }
    socket.write(request.toLine());
    socket.waitForBytesWritten(10000);
    CScriptReplyPrinter printer(out, err);
    // Every line is read into one buffer of the largest size a line may have (kMaxRequestBytes):
    // a new buffer that size for each line made a long answer slow to read.
    QByteArray line(CScriptRequest::kMaxRequestBytes + 1, Qt::Uninitialized);
    const auto handleLines = [&] {
        while (socket.canReadLine() && !printer.done()) {
            const qint64 length = socket.readLine(line.data(), line.size());
            printer.handleLine(QByteArray::fromRawData(line.constData(), qsizetype(std::max<qint64>(0, length))));
        }
    };
    while (!printer.done()) {
        handleLines();
        if (printer.done() || !socket.waitForReadyRead(-1)) {
            handleLines();
            break;
        }
    }
    if (!printer.done())
        std::fprintf(err, "vantrim: the running Vantrim closed the connection without an answer\n");
    return printer.exitCode();
}
