#include "Application/Source/ApplicationWindows.h"

#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/VantrimController.h"

#include <QCoreApplication>

void installApplicationWindows()
{
    if (!CBetterDocumentController::sharedDocumentController())
        new CVantrimDocumentController(QCoreApplication::instance());
    CInteraction::setPasswordPrompt(std::make_shared<CAskPasswordSheet>());

    CApplicationWindows& windows = CVantrimController::windows();
    windows.showDocumentList = [] { CDocumentListWindowController::instance().showWindow(); };
    windows.openSettingsDocument = [](const QString& path) {
        CError error;
        auto* controller = CBetterDocumentController::sharedDocumentController();
        if (!controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error) && error.isError())
            CInteraction::errorPresenter().presentError(error);
    };
    windows.addDocument = [](const QString& path) {
        CDocumentListController::instance().addDocumentURL(QUrl::fromLocalFile(path));
    };

    // A job handed to the queue shows the queue window.
    CJobQueueController& queue = CJobQueueController::instance();
    auto count = std::make_shared<qsizetype>(queue.countOfActiveJobs());
    QObject::connect(&queue, &CJobQueueController::activeJobsChanged, &queue, [&queue, count] {
        if (queue.countOfActiveJobs() > *count)
            CJobQueueWindowController::instance().showWindow();
        *count = queue.countOfActiveJobs();
    });
}
