#include "Application/Source/ApplicationWindows.h"

#include "Application/Source/AppKit/AlertAsker.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/VantrimController.h"

#include <QApplication>
#include <QFileDialog>
#include <QMenu>

namespace {

// Chooses files and folders with the platform's file dialogs.
class CDialogFileChooser : public CFileChooser {
public:
    QStringList choose(const CFileChoice& choice) override
    {
        QWidget* parent = QApplication::activeWindow();
        const QString filter = choice.nameFilters.join(QStringLiteral(";;"));
        switch (choice.mode) {
        case CFileChoice::Mode::OpenFolder: {
            const QString folder = QFileDialog::getExistingDirectory(parent, choice.title, choice.directory);
            return folder.isEmpty() ? QStringList() : QStringList{folder};
        }
        case CFileChoice::Mode::Save: {
            const QString start = choice.directory.isEmpty()
                                      ? choice.suggestedName
                                      : choice.directory + QLatin1Char('/') + choice.suggestedName;
            const QString file = QFileDialog::getSaveFileName(parent, choice.title, start, filter);
            return file.isEmpty() ? QStringList() : QStringList{file};
        }
        case CFileChoice::Mode::OpenFiles:
            if (choice.multiple)
                return QFileDialog::getOpenFileNames(parent, choice.title, choice.directory, filter);
            const QString file = QFileDialog::getOpenFileName(parent, choice.title, choice.directory, filter);
            return file.isEmpty() ? QStringList() : QStringList{file};
        }
        return {};
    }
};

// The application menu with Quit (Ctrl+Q in every window), which asks like the Quit of the
// controller does.
void installApplicationMenu()
{
    static QMenu* menu = nullptr;
    if (menu)
        return;
    menu = new QMenu(QStringLiteral("Vantrim"));
    QAction* quit = menu->addAction(QStringLiteral("Quit Vantrim"), [] {
        if (CVantrimController* controller = CVantrimController::instance())
            controller->terminate();
    });
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    CMainMenu::instance().addMenu(menu);
}

} // namespace

void installApplicationWindows()
{
    if (!CBetterDocumentController::sharedDocumentController())
        CBetterDocumentController::install<CVantrimDocumentController>();
    CInteraction::setAsker(std::make_shared<CAlertAsker>());
    CInteraction::setErrorPresenter(std::make_shared<CAlertErrorPresenter>());
    CInteraction::setFileChooser(std::make_shared<CDialogFileChooser>());
    CInteraction::setPasswordPrompt(std::make_shared<CAskPasswordSheet>());
    installApplicationMenu();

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
