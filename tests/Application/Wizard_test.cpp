/*
 * Tests the wizard controller stepping through a page group built from a template. It covers
 * button titles and enabled states, Continue and Back, breadcrumb selection and pages that refuse
 * to be left. It also covers switching groups, unknown page classes or views, and undo that
 * returns to the page of each edit. The suite registers RefusingPage under the class name the
 * templates use, plus a view builder that gives each page a single label with its title, so
 * shownTitle tells which page's view is in the content widget. Each test loads the group, then
 * hands it to the wizard with setInitialPageGroup before stepping.
 */
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Wizard/WizardController.h"
#include "Application/Source/Wizard/WizardPageController.h"
#include "Application/Source/Wizard/WizardPageGroupController.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUndoCommand>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// A page that can refuse to be left.
class RefusingPage : public CWizardPageController {
public:
    using CWizardPageController::CWizardPageController;
    // The wizard asks this before leaving the page. Tests set mayResign to false to make Continue,
    // Back and breadcrumb jumps stay put.
    bool canResignCurrentPage() override { return mayResign; }
    bool mayResign = true;
};

// Sets a value of the wizard's content, undoably.
class SetValue : public QUndoCommand {
public:
    // The old value is read at construction, before push runs redo, so undo puts back what was
    // there. An absent path yields an invalid QVariant, and undo writes that back, leaving the
    // value invalid.
    SetValue(CKeyValueTree* tree, const QString& path, const QVariant& value)
        : m_tree(tree), m_path(path), m_new(value), m_old(tree->value(path))
    {}
    void redo() override { m_tree->setValue(m_path, m_new); }
    void undo() override { m_tree->setValue(m_path, m_old); }

private:
    CKeyValueTree* m_tree;
    QString m_path;
    QVariant m_new, m_old;
};

// Each page entry names its class, a title "Page i" and the view resource; the group itself is
// titled "Basic".
QVariantMap groupTemplate(int pages, const char* pageClass = "WizardTestPage")
{
    QVariantList list;
    for (int i = 0; i < pages; ++i)
        list.append(QVariantMap{{"class", pageClass},
                                {"title", QStringLiteral("Page %1").arg(i)},
                                {"nibName", QStringLiteral("WizardTestPageView")}});
    return {{"title", "Basic"}, {"pages", list}};
}

class Wizard : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Registered once for the suite, since every test's templates name this class and view.
        CWizardPageController::registerClass<RefusingPage>(QStringLiteral("WizardTestPage"));
        CWindowResources::registerBuilder(QStringLiteral("WizardTestPageView"), [](QObject* owner) {
            auto* page = qobject_cast<CWizardPageController*>(owner);
            // One label per page view, holding the page title; when the owner is not a page
            // controller the label is blank.
            return QList<QObject*>{new QLabel(page ? page->title() : QString())};
        });
    }

    void SetUp() override
    {
        window.resize(400, 300);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(content);
        layout->addWidget(back);
        layout->addWidget(next);
        // The buttons are passed as Continue first, then Back.
        wizard.setContentView(content);
        wizard.setButtons(next, back);
    }

    RefusingPage* page(int index) { return static_cast<RefusingPage*>(group.pages().at(index)); }
    QString shownTitle()
    {
        const QList<QLabel*> labels = content->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        // More or fewer than one direct label means views piled up or none was placed; the count
        // comes back as text so a failing test shows it.
        return labels.size() == 1 ? labels.first()->text() : QStringLiteral("(%1 views)").arg(labels.size());
    }

    QWidget window;
    QWidget* content = new QWidget(&window);
    QPushButton* back = new QPushButton(&window);
    QPushButton* next = new QPushButton(&window);
    CWizardController wizard;
    CWizardPageGroupController group;
};

// With one page the Continue button reads Finish at once and Back is off, so actionBack leaves the
// page where it is. Finish emits finishedPages once and the page stays shown.
TEST_F(Wizard, GroupOfOnePageFinishesAtOnce)
{
    group.loadFromTemplate(groupTemplate(1));
    QSignalSpy finished(&group, &CWizardPageGroupController::finishedPages);
    wizard.setInitialPageGroup(&group);
    EXPECT_EQ(next->text(), QStringLiteral("Finish"));
    EXPECT_EQ(back->text(), QStringLiteral("Go Back"));
    EXPECT_TRUE(next->isDefault());
    EXPECT_FALSE(back->isEnabled());
    wizard.actionBack();
    EXPECT_EQ(wizard.currentPage(), page(0));
    next->click();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(shownTitle(), QStringLiteral("Page 0"));
}

TEST_F(Wizard, ContinueAndBackWalkTheChain)
{
    // Three pages: two Continue clicks reach the last one, where the button turns to Finish and
    // Back is on.
    group.loadFromTemplate(groupTemplate(3));
    EXPECT_EQ(group.title(), QStringLiteral("Basic"));
    wizard.setInitialPageGroup(&group);
    EXPECT_EQ(next->text(), QStringLiteral("Continue"));
    next->click();
    next->click();
    EXPECT_EQ(wizard.currentPage(), page(2));
    EXPECT_EQ(shownTitle(), QStringLiteral("Page 2"));
    EXPECT_EQ(next->text(), QStringLiteral("Finish"));
    EXPECT_TRUE(back->isEnabled());
    // isCurrentPage follows the wizard: only the page on show reports it.
    EXPECT_TRUE(page(2)->isCurrentPage());
    EXPECT_FALSE(page(1)->isCurrentPage());
    back->click();
    EXPECT_EQ(wizard.currentPage(), page(1));
    EXPECT_EQ(shownTitle(), QStringLiteral("Page 1"));
}

