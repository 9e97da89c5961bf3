// What the Qt test programs share: a private home and XDG folders, and no screen needed.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace qttest {

// Points HOME and the XDG folders at a fresh folder, so that no test reads or writes the
// real user's files (settings, crash logs, preferences).
inline void useTemporaryHome(const QString &home)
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

// Windows draw offscreen unless the caller chose a platform (scripts/screenshots uses xcb).
inline void useOffscreenUnlessChosen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace qttest
