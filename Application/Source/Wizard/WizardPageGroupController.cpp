/*
 * Builds a chain of wizard pages from a template map and keeps one of them current. The group owns
 * the chain through its initial page; the current page is a non-owning pointer that falls back to
 * the initial page. Changes to the current page pass through the two page hooks and are announced
 * with currentPageChanged, which the wizard and the pages listen to. A QListWidget can mirror the
 * titles and the selection, and a change in the list flows back through setSelectedPages().
 */
#include "Application/Source/Wizard/WizardPageGroupController.h"

#include "Application/Source/Wizard/WizardController.h"
#include "Application/Source/Wizard/WizardPageController.h"

#include <QListWidget>
#include <QSignalBlocker>

CWizardPageGroupController::CWizardPageGroupController(QObject* parent) : QObject(parent) {}

CWizardPageGroupController::~CWizardPageGroupController() = default;

CWizardController* CWizardPageGroupController::wizard() const { return m_wizard; }

void CWizardPageGroupController::setWizard(CWizardController* wizard) { m_wizard = wizard; }

void CWizardPageGroupController::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit titleChanged();
}

void CWizardPageGroupController::loadFromTemplate(const QVariantMap& groupTemplate)
{
    // A template without a title sets an empty title.
    setTitle(groupTemplate.value(QStringLiteral("title")).toString());
    std::unique_ptr<CWizardPageController> first;
    CWizardPageController* last = nullptr;
    for (const QVariant& entry : groupTemplate.value(QStringLiteral("pages")).toList()) {
        const QVariantMap page = entry.toMap();
        std::unique_ptr<CWizardPageController> made = CWizardPageController::create(
            page.value(QStringLiteral("class")).toString(), page.value(QStringLiteral("title")).toString(),
            page.value(QStringLiteral("nibName")).toString());
        if (!made) {
            qWarning("wizard: no page class \"%s\"", qPrintable(page.value(QStringLiteral("class")).toString()));
            continue;
        }
        made->setGroup(this);
        // The raw pointer keeps the tail reachable after ownership moves into the previous page.
        CWizardPageController* raw = made.get();
        // For example, pages [A, unknown, C] give A→C plus one warning.
        if (last)
            last->setNextPage(std::move(made));
        else
            first = std::move(made);
        last = raw;
    }
    // The chain that was loaded before is deleted here when m_initialPage is replaced.
    setInitialPage(std::move(first));
}

void CWizardPageGroupController::setInitialPage(std::unique_ptr<CWizardPageController> page)
{
    // The current page is reset so that currentPage() falls back to the new initial page; both
    // signals let a connected list refill and reselect.
    m_currentPage = nullptr;
    m_initialPage = std::move(page);
    emit pagesChanged();
    emit selectedPagesChanged();
}

CWizardPageController* CWizardPageGroupController::currentPage() const
{
    // m_currentPage is mutable so this const getter can fill in the fallback.
    if (!m_currentPage)
        m_currentPage = m_initialPage.get();
    return m_currentPage;
}

bool CWizardPageGroupController::setCurrentPage(CWizardPageController* page)
{
    CWizardPageController* old = currentPage();
    // The same page succeeds without consulting any hook.
    if (page == old)
        return true;
    // The old page is asked first; if it refuses, canBecomeCurrentPage() is not called. A refusal
    // emits nothing.
    if (!page || (old && !old->canResignCurrentPage()) || !page->canBecomeCurrentPage())
        return false;
    m_currentPage = page;
    emit currentPageChanged(page);
    emit selectedPagesChanged();
    return true;
}

QList<CWizardPageController*> CWizardPageGroupController::pages() const
{
    QList<CWizardPageController*> chain;
    for (CWizardPageController* page = m_initialPage.get(); page; page = page->nextPage())
        chain.append(page);
    return chain;
}

QList<int> CWizardPageGroupController::selectedPages() const
{
    // The result is empty when there is no current page or the current page is not in the chain.
    const qsizetype index = pages().indexOf(currentPage());
    return index < 0 ? QList<int>() : QList<int>{static_cast<int>(index)};
}

void CWizardPageGroupController::setSelectedPages(const QList<int>& indexes)
{
    const QList<CWizardPageController*> chain = pages();
    // An empty list or an out-of-range index changes nothing. For example, {5} with 3 pages leaves
    // the page unchanged, and the signal below moves the list back to its old row.
    if (!indexes.isEmpty() && indexes.first() >= 0 && indexes.first() < chain.size())
        setCurrentPage(chain[indexes.first()]);
    // Observers that asked for another page learn that the selection stayed.
    emit selectedPagesChanged();
}

void CWizardPageGroupController::connectList(QListWidget* list)
{
    const auto fill = [this, list] {
        // The blocker keeps clear() and addItem() from emitting currentRowChanged back into
        // setSelectedPages().
        const QSignalBlocker block(list);
        list->clear();
        for (CWizardPageController* page : pages())
            list->addItem(page->title());
    };
    const auto select = [this, list] {
        const QSignalBlocker block(list);
        const QList<int> selected = selectedPages();
        // With no current page, the row is -1, so nothing is selected.
        list->setCurrentRow(selected.isEmpty() ? -1 : selected.first());
    };
    fill();
    select();
    // The list is the context of these connections, so they end when the list is destroyed.
    connect(this, &CWizardPageGroupController::pagesChanged, list, fill);
    connect(this, &CWizardPageGroupController::selectedPagesChanged, list, select);
    // A row of -1 becomes an empty selection, which leaves the current page as it is.
    connect(list, &QListWidget::currentRowChanged, this,
            [this](int row) { setSelectedPages(row < 0 ? QList<int>() : QList<int>{row}); });
}

void CWizardPageGroupController::didStart() { emit started(); }

void CWizardPageGroupController::didFinish() { emit finishedPages(); }
