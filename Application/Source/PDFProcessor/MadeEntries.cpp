/*
 * Removes what a job made, but only while it is still what was made, reaching it through folders
 * opened without following symbolic links. The path overload of removeMadeEntry() opens the
 * entry's folder with openFolderWithoutLinks(). The descriptor overload then checks the entry
 * relative to that folder with CMadeEntry::isStill(), calls the optional hook, and either unlinks
 * the entry or, for a folder, empties it with removeContents() and removes it. Entries are
 * recorded with linkFreePath(), so their later resolution needs no links. errno is carried across
 * descriptor closes so that callers can report why something failed.
 */
#include "Application/Source/PDFProcessor/MadeEntries.h"

#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Folders deeper than this inside a made folder are left where they are (a job makes none).
constexpr int kMaxFolderDepth = 32;

// Removes what the open folder holds, looking at each entry and removing it through the folder,
// never following a link nor going into a folder of another file system. What cannot be removed
// stays.
void removeContents(int folder, dev_t device, int depth)
{
    // Reopens "." because closedir() closes the descriptor that fdopendir() took; the caller's own
    // folder descriptor stays open for the *at calls below.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    // All names are gathered and the listing is closed before anything is removed, so removal
    // never runs while readdir() is still walking the folder.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Anything that is not a folder, a symbolic link included, is unlinked itself and never
        // followed.
        if (!S_ISDIR(info.st_mode)) {
            ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        // A folder on another device (a mount) or beyond the depth limit is left in place, so the
        // folders above it cannot be removed either.
        if (info.st_dev != device || depth >= kMaxFolderDepth)
            continue;
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            continue;
        // depth + 1 is passed down. removeFolderAt() starts at 1, so at most 32 levels of folders
        // are entered.
        removeContents(inner, device, depth + 1);
        ::close(inner);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

// Removes the folder that name holds in folder, which has the status info, with what is in it.
bool removeFolderAt(int folder, const char* name, const struct stat& info)
{
    // Identity is checked again after opening. The entry may have been swapped between the
    // caller's fstatat() and this open; a different folder yields EBUSY and nothing is removed.
    const int opened = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0)
        return false;
    struct stat now;
    if (::fstat(opened, &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
        ::close(opened);
        errno = EBUSY;
        return false;
    }
    removeContents(opened, info.st_dev, 1);
    ::close(opened);
    // Fails, for example with ENOTEMPTY, when anything inside stayed; the caller then reports
    // Failed.
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
}

} // namespace

QByteArray folderOf(const QByteArray& path)
{
    // For example, "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// Snapshots device, inode and status change time right after the job made the entry.
CMadeEntry CMadeEntry::of(Kind kind, const struct stat& info) { return {kind, info.st_dev, info.st_ino, info.st_ctim}; }

bool CMadeEntry::isStill(const struct stat& info) const
{
    // Device and inode must match for every kind; the checks below differ by kind.
    if (info.st_dev != device || info.st_ino != inode)
        return false;
    switch (kind) {
    case Kind::Folder:
        return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
    case Kind::Placeholder:
        // A file made in its place may get the same inode number; it is not empty or was changed.
        return S_ISREG(info.st_mode) && info.st_size == 0 && info.st_ctim.tv_sec == changed.tv_sec &&
               info.st_ctim.tv_nsec == changed.tv_nsec;
    case Kind::File:
        return S_ISREG(info.st_mode);
    }
    return false;
}

// Any path that is not absolute, or that has a "." or ".." component, is refused before anything
// is opened.
int openFolderWithoutLinks(const QByteArray& path, CFolderResolution resolution)
{
    const QList<QByteArray> names = path.split('/');
    if (!path.startsWith('/') || names.contains(".") || names.contains("..")) {
        errno = EINVAL;
        return -1;
    }
    if (resolution == CFolderResolution::Kernel) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        // Falls back to the stepwise walk only on ENOSYS. Any other failure, such as ELOOP for a
        // link or ENOENT, is answered as it is.
        const long folder = ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how);
        if (folder >= 0 || errno != ENOSYS)
            return int(folder);
    }
    // The stepwise walk starts at "/" and opens one component at a time. Empty components are
    // skipped: "/a//b/" splits into "", "a", "", "b", "" and opens a, then b.
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray& name : names) {
        // Once a step fails, folder stays -1 and the remaining names are skipped.
        if (name.isEmpty() || folder < 0)
            continue;
        // With O_DIRECTORY a link is refused even as O_PATH would open the link itself.
        const int inner = ::openat(folder, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(folder);
        folder = inner;
        // The errno of the failed openat is restored after close() so the caller sees why the walk
        // stopped.
        errno = error;
    }
    return folder;
}

// Resolves only the folder part with realpath() and keeps the last name as it is. For example,
// "/home/u/link/x.pdf", with link leading to /data, gives "/data/x.pdf". A bare name resolves
// against the current folder.
QByteArray linkFreePath(const QByteArray& path)
{
    const std::unique_ptr<char, decltype(&std::free)> folder(::realpath(folderOf(path).constData(), nullptr),
                                                             &std::free);
    if (!folder)
        return path;
    const QByteArray resolved(folder.get());
    // realpath() of the root is "/", which gets no second slash.
    return resolved + (resolved.endsWith('/') ? "" : "/") + path.mid(path.lastIndexOf('/') + 1);
}

CRemoval removeMadeEntry(int folder, const QByteArray& name, const CMadeEntry& made,
                         const std::function<void()>& beforeRemoval)
{
    struct stat info;
    // A missing entry is Gone. Any other stat failure is Failed, and errno is left as the reason.
    if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? CRemoval::Gone : CRemoval::Failed;
    if (!made.isStill(info))
        return CRemoval::Changed;
    if (beforeRemoval)
        beforeRemoval();
    const bool removed = made.kind == CMadeEntry::Kind::Folder ? removeFolderAt(folder, name.constData(), info)
                                                               : ::unlinkat(folder, name.constData(), 0) == 0;
    return removed ? CRemoval::Removed : CRemoval::Failed;
}

CRemoval removeMadeEntry(const QByteArray& path, const CMadeEntry& made, const std::function<void()>& beforeRemoval)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    // A path ending in '/' has an empty last name.
    if (name.isEmpty() || name == "." || name == "..")
        return CRemoval::NotReachable;
    const int folder = openFolderWithoutLinks(folderOf(path));
    // A missing folder counts as Gone, for example when it was removed together with its parent.
    if (folder < 0)
        return errno == ENOENT ? CRemoval::Gone : CRemoval::NotReachable;
    const CRemoval removal = removeMadeEntry(folder, name, made, beforeRemoval);
    // Kept across close() so the caller's errno still describes the removal.
    const int error = errno;
    ::close(folder);
    errno = error;
    return removal;
}
