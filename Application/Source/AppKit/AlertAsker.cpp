#include "Application/Source/AppKit/AlertAsker.h"

#include "Application/Source/AppKit/Alert.h"

#include <QApplication>

int CAlertAsker::ask(const CQuestion& question)
{
    CAlert alert(QApplication::activeWindow());
    alert.setMessageText(question.messageText);
    alert.setInformativeText(question.informativeText);
    for (const QString& button : question.buttons)
        alert.addButtonWithTitle(button);
    if (question.buttons.isEmpty())
        alert.addButtonWithTitle(QStringLiteral("OK"));
    return alert.runModal();
}
