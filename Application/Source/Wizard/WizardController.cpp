/*
 * Shows the pages of one current page group in a content view and moves between them with
 * Continue, Back and undo. The group's currentPageChanged signal drives setCurrentPage(), which
 * swaps the page views and updates the Continue title and the Back state. actionContinue() and
 * actionBack() never set the shown page themselves; they ask the group, which may refuse. Each
 * change of the undo stack index rebuilds a map from every command to the page that was current
 * when it was pushed. undo() and redo() first show that page, and set m_replaying so the replayed
 * command keeps its page.
 */
#include "Application/Source/Wizard/WizardController.h"

#include "Application/Source/Wizard/WizardPageController.h"
#include "Application/Source/Wizard/WizardPageGroupController.h"

#include <QAction>
#include <QLayout>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QVBoxLayout>
#include <QWidget>

CWizardController::CWizardController(QObject* parent) : QObject(parent)
{
    // Every index change, whether from a push, undo, redo or anything else, rebuilds m_editPages.
    connect(&m_undoStack, &QUndoStack::indexChanged, this, &CWizardController::rememberEditPages);
}

CWizardController::~CWizardController()
{
    // The page views belong to their pages; they leave the content view before it goes.
    if (m_currentPage && m_contentView && m_currentPage->pageView())
        m_currentPage->pageView()->setParent(nullptr);
    // Once this is disconnected, a page change inside the group can no longer reach
    // setCurrentPage() on a wizard that is being destroyed.
    disconnect(m_groupConnection);
    // The stack clears itself when it goes, after the members declared after it.
    disconnect(&m_undoStack, nullptr, this, nullptr);
}

// Only later setCurrentPage() calls place views here; a page that is already current is not moved
// into a newly set view.
void CWizardController::setContentView(QWidget* view)
{
    m_contentView = view;
    // A layout is added only when the view has none; zero margins let the page view fill the whole
    // area.
    if (view && !view->layout()) {
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
    }
}

// Either button may be null and is then skipped. Titles and the enabled state are set once now and
// then follow the signals. Each lambda uses its button as context, so the connection ends when
// that button is destroyed. Calling this again adds a second set of connections.
void CWizardController::setButtons(QPushButton* continueButton, QPushButton* backButton)
{
    if (continueButton) {
        continueButton->setDefault(true);
        continueButton->setText(m_continueTitle);
        connect(this, &CWizardController::continueButtonTitleChanged, continueButton,
                [this, continueButton] { continueButton->setText(m_continueTitle); });
        connect(continueButton, &QPushButton::clicked, this, &CWizardController::actionContinue);
    }
    if (backButton) {
        backButton->setAutoDefault(false);
        backButton->setText(m_backTitle);
        backButton->setEnabled(canGoBack());
        connect(this, &CWizardController::backButtonTitleChanged, backButton,
                [this, backButton] { backButton->setText(m_backTitle); });
        connect(this, &CWizardController::canGoBackChanged, backButton,
                [this, backButton] { backButton->setEnabled(canGoBack()); });
        connect(backButton, &QPushButton::clicked, this, &CWizardController::actionBack);
    }
}

// The window must not be null, since the actions are added to it unconditionally. The window owns
// both actions, and WindowShortcut keeps the keys active while that window is active.
void CWizardController::installUndoShortcuts(QWidget* window)
{
    auto* undoAction = new QAction(QStringLiteral("Undo"), window);
    undoAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    undoAction->setShortcutContext(Qt::WindowShortcut);
    connect(undoAction, &QAction::triggered, this, &CWizardController::undo);
    auto* redoAction = new QAction(QStringLiteral("Redo"), window);
    redoAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    redoAction->setShortcutContext(Qt::WindowShortcut);
    connect(redoAction, &QAction::triggered, this, &CWizardController::redo);
    window->addAction(undoAction);
    window->addAction(redoAction);
}

// If a group is already current, the group is only recorded here, and currentPageGroup() falls
// back to it once the current group is unset or deleted.
void CWizardController::setInitialPageGroup(CWizardPageGroupController* group)
{
    m_initialGroup = group;
    if (!m_currentGroup)
        setCurrentPageGroup(group);
}

CWizardPageGroupController* CWizardController::currentPageGroup()
{
    // m_currentGroup is a QPointer, so a deleted group reads as null here and the initial group is
    // adopted again.
    if (!m_currentGroup && m_initialGroup)
        setCurrentPageGroup(m_initialGroup);
    return m_currentGroup;
}

void CWizardController::setCurrentPageGroup(CWizardPageGroupController* group)
{
    if (group == m_currentGroup)
        return;
    // The old group is detached before the new one is attached, so its page changes stop moving
    // the wizard and its wizard() answers null.
    if (m_currentGroup) {
        disconnect(m_groupConnection);
        m_currentGroup->setWizard(nullptr);
    }
    m_currentGroup = group;
    if (group) {
        group->setWizard(this);
        m_groupConnection =
            connect(group, &CWizardPageGroupController::currentPageChanged, this, &CWizardController::setCurrentPage);
        // The page is shown before didStart(), so handlers of started() already find it in the
        // content view.
        setCurrentPage(group->currentPage());
        group->didStart();
    } else {
        // A null group clears the shown page, so Continue reads "Finish" and Back is disabled.
        setCurrentPage(nullptr);
    }
}

