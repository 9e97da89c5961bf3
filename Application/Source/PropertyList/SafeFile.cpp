#include "Application/Source/PropertyList/SafeFile.h"

#include <QFile>
#include <QSaveFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool writeFileSafely(const QString& path, const QByteArray& bytes, QString* error)
{
    // QSaveFile writes a temporary file in the target's folder and renames it on commit;
    // it follows a symbolic link to its target and gives the new file the old one's
    // permission bits.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
    if (!file.commit())
        return fail(error, QStringLiteral("cannot save %1: %2").arg(path, file.errorString()));
    return true;
}

bool readFileCapped(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error)
{
    // Opening never waits: a FIFO or device at the path is refused, not read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(error, QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return fail(error, QStringLiteral("%1 is not a regular file").arg(path));
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return fail(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    QByteArray read = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fail(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    if (read.size() > maxBytes)
        return fail(error, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
    *bytes = std::move(read);
    return true;
}
