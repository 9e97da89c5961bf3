// Scripted stand-ins of the interaction interfaces, for tests and headless checks: each
// answers from a list given beforehand and records what it was asked.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

#include <QList>

#include <deque>

// Answers questions from a list (kNoAnswer when it runs out).
class CScriptedAsker : public CAsker {
public:
    explicit CScriptedAsker(std::deque<int> answers = {}) : m_answers(std::move(answers)) {}
    void addAnswer(int answer) { m_answers.push_back(answer); }
    int ask(const CQuestion& question) override;
    QList<CQuestion> questions;

private:
    std::deque<int> m_answers;
};

// Gives passwords from a list (nothing, a cancel, when it runs out).
class CScriptedPasswordPrompt : public CPasswordPrompt {
public:
    explicit CScriptedPasswordPrompt(std::deque<std::optional<QString>> answers = {}) : m_answers(std::move(answers)) {}
    std::optional<QString> askPassword(const QString& file) override;
    QStringList files;

private:
    std::deque<std::optional<QString>> m_answers;
};

// Chooses from a list of choices (an empty list, a cancel, when it runs out).
class CScriptedFileChooser : public CFileChooser {
public:
    explicit CScriptedFileChooser(std::deque<QStringList> answers = {}) : m_answers(std::move(answers)) {}
    QStringList choose(const CFileChoice& choice) override;
    QList<CFileChoice> choices;

private:
    std::deque<QStringList> m_answers;
};

// Records the URLs it would open (only those CUrlOpener may open) and the files (as file
// URLs; only existing files).
class CRecordingUrlOpener : public CUrlOpener {
public:
    bool open(const QUrl& url) override;
    bool openFile(const QString& path) override;
    QList<QUrl> opened;
};

// Records the errors presented.
class CRecordingErrorPresenter : public CErrorPresenter {
public:
    void presentError(const CError& error) override { errors.append(error); }
    QList<CError> errors;
};
