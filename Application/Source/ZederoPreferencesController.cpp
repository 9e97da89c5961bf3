/*
 * Builds the preferences window in code and serves it through CWindowResources. registerResources
 * files buildPreferences under windowNibName(), and the constructor loads that same name and picks
 * the window out of the loaded objects by the object name "outletWindow", so the builder's name
 * and the lookup have to match. Each check box's "checked" property is bound to one key of the
 * standard user defaults. showWindow only brings the loaded window forward and does nothing when
 * the window was not found.
 */
#include "Application/Source/ZederoPreferencesController.h"

#include "Application/Source/AppKit/Binding.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Creates a check box owned by window, named so it can be found by name, and binds its "checked"
// property to key in the standard user defaults; an empty transformer passes no transformer name
// to CBinding. The binding object is created and not kept here.
QCheckBox* addBoundCheckBox(QWidget* window, QVBoxLayout* layout, const QString& title, const QString& name,
                            const QString& key, const QString& transformer = QString())
{
    auto* box = new QCheckBox(title, window);
    box->setObjectName(name);
    new CBinding(box, "checked", &CUserDefaults::standard(), key, transformer);
    layout->addWidget(box);
    return box;
}

// The builder ignores its owner argument. The window has no parent and the Qt::Window flag, so it
// is top-level, and every label, box and button is created with the window as parent and goes away
// with it; the returned list therefore holds only the window.
QList<QObject*> buildPreferences(QObject*)
{
    auto* window = new QWidget(nullptr, Qt::Window);
    // The constructor finds the window by exactly this name; if it changes, m_window stays null
    // and showWindow does nothing.
    window->setObjectName(QStringLiteral("outletWindow"));
    window->setWindowTitle(QStringLiteral("Preferences"));
    auto* layout = new QVBoxLayout(window);

    auto* processing = new QLabel(QStringLiteral("Processing"), window);
    // The bold font is taken from the first heading and reused for the second heading, so both
    // headings look the same.
    QFont bold = processing->font();
    bold.setBold(true);
    processing->setFont(bold);
    layout->addWidget(processing);
    addBoundCheckBox(window, layout, QStringLiteral("Skip encrypted PDF files without asking for a password"),
                     QStringLiteral("skipEncryptedFiles"), QStringLiteral("AlwaysSkipEncryptedPDFFiles"));

    auto* troubleshooting = new QLabel(QStringLiteral("Troubleshooting"), window);
    troubleshooting->setFont(bold);
    layout->addSpacing(8);
    layout->addWidget(troubleshooting);
    // The box is bound through the NSNegateBoolean transformer, so it shows checked when
    // "DeactivateCrashReporter" is false.
    addBoundCheckBox(window, layout, QStringLiteral("Send crash reports"), QStringLiteral("sendCrashReports"),
                     QStringLiteral("DeactivateCrashReporter"), QStringLiteral("NSNegateBoolean"));
    addBoundCheckBox(window, layout, QStringLiteral("Show the Debug menu"), QStringLiteral("showDebugMenu"),
                     QStringLiteral("debugmenu"));
    auto* note = new QLabel(QStringLiteral("These two settings take effect the next time Vantrim starts."), window);
    // A disabled label is drawn greyed out, which sets the note apart from the controls.
    note->setEnabled(false);
    note->setWordWrap(true);
    layout->addWidget(note);

    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
    // The Close button has the reject role, so its rejected signal is what closes the window.
    QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QWidget::close);
    layout->addWidget(buttons);
    // Escape closes the window as its Close button does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
    return {window};
}

} // namespace

void CZederoPreferencesController::registerResources()
{
    CWindowResources::registerBuilder(windowNibName(), buildPreferences);
}

CZederoPreferencesController::CZederoPreferencesController(QObject* parent) : QObject(parent)
{
    // The load is given this controller as owner, and the top-level objects are kept. m_window is
    // a QPointer, so it reads null once the window is deleted.
    m_topLevelObjects = CWindowResources::load(windowNibName(), this);
    m_window = CWindowResources::outlet<QWidget>(m_topLevelObjects, QStringLiteral("outletWindow"));
    // The main menu is installed only when the outlet was found.
    if (m_window)
        CMainMenu::instance().installIn(m_window);
}

CZederoPreferencesController::~CZederoPreferencesController() = default;

void CZederoPreferencesController::showWindow()
{
    if (!m_window)
        return;
    // raise and activateWindow bring a window that is already open to the front and give it focus;
    // show alone would leave it behind other windows.
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
