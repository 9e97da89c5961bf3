// The application's test program: a private home and XDG folders, no screen needed.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/Application/ForeignPeer.h"
#include "tests/common/QtTestHome.h"

int main(int argc, char **argv)
{
    // The scripting tests run this program as another user at the other end of a socket.
    if (const int status = foreignpeer::run(argc, argv); status >= 0)
        return status;
    qttest::useOffscreenUnlessChosen();
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qttest::useTemporaryHome(home.path());
    if (qEnvironmentVariableIsEmpty("VANTRIM_BUNDLE"))
        qputenv("VANTRIM_BUNDLE", VANTRIM_BUILD_BUNDLE);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
