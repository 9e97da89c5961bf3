#pragma once
// What the reporter asks of its windows; the windows implement it, and CScriptedReporterUI
// records the calls for headless runs and tests.

#include "crashreporter/Source/ReporterError.h"

#include <QStringList>

class CProgress;

class CReporterUI {
public:
    virtual ~CReporterUI() = default;
    // Shows the main window, asking for the user's attention and bringing the program forward.
    virtual void showMainWindow() = 0;
    virtual void hideMainWindow() = 0;
    virtual void showProgress(CProgress *progress) = 0;
    virtual void hideProgress() = 0;
    // Returns once the user has dismissed the error.
    virtual void presentError(const CReporterError &error) = 0;
    // Ends the program.
    virtual void terminate() = 0;
};

// Records each call as a line ("showMainWindow", "presentError <code> <text>", ...).
class CScriptedReporterUI : public CReporterUI {
public:
    void showMainWindow() override { m_calls << QStringLiteral("showMainWindow"); }
    void hideMainWindow() override { m_calls << QStringLiteral("hideMainWindow"); }
    void showProgress(CProgress *) override { m_calls << QStringLiteral("showProgress"); }
    void hideProgress() override { m_calls << QStringLiteral("hideProgress"); }
    void presentError(const CReporterError &error) override
    {
        m_calls << QStringLiteral("presentError %1 %2").arg(error.code).arg(error.localizedDescription);
    }
    void terminate() override { m_calls << QStringLiteral("terminate"); }

    const QStringList &calls() const { return m_calls; }

private:
    QStringList m_calls;
};
