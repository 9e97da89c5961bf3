#include "Application/Source/PDFProcessor/JobFiles.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Application/Source/Foundation/FileComment.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PDFProcessor/FileAccess.h"
#include "Application/Source/PDFProcessor/JobHold.h"
#include "Application/Source/PDFProcessor/JobLeftovers.h"

namespace {

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Whether path (links followed) leads to the file with that device and inode.
bool leadsTo(const QByteArray& path, dev_t device, ino_t inode)
{
    struct stat info;
    return ::stat(path.constData(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

} // namespace

CJobFiles::~CJobFiles()
{
    releaseOutput();
    closeInput();
    removeTemporaryFolder();
}

void CJobFiles::checkFile(const QString& path, const QString& what)
{
    struct stat info;
    if (path.isEmpty())
        raiseUnusable(path, what, ENOENT);
    if (::stat(CFileNaming::encodeName(path).constData(), &info) != 0)
        raiseUnusable(path, what, errno);
    if (!S_ISREG(info.st_mode))
        raiseUnusable(path, what, 0);
}

// Raises the message for a file the job cannot use: error is the system's reason, 0 for a file
// that is not regular.
void CJobFiles::raiseUnusable(const QString& path, const QString& what, int error)
{
    QString problem;
    if (error == 0)
        problem = QStringLiteral("is not a regular file.");
    else if (error == ENOENT || error == ENOTDIR)
        problem = QStringLiteral("no longer exists.");
    else if (error == ENAMETOOLONG)
        problem = QStringLiteral("cannot be opened: file name too long.");
    else
        problem = QStringLiteral("cannot be opened: %1.").arg(errorText(error));
    throw CException(CException::kGeneric, QStringLiteral("%1 %2 %3").arg(what, path, problem));
}

// The input's folder is opened first, once, where its path leads then (links on the path given
// followed, as the user's own path says); the input is opened in that folder, and everything the
// job puts beside the input is made in it. An exchange of the folder for a link to another one at
// any later moment changes nothing of what the job reads or where it writes, and is found at the
// end (checkOutputFolder(), replaceInput()).
void CJobFiles::openInput(const QString& input)
{
    closeInput();
    m_inputPath = input;
    const QString what = QStringLiteral("PDF file");
    checkFile(input, what); // looked at first: a FIFO or a device is never opened
    const QByteArray path = CFileNaming::encodeName(input);
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    HeldInput held;
    const auto failed = [&](int error) {
        if (held.file >= 0)
            ::close(held.file);
        if (held.folder >= 0)
            ::close(held.folder);
        raiseUnusable(input, what, error);
    };
    held.folderPath = folderOf(path);
    held.folder = ::open(held.folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held.folder < 0)
        failed(errno);
    // A link the user gave as the input is followed here, once.
    held.file = ::openat(held.folder, name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (held.file < 0)
        failed(errno);
    holdJobAfterOpeningInput();
    struct stat info;
    if (::fstat(held.file, &info) != 0)
        failed(errno);
    if (!S_ISREG(info.st_mode))
        failed(0);
    m_input = held;
    holdInPlaceTarget(path, name);
}

void CJobFiles::closeInput()
{
    releaseInPlaceTarget();
    if (!m_input)
        return;
    ::close(m_input->file);
    ::close(m_input->folder);
    m_input.reset();
}

struct stat CJobFiles::inputStatus() const
{
    struct stat info {};
    if (!m_input || ::fstat(m_input->file, &info) != 0)
        throw CException(
            CException::kGeneric,
            QStringLiteral("PDF file %1 cannot be opened: %2.").arg(m_inputPath, errorText(m_input ? errno : EBADF)));
    return info;
}

QString CJobFiles::makeTemporaryFolder()
{
    if (!m_temporaryFolder.isEmpty())
        return m_temporaryFolder;
    QString reason;
    const QString folder = CFolders::temporaryDirectory(&reason);
    if (folder.isEmpty())
        throw CException(CException::kGeneric, QStringLiteral("Could not make a temporary folder: %1").arg(reason));
    const QByteArray path = CFileNaming::encodeName(folder);
    struct stat info;
    if (::lstat(linkFreePath(path).constData(), &info) != 0) {
        const int error = errno;
        ::rmdir(path.constData());
        throw CException(
            CException::kGeneric,
            QStringLiteral("Could not make a temporary folder: cannot find %1: %2").arg(folder, errorText(error)));
    }
    m_temporaryFolder = folder;
    m_temporaryFolderMade = CMadeEntry::of(CMadeEntry::Kind::Folder, info);
    CJobLeftovers::process().addFolder(path, info);
    return m_temporaryFolder;
}

void CJobFiles::removeTemporaryFolder()
{
    if (m_temporaryFolder.isEmpty())
        return;
    const QByteArray path = CFileNaming::encodeName(m_temporaryFolder);
    removeMadeEntry(linkFreePath(path), m_temporaryFolderMade);
    CJobLeftovers::process().remove(path);
    m_temporaryFolder.clear();
}

std::optional<QString> CJobFiles::inPlaceProblem() const
{
    if (m_inPlaceTarget)
        return std::nullopt;
    return m_inPlaceProblem;
}

// Takes the output's name: writes "TEST" to a new file there (never over a file or link that is
// there) and keeps the file, emptied and open, with its folder, until the engine writes the
// result in its place through that folder. Another job or program that picks a name meanwhile
// sees it taken. When the name was taken between naming and creating, the next free name is
// tried. A job that ends without a result removes the file (releaseOutput). When the new file's
// group is not the input's (a set-group-ID folder gives it the folder's group), it gets the
// input's group where the process may give it, else loses the permission bits of its group; its
// ACL is the input's (withInputAcl, and the group kept) or none beyond its bits, whatever the
// folder's default ACL would give: the output, which the engine gives all of these, is never
// readable by more people than its input.
bool CJobFiles::reserveOutput(const QString& wanted, QString* outputPath, mode_t mode, bool withInputAcl, CError* error)
{
    int failure = 0;
    const gid_t inputGroup = inputStatus().st_gid;
    const QByteArray folderPath = folderOf(CFileNaming::encodeName(*outputPath));
    // Every numbered name lies in the same folder; beside the input, the one its path led to when
    // the job opened it.
    const int folder = folderPath == m_input->folderPath
                           ? ::fcntl(m_input->folder, F_DUPFD_CLOEXEC, 0)
                           : ::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        failure = errno;
    for (int attempt = 0; folder >= 0 && attempt < 100; ++attempt) {
        if (attempt > 0)
            *outputPath = CFileNaming::pathForProcessedFile(wanted);
        const QByteArray path = CFileNaming::encodeName(*outputPath);
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        // The engine gives the result the placeholder's bits, owner and group.
        const int fd = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            failure = errno;
            if (failure == EEXIST)
                continue;
            break;
        }
        struct stat st {};
        bool written = ::write(fd, "TEST", 4) == 4 && ::ftruncate(fd, 0) == 0 && ::fstat(fd, &st) == 0;
        if (written && st.st_gid != inputGroup && ::fchown(fd, uid_t(-1), inputGroup) != 0)
            written = ::fchmod(fd, st.st_mode & 07777 & ~mode_t(02070)) == 0;
        written = written && ::fstat(fd, &st) == 0 &&
                  giveInputAccess(m_input->file, fd, st.st_mode & 07777, withInputAcl && st.st_gid == inputGroup) &&
                  ::fstat(fd, &st) == 0;
        if (written) {
            ReservedOutput held;
            held.path = path;
            held.name = name;
            held.folder = folder;
            held.device = st.st_dev;
            held.inode = st.st_ino;
            held.file = fd;
            held.changed = st.st_ctim;
            m_reservedOutput = held;
            CJobLeftovers::process().addFile(path, st, true);
            return true;
        }
        failure = errno;
        ::unlinkat(folder, name.constData(), 0);
        ::close(fd);
        break;
    }
    if (folder >= 0)
        ::close(folder);
    const QString folderName = QFileInfo(*outputPath).absolutePath();
    struct stat folderInfo {};
    const bool folderThere =
        ::stat(CFileNaming::encodeName(folderName).constData(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode);
    QString message;
    if (failure == ENAMETOOLONG)
        message = QStringLiteral("Could not write output PDF \"%1\": file name too long.").arg(*outputPath);
    else if (failure == ENOENT && !folderThere)
        message = QStringLiteral("Could not write output PDF: folder \"%1\" does not exist.").arg(folderName);
    else if (failure == ENOENT) // a folder that is there yet takes no new files (/proc/sys)
        message = QStringLiteral("Could not write output PDF to folder \"%1\": new files cannot be made in it.")
                      .arg(QFileInfo(folderName).fileName());
    else
        message = QStringLiteral("Could not write output PDF to folder \"%1\": %2.")
                      .arg(QFileInfo(folderName).fileName(), errorText(failure == 0 ? EEXIST : failure));
    return CError::set(
        error, kApplicationErrorDomain, -1, message,
        {{QStringLiteral("recoverySuggestion"), QStringLiteral("Try selecting a different output directory.")}});
}

QByteArray CJobFiles::reservation() const
{
    if (!m_reservedOutput)
        return QByteArray();
    return QByteArray::number(m_reservedOutput->folder) + ' ' + QByteArray::number(m_reservedOutput->file);
}

void CJobFiles::keepOutput()
{
    if (m_reservedOutput)
        CJobLeftovers::process().remove(m_reservedOutput->path);
    closeReservation();
}

// Removes the file that holds the output's name, when it is still the empty one reserveOutput made:
// the same inode, empty and unchanged since. Whatever else stands at the name (a link, another
// file) stays as it is.
void CJobFiles::releaseOutput()
{
    if (!m_reservedOutput)
        return;
    const ReservedOutput& held = *m_reservedOutput;
    removeMadeEntry(held.folder, held.name, {CMadeEntry::Kind::Placeholder, held.device, held.inode, held.changed});
    CJobLeftovers::process().remove(held.path);
    closeReservation();
}

void CJobFiles::closeReservation()
{
    if (!m_reservedOutput)
        return;
    ::close(m_reservedOutput->file);
    ::close(m_reservedOutput->folder);
    if (m_reservedOutput->placedFile >= 0)
        ::close(m_reservedOutput->placedFile);
    m_reservedOutput.reset();
}

void CJobFiles::outputPlaced(int file)
{
    if (file < 0)
        return;
    struct stat info;
    if (!m_reservedOutput || m_reservedOutput->placedFile >= 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(file);
        return;
    }
    m_reservedOutput->placedFile = file;
    m_reservedOutput->placed = CMadeEntry::of(CMadeEntry::Kind::File, info);
}

// A result beside the input or in a chosen folder lies in the folder the job holds; the path the
// job names must still lead there. When that folder was moved meanwhile (and a link to another
// folder, or another folder, put at its path), the job fails, and its output is removed from the
// held folder. Whatever else has taken the output's name there (someone else's file, in a folder
// that others may write) stays, and the job's message says so.
void CJobFiles::checkOutputFolder()
{
    if (!m_reservedOutput)
        return;
    const ReservedOutput& held = *m_reservedOutput;
    const QByteArray folderPath = folderOf(held.path);
    struct stat folder {};
    if (::fstat(held.folder, &folder) == 0 && leadsTo(folderPath, folder.st_dev, folder.st_ino))
        return;
    const CRemoval removal =
        held.placedFile >= 0 ? removeMadeEntry(held.folder, held.name, held.placed) : CRemoval::Changed;
    const int error = errno;
    QString outcome;
    switch (removal) {
    case CRemoval::Removed:
    case CRemoval::Gone:
        outcome = QStringLiteral("the output was removed.");
        break;
    case CRemoval::Failed:
        outcome = QStringLiteral("the output could not be removed: %1.").arg(errorText(error));
        break;
    case CRemoval::Changed:
    case CRemoval::NotReachable:
        outcome = QStringLiteral("the file that now has the output's name \"%1\" there is not the job's output and "
                                 "was left as it is.")
                      .arg(CFileNaming::decodeName(held.name));
        break;
    }
    throw CException(CException::kGeneric,
                     QStringLiteral("The output folder \"%1\" was moved or replaced while the job ran; %2")
                         .arg(CFileNaming::decodeName(folderPath), outcome));
}

// Saving in place replaces the input under its own name in its own folder: the folder the job
// opened the input from, or, for a link the user gave as the input, the folder of the file it
// leads to. That name is found once, as the job opens the input, and must then hold the open
// input; its folder is held, and the replacement happens only while the name there still holds
// that same file. Should the name not be found, m_inPlaceProblem says why (a job that does not
// save in place goes on).
void CJobFiles::holdInPlaceTarget(const QByteArray& input, const QByteArray& name)
{
    releaseInPlaceTarget();
    m_inPlaceProblem.clear();
    const auto failed = [&](const QString& reason) {
        m_inPlaceProblem = QStringLiteral("PDF file %1 cannot be opened: %2.").arg(m_inputPath, reason);
    };
    struct stat there {
    }, opened{};
    if (::fstat(m_input->file, &opened) != 0)
        return failed(errorText(errno));
    if (::fstatat(m_input->folder, name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return failed(QStringLiteral("it was replaced while the job opened it"));
    HeldName held;
    if (S_ISLNK(there.st_mode)) {
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(input.constData(), nullptr),
                                                                   &std::free);
        if (!resolved)
            return failed(errorText(errno));
        held.path = resolved.get();
        held.name = held.path.mid(held.path.lastIndexOf('/') + 1);
        held.folder = ::open(folderOf(held.path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (held.folder < 0)
            return failed(errorText(errno));
        if (::fstatat(held.folder, held.name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0)
            there = {};
    } else {
        held.path = input;
        held.name = name;
        held.folder = ::fcntl(m_input->folder, F_DUPFD_CLOEXEC, 0);
        if (held.folder < 0)
            return failed(errorText(errno));
    }
    if (!S_ISREG(there.st_mode) || there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) {
        ::close(held.folder);
        return failed(QStringLiteral("it was replaced while the job opened it"));
    }
    held.device = there.st_dev;
    held.inode = there.st_ino;
    m_inPlaceTarget = held;
}

void CJobFiles::releaseInPlaceTarget()
{
    if (!m_inPlaceTarget)
        return;
    ::close(m_inPlaceTarget->folder);
    m_inPlaceTarget.reset();
}

// The result is copied beside the input under a temporary name, gets the input's owner, group,
// permission bits, ACL and comment, and is renamed over the input in one step. Everything happens
// through the input's folder as openInput() found it and through open files: a symbolic link the
// user gave as input stays and the file it led to is replaced, but a link, a FIFO or another file
// put at that name meanwhile is never followed and fails the job, and so does a folder moved away
// from the input's path. Any failure before the rename leaves the input as it was.
void CJobFiles::replaceInput(const std::optional<QString>& comment, bool protectionLost,
                             const std::function<void(const QString&)>& log)
{
    const QString& input = m_inputPath;
    const auto failed = [&](const QString& reason) {
        throw CException(CException::kGeneric,
                         QStringLiteral("Could not put the shrunk file in place of %1: %2.").arg(input, reason));
    };
    if (!m_inPlaceTarget || !m_reservedOutput)
        failed(QStringLiteral("the job holds no output"));
    const HeldName& target = *m_inPlaceTarget;
    const QByteArray inputName = CFileNaming::encodeName(input);
    const QString pathChanged =
        QStringLiteral("the path no longer leads to the file the job read: a folder or link on its way was moved or "
                       "replaced while the job ran");
    // The name in the held folder still holds the input, and the path the job names leads there
    // (no folder on its way moved, no link changed). Looked at before the copy and just before
    // the rename.
    const auto checkTarget = [&] {
        struct stat info;
        if (::fstatat(target.folder, target.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            failed(errno == ENOENT ? QStringLiteral("it no longer exists") : errorText(errno));
        if (S_ISLNK(info.st_mode))
            failed(QStringLiteral("it was replaced by a symbolic link"));
        if (!S_ISREG(info.st_mode))
            failed(QStringLiteral("it is not a regular file"));
        if (info.st_dev != target.device || info.st_ino != target.inode)
            failed(QStringLiteral("it was replaced by another file"));
        if (!leadsTo(inputName, target.device, target.inode))
            failed(pathChanged);
    };
    checkTarget();

    const int source = ::openat(m_reservedOutput->folder, m_reservedOutput->name.constData(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        failed(errorText(errno));
    struct stat sourceInfo;
    if (::fstat(source, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        ::close(source);
        failed(QStringLiteral("the shrunk file is not a regular file"));
    }
    const qsizetype slash = target.path.lastIndexOf('/');
    const QByteArray folderPath = target.path.left(slash + 1);
    QByteArray copyName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        copyName = '.' + target.name + '.' +
                   QByteArray::number(quint64(QRandomGenerator::global()->generate64()), 36).right(6);
        fd = ::openat(target.folder, copyName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int error = errno;
        ::close(source);
        failed(errorText(error));
    }
    struct stat copyInfo {};
    if (::fstat(fd, &copyInfo) != 0) {
        const int error = errno;
        ::close(source);
        ::close(fd);
        ::unlinkat(target.folder, copyName.constData(), 0);
        failed(errorText(error));
    }
    // Unless it took the input's place, the copy goes when this does, in any case.
    struct Cleanup {
        int source, fd, folder;
        QByteArray name, path;
        CMadeEntry made;
        bool keep = false;
        ~Cleanup()
        {
            ::close(source);
            if (fd >= 0)
                ::close(fd);
            if (!keep)
                removeMadeEntry(folder, name, made);
            CJobLeftovers::process().remove(path);
        }
    } cleanup{
        source, fd, target.folder, copyName, folderPath + copyName, CMadeEntry::of(CMadeEntry::Kind::File, copyInfo)};
    CJobLeftovers::process().addFile(cleanup.path, copyInfo, false);

    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(source, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            failed(errorText(errno));
        if (count == 0)
            break;
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(fd, buffer + done, size_t(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                failed(errorText(errno));
            done += written;
        }
    }
    keepOwnerAndMode(fd, protectionLost, log);
    if (comment)
        setFileComment(fd, *comment);
    if (::fsync(fd) != 0)
        failed(errorText(errno));
    const int closed = ::close(fd);
    cleanup.fd = -1;
    if (closed != 0)
        failed(errorText(errno));
    checkTarget();
    if (::renameat(target.folder, copyName.constData(), target.folder, target.name.constData()) != 0)
        failed(errorText(errno));
    cleanup.keep = true;
    // Changed in the moment before the rename: the result took the input's place in its folder.
    if (!leadsTo(inputName, copyInfo.st_dev, copyInfo.st_ino))
        throw CException(
            CException::kGeneric,
            QStringLiteral("The shrunk file took the place of %1 in its folder, but %2.").arg(input, pathChanged));
}

// The copy that replaces the input gets the open input's owner, group, permission bits and ACL as
// fstat() and its ACL report them (never as derived from access rights, which root has
// everywhere).  What cannot be kept is said in the log; permission bits and ACL entries meant for
// the input's group are then dropped.
void CJobFiles::keepOwnerAndMode(int fd, bool protectionLost, const std::function<void(const QString&)>& log)
{
    const struct stat input = inputStatus();
    mode_t mode = input.st_mode & 07777;
    if (protectionLost)
        mode &= 0600;
    // The owner first: changing it clears the set-user and set-group bits.
    bool ownerKept = true, groupKept = true;
    int error = 0;
    if (::fchown(fd, input.st_uid, input.st_gid) != 0) {
        error = errno;
        ownerKept = input.st_uid == ::geteuid();
        groupKept = ::fchown(fd, uid_t(-1), input.st_gid) == 0;
    }
    if (!groupKept)
        mode &= ~mode_t(02070);
    if (!ownerKept)
        mode &= ~mode_t(04000);
    if (!giveInputAccess(m_input->file, fd, mode, !protectionLost && groupKept))
        throw CException(
            CException::kGeneric,
            QStringLiteral("Could not put the shrunk file in place of %1: %2.").arg(m_inputPath, errorText(errno)));
    if (!ownerKept || !groupKept) {
        struct stat now {};
        ::fstat(fd, &now);
        log(QStringLiteral("Could not keep the %1 of %2 (%3): the file now belongs to user %4 and group %5, "
                           "with permissions %6.")
                .arg(ownerKept ? QStringLiteral("group") : QStringLiteral("owner"), m_inputPath, errorText(error))
                .arg(now.st_uid)
                .arg(now.st_gid)
                .arg(QString::number(now.st_mode & 07777, 8)));
    }
}
