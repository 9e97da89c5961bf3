// The crash reporter's test program: a private home and XDG folders, no screen needed.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points HOME and the XDG folders at a fresh folder, so that no test reads the real user's
// crash logs or preferences.
void useTemporaryHome(const QString &home)
{
    const struct {
        const char *variable;
        const char *folder;
    } folders[] = {
        {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_STATE_HOME", ".local/state"},
        {"XDG_CACHE_HOME", ".cache"},      {"XDG_RUNTIME_DIR", "runtime"},
    };
    qputenv("HOME", QFile::encodeName(home));
    for (const auto &f : folders) {
        const QString path = home + QLatin1Char('/') + QLatin1String(f.folder);
        QDir().mkpath(path);
        qputenv(f.variable, QFile::encodeName(path));
    }
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    useTemporaryHome(home.path());
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
