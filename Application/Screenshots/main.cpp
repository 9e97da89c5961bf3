// Takes a picture of each of the application's windows: vantrim-screenshots DIR [NAME...]
//
// Every window that should be looked at has an entry in windows() below: a name (the
// PNG's file name) and a function that builds the window with sample content.
// scripts/screenshots runs it under Xvfb.
#include "Application/Screenshots/Screenshots.h"
#include "Application/Source/AppKit/AlertAsker.h"
#include "Application/Source/AppKit/HyperAlert.h"
#include "Application/Source/AvatarController.h"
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

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QTest>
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

// The application's document controller (the windows' installation makes it).
CBetterDocumentController& documentController()
{
    if (CBetterDocumentController* shared = CBetterDocumentController::sharedDocumentController())
        return *shared;
    static auto* documents = new CVantrimDocumentController(QCoreApplication::instance());
    return *documents;
}

// A copy of a shipped settings document under its own name, opened in its window on a page of
// the basic or the advanced group.
CZederoOptionsDocument* openSample(const char* shipped, const QString& name, bool advanced, int page)
{
    installSampleSettings();
    const QString path = CFolders::settingsFolder() + QLatin1Char('/') + name + QStringLiteral(".vantrim4");
    QFile::remove(path);
    QFile::copy(CBundle::mainBundle().resourcesPath() + QStringLiteral("/Default Settings/") + QLatin1String(shipped) +
                    QStringLiteral(".vantrim4"),
                path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    CError error;
    CZederoOptionsDocument* document =
        documentController().openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), false, &error);
    if (!document)
        return nullptr;
    CZederoOptionsDocumentWindowController* window = document->mainWindowController();
    if (advanced)
        window->wizard()->setCurrentPageGroup(window->advancedPageGroup());
    window->wizard()->currentPageGroup()->setSelectedPages({page});
    return document;
}

std::unique_ptr<QWidget> windowOf(CZederoOptionsDocument* document)
{
    if (!document)
        return std::make_unique<QLabel>(QStringLiteral("The sample settings could not be opened."));
    return std::unique_ptr<QWidget>(document->window());
}

// The basic viewers page of "Email".
std::unique_ptr<QWidget> settingsWindow() { return windowOf(openSample("Email", QStringLiteral("Email"), false, 2)); }

// "Web" on its usage page: the level its name suggests, named by what it produces.
std::unique_ptr<QWidget> settingsUsage() { return windowOf(openSample("Web", QStringLiteral("Web"), false, 1)); }

// "Print" in the advanced form: quality and resolution boxes limited to the engine's ranges.
std::unique_ptr<QWidget> settingsColorImages()
{
    return windowOf(openSample("Print", QStringLiteral("Print Advanced"), true, 1));
}

// The basic security page with encryption off: the rows below it are disabled.
std::unique_ptr<QWidget> settingsSecurity()
{
    return windowOf(openSample("Web", QStringLiteral("Web Secure"), false, 3));
}

// The appearance page: the document's icon in the well, the "Vantrim Icons" search with the
// installed icons.
std::unique_ptr<QWidget> settingsAppearance()
{
    const QString icons = CBundle::mainBundle().pathForResource(QStringLiteral("AvatarIcons"));
    for (const QString& file : QDir(icons).entryList(QDir::Files))
        QFile::copy(icons + QLatin1Char('/') + file, CFolders::iconsFolder() + QLatin1Char('/') + file);
    CZederoOptionsDocument* document = openSample("Print", QStringLiteral("Print"), false, 4);
    if (!document)
        return windowOf(nullptr);
    auto* chooser = document->window()->findChild<CAvatarController*>();
    for (int index = 0; chooser && index < chooser->directories().size(); ++index) {
        CAvatarSearch* search = chooser->directories().at(index);
        if (search->title() != QLatin1String("Vantrim Icons"))
            continue;
        if (!QTest::qWaitFor([search] { return !search->isScanning(); }, 5000))
            break;
        chooser->selectSearch(index);
        QTest::qWait(300); // the thumbnails
    }
    return windowOf(document);
}

// A document whose quality the engine refuses: Save says why, in a sheet.
std::unique_ptr<QWidget> settingsRefused()
{
    CZederoOptionsDocument* document = openSample("Web", QStringLiteral("Web Low"), true, 1);
    if (!document)
        return windowOf(nullptr);
    document->settings().setValue(QStringLiteral("advanced.color.imageJPEGQuality"), 3);
    document->window()->show();
    (void)QTest::qWaitForWindowExposed(document->window());
    document->saveDocument();
    return windowOf(document);
}

