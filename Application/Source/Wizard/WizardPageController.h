// One page of a wizard: a title, the window resource of its view and its place in the
// chain of its group's pages.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class CWizardPageGroupController;
class QWidget;

// Page classes are found by name (the "class" of a group template), so a subclass
// registers itself once:
//
//   CWizardPageController::registerClass<CSettingsIconPage>("CSettingsIconPage");
//   auto page = CWizardPageController::create("CSettingsIconPage", "Icon", "IconPage");
//
// The page's view is built from the window resource named nibName() the first time it
// is asked for, with the page as owner, and is kept as long as the page lives.
class CWizardPageController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(bool currentPage READ isCurrentPage NOTIFY currentPageChanged)
public:
    using Factory = std::function<std::unique_ptr<CWizardPageController>(const QString& title, const QString& nibName)>;

    CWizardPageController(const QString& title, const QString& nibName);
    ~CWizardPageController() override;

    static void registerClass(const QString& className, Factory factory);
    template <class Page>
    static void registerClass(const QString& className)
    {
        registerClass(className, [](const QString& title, const QString& nibName) {
            return std::unique_ptr<CWizardPageController>(new Page(title, nibName));
        });
    }
    // A page of the registered class; nothing for a name that is not registered.
    static std::unique_ptr<CWizardPageController> create(const QString& className, const QString& title,
                                                         const QString& nibName);

    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QString nibName() const { return m_nibName; }

    CWizardPageGroupController* group() const { return m_group; }
    void setGroup(CWizardPageGroupController* group);
    CWizardPageController* previousPage() const { return m_previousPage; }
    void setPreviousPage(CWizardPageController* page) { m_previousPage = page; }
    CWizardPageController* nextPage() const { return m_nextPage.get(); }
    // Takes the page; the page that was next before is deleted.
    void setNextPage(std::unique_ptr<CWizardPageController> page);

    // The page's view; nothing when its window resource cannot be built.
    QWidget* pageView();
    const QList<QObject*>& nibTopLevelObjects() const { return m_topLevelObjects; }

    // Hooks of subclasses; both answer true here.
    virtual bool canBecomeCurrentPage() { return true; }
    virtual bool canResignCurrentPage() { return true; }

    bool isCurrentPage() const;

signals:
    void titleChanged();
    // The group's current page changed (this page may have become or stopped being current).
    void currentPageChanged();

private:
    QString m_title;
    QString m_nibName;
    QPointer<CWizardPageGroupController> m_group;
    QMetaObject::Connection m_groupConnection;
    QPointer<CWizardPageController> m_previousPage;
    std::unique_ptr<CWizardPageController> m_nextPage;
    bool m_loaded = false;
    QList<QObject*> m_topLevelObjects;
    QPointer<QWidget> m_view;
};
