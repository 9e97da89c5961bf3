// The running application's end of the scripting protocol, and the socket it listens on.
#pragma once

#include "Application/Source/Scripting/ScriptProtocol.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

// Where the answer to one request goes: a line per ended job, then the result.  After
// finish() further calls do nothing.
class CScriptReplyChannel {
public:
    virtual ~CScriptReplyChannel() = default;
    virtual void jobEnded(const CJobEnd& end) = 0;
    virtual void finish(bool finished, const QString& error = QString()) = 0;
};

// The answer printed for the user of this very process (a start that became the instance,
// or a headless run): the lines go through a CScriptReplyPrinter.
class CPrintingReplyChannel : public CScriptReplyChannel {
public:
    explicit CPrintingReplyChannel(FILE* out = stdout, FILE* err = stderr) : m_printer(out, err) {}
    void jobEnded(const CJobEnd& end) override;
    void finish(bool finished, const QString& error = QString()) override;
    bool isFinished() const { return m_printer.done(); }
    int exitCode() const { return m_printer.exitCode(); }

private:
    CScriptReplyPrinter m_printer;
};

// The socket's path: "com.mirrat.Vantrim.socket" in $XDG_RUNTIME_DIR when that is an
// absolute path to a private folder of this user (a folder, no symbolic link, ours, open to
// nobody else), else in the private folder "vantrim-<uid>" of the temporary folder, made 0700
// when missing.  An existing "vantrim-<uid>" that is a symbolic link, is not a folder, is not
// ours or is open to others is refused: the answer is empty, with a reason.
QString scriptSocketPath(QString* error = nullptr);

// Listens on the socket and hands each well-formed request to the handler.
//
// - A peer whose user id (SO_PEERCRED) is not ours is disconnected before anything of it
//   is read.
// - A request is one line of at most CScriptRequest::kMaxRequestBytes; a longer one, a line
//   that is no request, or a peer that sends nothing whole within the time limit, gets a
//   refusing result line and is disconnected.  Nothing else on the server changes.
// - listen() takes over a socket file only when a connection to it is refused (left by a
//   program that died); it fails when another instance answers there or is too busy to
//   accept (its backlog is full), and never removes anything but a socket.
// - Destroying the server first writes out every answer still waiting to be sent (an instance
//   that quits answers first), as long as each peer reads; a peer that reads nothing for
//   kDeliveryTimeoutMs is given up.
class CScriptServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const CScriptRequest&, std::shared_ptr<CScriptReplyChannel>)>;

    explicit CScriptServer(Handler handler, QObject* parent = nullptr);
    ~CScriptServer() override;

    bool listen(const QString& path, QString* error = nullptr);
    QString path() const;
    // How long a peer may take to send its request.
    void setRequestTimeout(int milliseconds) { m_requestTimeoutMs = milliseconds; }
    // How long a peer may read nothing of an answer that the server writes out as it goes.
    void setDeliveryTimeout(int milliseconds) { m_deliveryTimeoutMs = milliseconds; }

    static constexpr int kDeliveryTimeoutMs = 30000;

private:
    void acceptConnections();
    void deliverAnswers();
    void readRequest(QLocalSocket* socket);

    Handler m_handler;
    QLocalServer* m_server;
    int m_requestTimeoutMs = 10000;
    int m_deliveryTimeoutMs = kDeliveryTimeoutMs;
};

// Whether a program listens on the socket at path (an instance is running), busy or not.
bool scriptInstanceAnswers(const QString& path);

// Sends the request to the instance on the socket at path and prints its answer as it
// comes.  Answers the exit code; nothing when no instance listens there (the connection is
// refused or there is no socket: the caller then becomes the instance).  An instance too
// busy to accept is given busyWaitMs; the request goes only to a program of this user (its
// credentials are checked before anything is sent), else nothing is sent and the answer is
// kExitNotFinished.
std::optional<int> sendScriptRequest(const QString& path, const CScriptRequest& request, FILE* out = stdout,
                                     FILE* err = stderr, int busyWaitMs = 60000);
