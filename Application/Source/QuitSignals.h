// SIGTERM, SIGINT and SIGHUP as a request to quit, delivered on the main thread.
#pragma once

#include <QObject>

class QSocketNotifier;

// The handler only writes the signal's number into a pipe (async-signal-safe); a notifier on
// the pipe's other end emits received() from the main thread's event loop.  One instance at a
// time; destroying it gives the signals their default action back.
//
//   auto* signals = CQuitSignals::install(&app);
//   connect(signals, &CQuitSignals::received, controller, &CVantrimController::terminateWithoutAsking);
class CQuitSignals : public QObject {
    Q_OBJECT
public:
    // Nullptr when the pipe or the handlers cannot be made.
    static CQuitSignals* install(QObject* parent);
    // Whether a quit signal has come since install() (false once the instance is gone): code that blocks the main thread
    // (a prompt on the terminal) asks this to give up.
    static bool hasArrived();
    ~CQuitSignals() override;

signals:
    void received(int signalNumber);

private:
    CQuitSignals(int readEnd, QObject* parent);
    void drain();

    int m_readEnd;
    QSocketNotifier* m_notifier;
};
