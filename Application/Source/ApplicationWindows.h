// Connects the application's windows and menus to the controller.
#pragma once

#include "Application/Source/AppKit/EasyPanel.h"
#include "Application/Source/ZederoPreferencesController.h"

#include <QObject>
#include <QPointer>

#include <memory>

class CApplicationMenus;
class CBetterDocumentController;
class CVantrimController;
class QWidget;

// What installApplicationWindows() set up, kept until it is deleted: the document controller
// (when it made it), the menus, the about panel and the preferences window, and the
// controller's window hooks.  Deleting it closes the open documents and takes all of this
// away again.
class CApplicationWindowsInstallation : public QObject {
    Q_OBJECT
public:
    CApplicationWindowsInstallation();
    ~CApplicationWindowsInstallation() override;

    // The controller that the menus and the last-window rule talk to.
    void setController(CVantrimController* controller);

    CApplicationMenus& menus() const { return *m_menus; }
    // The about panel and the preferences window, made when first shown.
    CEasyPanel* aboutPanel() const { return m_about; }
    CZederoPreferencesController* preferences() const { return m_preferences; }
    void showAboutPanel(const QVariantMap& parameters);
    void showPreferences();

protected:
    // Sees every window shown and hidden, for the last-window rule.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkForLastWindow();

    QPointer<CVantrimController> m_controller;
    QPointer<CBetterDocumentController> m_documents; // made here: deleted here
    std::unique_ptr<CApplicationMenus> m_menus;
    QPointer<CEasyPanel> m_about;
    QPointer<CZederoPreferencesController> m_preferences;
    QPointer<QWidget> m_lastHidden;
    bool m_windowShown = false;
    bool m_checkPending = false;
};

// Makes the document controller, installs the alerts, file choosers and the password sheet,
// builds the menus of every window and fills the hooks of CVantrimController::windows(): the
// document list, the queue window (which also shows itself when a job arrives), settings
// windows, the about panel and the Debug menu. Called after QApplication is made.
//
// The last-window rule: when the last of the application's windows (its main windows and the
// preferences; not alerts or panels) is closed or hidden, the controller decides
// (CVantrimController::lastWindowClosed): without jobs the application quits.
std::unique_ptr<CApplicationWindowsInstallation> installApplicationWindows();
