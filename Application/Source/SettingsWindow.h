// The window of a settings document: breadcrumbs of the pages, the page, Back and Continue,
// and a tool bar to switch between the basic and the advanced pages.
#pragma once

#include "Application/Source/AppKit/WindowControllers.h"

#include <QListWidget>
#include <QPointer>

class CVantrimAdvancedPageGroupController;
class CVantrimBasicPageGroupController;
class CVantrimPageGroupController;
class CZederoOptionsDocument;
class CZederoWizardController;
class QMainWindow;

// Made by the document; lives as long as it. Closing the window with edits asks Save, Don't
// Save or Cancel first.
class CZederoOptionsDocumentWindowController : public CBetterWindowController {
    Q_OBJECT
public:
    explicit CZederoOptionsDocumentWindowController(CZederoOptionsDocument* document);
    ~CZederoOptionsDocumentWindowController() override;

    CZederoOptionsDocument* document() const { return m_document; }
    QMainWindow* mainWindow() const;
    CZederoWizardController* wizard() const { return m_wizard; }
    CVantrimBasicPageGroupController* basicPageGroup() const { return m_basic; }
    CVantrimAdvancedPageGroupController* advancedPageGroup() const { return m_advanced; }
    QListWidget* breadcrumbs() const { return m_breadcrumbs; }

    // Basic to advanced asks first (values are converted and cannot be had back); advanced to
    // basic switches at once. The switch is one undo step.
    void actionToggleBasicAdvanced();
    // Shows the pages of the group that "mode" names, with the values the settings hold (after
    // a revert or an undone switch; nothing is converted).
    void showGroupOfMode();
    void updateTitle();

    // The window resource "VantrimDocument".
    static void registerResources();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    void connectBreadcrumbs();
    CVantrimPageGroupController* groupOfMode() const;

    QPointer<CZederoOptionsDocument> m_document;
    CZederoWizardController* m_wizard = nullptr;
    CVantrimBasicPageGroupController* m_basic = nullptr;
    CVantrimAdvancedPageGroupController* m_advanced = nullptr;
    QPointer<QListWidget> m_breadcrumbs;
    bool m_mayClose = false;
};
