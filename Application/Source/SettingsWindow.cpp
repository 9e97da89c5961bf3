/*
 * Builds and runs the window of a settings document. A registered builder makes the window's
 * widgets under object names, and the controller finds them by those names. It hands the content
 * view and the Back and Continue buttons to a wizard controller, and gives the wizard a basic and
 * an advanced page group that name each other as alternates. The group shown follows the
 * document's "mode" setting at start and whenever an edit or an undo changes that key. Tool bar
 * actions save, save as, revert and toggle the group, and a close of the window waits until the
 * document agrees to it.
 */
#include "Application/Source/SettingsWindow.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/SettingsPages.h"

#include <QAction>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Informative text of the alert shown before a switch from the basic to the advanced group.
const QString kToggleText = QStringLiteral(
    "If you switch from Basic to Advanced views you will not be able to switch back without losing information.");

// One row of page names on a single line. It is 34 pixels high inside the 36-pixel stack, and both
// scroll bars are off, so it neither wraps nor scrolls.
QListWidget* makeBreadcrumbs(const QString& name)
{
    auto* list = new QListWidget;
    list->setObjectName(name);
    list->setFlow(QListView::LeftToRight);
    list->setWrapping(false);
    list->setFixedHeight(34);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setSpacing(2);
    return list;
}

// The window: a tool bar, breadcrumbs (one list per page group), the page and the buttons.
QList<QObject*> buildDocumentWindow(QObject*)
{
    auto* window = new QMainWindow;
    window->setObjectName(QStringLiteral("outletWindow"));
    window->resize(620, 460);
    auto* toolbar = window->addToolBar(QStringLiteral("Settings"));
    toolbar->setObjectName(QStringLiteral("VantrimDocumentToolbar"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Each row pairs the shown title with an object name. awakeFromNib finds these actions as
    // "action" plus a suffix, so renaming either side leaves findChild with nothing to find.
    const char* const items[][2] = {{"Save", "actionSave"},
                                    {"Save As…", "actionSaveAs"},
                                    {"Revert to Saved", "actionRevertToSaved"},
                                    {"&Basic/Advanced", "actionBasicAdvanced"}};
    // The actions are children of the tool bar and so of the window, which is why findChild on the
    // window reaches them.
    for (const auto& item : items)
        toolbar->addAction(QObject::tr(item[0]))->setObjectName(QLatin1String(item[1]));
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    // The basic list goes in first and the advanced list second, but connectBreadcrumbs finds them
    // by name, not by index.
    auto* crumbs = new QStackedWidget;
    crumbs->setObjectName(QStringLiteral("outletBreadcrumbsControl"));
    crumbs->addWidget(makeBreadcrumbs(QStringLiteral("basicBreadcrumbs")));
    crumbs->addWidget(makeBreadcrumbs(QStringLiteral("advancedBreadcrumbs")));
    crumbs->setFixedHeight(36);
    layout->addWidget(crumbs);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("outletContentView"));
    // Stretch factor 1 gives the content view all the height the breadcrumbs and buttons leave.
    layout->addWidget(content, 1);
    auto* buttons = new QHBoxLayout;
    // The stretch pushes Back and Continue to the right edge.
    buttons->addStretch();
    auto* back = new QPushButton;
    back->setObjectName(QStringLiteral("outletBackButton"));
    auto* next = new QPushButton;
    next->setObjectName(QStringLiteral("outletContinueButton"));
    buttons->addWidget(back);
    buttons->addWidget(next);
    layout->addLayout(buttons);
    window->setCentralWidget(central);
    // The window is the only top-level object; loadWindow picks it out again by "outletWindow".
    return {window};
}

QMainWindow* loadWindow()
{
    // Registers first so that the load finds the builder even when no other caller has registered
    // it yet.
    CZederoOptionsDocumentWindowController::registerResources();
    const QList<QObject*> topLevelObjects = CWindowResources::load(QStringLiteral("VantrimDocument"), nullptr);
    return CWindowResources::outlet<QMainWindow>(topLevelObjects, QStringLiteral("outletWindow"));
}

} // namespace

void CZederoOptionsDocumentWindowController::registerResources()
{
    // The contains check keeps a second controller from registering the builder again.
    if (!CWindowResources::contains(QStringLiteral("VantrimDocument")))
        CWindowResources::registerBuilder(QStringLiteral("VantrimDocument"), buildDocumentWindow);
    CVantrimPageController::registerClasses();
}

// The base class receives the window before awakeFromNib runs, because awakeFromNib reads it
// through window().
CZederoOptionsDocumentWindowController::CZederoOptionsDocumentWindowController(CZederoOptionsDocument* document)
    : CBetterWindowController(loadWindow()), m_document(document)
{
    awakeFromNib();
}

