// Takes a picture of each of the application's windows: vantrim-screenshots DIR [NAME...]
//
// Every window that should be looked at has an entry in windows() below: a name (the
// PNG's file name) and a function that builds the window with sample content.
// scripts/screenshots runs it under Xvfb.
#include "Application/Screenshots/Screenshots.h"
#include "Application/Source/AppKit/HyperAlert.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/ZederoPreferencesController.h"

#include <QCoreApplication>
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
    return {
        {"FoundationProgress", progressSample},
        {"HyperAlert", hyperAlert},
        {"Preferences", preferences},
    };
}

} // namespace

int main(int argc, char** argv)
{
    return runScreenshots(argc, argv, windows);
}
