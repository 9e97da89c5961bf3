// What a job made on disk, and its removal through folders opened without following any link,
// which the job and the clean-up of what killed jobs left both use.
#pragma once

#include <QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>

// The folder part of a path: "/" for a name in the root, "." for a bare name.
QByteArray folderOf(const QByteArray& path);

// Something a job made (the empty file that keeps its output's name, the copy that saving in
// place renames over the input, the temporary folder of saving in place) as it was right after
// the job made it.
struct CMadeEntry {
    enum class Kind { File, Placeholder, Folder };
    Kind kind = Kind::File;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed = {}; // its status change time

    static CMadeEntry of(Kind kind, const struct stat& info);
    // Whether info, the status of what a name holds now (a link not followed), is still what was
    // made: the same regular file, or the same folder and one of this user's; a placeholder also
    // still empty and unchanged since.
    bool isStill(const struct stat& info) const;
};

// What came of removing a made entry.
enum class CRemoval {
    Removed,
    Gone,         // nothing at its path
    NotReachable, // a folder on its path is a symbolic link or no folder
    Changed,      // its path leads to something else than what was made
    Failed,       // errno says why
};

// How openFolderWithoutLinks() resolves: with openat2() and RESOLVE_NO_SYMLINKS where the kernel
// has it, else (and always with Stepwise) one name after the other with O_NOFOLLOW.
enum class CFolderResolution { Kernel, Stepwise };

// Opens (O_PATH) the folder at the absolute path from the root without following a symbolic link
// on the way or at its end. A path with "." or ".." is refused (EINVAL). -1 with errno on failure.
int openFolderWithoutLinks(const QByteArray& path, CFolderResolution resolution = CFolderResolution::Kernel);

// The path with its folder's links resolved (where they led now), for opening it later without
// following any link; path itself when its folder cannot be resolved.
QByteArray linkFreePath(const QByteArray& path);

// Removes what the name holds in the open folder while it is still what was made (a folder with
// what is in it, never following a link nor leaving its file system). It is looked at and removed
// only through the folder; beforeRemoval, if given, is called between the two.
CRemoval removeMadeEntry(int folder, const QByteArray& name, const CMadeEntry& made,
                         const std::function<void()>& beforeRemoval = {});
// The same for the absolute path, through its folder opened with openFolderWithoutLinks().
CRemoval removeMadeEntry(const QByteArray& path, const CMadeEntry& made,
                         const std::function<void()>& beforeRemoval = {});
