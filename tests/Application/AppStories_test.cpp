// The application as a person uses it: started through the program's own start-up, driven
// through its windows, menus and keys, with its timers and folder watcher running.
#include "tests/Application/AppStartup.h"

#include <gtest/gtest.h>

namespace {

const QString kList = QStringLiteral("Vantrim Settings");

TEST(AppStory, FirstStartShowsTheListWithTheShippedDocumentsAndQuitsByCtrlQ)
{
    AppStartup app;
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list) << AppStartup::visibleWindowTitles().join(", ").toStdString();
    for (const char* name : {"Email", "Print", "Web"})
        EXPECT_TRUE(QFileInfo::exists(app.settingsPath(QLatin1String(name)))) << name;
    app.pressKey(list, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(app.exitStatus(), 0);
}

// A second start in the same process begins afresh: its own home, menus and windows.
TEST(AppStory, QuitVantrimFromTheMenuEndsTheEventLoop)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Print")});
    app.start();
    QWidget* list = app.window(kList);
    ASSERT_TRUE(list);
    EXPECT_FALSE(QFileInfo::exists(app.settingsPath(QStringLiteral("Email"))));
    EXPECT_TRUE(app.chooseMenuItem(list, QStringLiteral("Vantrim"), QStringLiteral("Quit Vantrim")));
    EXPECT_TRUE(app.waitForQuit());
    EXPECT_EQ(app.exitStatus(), 0);
}

} // namespace
