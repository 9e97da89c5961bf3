/*
 * Keeps a registry of page factories by class name and builds wizard pages from it. The base class
 * is registered on first use. Each page owns its next page through a unique_ptr, so the group's
 * initial page owns the whole chain, while previous-page links do not own anything. A page loads
 * its view from its window resource once, on first request.
 */
#include "Application/Source/Wizard/WizardPageController.h"

#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Wizard/WizardPageGroupController.h"

#include <QHash>
#include <QWidget>

#include <mutex>

namespace {

// This is the single registry shared by registerClass() and create().
struct Classes {
    std::mutex mutex;
    QHash<QString, CWizardPageController::Factory> factories;
};

Classes& classes()
{
    static Classes c;
    static std::once_flag once;
    // call_once registers the base class once, even when the first calls arrive from several
    // threads.
    std::call_once(once, [] {
        c.factories.insert(QStringLiteral("CWizardPageController"), [](const QString& title, const QString& nib) {
            return std::make_unique<CWizardPageController>(title, nib);
        });
    });
    return c;
}

} // namespace

// An empty title becomes "untitled".
CWizardPageController::CWizardPageController(const QString& title, const QString& nibName)
    : m_title(title.isEmpty() ? QStringLiteral("untitled") : title), m_nibName(nibName)
{}

CWizardPageController::~CWizardPageController()
{
    // The chain after this page goes first, from its end, so that a long chain does not
    // recurse once per page.
    std::vector<std::unique_ptr<CWizardPageController>> chain;
    // Each page is cut from its successor before it is stored. With A→B→C, destroying A stores [B,
    // C], then deletes C and then B, each with an empty m_nextPage.
    for (std::unique_ptr<CWizardPageController> next = std::move(m_nextPage); next;) {
        std::unique_ptr<CWizardPageController> after = std::move(next->m_nextPage);
        chain.push_back(std::move(next));
        next = std::move(after);
    }
    while (!chain.empty())
        chain.pop_back();
}

void CWizardPageController::registerClass(const QString& className, Factory factory)
{
    Classes& c = classes();
    std::lock_guard lock(c.mutex);
    // A name that is already registered gets the new factory instead of the old one.
    c.factories.insert(className, std::move(factory));
}

std::unique_ptr<CWizardPageController> CWizardPageController::create(const QString& className, const QString& title,
                                                                     const QString& nibName)
{
    Factory factory;
    {
        Classes& c = classes();
        std::lock_guard lock(c.mutex);
        // The factory is copied under the lock and called after the lock is released, so a factory
        // may itself call registerClass() or create() without blocking on the mutex.
        factory = c.factories.value(className);
    }
    // An unregistered name yields an empty std::function and therefore null.
    return factory ? factory(title, nibName) : nullptr;
}

void CWizardPageController::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit titleChanged();
}

void CWizardPageController::setGroup(CWizardPageGroupController* group)
{
    if (group == m_group)
        return;
    // The old connection is dropped first, so the page relays current-page changes only from its
    // present group; a null group leaves it unconnected.
    disconnect(m_groupConnection);
    m_group = group;
    if (group)
        m_groupConnection = connect(group, &CWizardPageGroupController::currentPageChanged, this,
                                    &CWizardPageController::currentPageChanged);
}

// The old next page is deleted together with the rest of its chain by its destructor.
void CWizardPageController::setNextPage(std::unique_ptr<CWizardPageController> page) { m_nextPage = std::move(page); }

QWidget* CWizardPageController::pageView()
{
    if (!m_loaded) {
        // The flag is set before loading, so a resource that yields no widget is not loaded again
        // and pageView() keeps answering null.
        m_loaded = true;
        m_topLevelObjects = CWindowResources::load(m_nibName, this);
        for (QObject* object : m_topLevelObjects) {
            // The first QWidget among the top-level objects becomes the view.
            if (auto* widget = qobject_cast<QWidget*>(object)) {
                m_view = widget;
                break;
            }
        }
    }
    return m_view;
}

bool CWizardPageController::isCurrentPage() const { return m_group && m_group->currentPage() == this; }
