// The program's own window run (runReporterWindows under CReporterApplication, as main has it): an
// exception that nothing in the reporter catches is presented by the reporter that is running.
#include "crashreporter/Source/ReporterProgram.h"

#include "crashreporter/Source/User Interface/MainWindowController.h"
#include "crashreporter/Source/User Interface/ReporterWindows.h"

#include "tests/crashreporter/TestSupport.h"

#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ReporterProgram, AnExceptionInTheEventLoopIsPresentedAndTheReporterGoesOn)
{
    QTemporaryDir folder;
    const QVariantMap mail{{"class", "CMailtoReportSender"}, {"defaults", QVariantMap{{"enabled", true}}}};
    const QString bundle = makeBundle(folder.path(), {{"CFBundleName", "Vantrim"}},
                                      {{"MainWindowNibName", "MainWindow"}, {"reportSenders", QVariantMap{{"mail", mail}}}});
    CReporterWindows windows;

    // Each message box is read and dismissed as it shows; after the first the run is ended.
    QStringList presented;
    QTimer dismiss;
    QObject::connect(&dismiss, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        presented << box->text();
        box->accept();
        QTimer::singleShot(0, [&windows] { QCoreApplication::exit(windows.mainWindow()->isVisible() ? 7 : 8); });
    });
    dismiss.start(20);
    QTimer::singleShot(0, [] { throw std::runtime_error("boom"); });

    EXPECT_EQ(runReporterWindows(bundle, windows), 7); // the main window stayed
    EXPECT_EQ(presented, QStringList{QStringLiteral("An unhandled exception was caught (boom).")});
}

} // namespace
