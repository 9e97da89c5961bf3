#include "Application/Source/PDFProcessor/JobLeftovers.h"

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"

#include <QUuid>

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace {

constexpr char kHeader[] = "vantrim job journal 1\n";
const QString kJournalSuffix = QStringLiteral(".journal");
// A journal lists a few paths; anything far larger is no journal of ours.
constexpr qint64 kMaxJournalBytes = 1024 * 1024;

QByteArray number(qint64 value) { return QByteArray::number(value); }

int removeItem(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0; // go on with the rest whatever happened here
}

// Removes the folder and what is in it, never following symbolic links nor leaving its file system.
bool removeTree(const QByteArray& path)
{
    ::nftw(path.constData(), removeItem, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    struct stat info;
    return ::lstat(path.constData(), &info) != 0;
}

std::optional<qint64> toNumber(const QByteArray& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

CJobLeftovers& CJobLeftovers::process()
{
    // Never destroyed: a job may end while the process's statics go.
    static CJobLeftovers* journal = new CJobLeftovers(defaultFolder());
    return *journal;
}

QString CJobLeftovers::defaultFolder() { return CFolders::stateHome() + QStringLiteral("/Mirrat/Vantrim/Jobs"); }

CJobLeftovers::CJobLeftovers(const QString& folder) : m_folder(folder) {}

CJobLeftovers::~CJobLeftovers()
{
    // Whatever is still listed stays for the next start to look at.
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CJobLeftovers::openJournal()
{
    if (m_fd >= 0)
        return true;
    if (m_failed || !CFolders::createDirectory(m_folder, CFolders::kPrivate, true)) {
        m_failed = true;
        return false;
    }
    m_journalPath = m_folder +
                    QStringLiteral("/%1-%2").arg(::getpid()).arg(QUuid::createUuid().toString(QUuid::WithoutBraces)) +
                    kJournalSuffix;
    const QByteArray name = CFileNaming::encodeName(m_journalPath);
    m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_fd);
        ::unlink(name.constData());
        m_fd = -1;
    }
    m_failed = m_fd < 0;
    return !m_failed;
}

void CJobLeftovers::writeJournal()
{
    // A journal exists only while it lists something.
    if (m_entries.empty()) {
        if (m_fd >= 0) {
            ::unlink(CFileNaming::encodeName(m_journalPath).constData());
            ::close(m_fd);
            m_fd = -1;
        }
        return;
    }
    if (!openJournal())
        return;
    QByteArray text = kHeader;
    for (const Entry& entry : m_entries) {
        switch (entry.kind) {
        case Entry::Kind::Folder:
            text += "D " + entry.path.toHex() + '\n';
            continue;
        case Entry::Kind::File:
            text += "F ";
            break;
        case Entry::Kind::Placeholder:
            text += "P ";
            break;
        }
        text += number(qint64(entry.device)) + ' ' + number(qint64(entry.inode)) + ' ' +
                number(qint64(entry.changed.tv_sec)) + ' ' + number(qint64(entry.changed.tv_nsec)) + ' ' +
                entry.path.toHex() + '\n';
    }
    // Short and rewritten whole: a journal read after a kill holds the entries of some moment.
    if (::pwrite(m_fd, text.constData(), size_t(text.size()), 0) == text.size()) {
        [[maybe_unused]] const int truncated = ::ftruncate(m_fd, text.size());
    }
}

void CJobLeftovers::add(Entry entry)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) { return e.path == entry.path; });
    m_entries.push_back(std::move(entry));
    writeJournal();
}

void CJobLeftovers::addFile(const QByteArray& path, const struct stat& info, bool emptyPlaceholder)
{
    add({emptyPlaceholder ? Entry::Kind::Placeholder : Entry::Kind::File, path, info.st_dev, info.st_ino,
         info.st_ctim});
}

void CJobLeftovers::addFolder(const QByteArray& path) { add({Entry::Kind::Folder, path, 0, 0, {}}); }

void CJobLeftovers::remove(const QByteArray& path)
{
    std::lock_guard lock(m_mutex);
    if (std::erase_if(m_entries, [&](const Entry& e) { return e.path == path; }) > 0)
        writeJournal();
}

QStringList CJobLeftovers::removeLeftovers(const QString& folder)
{
    QStringList removed;
    for (const QString& name : CFolders::directoryContents(folder, CFolders::EntryType::Regular)) {
        if (!name.endsWith(kJournalSuffix))
            continue;
        const QByteArray journalName = CFileNaming::encodeName(folder + QLatin1Char('/') + name);
        const int fd = ::open(journalName.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat journalInfo;
        // A journal that is locked belongs to a process that is still running.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &journalInfo) != 0 ||
            journalInfo.st_uid != ::geteuid() || journalInfo.st_size > kMaxJournalBytes) {
            ::close(fd);
            continue;
        }
        QByteArray text(journalInfo.st_size, Qt::Uninitialized);
        const bool read = ::pread(fd, text.data(), size_t(text.size()), 0) == text.size();
        const QList<QByteArray> lines = read ? text.split('\n') : QList<QByteArray>();
        for (const QByteArray& line : lines.mid(1)) {
            const QList<QByteArray> fields = line.split(' ');
            const QByteArray path = QByteArray::fromHex(fields.last());
            if (path.isEmpty() || !path.startsWith('/'))
                continue;
            struct stat info;
            if (::lstat(path.constData(), &info) != 0)
                continue;
            if (fields.size() == 2 && fields[0] == "D") {
                if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && removeTree(path))
                    removed.append(CFileNaming::decodeName(path));
                continue;
            }
            if (fields.size() != 6 || (fields[0] != "F" && fields[0] != "P"))
                continue;
            const auto device = toNumber(fields[1]), inode = toNumber(fields[2]), seconds = toNumber(fields[3]),
                       nanoseconds = toNumber(fields[4]);
            if (!device || !inode || !seconds || !nanoseconds || !S_ISREG(info.st_mode) ||
                qint64(info.st_dev) != *device || qint64(info.st_ino) != *inode)
                continue;
            const bool unchangedPlaceholder = info.st_size == 0 && qint64(info.st_ctim.tv_sec) == *seconds &&
                                              qint64(info.st_ctim.tv_nsec) == *nanoseconds;
            if ((fields[0] == "F" || unchangedPlaceholder) && ::unlink(path.constData()) == 0)
                removed.append(CFileNaming::decodeName(path));
        }
        if (read)
            ::unlink(journalName.constData());
        ::close(fd);
    }
    return removed;
}