CZederoOptionsDocumentWindowController::~CZederoOptionsDocumentWindowController()
{
    // At the end of the process the user defaults may be gone already: the frame was saved
    // when the application was about to quit.
    if (!QCoreApplication::closingDown())
        saveFrame();
    // The window and its tables go without telling this controller.
    if (window())
        window()->removeEventFilter(this);
    // The pages' views leave the window before the groups (which own the pages) go.
    if (m_wizard)
        m_wizard->setCurrentPageGroup(nullptr);
    // The groups have no parent, so this controller deletes them itself. This happens only after
    // the wizard has let go of their pages.
    delete m_basic;
    delete m_advanced;
    // The window goes last and takes with it the breadcrumb lists, the actions and the View menu,
    // all of which were made as its children.
    delete window();
}

// Null when there is no window or it is not a QMainWindow.
QMainWindow* CZederoOptionsDocumentWindowController::mainWindow() const { return qobject_cast<QMainWindow*>(window()); }

void CZederoOptionsDocumentWindowController::awakeFromNib()
{
    // Order matters here: the groups get the document before their lists are connected and before
    // the first group is set, and the breadcrumb handler is in place before any page changes.
    QMainWindow* window = mainWindow();
    m_wizard = new CZederoWizardController(this);
    m_wizard->setContentView(window->findChild<QWidget*>(QStringLiteral("outletContentView")));
    m_wizard->setButtons(window->findChild<QPushButton*>(QStringLiteral("outletContinueButton")),
                         window->findChild<QPushButton*>(QStringLiteral("outletBackButton")));

    // These two groups are owned by the controller and deleted in its destructor.
    m_basic = new CVantrimBasicPageGroupController;
    m_advanced = new CVantrimAdvancedPageGroupController;
    for (CVantrimPageGroupController* group :
         {static_cast<CVantrimPageGroupController*>(m_basic), static_cast<CVantrimPageGroupController*>(m_advanced)})
        group->setDocument(m_document);
    // Each group names the other, so the toggle can find its target from whichever group is
    // current.
    m_basic->setAlternatePageGroup(m_advanced);
    m_advanced->setAlternatePageGroup(m_basic);
    connectBreadcrumbs();
    m_wizard->setCurrentPageGroup(groupOfMode()); // records "mode" when the settings lack it
    // Cleared after the first group is set, so whatever setting up the group wrote does not make a
    // freshly opened document look edited.
    m_document->updateChangeCount(CDocument::ChangeCleared);

    // Undo and redo of the document's stack; the page of each edit shows itself first.
    auto* undo = m_document->undoStack()->createUndoAction(window, tr("Undo"));
    undo->setShortcut(QKeySequence::Undo);
    auto* redo = m_document->undoStack()->createRedoAction(window, tr("Redo"));
    redo->setShortcut(QKeySequence::Redo);
    window->addAction(undo);
    window->addAction(redo);
    // For example, "Save" finds "actionSave"; the result is null if no such action exists.
    const auto action = [window](const char* name) {
        return window->findChild<QAction*>(QStringLiteral("action") + QLatin1String(name));
    };
    // Ctrl+S and Ctrl+Shift+S belong to the File menu's items, which save the front window's
    // document.
    connect(action("Save"), &QAction::triggered, m_document, [this] { m_document->saveDocument(); });
    connect(action("SaveAs"), &QAction::triggered, m_document, [this] { m_document->saveDocumentAs(); });
    connect(action("RevertToSaved"), &QAction::triggered, m_document, [this] { m_document->revertDocumentToSaved(); });
    // Revert needs a file to go back to and changes to drop.
    QAction* revert = action("RevertToSaved");
    // Enabled only when all three hold: the document exists, it has a file URL and it is edited.
    // For example, an edited document that was never saved has no URL, so Revert stays disabled.
    const auto validateRevert = [this, revert] {
        revert->setEnabled(m_document && !m_document->fileURL().isEmpty() && m_document->isDocumentEdited());
    };
    connect(m_document, &CDocument::documentEditedChanged, revert, validateRevert);
    connect(m_document, &CDocument::fileURLChanged, revert, validateRevert);
    // Run once now, because the two signals fire only on later changes.
    validateRevert();
    connect(action("BasicAdvanced"), &QAction::triggered, this,
            &CZederoOptionsDocumentWindowController::actionToggleBasicAdvanced);
    // The switch is also the item of the window's View menu (the tool bar's action itself).
    auto* view = new QMenu(tr("V&iew"), window);
    view->setObjectName(QStringLiteral("ViewMenu"));
    view->addAction(action("BasicAdvanced"));
    CMainMenu::instance().addWindowMenu(window, view);

    connect(m_document, &CDocument::documentEditedChanged, this, &CZederoOptionsDocumentWindowController::updateTitle);
    connect(m_document, &CDocument::fileURLChanged, this, &CZederoOptionsDocumentWindowController::updateTitle);
    // An undone switch of groups puts "mode" back: the shown group follows it.
    connect(&m_document->settings(), &CKeyValueTree::valueChanged, this, [this](const QString& keyPath) {
        if (CKeyValueTree::affects(keyPath, QStringLiteral("mode")))
            showGroupOfMode();
    });
    updateTitle();
    // The frame is saved at quit because the destructor skips saving once the application is
    // closing down.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &CBetterWindowController::saveFrame);
    setAutosaveName(QStringLiteral("VantrimDocument"));
    setShouldCascadeWindows(true);
}

