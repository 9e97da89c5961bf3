// A wizard: shows the current page of the current page group, moves with Continue and
// Back, and keeps the undo stack of the edits made on its pages.
#pragma once

#include "Application/Source/Foundation/KeyValueTree.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUndoStack>

class CWizardPageController;
class CWizardPageGroupController;
class QAction;
class QPushButton;
class QUndoCommand;
class QWidget;

// The wizard follows its current group: whatever changes the group's current page
// (Continue, Back, a list of the pages, a subclass), the wizard shows that page in the
// content view.  Undo and redo first show the page on which the edit was made (undo
// and redo of the stack go through undo() and redo() of the wizard for that).
//
//   CWizardController wizard;
//   wizard.setContentView(pageArea);
//   wizard.setButtons(continueButton, backButton);
//   wizard.installUndoShortcuts(window);
//   wizard.setInitialPageGroup(basicGroup);     // shows its first page
class CWizardController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString continueButtonTitle READ continueButtonTitle NOTIFY continueButtonTitleChanged)
    Q_PROPERTY(QString backButtonTitle READ backButtonTitle NOTIFY backButtonTitleChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY canGoBackChanged)
public:
    explicit CWizardController(QObject* parent = nullptr);
    ~CWizardController() override;

    // What the pages edit.
    CKeyValueTree* content() { return &m_content; }
    QUndoStack* undoStack() { return &m_undoStack; }

    QWidget* contentView() const { return m_contentView; }
    void setContentView(QWidget* view);
    // The window's buttons: their titles follow the wizard, Continue is the default
    // button and Back is enabled only where it leads to a page.
    void setButtons(QPushButton* continueButton, QPushButton* backButton);
    // Ctrl+Z undoes and Ctrl+Shift+Z redoes in the window.
    void installUndoShortcuts(QWidget* window);

    CWizardPageGroupController* initialPageGroup() const { return m_initialGroup; }
    void setInitialPageGroup(CWizardPageGroupController* group);
    // The initial group is made current when there is no current group yet.
    CWizardPageGroupController* currentPageGroup();
    void setCurrentPageGroup(CWizardPageGroupController* group);

    CWizardPageController* currentPage() const { return m_currentPage; }
    void setCurrentPage(CWizardPageController* page);

    QString continueButtonTitle() const { return m_continueTitle; }
    QString backButtonTitle() const { return m_backTitle; }
    bool canGoBack() const;

public slots:
    void actionContinue();
    void actionBack();
    void undo();
    void redo();

signals:
    void continueButtonTitleChanged();
    void backButtonTitleChanged();
    void canGoBackChanged();
    void currentPageChanged(CWizardPageController* page);

private:
    void setContinueButtonTitle(const QString& title);
    void rememberEditPages();
    void showPageOf(const QUndoCommand* command);

    CKeyValueTree m_content;
    QUndoStack m_undoStack;
    QPointer<QWidget> m_contentView;
    QPointer<CWizardPageGroupController> m_initialGroup;
    QPointer<CWizardPageGroupController> m_currentGroup;
    QMetaObject::Connection m_groupConnection;
    QPointer<CWizardPageController> m_currentPage;
    QString m_continueTitle = QStringLiteral("Continue");
    QString m_backTitle = QStringLiteral("Go Back");
    // The page that was current when each command of the undo stack was pushed.
    QHash<const QUndoCommand*, QPointer<CWizardPageController>> m_editPages;
    bool m_replaying = false; // inside undo() or redo()
};
