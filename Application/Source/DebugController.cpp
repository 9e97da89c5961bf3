/*
 * Registers a builder for a "Debug" window resource that makes a parentless menu with a Crash
 * item. It also keeps one shared controller that loads that resource and, when the user default
 * "debugmenu" is true, adds the menu to the main menu. registerResources is meant to run before
 * the controller is first made, because the constructor loads the resource by that same name.
 */
#include "Application/Source/DebugController.h"

#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <QMenu>

namespace {

QList<QObject*> buildDebugMenu(QObject* owner)
{
    auto* menu = new QMenu;
    // The constructor finds the menu by this object name.
    menu->setObjectName(QStringLiteral("outletDebugMenu"));
    QAction* crash = menu->addAction(QStringLiteral("Crash"));
    crash->setObjectName(QStringLiteral("crashItem"));
    // The item calls the owner's actionCrash by name, at once in the triggering thread; if the
    // owner has no slot by that name, the call does nothing.
    QObject::connect(crash, &QAction::triggered, owner,
                     [owner] { QMetaObject::invokeMethod(owner, "actionCrash", Qt::DirectConnection); });
    return {menu};
}

} // namespace

void CDebugController::registerResources()
{
    CWindowResources::registerBuilder(QStringLiteral("Debug"), buildDebugMenu);
}

void CDebugController::install() { instance(); }

namespace {
QPointer<CDebugController>& sharedController()
{
    static QPointer<CDebugController> shared;
    return shared;
}
} // namespace

CDebugController* CDebugController::instance()
{
    QPointer<CDebugController>& shared = sharedController();
    if (!shared)
        shared = new CDebugController;
    return shared;
}

void CDebugController::releaseInstance() { delete sharedController().data(); }

CDebugController::CDebugController()
{
    m_topLevelObjects = CWindowResources::load(QStringLiteral("Debug"), this);
    m_debugMenu = CWindowResources::outlet<QMenu>(m_topLevelObjects, QStringLiteral("outletDebugMenu"));
    awakeFromNib();
}

CDebugController::~CDebugController() = default;

void CDebugController::awakeFromNib()
{
    if (!m_debugMenu || !CUserDefaults::standard().boolValue(QStringLiteral("debugmenu")))
        return;
    m_debugMenu->setTitle(QStringLiteral("&Debug"));
    CMainMenu::instance().addMenu(m_debugMenu);
}

void CDebugController::actionCrash() { __builtin_trap(); }
