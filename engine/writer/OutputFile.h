#pragma once

// The file a job writes, handled the way a path given to a file tool is expected to behave:
// - a regular file, or a name not yet taken, is written into an unnamed file in the target's folder
//   (a short hidden name where the file system has no unnamed files) that takes the target's
//   place by a rename only once it is complete; a file it replaces lends it its permission bits
//   and, where the process may, its owner and group;
// - a symbolic link is followed to the file it names (a dangling link to the name it holds), so
//   the link stays and its target is written;
// - a device, a FIFO or another file that is not regular is written into directly. The writer
//   needs to seek back, which a pipe cannot, so the output is prepared in an unnamed temporary
//   file and copied into the target when it is complete.
// Nothing is left behind by a failed or discarded output, and the target is only changed by a
// successful Commit. Failures keep the system's reason in Error().
//
// A caller that took the output's name beforehand (it created an empty regular file there with
// O_CREAT | O_EXCL and keeps it open, together with the folder it made it in) opens with
// OpenReserved instead. Then nothing is looked up by path: the unnamed file is made in the held
// folder, takes the reserved file's permission bits, owner, group and access ACL (never one that
// the folder's default ACL would give), and is renamed over the reserved name in that folder.
// The name must still hold the reserved file (same device and
// inode, checked without following anything) when writing starts and again just before the
// rename; a symbolic link, a FIFO or any other file put there meanwhile fails the output and is
// left as it is, and so is whatever a link there points to.
//
// A process that must end before its outputs are complete (AbandonAll, from any thread or from a
// signal handler) leaves none of them behind: naming a temporary file and putting an output in
// place are each seen by AbandonAll whole or not at all, so an output is either in place and whole
// or gone, never half-named. A device or FIFO being written is not waited for: a reader that takes
// nothing can hold that copy up for ever.

#include <cstdio>
#include <string>

#include <sys/types.h>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Prepares writing to path; false (with Error()) when it cannot be written.
    bool Open(const char *path);
    // Prepares writing into the name reserved at path (only its last component is used: the
    // folder is the one held). reservation is "<folder descriptor> <file descriptor>", the open
    // descriptors of the folder and of the reserved file; both stay the caller's.
    bool OpenReserved(const char *path, const char *reservation);
    // The stream the body is written to (seekable, opened for reading too).
    FILE *Stream() const { return stream_; }
    // Flushes and syncs the body and puts it in place; false (with Error()) on any failure, and
    // then the target is as it was.
    bool Commit();
    // Drops the body; the target is as it was.
    void Discard();
    // After a successful Commit of a reserved output: an open descriptor of the file it put at the
    // reserved name (a new file, not the reserved one), which the caller takes over; else -1.
    int TakePlaced();

    // "<path>: <the system's reason>" of the last failure.
    const std::string &Error() const { return error_; }

    // How many outputs the process has put in place (successful commits).
    static long long Committed();
    // Gives up every output of the process for good, for a process about to end (_exit) in the
    // middle of its work: lets a rename or naming under way end (one system call), removes every
    // temporary file that has a name, and fails every later attempt to name one or to commit.
    // Answers how many outputs were put in place before (Committed()), which stay as they are.
    // Takes no lock and is async-signal-safe, so a signal handler may call it whatever the
    // process's threads are doing.
    static long long AbandonAll();
    // The file that is really written: the target of a symbolic link, else the path given.
    const std::string &Target() const { return target_; }

private:
    enum class Kind { Replace, Direct, Reserved };

    bool Fail(const std::string &what, int error);
    bool ResolveTarget(const char *path);
    bool OpenBeside();
    // A new file in the temporary folder (the held folder of a reservation, else the target's):
    // unnamed where the file system allows, else under a fresh hidden name, never made through
    // whatever stands at that name. -1 (with errno) when none can be made.
    int MakeTemporary(mode_t mode);
    // Closes fd, drops the body and fails with errno's reason.
    bool FailClosing(int fd);
    // The temporary file now has the name (relative to TempFolder()), or none; under the outputs'
    // lock, inside the change that gave or took the name, so that AbandonAll finds it.
    void SetTempName(std::string name);
    bool OpenDirect();
    bool GiveName();
    bool CommitReplace();
    bool CommitDirect();
    bool CheckReservedName();
    int TempFolder() const;
    void CloseStream();

    Kind kind_ = Kind::Replace;
    std::string target_;
    std::string folder_;
    std::string tempName_;     // the temporary file's name, once it has one (relative to the
                               // held folder for a reserved output)
    int folderFd_ = -1;        // a reserved output: the held folder,
    std::string name_;         // the reserved name in it
    dev_t reservedDevice_ = 0; // and the reserved file
    ino_t reservedInode_ = 0;
    int placedFd_ = -1;         // and, once committed, the file put at the reserved name
    bool replacesFile_ = false; // a regular file stands at the target
    mode_t mode_ = 0;           // and its permission bits, owner and group
    uid_t owner_ = 0;
    gid_t group_ = 0;
    FILE *stream_ = nullptr;
    int directFd_ = -1; // the device or FIFO written into
    std::string error_;
};
