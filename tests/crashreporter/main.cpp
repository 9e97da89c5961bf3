// The crash reporter's test program: a private home and XDG folders, no screen needed.
#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "crashreporter/Source/ReporterProgram.h"
#include "tests/common/QtTestHome.h"

int main(int argc, char **argv)
{
    qttest::useOffscreenUnlessChosen();
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qttest::useTemporaryHome(home.path());
    ::testing::InitGoogleTest(&argc, argv);
    CReporterApplication app(argc, argv); // the program's own application object

    return RUN_ALL_TESTS();
}
