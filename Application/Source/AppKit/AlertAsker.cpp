/*
 * Presents questions and errors with CAlert. ask runs a blocking alert over the active window and
 * returns its button code. The error presenters choose a host window, and presentAlert either runs
 * the alert application-modal and deletes it at once, or shows it as a sheet on the host that
 * deletes itself when it ends.
 */
#include "Application/Source/AppKit/AlertAsker.h"

#include "Application/Source/AppKit/Alert.h"

#include <QApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QPointer>

int CAlertAsker::ask(const CQuestion& question)
{
    // The active window may be null; the alert then has no parent.
    CAlert alert(QApplication::activeWindow());
    alert.setMessageText(question.messageText);
    alert.setInformativeText(question.informativeText);
    for (const QString& button : question.buttons)
        alert.addButtonWithTitle(button);
    // With no buttons given, an OK button is added, so the answer is at least 1000.
    if (question.buttons.isEmpty())
        alert.addButtonWithTitle(QStringLiteral("OK"));
    return alert.runModal();
}

void CAlertErrorPresenter::presentError(const CError& error)
{
    QWidget* host = QApplication::activeWindow();
    // A hidden or modal active window, such as another alert, is passed over in favour of the
    // first visible QMainWindow.
    if (host && (!host->isVisible() || host->isModal()))
        host = nullptr;
    if (!host) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && qobject_cast<QMainWindow*>(widget)) {
                host = widget;
                break;
            }
        }
    }
    presentAlert(error, host);
}

void CAlertErrorPresenter::presentErrorModalForWindow(const CError& error, QWidget* window)
{
    QWidget* host = window && window->isVisible() ? window->window() : nullptr;
    if (host) { // the window the error is about comes to the front with it
        host->raise();
        host->activateWindow();
    }
    presentAlert(error, host);
}

void CAlertErrorPresenter::presentAlert(const CError& error, QWidget* host)
{
    auto* alert = new CAlert(host);
    alert->setMessageText(error.localizedDescription());
    alert->setInformativeText(error.userInfo().value(QStringLiteral("recoverySuggestion")).toString());
    alert->addButtonWithTitle(QStringLiteral("OK"));
    // An error about a file has the file's name as the alert's title.
    if (const QString path = error.userInfo().value(kFilePathErrorKey).toString(); !path.isEmpty())
        alert->setWindowTitle(QFileInfo(path).fileName());
    if (!host) {
        alert->runModal();
        delete alert;
        return;
    }
    // Once read, the focus is back on the window the alert was about.
    alert->beginSheetModalForWindow(host, [alert, window = QPointer<QWidget>(host)](int) {
        alert->deleteLater();
        if (window && window->isVisible())
            window->activateWindow();
    });
}
