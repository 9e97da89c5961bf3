// The interaction of a run without windows: the terminal and stderr.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

// Asks for a PDF's password on the controlling terminal, without echo; without a terminal
// (or at its end, or when a quit signal comes while it waits) nothing is given, and the file
// is skipped.
class CTerminalPasswordPrompt : public CPasswordPrompt {
public:
    explicit CTerminalPasswordPrompt(QByteArray terminalPath = "/dev/tty") : m_terminalPath(std::move(terminalPath)) {}
    std::optional<QString> askPassword(const QString& file) override;

private:
    QByteArray m_terminalPath;
};

// Writes each error as a line "vantrim: <text>" to stderr, followed by the error's recovery
// suggestion when it has one.
class CStderrErrorPresenter : public CErrorPresenter {
public:
    void presentError(const CError& error) override;
};