// While page 1 refuses, Continue, Back and choosing breadcrumb row 2 all fail. The list is set
// back to row 1 and the group's selection stays {1}.
TEST_F(Wizard, ARefusingPageKeepsTheWizardAndTheBreadcrumbs)
{
    group.loadFromTemplate(groupTemplate(3));
    QListWidget crumbs;
    group.connectList(&crumbs);
    wizard.setInitialPageGroup(&group);
    next->click();
    ASSERT_EQ(crumbs.currentRow(), 1);
    page(1)->mayResign = false;

    next->click();
    back->click();
    crumbs.setCurrentRow(2);
    EXPECT_EQ(wizard.currentPage(), page(1));
    EXPECT_EQ(crumbs.currentRow(), 1);
    EXPECT_EQ(group.selectedPages(), QList<int>{1});
    // A page gets a previous page only when Continue reaches it, so the refused step left page 2
    // with none.
    EXPECT_EQ(page(2)->previousPage(), nullptr); // Continue did not lead there

    page(1)->mayResign = true;
    crumbs.setCurrentRow(2);
    EXPECT_EQ(wizard.currentPage(), page(2));
}

// Jumping by selection sets no previous page, so Back stays off on page 2. Once Continue leads
// from 1 to 2, page 2 keeps 1 as its previous page through later jumps, and Back returns there.
TEST_F(Wizard, BackAfterAJumpLeadsOnlyWhereContinueCameFrom)
{
    group.loadFromTemplate(groupTemplate(3));
    wizard.setInitialPageGroup(&group);
    group.setSelectedPages({2});
    EXPECT_EQ(wizard.currentPage(), page(2));
    EXPECT_FALSE(back->isEnabled());
    wizard.actionBack();
    EXPECT_EQ(wizard.currentPage(), page(2));

    group.setSelectedPages({1});
    next->click(); // Continue leads from 1 to 2
    group.setSelectedPages({0});
    group.setSelectedPages({2});
    EXPECT_TRUE(back->isEnabled());
    back->click();
    EXPECT_EQ(wizard.currentPage(), page(1));
}

TEST_F(Wizard, SwitchingToTheCurrentGroupChangesNothing)
{
    group.loadFromTemplate(groupTemplate(2));
    CWizardPageGroupController advanced;
    advanced.loadFromTemplate(groupTemplate(2));
    QSignalSpy started(&group, &CWizardPageGroupController::started);
    wizard.setInitialPageGroup(&group);
    // Setting the group that is already current does not start it again, so started fires once.
    wizard.setCurrentPageGroup(&group);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(group.wizard(), &wizard);

    wizard.setCurrentPageGroup(&advanced);
    // The old group is detached, and its selection no longer moves the wizard.
    EXPECT_EQ(group.wizard(), nullptr);
    EXPECT_EQ(wizard.currentPage(), advanced.pages().first());
    group.setSelectedPages({1});
    EXPECT_EQ(wizard.currentPage(), advanced.pages().first());
}

TEST_F(Wizard, UnknownClassesAndResourcesLeaveGapsNotCrashes)
{
    QVariantMap withUnknown = groupTemplate(2);
    QVariantList pages = withUnknown.value("pages").toList();
    // A class that is not registered is dropped, so the group keeps 3 of the 4 entries. A known
    // class with an unknown view resource stays, with no view.
    pages.insert(1, QVariantMap{{"class", "NoSuchPage"}, {"title", "x"}, {"nibName", "x"}});
    pages.append(QVariantMap{{"class", "CWizardPageController"}, {"title", "Empty"}, {"nibName", "NoSuchNib"}});
    withUnknown.insert("pages", pages);
    group.loadFromTemplate(withUnknown);
    ASSERT_EQ(group.pages().size(), 3);
    EXPECT_EQ(group.pages().at(2)->title(), QStringLiteral("Empty"));
    wizard.setInitialPageGroup(&group);
    group.setSelectedPages({2});
    EXPECT_EQ(group.pages().at(2)->pageView(), nullptr);
    // No view is built, so the content holds no label.
    EXPECT_EQ(shownTitle(), QStringLiteral("(0 views)"));
}

TEST_F(Wizard, UndoAndRedoShowThePageOfTheEdit)
{
    group.loadFromTemplate(groupTemplate(3));
    wizard.setInitialPageGroup(&group);
    // The shortcuts act on the window, which must be active for the key clicks below.
    wizard.installUndoShortcuts(&window);
    next->click();
    // Each edit is pushed while its page is current, so the wizard ties the edit to that page.
    wizard.undoStack()->push(new SetValue(wizard.content(), "name", "on page 1"));
    next->click();
    wizard.undoStack()->push(new SetValue(wizard.content(), "colour", "on page 2"));
    group.setSelectedPages({0});

    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Undo from page 0 shows the page of the last edit, 2, and clears colour. The next undo shows
    // page 1 and clears name.
    QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(wizard.currentPage(), page(2));
    EXPECT_FALSE(wizard.content()->value("colour").isValid());
    wizard.undo();
    EXPECT_EQ(wizard.currentPage(), page(1));
    EXPECT_FALSE(wizard.content()->value("name").isValid());

    group.setSelectedPages({0});
    // Redo from page 0 moves to page 1, where the redone edit was made.
    QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(wizard.currentPage(), page(1));
    EXPECT_EQ(wizard.content()->value("name"), QVariant("on page 1"));

    // A new edit after an undo belongs to the page it was made on.
    wizard.undoStack()->push(new SetValue(wizard.content(), "other", 1)); // on page 1, drops "colour"
    group.setSelectedPages({2});
    wizard.undo();
    EXPECT_EQ(wizard.currentPage(), page(1));
}

} // namespace
