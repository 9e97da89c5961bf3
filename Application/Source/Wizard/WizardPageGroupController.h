// A group of wizard pages: a chain of pages built from a template, one of them current.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <memory>

class CWizardController;
class CWizardPageController;
class QListWidget;

// The template is a map {"title": ..., "pages": [{"class", "title", "nibName"}, ...]};
// each page is made from its registered class and chained after the page before it.
// The current page changes only when the old page may resign and the new one may become
// current; a refused change leaves everything, including the selection of a list that
// shows the pages (connectList()), as it was.
class CWizardPageGroupController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
public:
    explicit CWizardPageGroupController(QObject* parent = nullptr);
    ~CWizardPageGroupController() override;

    CWizardController* wizard() const;
    void setWizard(CWizardController* wizard);
    QString identifier() const { return m_identifier; }
    void setIdentifier(const QString& identifier) { m_identifier = identifier; }
    QString title() const { return m_title; }
    void setTitle(const QString& title);

    // Builds the title and the pages; entries of unknown classes are left out.
    void loadFromTemplate(const QVariantMap& groupTemplate);

    CWizardPageController* initialPage() const { return m_initialPage.get(); }
    void setInitialPage(std::unique_ptr<CWizardPageController> page);
    // The initial page until a page was made current.
    CWizardPageController* currentPage() const;
    // Answers whether the page is current afterwards.
    bool setCurrentPage(CWizardPageController* page);

    // The chain from the initial page, in order.
    QList<CWizardPageController*> pages() const;
    // The position of the current page in pages() (one index, or none).
    QList<int> selectedPages() const;
    // Makes the page at the first index current (when the pages allow it).
    void setSelectedPages(const QList<int>& indexes);

    // Shows the page titles in the list and ties its current row to selectedPages().
    void connectList(QListWidget* list);

    // Called when the group becomes the wizard's current group, and when Continue is
    // pressed on the last page.  They emit started() and finishedPages().
    virtual void didStart();
    virtual void didFinish();

signals:
    void titleChanged();
    void pagesChanged();
    void currentPageChanged(CWizardPageController* page);
    void selectedPagesChanged();
    void started();
    void finishedPages();

private:
    QPointer<CWizardController> m_wizard;
    QString m_identifier;
    QString m_title;
    std::unique_ptr<CWizardPageController> m_initialPage;
    mutable QPointer<CWizardPageController> m_currentPage;
};
