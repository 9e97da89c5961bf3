#include "Application/Source/Droplet.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/PropertyList/SafeFile.h"

#include <algorithm>

namespace {

constexpr qint64 kMaxLauncherBytes = 64 * 1024;

bool fail(CError* error, const QString& text) { return CError::set(error, kApplicationErrorDomain, -1, text); }

// Escapes of a desktop entry's string values.
QString escapeString(const QString& text)
{
    QString out;
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool fitsDesktopEntry(const QString& text)
{
    const QByteArray bytes = CFileNaming::encodeName(text);
    if (QString::fromUtf8(bytes) != text)
        return false; // bytes that are no UTF-8
    // Line feeds, carriage returns and tabs have escapes in a desktop entry; the others do not.
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u < 0x20 && u != '\n' && u != '\r' && u != '\t') || (u >= 0x7F && u <= 0x9F);
    });
}

bool copyTree(const QString& from, const QString& to, QString* reason)
{
    if (!QFileInfo(from).isDir()) {
        *reason = QStringLiteral("%1 is missing").arg(from);
        return false;
    }
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        const bool ok = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(source, target);
        if (!ok) {
            *reason = QStringLiteral("%1 cannot be copied").arg(source);
            return false;
        }
    }
    return true;
}

// Puts the folder built at fresh in the place of path. An existing path is exchanged in one
// step where the file system can, else moved aside first and moved back on failure. The old
// droplet ends up at fresh, and goes with it.
bool swapIn(const QString& fresh, const QString& path, QString* reason)
{
    const QByteArray from = QFile::encodeName(fresh), to = QFile::encodeName(path);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        if (::rename(from, to) == 0)
            return true;
    } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        return true; // fresh now holds the old droplet
    } else if (errno == EINVAL || errno == ENOSYS) {
        const QByteArray aside = from + ".old";
        if (::rename(to, aside) == 0) {
            if (::rename(from, to) == 0) {
                ::rename(aside, from);
                return true;
            }
            const int saved = errno;
            ::rename(aside, to);
            errno = saved;
        }
    }
    *reason = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

QString CDroplet::execArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
        if (c == u'%')
            quoted += u'%';
    }
    quoted += u'"';
    return escapeString(quoted);
}

QByteArray CDroplet::desktopEntry(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QString launcher = QDir::cleanPath(QFileInfo(path).absoluteFilePath() + QLatin1Char('/') + kLauncher);
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=%1\n"
                          "Comment=Drop PDF files here to shrink them with these settings\n"
                          "Exec=%2 %F\n"
                          "MimeType=application/pdf;\n"
                          "Terminal=false\n")
        .arg(escapeString(name), execArgument(launcher))
        .toUtf8();
}

QString CDroplet::runningProgram() { return CBundle::mainBundle().executablesPath() + QStringLiteral("/vantrim"); }

QByteArray CDroplet::launcherFor(const QByteArray& shellLauncher, const QString& program)
{
    // One word for the shell, whatever the path holds: in single quotes, each quote as '\''.
    QByteArray quoted = CFileNaming::encodeName(program);
    quoted.replace('\'', "'\\''");
    QList<QByteArray> lines = shellLauncher.split('\n');
    for (QByteArray& line : lines)
        if (line.startsWith("vantrim="))
            line = "vantrim='" + quoted + "'";
    return lines.join('\n');
}

bool CDroplet::write(const QString& path, const QString& shellFolder, const QByteArray& settings, CError* error)
{
    return write(path, shellFolder, runningProgram(), settings, error);
}

bool CDroplet::write(const QString& path, const QString& shellFolder, const QString& program,
                     const QByteArray& settings, CError* error)
{
    const QFileInfo target(path);
    // The name and the path stand in the desktop entry, whose values are UTF-8 where only a few
    // control characters can be written as escapes.
    if (!fitsDesktopEntry(target.absoluteFilePath()))
        return fail(error, QStringLiteral("A droplet's name and folder cannot hold control characters (other than tabs "
                                          "and line breaks) or bytes that are no UTF-8: %1")
                               .arg(QString::fromUtf8(CFileNaming::printable(target.absoluteFilePath()))));
    QTemporaryDir fresh(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral("-XXXXXX"));
    if (!fresh.isValid())
        return fail(error, QStringLiteral("Could not make the droplet beside %1: %2").arg(path, fresh.errorString()));
    QString reason;
    if (!copyTree(shellFolder, fresh.path(), &reason))
        return fail(error, QStringLiteral("Could not copy droplet. (%1)").arg(reason));
    // The shell's launcher names the program of the bundle it was built into; the droplet runs
    // the program that makes it.
    const QString launcherPath = fresh.path() + QLatin1Char('/') + kLauncher;
    if (QFileInfo(launcherPath).isFile()) {
        QByteArray launcher; // written in place, keeping its permission bits
        if (!readFileCapped(launcherPath, kMaxLauncherBytes, &launcher, &reason) ||
            !writeFileSafely(launcherPath, launcherFor(launcher, program), &reason))
            return fail(error, QStringLiteral("Could not write the droplet's launcher: %1").arg(reason));
    }
    const QString settingsPath = fresh.path() + QLatin1Char('/') + kSettings;
    const QString entryPath = fresh.path() + QLatin1Char('/') + target.fileName() + QStringLiteral(".desktop");
    if (!QDir().mkpath(QFileInfo(settingsPath).path()) || !writeFileSafely(settingsPath, settings, &reason) ||
        !writeFileSafely(entryPath, desktopEntry(target.absoluteFilePath()), &reason))
        return fail(error, QStringLiteral("Could not write the droplet's settings: %1").arg(reason));
    QFile::setPermissions(entryPath, QFile::permissions(entryPath) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    if (!swapIn(fresh.path(), target.absoluteFilePath(), &reason))
        return fail(error, QStringLiteral("Could not replace %1 with the new droplet: %2").arg(path, reason));
    return true; // fresh, now the old droplet (if any), is removed with the temporary folder
}