// Connects each group to its list and keeps the visible list in step with the current group.
void CZederoOptionsDocumentWindowController::connectBreadcrumbs()
{
    auto* stack = mainWindow()->findChild<QStackedWidget*>(QStringLiteral("outletBreadcrumbsControl"));
    auto* basic = stack->findChild<QListWidget*>(QStringLiteral("basicBreadcrumbs"));
    auto* advanced = stack->findChild<QListWidget*>(QStringLiteral("advancedBreadcrumbs"));
    m_basic->connectList(basic);
    m_advanced->connectList(advanced);
    // The stack is the context, so the handler stops once the stack is gone. m_breadcrumbs always
    // names the list that is showing.
    connect(m_wizard, &CWizardController::currentPageChanged, stack, [this, stack, basic, advanced] {
        const bool isBasic = m_wizard->currentPageGroup() == m_basic;
        stack->setCurrentWidget(isBasic ? basic : advanced);
        m_breadcrumbs = isBasic ? basic : advanced;
    });
    // The basic list counts as current until the first page change says otherwise.
    m_breadcrumbs = basic;
}

// Picks the group the "mode" setting names. Anything other than exactly "basic" gives the advanced
// group; a missing key, "Basic" and "advanced" all give advanced.
CVantrimPageGroupController* CZederoOptionsDocumentWindowController::groupOfMode() const
{
    const bool basic = m_document->settings().value(QStringLiteral("mode")).toString() == QLatin1String("basic");
    return basic ? static_cast<CVantrimPageGroupController*>(m_basic)
                 : static_cast<CVantrimPageGroupController*>(m_advanced);
}

void CZederoOptionsDocumentWindowController::showGroupOfMode() { m_wizard->showPageGroup(groupOfMode()); }

void CZederoOptionsDocumentWindowController::actionToggleBasicAdvanced()
{
    auto* current = qobject_cast<CVantrimPageGroupController*>(m_wizard->currentPageGroup());
    // With no current group, or one that is not a page group, the target is the basic group.
    CVantrimPageGroupController* target = current ? current->alternatePageGroup() : m_basic;
    // Only a target whose identifier is "advanced" asks first; any other target is switched to at
    // once.
    if (target->identifier() != QLatin1String("advanced"))
        return m_wizard->switchGroup(target);
    auto* alert = new CAlert;
    alert->setMessageText(tr("Switch to the advanced settings?"));
    alert->setInformativeText(kToggleText);
    alert->addButtonWithTitle(tr("OK"));
    alert->addButtonWithTitle(tr("Cancel"));
    // The QPointer lets the callback notice if the group was destroyed while the sheet was open.
    QPointer<CVantrimPageGroupController> pending(target);
    alert->beginSheetModalForWindow(window(), [this, alert, pending](int code) {
        // deleteLater, because the alert is still running this callback when it is released.
        alert->deleteLater();
        // Only the first button, OK, switches; Cancel leaves the current group shown.
        if ((code == CAlert::kFirstButtonReturn || code == 1) && pending)
            m_wizard->switchGroup(pending);
    });
}

void CZederoOptionsDocumentWindowController::updateTitle()
{
    // Does nothing once the document or the window is gone.
    if (!m_document || !window())
        return;
    window()->setWindowTitle(m_document->windowTitle());
    window()->setWindowModified(m_document->isDocumentEdited());
}

bool CZederoOptionsDocumentWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Closes of the controller's own window are held back while there is a document; all other
    // events fall through to the base class.
    if (watched == window() && event->type() == QEvent::Close && m_document) {
        event->ignore();
        QPointer<CZederoOptionsDocument> document = m_document;
        // The answer may come later, for example after a sheet; the QPointer keeps the callback
        // from using a document that has gone in the meantime.
        m_document->canCloseDocument([document](bool mayClose) {
            if (mayClose && document)
                document->close();
        });
        // Returning true keeps the close from reaching the window; it closes only through
        // document->close().
        return true;
    }
    return CBetterWindowController::eventFilter(watched, event);
}
