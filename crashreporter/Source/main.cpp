// QuorvelCrashReporter BUNDLE | --print-report BUNDLE | --help
//
// The crash catcher starts this program with the crashed application's bundle folder. The
// program shows the report window; --print-report writes the report to standard output instead
// and sends nothing. Wrong use: a message on standard error and the exit status 2, no window.
// QUORVEL_CRASHREPORTER_AUTOSEND=1 sends the report unattended when it goes to an upload on the
// loopback host (exit status 0 sent, 1 not sent).

#include "crashreporter/Source/ReporterProgram.h"

int main(int argc, char **argv) { return quorvelCrashReporterMain(argc, argv); }