// The history's sample entries: a finished job and a failed one with its log.
void logSampleHistory()
{
    static bool logged = false;
    if (std::exchange(logged, true))
        return;
    QVariantMap done{
        {QStringLiteral("inputUrl"), QUrl::fromLocalFile(QStringLiteral("/home/user/Scans/Invoice 2026-11.pdf"))},
        {QStringLiteral("inputSize"), qint64(4812345)},
        {QStringLiteral("outputSize"), qint64(612345)},
        {QStringLiteral("status"), QStringLiteral("Completed")},
        {QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc().addSecs(-600)}};
    CJobHistoryController::instance().log(done, {QStringLiteral("Images: 12 downsampled to 72 ppi")});
    QVariantMap failed{
        {QStringLiteral("inputUrl"), QUrl::fromLocalFile(QStringLiteral("/home/user/Downloads/Statement.pdf"))},
        {QStringLiteral("inputSize"), qint64(204800)},
        {QStringLiteral("status"), QStringLiteral("Failed")},
        {QStringLiteral("finishDate"), QDateTime::currentDateTimeUtc().addSecs(-300)}};
    CJobHistoryController::instance().log(failed, {QStringLiteral("No password entered for encrypted file."),
                                                   QStringLiteral("The provided password was incorrect.")});
}

// The queue held while a job runs, one job waiting, and the failed job of the history selected
// with its log.
std::unique_ptr<QWidget> queueWindow()
{
    installSampleSettings();
    logSampleHistory();
    CJobQueueController& queue = CJobQueueController::instance();
    const QUrl settings = CDocumentListController::instance().defaultDocument()->url();
    // A job that shows the look of a running one, and one that waits in the held queue.
    queue.setRunning(false);
    auto running =
        CZederoJob::create(QUrl::fromLocalFile(QStringLiteral("/home/user/Documents/Annual Report.pdf")), settings);
    auto held = CZederoJob::create(QUrl::fromLocalFile(QStringLiteral("/home/user/Documents/Brochure.pdf")), settings);
    queue.runJob(running);
    queue.runJob(held);
    running->setMode(CZederoJob::Shrinking);
    running->progress()->setDoubleValue(0.42);
    CJobQueueWindowController& controller = CJobQueueWindowController::instance();
    controller.historyTable()->selectRow(0);
    return std::unique_ptr<QWidget>(controller.window());
}

// The alert of a failed job when no other job waits: the error and its recovery suggestion.
std::unique_ptr<QWidget> jobFailedAlert()
{
    logSampleHistory();
    auto* controller = new CJobQueueWindowController(CJobQueueController::instance());
    controller->showWindow();
    (void)QTest::qWaitForWindowExposed(controller->window());
    controller->window()->activateWindow();
    CAlertErrorPresenter().presentError(CError(
        kApplicationErrorDomain, -1, QStringLiteral("Could not write output PDF to folder \"Scans\"."),
        {{QStringLiteral("recoverySuggestion"), QStringLiteral("Try selecting a different output directory.")}}));
    return std::unique_ptr<QWidget>(controller->window());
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

// The application's icon on its windows and alerts, as the program's start-up sets it.
void useApplicationIcon()
{
    const QString icon = CBundle::mainBundle().pathForResource(QStringLiteral("Vantrim"), QStringLiteral("png"));
    if (!icon.isEmpty())
        QApplication::setWindowIcon(QIcon(icon));
}

// The alert shown as a sheet on the window.
QWidget* visibleAlertOf(QWidget* window)
{
    for (CAlert* alert : window->findChildren<CAlert*>())
        if (alert->isVisible())
            return alert;
    return nullptr;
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
        {"SettingsUsage", settingsUsage},
        {"SettingsColorImages", settingsColorImages},
        {"SettingsSecurity", settingsSecurity},
        {"SettingsAppearance", settingsAppearance},
        {"SettingsRefused",
         [] {
             useApplicationIcon();
             return settingsRefused();
         },
         visibleAlertOf},
        {"JobQueue", queueWindow},
        {"JobFailedAlert",
         [] {
             useApplicationIcon();
             return jobFailedAlert();
         },
         visibleAlertOf},
        {"HyperAlert", hyperAlert},
        {"Preferences", preferences},
    };
}

} // namespace

int main(int argc, char** argv) { return runScreenshots(argc, argv, windows); }
