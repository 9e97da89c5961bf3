// Takes a picture of each of the application's windows: vantrim-screenshots DIR [NAME...]
//
// Every window that should be looked at has an entry in windows() below: a name (the
// PNG's file name) and a function that builds the window with sample content.
// scripts/screenshots runs it under Xvfb.
#include "Application/Screenshots/Screenshots.h"
#include "Application/Source/AppKit/HyperAlert.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/ApplicationWindows.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsPages.h"
#include "Application/Source/SettingsWindow.h"
#include "Application/Source/Wizard/WizardPageGroupController.h"
#include "Application/Source/ZederoPreferencesController.h"

#include <QCoreApplication>
#include <QFile>
#include <QMainWindow>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// A progress display driven by the foundation's CProgress: shows that the pictures work
// until the application's own windows are registered here.
std::unique_ptr<QWidget> progressSample()
{
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Progress"));
    auto* layout = new QVBoxLayout(window.get());
    auto* status = new QLabel(window.get());
    auto* bar = new QProgressBar(window.get());
    layout->addWidget(status);
    layout->addWidget(bar);
    auto* progress = new CProgress(window.get());
    QObject::connect(progress, &CProgress::statusChanged, status, &QLabel::setText);
    QObject::connect(progress, &CProgress::percentileValueChanged, bar, &QProgressBar::setValue);
    progress->setStatus(QStringLiteral("Compressing images"));
    progress->setDoubleValue(0.42);
    window->resize(360, 90);
    return window;
}

// The shipped settings documents in the settings folder, Email the default.
void installSampleSettings()
{
    const QString folder = CFolders::settingsFolder();
    for (const char* name : {"Email", "Print", "Web"}) {
        const QString file = QStringLiteral("/%1.vantrim4").arg(QLatin1String(name));
        QFile::copy(CBundle::mainBundle().resourcesPath() + QStringLiteral("/Default Settings") + file, folder + file);
    }
    CUserDefaults::standard().setValue(QStringLiteral("defaultDocument"),
                                       QUrl::fromLocalFile(folder + QStringLiteral("/Email.vantrim4")).toString());
    CDocumentListController::instance().setDocuments(std::nullopt);
}

// The windows belong to their controllers, which live until the program ends; the picture
// takes the window itself.
std::unique_ptr<QWidget> documentList()
{
    installSampleSettings();
    CDocumentListWindowController& controller = CDocumentListWindowController::instance();
    controller.table()->selectRow(1);
    return std::unique_ptr<QWidget>(controller.window());
}

std::unique_ptr<QWidget> settingsWindow()
{
    installSampleSettings();
    auto* documents = new CVantrimDocumentController(QCoreApplication::instance());
    CError error;
    CZederoOptionsDocument* document = documents->openDocumentWithContentsOfURL(
        QUrl::fromLocalFile(CFolders::settingsFolder() + QStringLiteral("/Email.vantrim4")), false, &error);
    if (!document)
        return std::make_unique<QLabel>(error.localizedDescription());
    document->mainWindowController()->wizard()->currentPageGroup()->setSelectedPages({2});
    return std::unique_ptr<QWidget>(document->window());
}

std::unique_ptr<QWidget> queueWindow()
{
    installSampleSettings();
    CJobQueueController& queue = CJobQueueController::instance();
    const QUrl settings = CDocumentListController::instance().defaultDocument()->url();
    QVariantMap done{
        {QStringLiteral("inputUrl"), QUrl::fromLocalFile(QStringLiteral("/home/user/Scans/Invoice 2026-11.pdf"))},
        {QStringLiteral("inputSize"), qint64(4812345)},
        {QStringLiteral("outputSize"), qint64(612345)},
        {QStringLiteral("status"), QStringLiteral("Completed")},
        {QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc().addSecs(-600)}};
    CJobHistoryController::instance().log(done);
    QVariantMap failed{
        {QStringLiteral("inputUrl"), QUrl::fromLocalFile(QStringLiteral("/home/user/Downloads/notes.txt"))},
        {QStringLiteral("inputSize"), qint64(2048)},
        {QStringLiteral("status"), QStringLiteral("Failed")},
        {QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc().addSecs(-300)}};
    CJobHistoryController::instance().log(failed);
    // A job that shows the look of a running one, and one that waits in the held queue.
    queue.setRunning(false);
    auto running =
        CZederoJob::create(QUrl::fromLocalFile(QStringLiteral("/home/user/Documents/Annual Report.pdf")), settings);
    auto held = CZederoJob::create(QUrl::fromLocalFile(QStringLiteral("/home/user/Documents/Brochure.pdf")), settings);
    queue.runJob(running);
    queue.runJob(held);
    running->setMode(CZederoJob::Shrinking);
    running->progress()->setDoubleValue(0.42);
    running->progress()->setStatus(QStringLiteral("Compressing images"));
    CJobQueueWindowController& controller = CJobQueueWindowController::instance();
    controller.reloadActiveJobs();
    running->progress()->setDoubleValue(0.42);
    running->progress()->setStatus(QStringLiteral("Compressing images"));
    return std::unique_ptr<QWidget>(controller.window());
}

// The HTML alert as the critical style shows it: the caution sign badged with the icon,
// a two-line text with a link, three buttons.
std::unique_ptr<QWidget> hyperAlert()
{
    auto alert = std::make_unique<CHyperAlert>();
    alert->setAlertStyle(CAlert::CriticalStyle);
    const QString appIcon = CBundle::mainBundle().pathForResource(QStringLiteral("Vantrim"), QStringLiteral("png"));
    alert->setIcon(appIcon.isEmpty() ? alert->style()->standardIcon(QStyle::SP_FileIcon) : QIcon(appIcon));
    alert->setMessageText(QStringLiteral("The document \"Brochure & Flyer.pdf\" could not be saved."));
    alert->setInformativeText(QStringLiteral("The disk is full (less than 1 MB free).\n"
                                             "Read http://www.example.com/help/disk-full for ways to free space."));
    alert->setShowsHelp(true);
    alert->addButtonWithTitle(QStringLiteral("Save"));
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->addButtonWithTitle(QStringLiteral("Don't Save"));
    return alert;
}

std::unique_ptr<QWidget> preferences()
{
    // The controller keeps the window's objects; it lives as long as the application.
    auto* controller = new CZederoPreferencesController(QCoreApplication::instance());
    return std::unique_ptr<QWidget>(controller->window());
}

// The windows to take pictures of, in order.
std::vector<ScreenshotWindow> windows()
{
    // The windows carry the application's menus, as in the running application; what this
    // sets up lives until the program ends.
    static CApplicationWindowsInstallation* installed = installApplicationWindows().release();
    (void)installed;
    return {
        {"FoundationProgress", progressSample},
        {"DocumentList", documentList},
        {"SettingsWindow", settingsWindow},
        {"JobQueue", queueWindow},
        {"HyperAlert", hyperAlert},
        {"Preferences", preferences},
    };
}

} // namespace

int main(int argc, char** argv) { return runScreenshots(argc, argv, windows); }
