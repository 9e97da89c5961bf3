// The interaction of a run without windows: the terminal and stderr.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

// Asks for a PDF's password on the controlling terminal, without echo; without a terminal
// (or at its end) nothing is given, and the file is skipped.
class CTerminalPasswordPrompt : public CPasswordPrompt {
public:
    std::optional<QString> askPassword(const QString& file) override;
};

// Writes each error as a line "vantrim: <text>" to stderr.
class CStderrErrorPresenter : public CErrorPresenter {
public:
    void presentError(const CError& error) override;
};
