// The preferences window: its controls are bound to the application's user defaults.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

// Shows "Skip encrypted files", "Send crash reports" (the reverse of the default
// "DeactivateCrashReporter") and "Show the Debug menu" ("debugmenu"); the last two take
// effect at the next start.
class CZederoPreferencesController : public QObject {
    Q_OBJECT
public:
    explicit CZederoPreferencesController(QObject* parent = nullptr);
    ~CZederoPreferencesController() override;

    static QString windowNibName() { return QStringLiteral("Preferences"); }
    QWidget* window() const { return m_window; }

public slots:
    void showWindow();

public:
    static void registerResources();

private:
    QList<QObject*> m_topLevelObjects;
    QPointer<QWidget> m_window;
};
