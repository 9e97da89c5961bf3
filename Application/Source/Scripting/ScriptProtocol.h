// The scripting protocol: what `vantrim --process ...` and `vantrim FILE...` send to the
// running application over its local socket, and what comes back.
#pragma once

#include "Application/Source/Scripting/FileProcessor.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

// One connection carries one request: a JSON object on one line (at most kMaxRequestBytes
// with its newline), all paths absolute.  Paths are texts of CFileNaming::decodeName(): a
// byte of a name that is no UTF-8 travels as an unpaired surrogate ("\udce9").
//
//   {"command": "process", "files": ["/a.pdf", "/b.pdf"], "using": "Email"}
//   {"command": "process", "files": ["/a.pdf"], "settings": "/x/Droplet.vantrim4"}
//   {"command": "open", "files": ["/a.pdf", "/s/Web.vantrim4"]}
//
// The answer is a JSON line per ended job, then the result line, then the connection
// closes:
//
//   {"file": "/a.pdf", "status": "finished", "output": "/a (shrunk).pdf"}
//   {"file": "/b.pdf", "status": "failed", "error": "..."}
//   {"result": "failed"}                      ("finished" only when every job finished)
//   {"result": "failed", "error": "..."}      (a refused request)
struct CScriptRequest {
    enum class Command { Open, Process };

    static constexpr qint64 kMaxRequestBytes = 1024 * 1024;

    Command command = Command::Open;
    QStringList files;
    QString usingName;    // process: the name of a settings document in the settings folder
    QString settingsPath; // process: the path of a settings file

    // The request line, newline included.
    QByteArray toLine() const;
    // The request of a line (with or without its newline); nothing, with a reason, when it
    // is no well-formed request.
    static std::optional<CScriptRequest> fromLine(const QByteArray& line, QString* error);
};

// The lines of an answer.
namespace CScriptReply {
QByteArray jobLine(const CJobEnd& end);
QByteArray resultLine(bool finished, const QString& error = QString());
} // namespace CScriptReply

// Exit codes of a scripted start.
enum CScriptExit { kExitFinished = 0, kExitNotFinished = 1, kExitUsage = 2 };

// Prints the lines of an answer for the user: a finished job to out, a failed or cancelled
// one and a refusal to err.  Feed it line by line; done() tells when the result came.
class CScriptReplyPrinter {
public:
    explicit CScriptReplyPrinter(FILE* out = stdout, FILE* err = stderr) : m_out(out), m_err(err) {}

    // Prints the line; answers false for a line that is no answer line (it is then ignored).
    bool handleLine(const QByteArray& line);
    bool done() const { return m_done; }
    // kExitFinished when the result said every job finished, else kExitNotFinished.
    int exitCode() const { return m_done && m_finished ? kExitFinished : kExitNotFinished; }

private:
    FILE* m_out;
    FILE* m_err;
    bool m_done = false;
    bool m_finished = false;
};
