#include "Application/Source/Interaction/ScriptedInteraction.h"

#include <QFileInfo>

namespace {

template <typename T>
T next(std::deque<T>& answers, T fallback)
{
    if (answers.empty())
        return fallback;
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

} // namespace

int CScriptedAsker::ask(const CQuestion& question)
{
    questions.append(question);
    return next(m_answers, int(kNoAnswer));
}

std::optional<QString> CScriptedPasswordPrompt::askPassword(const QString& file)
{
    files.append(file);
    // Only a password that is there is moved out: moving the whole optional makes g++ warn that
    // the string of an empty one may be read uninitialised.
    std::optional<QString> answer;
    if (!m_answers.empty()) {
        if (m_answers.front())
            answer = std::move(*m_answers.front());
        m_answers.pop_front();
    }
    return answer;
}

QStringList CScriptedFileChooser::choose(const CFileChoice& choice)
{
    choices.append(choice);
    return next(m_answers, QStringList());
}

bool CRecordingUrlOpener::open(const QUrl& url)
{
    if (!isOpenable(url))
        return false;
    opened.append(url);
    return true;
}

bool CRecordingUrlOpener::openFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    opened.append(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    return true;
}
