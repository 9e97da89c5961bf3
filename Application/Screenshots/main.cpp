// Takes a picture of each of the application's windows: vantrim-screenshots DIR [NAME...]
//
// Every window that should be looked at has an entry in windows() below: a name (the
// PNG's file name) and a function that builds the window with sample content.
// scripts/screenshots runs it under Xvfb.
#include "Application/Screenshots/Screenshots.h"
#include "Application/Source/AppKit/Progress.h"

#include <QLabel>
#include <QProgressBar>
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

// The windows to take pictures of, in order.
std::vector<ScreenshotWindow> windows()
{
    return {
        {"FoundationProgress", progressSample},
    };
}

} // namespace

int main(int argc, char** argv)
{
    return runScreenshots(argc, argv, windows);
}
