/*
 * Opens files through POSIX calls so the checks apply to the descriptor actually opened, not to a
 * path that could change between check and open. The descriptor belongs to one CRegularFile and is
 * closed when that object is destroyed.
 */
#include "crashreporter/Source/Toolkit/RegularFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<CRegularFile> CRegularFile::open(const QString &path, Owner owner, Links links)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOFOLLOW
    // makes the open fail on a link in the last component.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(native.constData(), flags);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    // Type and owner come from fstat on the open descriptor; getuid is the real user, not the
    // effective one.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (owner == Owner::User && info.st_uid != getuid())) {
        ::close(fd);
        return std::nullopt;
    }
    return CRegularFile(fd, qint64(info.st_size));
}

// The moved-from object gets -1, so only one destructor closes the descriptor.
CRegularFile::CRegularFile(CRegularFile &&other) noexcept : m_fd(other.m_fd), m_size(other.m_size) { other.m_fd = -1; }

CRegularFile::~CRegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<QByteArray> CRegularFile::read(qint64 maxSize)
{
    QByteArray data(qsizetype(maxSize), Qt::Uninitialized);
    qint64 filled = 0;
    // read may return fewer bytes than asked, so the loop runs until maxSize, end of file (0) or
    // an error. For example, asking 100 bytes of a 30-byte file returns 30.
    while (filled < maxSize) {
        const ssize_t count = ::read(m_fd, data.data() + filled, size_t(maxSize - filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        filled += count;
    }
    data.truncate(qsizetype(filled));
    return data;
}

bool CRegularFile::seek(qint64 offset) { return lseek(m_fd, off_t(offset), SEEK_SET) == off_t(offset); }

namespace {

QString xdgFolder(const char *variable, const char *fallback)
{
    const QString value = qEnvironmentVariable(variable);
    // An empty or relative value is ignored and the home-relative default is used.
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallback);
}

} // namespace

QString userStateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

QString userConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
