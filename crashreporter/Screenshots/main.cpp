// Takes pictures of the crash reporter's windows: quorvel-screenshots DIR [NAME...]
//
// The reporter opens the bundle named by $VANTRIM_BUNDLE (the build's Vantrim tree) with the
// configuration shipped there, given sample addresses for its senders, and a sample crash log.
// scripts/screenshots runs it under Xvfb with a private home folder.
#include "Application/Screenshots/Screenshots.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "crashreporter/Source/CrashReporter.h"
#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/ReporterUI.h"
#include "crashreporter/Source/Toolkit/Progress.h"
#include "crashreporter/Source/Toolkit/PropertyLists.h"
#include "crashreporter/Source/User Interface/EasySheet.h"
#include "crashreporter/Source/User Interface/MainWindowController.h"
#include "crashreporter/Source/User Interface/ProgressController.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Builds the three windows the shared screenshot runner captures: the reporter's main window, the
// same window with its preview sheet open, and a progress window. All of them share one crash
// reporter, which sampleReporter makes on first use. Before opening the bundle named by
// $VANTRIM_BUNDLE, it writes a sample crash log and installs the shipped configuration with sample
// sender addresses. After opening the bundle, it fills in each user gatherer's fields. setDefaults
// must come before openFile, because openFile returns false and shows no window when there is no
// configuration.
constexpr char kSampleCrash[] = "Signal: 11\nAddress: 0x0\nBacktrace:\n"
                                "/opt/vantrim/Contents/bin/vantrim(+0x1a2b3)[0x55d0c0a1a2b3]\n"
                                "/lib/x86_64-linux-gnu/libc.so.6(+0x3c050)[0x7f0e8e83c050]\n";

void writeSampleCrashLog()
{
    // Uses $XDG_STATE_HOME, else ~/.local/state, and adds the CrashReporter folder, following the
    // <state>/CrashReporter/<bundleName>.crash.log layout that the crash log reader looks in.
    const QString folder = qEnvironmentVariable("XDG_STATE_HOME", QDir::homePath() + QStringLiteral("/.local/state")) +
                           QStringLiteral("/CrashReporter");
    QDir().mkpath(folder);
    QFile log(folder + QStringLiteral("/Vantrim.crash.log"));
    // Truncate makes each run replace the previous sample rather than append a second entry. If
    // the open fails, nothing is written and the gatherer simply finds no log.
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        log.write(kSampleCrash);
}

// The shipped configuration with sample addresses for its senders.
QVariantMap sampleConfiguration(const QString &bundle)
{
    // A missing or unparsable shipped file gives an empty map, so the result then holds only the
    // two sample senders.
    QVariantMap configuration =
        readPropertyListDictionary(bundle + QStringLiteral("/Contents/Resources/QuorvelCrashReporterDefaults.plist"))
            .value_or(QVariantMap());
    QVariantMap senders = configuration.value(QStringLiteral("reportSenders")).toMap();
    // Replaces the sender's whole "defaults" entry with "enabled" plus one key, keeping the
    // sender's other entries. For example, upload becomes defaults {enabled: true, url: <sample>}.
    const auto address = [&senders](const QString &name, const QString &key, const QString &value, bool enabled) {
        QVariantMap sender = senders.value(name).toMap();
        sender.insert(QStringLiteral("defaults"), QVariantMap{{QStringLiteral("enabled"), enabled}, {key, value}});
        senders.insert(name, sender);
    };
    address(QStringLiteral("upload"), QStringLiteral("url"), QStringLiteral("https://reports.mirrat.example/crash"),
            true);
    address(QStringLiteral("mail"), QStringLiteral("recipient"), QStringLiteral("crashes@mirrat.example"), false);
    // senders is a copy taken out of the map, so it has to be put back for the edits to count.
    configuration.insert(QStringLiteral("reportSenders"), senders);
    return configuration;
}

// The reporter of the pictures, made on first use and kept for the run.
CCrashReporter *sampleReporter()
{
    // One reporter for the whole run: mainWindow is called for two entries, and a second
    // CCrashReporter would throw std::logic_error.
    static CScriptedReporterUI ui;
    static CCrashReporter *reporter = [] {
        const QString bundle = qEnvironmentVariable("VANTRIM_BUNDLE");
        writeSampleCrashLog();
        auto *made = new CCrashReporter(&ui);
        // With the defaults set first, defaults() never reads the bundle's file, and openFile
        // keeps this sample configuration.
        made->configuration()->setDefaults(sampleConfiguration(bundle));
        // A failed open is only reported on stderr; the reporter is still returned, and the
        // windows are built from it.
        if (!made->openFile(bundle))
            std::fprintf(stderr, "screenshots: no bundle with a crash reporter configuration at $VANTRIM_BUNDLE\n");
        for (CInformationGatherer *gatherer : made->rootGatherer()->gatherers()) {
            // The cast picks out every user gatherer, whatever name the configuration gives it.
            if (auto *user = qobject_cast<CUserInformationGatherer *>(gatherer)) {
                user->setSubject(QStringLiteral("Quit while shrinking a scanned book"));
                user->setProblemType(QStringLiteral("Crash"));
                user->setDetails(QStringLiteral("I dropped a 300-page PDF on the queue with the Screen settings; "
                                                "after a minute the program quit."));
            }
        }
        return made;
    }();
    return reporter;
}

// Each call makes a new controller over the same shared reporter.
std::unique_ptr<QWidget> mainWindow() { return std::make_unique<CMainWindowController>(sampleReporter()); }

std::unique_ptr<QWidget> progressWindow()
{
    auto window = std::make_unique<CProgressController>();
    // The controller keeps a pointer to this progress, so it lives for the whole run; each call
    // sets its values again.
    static CProgress progress;
    progress.setStatus(QStringLiteral("Uploading"));
    // 0.4 shows the bar at 40 %.
    progress.setDoubleValue(0.4);
    progress.setUserInfo({{QStringLiteral("icon"), QVariant::fromValue(sampleReporter()->targetBundle().icon())}});
    window->setProgress(&progress);
    return window;
}

std::vector<ScreenshotWindow> windows()
{
    return {
        {"reporter-main", mainWindow},
        {"reporter-preview", mainWindow,
         [](QWidget *window) -> QWidget * {
             // This entry's window always comes from mainWindow, which makes a
             // CMainWindowController. The returned sheet is the widget this entry hands back for
             // capture.
             auto *controller = static_cast<CMainWindowController *>(window);
             controller->preview();
             return controller->previewSheet();
         }},
        {"reporter-progress", progressWindow},
    };
}

} // namespace

int main(int argc, char **argv) { return runScreenshots(argc, argv, windows); }
