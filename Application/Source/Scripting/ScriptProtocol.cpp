/*
 * Encodes and checks the lines of the scripting protocol. A client builds a CScriptRequest and
 * sends toLine(), and the server rebuilds it with fromLine(). fromLine() checks size, JSON shape,
 * command, files and settings in that order and stops at the first refusal with its reason. The
 * server answers with one jobLine() per ended job and one resultLine(). On the client,
 * CScriptReplyPrinter turns those lines into text on out and err and records when the result line
 * has come.
 */
#include "Application/Source/Scripting/ScriptProtocol.h"

#include "Application/Source/Foundation/FileNaming.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kCommand = QStringLiteral("command");
const QString kFiles = QStringLiteral("files");
const QString kUsing = QStringLiteral("using");
const QString kSettings = QStringLiteral("settings");
const QString kFile = QStringLiteral("file");
const QString kStatus = QStringLiteral("status");
const QString kError = QStringLiteral("error");
const QString kOutput = QStringLiteral("output");
const QString kResult = QStringLiteral("result");
const QString kFinished = QStringLiteral("finished");
const QString kFailed = QStringLiteral("failed");

// Compact output has no newline inside, so each object is exactly one line.
QByteArray line(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'; }

// Always returns false, so a check can end with return refuse(...); the reason is dropped when
// error is null.
bool refuse(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

bool isAbsolutePath(const QString& path) { return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(0)); }

// A settings name names a file directly inside the settings folder.
bool isPlainName(const QString& name)
{
    // Refusing "/", "." and ".." keeps the name to a file directly inside the settings folder.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

bool readFiles(const QJsonObject& object, QStringList* files, QString* error)
{
    const QJsonValue value = object.value(kFiles);
    if (!value.isArray())
        return refuse(error, QStringLiteral("the request has no list of files"));
    // An empty list passes, because the loop then has nothing to refuse.
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString() || !isAbsolutePath(item.toString()))
            return refuse(error, QStringLiteral("every file must be given by its absolute path"));
        files->append(item.toString());
    }
    return true;
}

bool readSettings(const QJsonObject& object, CScriptRequest* request, QString* error)
{
    const QJsonValue usingName = object.value(kUsing), settings = object.value(kSettings);
    if (!usingName.isUndefined() && !settings.isUndefined())
        return refuse(error, QStringLiteral("a request names either settings by name or a settings file"));
    if (!usingName.isUndefined() && (!usingName.isString() || !isPlainName(usingName.toString())))
        return refuse(error, QStringLiteral("the settings name must be a plain file name"));
    if (!settings.isUndefined() && (!settings.isString() || !isAbsolutePath(settings.toString())))
        return refuse(error, QStringLiteral("the settings file must be given by its absolute path"));
    if (request->command == CScriptRequest::Command::Open && !(usingName.isUndefined() && settings.isUndefined()))
        return refuse(error, QStringLiteral("opening files takes no settings"));
    // An absent value becomes an empty string, which toLine() leaves out again.
    request->usingName = usingName.toString();
    request->settingsPath = settings.toString();
    return true;
}

} // namespace

QByteArray CScriptRequest::toLine() const
{
    QJsonObject object{{kCommand, command == Command::Process ? QStringLiteral("process") : QStringLiteral("open")},
                       {kFiles, QJsonArray::fromStringList(files)}};
    if (!usingName.isEmpty())
        object.insert(kUsing, usingName);
    if (!settingsPath.isEmpty())
        object.insert(kSettings, settingsPath);
    return line(object);
}

std::optional<CScriptRequest> CScriptRequest::fromLine(const QByteArray& line, QString* error)
{
    // The size is checked before parsing, so an oversized line is never parsed.
    if (line.size() > kMaxRequestBytes) {
        refuse(error, QStringLiteral("the request is too large"));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &parseError);
    if (!document.isObject()) {
        refuse(error, QStringLiteral("the request is no JSON object"));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    CScriptRequest request;
    // A missing or non-string command reads as empty and is refused as unknown; "open" keeps the
    // default Open.
    const QString command = object.value(kCommand).toString();
    if (command == QLatin1String("process"))
        request.command = Command::Process;
    else if (command != QLatin1String("open")) {
        refuse(error, QStringLiteral("unknown command"));
        return std::nullopt;
    }
    if (!readFiles(object, &request.files, error) || !readSettings(object, &request, error))
        return std::nullopt;
    return request;
}

QByteArray CScriptReply::jobLine(const CJobEnd& end)
{
    // Indexed by the enum's order: Finished 0, Cancelled 1, Failed 2.
    static const QString statuses[] = {kFinished, QStringLiteral("cancelled"), kFailed};
    // The error and output keys are added only when non-empty, so a CJobEnd with both empty gives
    // a line with file and status alone.
    QJsonObject object{{kFile, end.file}, {kStatus, statuses[static_cast<int>(end.result)]}};
    if (!end.error.isEmpty())
        object.insert(kError, end.error);
    if (!end.output.isEmpty())
        object.insert(kOutput, end.output);
    return line(object);
}

QByteArray CScriptReply::resultLine(bool finished, const QString& error)
{
    QJsonObject object{{kResult, finished ? kFinished : kFailed}};
    if (!error.isEmpty())
        object.insert(kError, error);
    return line(object);
}

bool CScriptReplyPrinter::handleLine(const QByteArray& line)
{
    // A line that is not a JSON object yields an empty object, which has neither key, so false is
    // returned.
    const QJsonObject object = QJsonDocument::fromJson(line.trimmed()).object();
    // Errors name files too: everything printed is escaped alike.
    const QByteArray error = CFileNaming::printable(object.value(kError).toString());
    if (object.contains(kResult)) {
        m_done = true;
        // Any result other than "finished" leaves exitCode() at kExitNotFinished.
        m_finished = object.value(kResult).toString() == kFinished;
        if (!error.isEmpty())
            std::fprintf(m_err, "vantrim: %s\n", error.constData());
        return true;
    }
    if (!object.contains(kFile))
        return false;
    const QByteArray status = CFileNaming::printable(object.value(kStatus).toString());
    const QByteArray file = CFileNaming::printable(object.value(kFile).toString());
    const QByteArray output = CFileNaming::printable(object.value(kOutput).toString());
    // Example: {"file":"/a.pdf","status":"finished","output":"/a (shrunk).pdf"} prints "finished:
    // /a.pdf -> /a (shrunk).pdf" to out. {"file":"/b.pdf","status":"failed","error":"E"} prints
    // "failed: /b.pdf: E" to err.
    const bool finished = object.value(kStatus).toString() == kFinished;
    if (finished && !output.isEmpty())
        std::fprintf(m_out, "finished: %s -> %s\n", file.constData(), output.constData());
    else if (finished)
        std::fprintf(m_out, "finished: %s\n", file.constData());
    else if (error.isEmpty())
        std::fprintf(m_err, "%s: %s\n", status.constData(), file.constData());
    else
        std::fprintf(m_err, "%s: %s: %s\n", status.constData(), file.constData(), error.constData());
    // Flushes out after each line so that a finished job shows at once.
    std::fflush(m_out);
    return true;
}
