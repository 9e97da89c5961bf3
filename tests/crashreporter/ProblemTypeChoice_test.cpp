// The "Problem type" list of the reporter's main window, chosen with the mouse as a person does:
// a click opens the list, a click on an item chooses it, and the report carries the choice.
#include "crashreporter/Source/CrashReporter.h"

#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/User Interface/MainWindowController.h"
#include "crashreporter/Source/User Interface/ReporterWindows.h"

#include "tests/crashreporter/TestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

QVariantMap helper(const char *className, QVariantMap defaults = {})
{
    defaults.insert(QStringLiteral("enabled"), true);
    return {{"class", QString::fromLatin1(className)}, {"defaults", defaults}};
}

// Opens the list with a click on the box's arrow and clicks the item with the text in its popup.
bool chooseWithMouse(QComboBox *box, const QString &text)
{
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = box->isEditable();
    const QRect arrow = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, arrow.center());
    QAbstractItemView *view = box->view();
    if (!QTest::qWaitFor([view] { return view->isVisible(); }, 2000))
        return false;
    const int row = box->findText(text);
    if (row < 0)
        return false;
    const QRect item = view->visualRect(view->model()->index(row, box->modelColumn()));
    // A press and a release on the item, as the mouse makes them.
    QTest::mouseMove(view->viewport(), item.center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
    return QTest::qWaitFor([view] { return !view->isVisible(); }, 2000);
}

QString reportedProblemType(CCrashReporter &reporter)
{
    const std::optional<CXMLElement> report = CXMLElement::parse(reporter.transformedReport().toUtf8());
    if (!report || !report->firstChild("user") || !report->firstChild("user")->firstChild("problemType"))
        return QStringLiteral("(missing)");
    return report->firstChild("user")->firstChild("problemType")->text();
}

TEST(ProblemTypeChoice, AMouseClickOnAnItemStoresItAndTheReportCarriesIt)
{
    QTemporaryDir folder;
    const QVariantMap configuration{
        {"MainWindowNibName", "MainWindow"},
        {"informationGatherers", QVariantMap{{"user", helper("CUserInformationGatherer")}}},
        {"reportSenders", QVariantMap{{"mail", helper("CMailtoReportSender", {{"recipient", "c@vantrim.example"}})}}},
    };
    const QString bundle =
        makeBundle(folder.path(), {{"CFBundleName", "Vantrim"}, {"CFBundleDisplayName", "Vantrim"}}, configuration);
    QList<int> exits;
    CReporterWindows windows([&exits](int status) { exits << status; });
    auto reporter = std::make_unique<CCrashReporter>(&windows);
    ASSERT_TRUE(reporter->openFile(bundle));
    CMainWindowController *main = windows.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    auto *box = main->findChild<QComboBox *>(QStringLiteral("problemType"));
    ASSERT_TRUE(box);
    auto *user = qobject_cast<CUserInformationGatherer *>(reporter->rootGatherer()->gatherers().value("user"));
    ASSERT_TRUE(user);
    EXPECT_EQ(reportedProblemType(*reporter), QString());

    // The first item, which the box holds before anything is chosen, then others and back.
    for (const char *choice : {"Crash", "Hang", "Crash", "Other"}) {
        SCOPED_TRACE(choice);
        ASSERT_TRUE(chooseWithMouse(box, QString::fromLatin1(choice)));
        EXPECT_EQ(box->currentText(), QString::fromLatin1(choice));
        EXPECT_EQ(user->problemType(), QString::fromLatin1(choice));
        EXPECT_EQ(reportedProblemType(*reporter), QString::fromLatin1(choice));
    }
    reporter.reset();
}

} // namespace
