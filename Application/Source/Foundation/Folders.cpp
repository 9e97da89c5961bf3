/*
 * The XDG base folders come from the environment, and the application's folders are built under
 * them. Each folder getter makes its folder and the parents, then sets it to mode 0700.
 * createDirectory() walks a path from the root, making each missing step through makeOne().
 * temporaryDirectory() makes a fresh, uniquely named folder, and directoryContents() lists the
 * entries of one type in sorted order.
 */
#include "Application/Source/Foundation/Folders.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// An XDG base folder: the variable's value when it is an absolute path, else the
// fallback inside the home folder.
QString xdgFolder(const char* variable, const char* fallback)
{
    const QString value = qEnvironmentVariable(variable);
    // An unset, empty or relative value is ignored, so "data" in XDG_DATA_HOME still gives
    // ~/.local/share.
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

// Makes the folder and its parents; a folder that already existed is made private too. The
// mode is changed only when it differs: every change is an event for the folder's watchers.
QString privateFolder(const QString& path)
{
    struct stat info {};
    // The path is answered even when it could not be made. 07777 takes in the set-id and sticky
    // bits, so a folder with any of them also ends at exactly 0700.
    if (CFolders::createDirectory(path, CFolders::kPrivate, true) &&
        ::stat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & 07777) != 0700)
        ::chmod(QFile::encodeName(path).constData(), 0700);
    return path;
}

bool failWith(QString* reason, int error)
{
    if (reason)
        *reason = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

bool makeOne(const QString& path, QFileDevice::Permissions permissions, QString* reason)
{
    // An existing folder is accepted as it is, with its permissions untouched; privateFolder()
    // tightens those itself.
    if (QFileInfo(path).isDir())
        return true;
    // mkdir with 0700 first, so that the folder is never open to others, then the
    // permissions asked for.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return failWith(reason, errno);
    // A file already standing there passes mkdir with EEXIST; this test turns that case into
    // ENOTDIR.
    if (!QFileInfo(path).isDir())
        return failWith(reason, ENOTDIR); // something else stands there
    // The asked permissions replace 0700 once the folder exists, even when they are looser.
    if (!QFile::setPermissions(path, permissions)) {
        if (reason)
            *reason = QStringLiteral("its permissions cannot be set");
        return false;
    }
    return true;
}

unsigned char direntType(CFolders::EntryType type)
{
    switch (type) {
    case CFolders::EntryType::Directory:
        return DT_DIR;
    case CFolders::EntryType::Regular:
        return DT_REG;
    case CFolders::EntryType::SymbolicLink:
        return DT_LNK;
    case CFolders::EntryType::Socket:
        return DT_SOCK;
    case CFolders::EntryType::CharacterSpecial:
        return DT_CHR;
    case CFolders::EntryType::BlockSpecial:
        return DT_BLK;
    }
    // A value outside the enumeration gives DT_UNKNOWN here and 0 from modeType(). No entry's
    // lstat type equals 0, and no known d_type equals DT_UNKNOWN, so such a type lists nothing.
    return DT_UNKNOWN;
}

mode_t modeType(CFolders::EntryType type)
{
    switch (type) {
    case CFolders::EntryType::Directory:
        return S_IFDIR;
    case CFolders::EntryType::Regular:
        return S_IFREG;
    case CFolders::EntryType::SymbolicLink:
        return S_IFLNK;
    case CFolders::EntryType::Socket:
        return S_IFSOCK;
    case CFolders::EntryType::CharacterSpecial:
        return S_IFCHR;
    case CFolders::EntryType::BlockSpecial:
        return S_IFBLK;
    }
    return 0;
}

} // namespace

QString CFolders::dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

QString CFolders::configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

QString CFolders::stateHome() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

QString CFolders::applicationSupportFolder() { return privateFolder(dataHome() + QStringLiteral("/Mirrat/Vantrim")); }

QString CFolders::settingsFolder() { return privateFolder(applicationSupportFolder() + QStringLiteral("/Settings")); }

QString CFolders::iconsFolder() { return privateFolder(applicationSupportFolder() + QStringLiteral("/Icons")); }

// Only the folder is made here; the database file is left to its user.
QString CFolders::jobHistoryPath() { return applicationSupportFolder() + QStringLiteral("/CompletedJobs.db"); }

QString CFolders::crashLogFolder() { return privateFolder(stateHome() + QStringLiteral("/CrashReporter")); }

QString CFolders::temporaryDirectory(QString* error)
{
    // QDir::tempPath() is empty when $TMPDIR names no existing folder.
    const QString base = QDir::tempPath();
    if (base.isEmpty()) {
        if (error)
            *error = QStringLiteral("no temporary folder: %1").arg(qEnvironmentVariable("TMPDIR"));
        return QString();
    }
    // The name is a random UUID in capitals without braces. mkdir runs without intermediates and
    // with 0700, so a name that already exists fails instead of being shared.
    const QString path = base + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    return path;
}

bool CFolders::createDirectory(const QString& path, QFileDevice::Permissions permissions, bool intermediates,
                               QString* reason)
{
    // Relative paths are taken from the current folder, and ".." steps are resolved in the text
    // before anything is made.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (!intermediates)
        return makeOne(clean, permissions, reason);
    // Walk from the root down, making each missing prefix.
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        prefix += QLatin1Char('/') + part;
        if (!makeOne(prefix, permissions, reason))
            return false;
    }
    return true;
}

QStringList CFolders::directoryContents(const QString& path, EntryType type)
{
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    // A folder that cannot be opened answers an empty list, just like an empty folder.
    if (!dir)
        return names;
    const QByteArray folder = QFile::encodeName(path) + '/';
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // readdir's d_type does not follow links, so a link to a folder counts as SymbolicLink,
        // not Directory; the lstat below keeps that rule.
        bool match = entry->d_type == direntType(type);
        if (entry->d_type == DT_UNKNOWN) { // some file systems leave the type to lstat
            struct stat info;
            match = ::lstat((folder + name).constData(), &info) == 0 && (info.st_mode & S_IFMT) == modeType(type);
        }
        if (match)
            names.append(QFile::decodeName(name));
    }
    ::closedir(dir);
    // The list is sorted by QString comparison, so its order does not depend on the order readdir
    // gives.
    names.sort();
    return names;
}
