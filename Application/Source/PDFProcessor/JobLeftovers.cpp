/*
 * Keeps, for each process, a journal of the files and folders its jobs made, and at a later start
 * clears away what the journals of ended processes list. add() and remove() change the in-memory
 * list under m_mutex and then rewrite the whole journal through writeJournal(). writeJournal()
 * opens and locks the journal on first need through openJournal(), and unlinks it once the list is
 * empty. removeLeftovers() skips journals that a live process still locks, parses each line with
 * parseLine() and hands each entry to removeMadeEntry(). It logs what it leaves alone, then
 * unlinks the journal.
 */
#include "Application/Source/PDFProcessor/JobLeftovers.h"

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PDFProcessor/JobHold.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// removeLeftovers() drops the first line of a journal without comparing it to this text.
constexpr char kHeader[] = "vantrim job journal 1\n";
const QString kJournalSuffix = QStringLiteral(".journal");
// A journal lists a few paths; anything far larger is no journal of ours.
constexpr qint64 kMaxJournalBytes = 1024 * 1024;

QByteArray number(qint64 value) { return QByteArray::number(value); }

// Empty or non-numeric text, or a value outside qint64, gives nullopt, so one damaged field
// rejects its whole line.
std::optional<qint64> toNumber(const QByteArray& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// A journal line: the kind, the device, inode and status change time, the path in hexadecimal.
std::optional<std::pair<QByteArray, CMadeEntry>> parseLine(const QByteArray& line)
{
    // Exactly six space-separated fields. The empty piece after a journal's final newline splits
    // into a single field, so it is rejected here.
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 6)
        return std::nullopt;
    CMadeEntry made;
    if (fields[0] == "P")
        made.kind = CMadeEntry::Kind::Placeholder;
    else if (fields[0] == "F")
        made.kind = CMadeEntry::Kind::File;
    else if (fields[0] == "D")
        made.kind = CMadeEntry::Kind::Folder;
    else
        return std::nullopt;
    const auto device = toNumber(fields[1]), inode = toNumber(fields[2]), seconds = toNumber(fields[3]),
               nanoseconds = toNumber(fields[4]);
    // The path is stored in hexadecimal so that spaces or newlines in a name cannot break the line
    // format; for example "2f61" is "/a". Only absolute paths are accepted.
    const QByteArray path = QByteArray::fromHex(fields[5]);
    if (!device || !inode || !seconds || !nanoseconds || !path.startsWith('/'))
        return std::nullopt;
    made.device = dev_t(*device);
    made.inode = ino_t(*inode);
    made.changed = {time_t(*seconds), long(*nanoseconds)};
    return std::make_pair(path, made);
}

