#pragma once
// The program QuorvelCrashReporter: its command line, its application object and the run of its
// windows. main() only calls quorvelCrashReporterMain(); the tests run the same start-up.

#include <QApplication>

class CReporterWindows;

// QuorvelCrashReporter BUNDLE | --print-report BUNDLE | --help; answers the exit status.
int quorvelCrashReporterMain(int argc, char **argv);

// The reporter's application object. An exception that an event handler lets through (nothing in
// the reporter catches it) is presented by MyNSUncaughtExceptionHandler while the reporter is
// still there; the program then goes on.
class CReporterApplication : public QApplication {
public:
    CReporterApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// Takes the crashed application's bundle and runs the windows until the report is sent or the
// program is ended; answers the exit status: 1 without a configuration, 1 also when the start
// itself threw (the exception is presented first). Needs a running CReporterApplication.
int runReporterWindows(const QString &bundle, CReporterWindows &windows);