void CWizardController::setCurrentPage(CWizardPageController* page)
{
    if (page == m_currentPage)
        return;
    if (m_currentPage) {
        QWidget* old = m_currentPage->pageView();
        // The old view is detached only while it is still a child of the content view; a view that
        // was moved elsewhere is left alone. Once its parent is null, the view is no longer
        // deleted with the content view.
        if (old && m_contentView && old->parentWidget() == m_contentView) {
            old->hide();
            if (m_contentView->layout())
                m_contentView->layout()->removeWidget(old);
            old->setParent(nullptr);
        }
    }
    m_currentPage = page;
    // Without a content view the page still becomes current but nothing is shown. The geometry is
    // set for content views that have no layout; with a layout, the layout takes over.
    if (QWidget* view = page ? page->pageView() : nullptr; view && m_contentView) {
        view->setParent(m_contentView);
        view->setGeometry(m_contentView->rect());
        if (m_contentView->layout())
            m_contentView->layout()->addWidget(view);
        view->show();
    }
    // A page with a next page gets "Continue"; the last page, or no page, gets "Finish".
    setContinueButtonTitle(page && page->nextPage() ? QStringLiteral("Continue") : QStringLiteral("Finish"));
    // canGoBack() depends on the current page, so it is announced on every change.
    emit canGoBackChanged();
    emit currentPageChanged(page);
}

void CWizardController::setContinueButtonTitle(const QString& title)
{
    // The signal is emitted only for a real change, so connected buttons are not reset needlessly.
    if (title == m_continueTitle)
        return;
    m_continueTitle = title;
    emit continueButtonTitleChanged();
}

bool CWizardController::canGoBack() const
{
    // A page reached outside the current group never enables Back, even when it has a previous
    // page.
    return m_currentPage && m_currentPage->previousPage() && m_currentPage->group() == m_currentGroup;
}

// The command acts on the group's current page, not on m_currentPage. On the last page it only
// calls didFinish() and stays where it is.
void CWizardController::actionContinue()
{
    CWizardPageGroupController* group = currentPageGroup();
    CWizardPageController* page = group ? group->currentPage() : nullptr;
    if (!page)
        return;
    CWizardPageController* next = page->nextPage();
    if (!next) {
        group->didFinish();
        return;
    }
    // The link is set before asking the group so that Back from the next page returns here. For
    // example, with A then B and B's previous page null: Continue on A sets B's previous page to
    // A; if A refuses to resign, B's previous page is null again.
    CWizardPageController* before = next->previousPage();
    next->setPreviousPage(page);
    if (!group->setCurrentPage(next))
        next->setPreviousPage(before); // Continue did not lead there
    // Emitted after either outcome, so the Back button re-reads canGoBack().
    emit canGoBackChanged();
}

// The command follows the previousPage link that actionContinue() set; if a page refuses the
// change, it is ignored.
void CWizardController::actionBack()
{
    CWizardPageGroupController* group = currentPageGroup();
    CWizardPageController* page = group ? group->currentPage() : nullptr;
    if (page && page->previousPage())
        group->setCurrentPage(page->previousPage());
}

// Outside undo() and redo() a change of the index is a push: its command gets the page
// that is current now.  Entries of commands that left the stack are dropped.
void CWizardController::rememberEditPages()
{
    QHash<const QUndoCommand*, QPointer<CWizardPageController>> kept;
    // Only commands still on the stack are copied, so entries of discarded commands disappear with
    // the old hash.
    for (int i = 0; i < m_undoStack.count(); ++i) {
        const QUndoCommand* command = m_undoStack.command(i);
        // After a push the new command sits at index()-1. For example, a push onto 2 commands
        // gives count 3 and index 3, so command 2 gets the current page. During a replay,
        // m_replaying keeps the recorded page instead.
        const bool pushed = !m_replaying && i == m_undoStack.index() - 1;
        kept.insert(command, pushed ? m_currentPage : m_editPages.value(command));
    }
    m_editPages = std::move(kept);
}

void CWizardController::showPageOf(const QUndoCommand* command)
{
    // The method returns with nothing changed when no page was recorded, the page has been deleted
    // (the QPointer is null), or the page has no group.
    CWizardPageController* page = m_editPages.value(command);
    if (!page || !page->group())
        return;
    // The group is made current first, so the wizard follows the group's page change. If the group
    // refuses that page, the group change stays.
    setCurrentPageGroup(page->group());
    page->group()->setCurrentPage(page);
}

void CWizardController::undo()
{
    if (!m_undoStack.canUndo())
        return;
    // The command at index()-1 is the one undo reverts. Its page is shown before the stack undoes
    // it.
    showPageOf(m_undoStack.command(m_undoStack.index() - 1));
    // The flag is restored on leaving the scope, even by an exception.
    const QScopedValueRollback replaying(m_replaying, true);
    m_undoStack.undo();
}

void CWizardController::redo()
{
    if (!m_undoStack.canRedo())
        return;
    // The command at index() is the one redo applies again.
    showPageOf(m_undoStack.command(m_undoStack.index()));
    const QScopedValueRollback replaying(m_replaying, true);
    m_undoStack.redo();
}
