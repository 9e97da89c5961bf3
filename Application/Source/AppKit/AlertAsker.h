// Asks questions with application-modal alerts.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

// The asker of the windowed application (CInteraction::setAsker()): each question is an
// alert whose buttons answer 1000 + their index.
class CAlertAsker : public CAsker {
public:
    int ask(const CQuestion& question) override;
};

// The error presenter of the windowed application (CInteraction::setErrorPresenter()): the
// error's text and, when it has one, its recovery suggestion (the user info
// "recoverySuggestion") in an alert, as a sheet on the active window (or the first main window
// shown) so that nothing waits for it; modal when no window is shown.  An error about a
// window's contents is a sheet on that window, whatever window is active.
class CAlertErrorPresenter : public CErrorPresenter {
public:
    void presentError(const CError& error) override;
    void presentErrorModalForWindow(const CError& error, QWidget* window) override;

private:
    // A sheet on host; an application-modal alert without one.
    static void presentAlert(const CError& error, QWidget* host);
};