// error is the errno that the caller saved right after removeMadeEntry(), and only the Failed text
// uses it. The caller never passes Removed or Gone.
QString whyNotRemoved(CRemoval removal, int error)
{
    switch (removal) {
    case CRemoval::NotReachable:
        return QStringLiteral("a folder on its path is a symbolic link now, or no folder");
    case CRemoval::Changed:
        return QStringLiteral("it is no longer what the job made");
    case CRemoval::Failed:
    case CRemoval::Removed:
    case CRemoval::Gone:
        break;
    }
    return QStringLiteral("it could not be removed: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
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

// Opens the journal only once. After one failure m_failed stops every retry, so entries stay in
// memory only. O_EXCL with O_NOFOLLOW never reuses or follows an existing name. The exclusive
// flock is what tells removeLeftovers() that this process is alive; when the lock cannot be taken,
// the new file is unlinked and the journal counts as failed.
bool CJobLeftovers::openJournal()
{
    if (m_fd >= 0)
        return true;
    if (m_failed || !CFolders::createDirectory(m_folder, CFolders::kPrivate, true)) {
        m_failed = true;
        return false;
    }
    // The name is the pid and a random UUID, for example <folder>/4211-<uuid>.journal, so two
    // processes never share a journal.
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

// Caller holds m_mutex.
void CJobLeftovers::writeJournal()
{
    // A journal exists only while it lists something.
    if (m_entries.empty()) {
        // Unlinked while still open and locked. If it were closed first, there would be a moment
        // with an unlocked journal whose text still lists the last entries, and another start
        // could remove what has meanwhile become a job's result.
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
    // Each entry becomes one line. For example, device 2049, inode 131, change time 17 s and 5 ns,
    // and path "/a" give "F 2049 131 17 5 2f61". The recorded (link-free) path is written, not the
    // one the job gave.
    for (const Entry& entry : m_entries) {
        const CMadeEntry& made = entry.made;
        text += made.kind == CMadeEntry::Kind::Placeholder ? "P " : made.kind == CMadeEntry::Kind::File ? "F " : "D ";
        text += number(qint64(made.device)) + ' ' + number(qint64(made.inode)) + ' ' +
                number(qint64(made.changed.tv_sec)) + ' ' + number(qint64(made.changed.tv_nsec)) + ' ' +
                entry.recorded.toHex() + '\n';
    }
    // Short and rewritten whole: a journal read after a kill holds the entries of some moment.
    if (::pwrite(m_fd, text.constData(), size_t(text.size()), 0) == text.size()) {
        // The new text may be shorter than the old one; truncating drops the old tail. After a
        // short write nothing is truncated.
        [[maybe_unused]] const int truncated = ::ftruncate(m_fd, text.size());
    }
}

void CJobLeftovers::add(const QByteArray& path, const CMadeEntry& made)
{
    // linkFreePath() touches the file system, so it runs before the lock is taken.
    Entry entry{path, linkFreePath(path), made};
    std::lock_guard lock(m_mutex);
    // A path that is already listed is replaced, so each path appears once and the latest record
    // wins. Matching uses the path as given, not the recorded one.
    std::erase_if(m_entries, [&](const Entry& e) { return e.path == path; });
    m_entries.push_back(std::move(entry));
    writeJournal();
}

void CJobLeftovers::addFile(const QByteArray& path, const struct stat& info, bool emptyPlaceholder)
{
    add(path, CMadeEntry::of(emptyPlaceholder ? CMadeEntry::Kind::Placeholder : CMadeEntry::Kind::File, info));
}

void CJobLeftovers::addFolder(const QByteArray& path, const struct stat& info)
{
    add(path, CMadeEntry::of(CMadeEntry::Kind::Folder, info));
}

void CJobLeftovers::remove(const QByteArray& path)
{
    std::lock_guard lock(m_mutex);
    // A path that was never added changes nothing, and the journal is not rewritten.
    if (std::erase_if(m_entries, [&](const Entry& e) { return e.path == path; }) > 0)
        writeJournal();
}

// Static, so it works on any folder. This process's own journal is also skipped: flock locks
// belong to an open file description, so a second open within the same process cannot take the
// lock either.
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
        // After a short read no lines are processed and the journal is not unlinked, so a later
        // start tries it again.
        const bool read = ::pread(fd, text.data(), size_t(text.size()), 0) == text.size();
        const QList<QByteArray> lines = read ? text.split('\n') : QList<QByteArray>();
        // mid(1) drops the header line.
        for (const QByteArray& line : lines.mid(1)) {
            const auto entry = parseLine(line);
            if (!entry)
                continue;
            const auto& [path, made] = *entry;
            // holdLeftoverRemoval() runs between the check of the entry and its removal.
            const CRemoval removal = removeMadeEntry(path, made, holdLeftoverRemoval);
            // Saved at once, before decodeName() or qInfo() can change errno.
            const int error = errno;
            if (removal == CRemoval::Removed)
                removed.append(CFileNaming::decodeName(path));
            else if (removal != CRemoval::Gone) // what is gone (with its folder, say) needs no word
                qInfo("Not removing %s, left by a job that was killed: %s.",
                      CFileNaming::printableBytes(path).constData(),
                      CFileNaming::printable(whyNotRemoved(removal, error)).constData());
        }
        // The journal goes even when entries were left alone. Closing after the unlink releases
        // the lock only once the name is gone.
        if (read)
            ::unlink(journalName.constData());
        ::close(fd);
    }
    return removed;
}
