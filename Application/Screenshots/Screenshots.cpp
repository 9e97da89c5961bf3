/*
 * Shows each window from the list under one QApplication, waits until it is on screen, and saves a
 * PNG of it or of the widget its subject picks. The PNGs go into the folder named by the first
 * argument. runScreenshots filters the entries by the remaining arguments and counts failures.
 * shoot handles one entry and reports the saved path on stdout or the problem on stderr.
 */
#include "Application/Screenshots/Screenshots.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>

#include <cstdio>

namespace {

bool shoot(const ScreenshotWindow& window, const QDir& folder)
{
    std::unique_ptr<QWidget> widget = window.make();
    widget->show();
    // subject may answer null, for example when no alert is visible yet; that counts as a failure.
    QWidget* subject = window.subject ? window.subject(widget.get()) : widget.get();
    if (!subject || !QTest::qWaitForWindowExposed(subject->window(), 5000)) {
        std::fprintf(stderr, "screenshots: %s did not appear\n", window.name);
        return false;
    }
    QTest::qWait(100); // lets layouts and late paints settle
    const QString path = folder.filePath(QString::fromUtf8(window.name) + QStringLiteral(".png"));
    if (!subject->grab().save(path, "PNG")) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int runScreenshots(int argc, char** argv, const std::function<std::vector<ScreenshotWindow>()>& windows)
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fprintf(stderr, "usage: %s DIR [NAME...]\n", argv[0]);
        return 2;
    }
    QDir folder(arguments.first());
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(folder.path()));
        return 1;
    }
    const QStringList only = arguments.mid(1);
    int failures = 0;
    int taken = 0;
    for (const ScreenshotWindow& window : windows()) {
        if (!only.isEmpty() && !only.contains(QString::fromUtf8(window.name)))
            continue;
        // A failure does not stop the loop: later windows are still taken, and the exit status is
        // 1 if any failed.
        failures += shoot(window, folder) ? 0 : 1;
        ++taken;
    }
    if (taken == 0)
        std::printf("screenshots: no windows to take\n");
    return failures == 0 ? 0 : 1;
}
