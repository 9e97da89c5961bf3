#include "engine/writer/OutputFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/pdflib/WholeIo.h"

namespace {

// Links followed from the path given before it counts as a loop (the system's own limit).
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;

std::string Reason(int error)
{
    const char *text = strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

std::string FolderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A short hidden name, so that the name of the target may use all the bytes a name can have.
// prefix is the folder with its slash, or nothing for a name relative to a held folder.
std::string TemporaryName(const std::string &prefix)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand random(std::random_device{}());
    std::string name = prefix + ".vantrim-";
    for (int i = 0; i < 6; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

// "<folder descriptor> <file descriptor>": two descriptor numbers and nothing else.
bool ReadReservation(const char *text, int *folder, int *file)
{
    const char *end = text + std::strlen(text);
    auto [afterFolder, folderError] = std::from_chars(text, end, *folder);
    if (folderError != std::errc() || afterFolder == end || *afterFolder != ' ')
        return false;
    auto [afterFile, fileError] = std::from_chars(afterFolder + 1, end, *file);
    return fileError == std::errc() && afterFile == end && *folder >= 0 && *file >= 0;
}

// Gives the file open at to the access ACL of the file open at from (an ACL that grants nothing
// beyond the permission bits removes any other). Where the file system keeps no ACLs there is
// nothing to copy, and nothing was inherited either.
bool CopyAccessAcl(int from, int to)
{
    const acl_t acl = acl_get_fd(from);
    if (!acl)
        return errno == ENOTSUP;
    const int set = acl_set_fd(to, acl);
    const int error = errno;
    acl_free(acl);
    errno = error;
    return set == 0 || error == ENOTSUP;
}

// The name of a temporary file of an output, where a signal handler can read it: filled and
// cleared under the outputs' lock, inside a NameChange. A name the system took fits, since the
// system refuses paths of PATH_MAX bytes or more.
struct NamedTemporary {
    std::atomic<bool> used{false};
    const OutputFile *owner = nullptr;
    int folder = AT_FDCWD;
    char name[PATH_MAX] = {};
};

// Room for the names, grown a block at a time and never freed, so that a handler may read any
// block it reaches.
struct NamedBlock {
    NamedTemporary names[4];
    std::atomic<NamedBlock *> next{nullptr};
};

// The process's outputs. Naming temporary files, putting outputs in place and removing names
// happen under the lock, one at a time, each system call of them inside a NameChange. Giving up
// (AbandonAll) takes no lock, so that it can end the process from a signal handler whatever the
// other threads hold.
struct Outputs {
    std::mutex mutex;
    std::atomic<bool> abandoned{false};
    std::atomic<bool> changing{false}; // a NameChange is under way
    std::atomic<long long> committed{0};
    NamedBlock named;
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<long long>::is_always_lock_free,
              "read by a signal handler");

// Never destroyed: a thread may still commit or give up outputs while the process exits.
Outputs &TheOutputs()
{
    static Outputs *outputs = new Outputs;
    return *outputs;
}

// One change of the named temporary files or of the count of outputs in place, seen whole or not
// at all by AbandonAll: the thread making it blocks signals meanwhile, so that no handler runs in
// its middle there, and AbandonAll on another thread waits until it is done. A change that would
// name a file or put an output in place is made only while the outputs are not given up.
class NameChange {
public:
    NameChange()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
        Outputs &outputs = TheOutputs();
        // Announced before looking, as AbandonAll gives up before it looks: one of the two sees
        // the other.
        outputs.changing.store(true);
        allowed_ = !outputs.abandoned.load();
    }
    ~NameChange()
    {
        TheOutputs().changing.store(false);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    NameChange(const NameChange &) = delete;
    NameChange &operator=(const NameChange &) = delete;
    bool Allowed() const { return allowed_; }

private:
    sigset_t previous_;
    bool allowed_ = false;
};

} // namespace

OutputFile::~OutputFile() { Discard(); }

long long OutputFile::Committed() { return TheOutputs().committed.load(); }

long long OutputFile::AbandonAll()
{
    Outputs &outputs = TheOutputs();
    outputs.abandoned.store(true);
    // A change under way is one system call: it is let end, though not for longer than a second
    // should the file system hang.
    for (int waited = 0; outputs.changing.load() && waited < 1000; ++waited) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (NamedBlock *block = &outputs.named; block; block = block->next.load()) {
        for (NamedTemporary &named : block->names) {
            if (named.used.load())
                unlinkat(named.folder, named.name, 0);
        }
    }
    return outputs.committed.load();
}

void OutputFile::SetTempName(std::string name)
{
    Outputs &outputs = TheOutputs();
    for (NamedBlock *block = &outputs.named; block; block = block->next.load()) {
        for (NamedTemporary &named : block->names) {
            if (named.used.load() && named.owner == this) {
                named.used.store(false);
                named.owner = nullptr;
            }
        }
    }
    tempName_ = std::move(name);
    if (tempName_.empty())
        return;
    for (NamedBlock *block = &outputs.named;; block = block->next.load()) {
        for (NamedTemporary &named : block->names) {
            if (!named.used.load()) {
                named.owner = this;
                named.folder = TempFolder();
                const size_t length = std::min(tempName_.size(), sizeof named.name - 1);
                std::memcpy(named.name, tempName_.data(), length);
                named.name[length] = '\0';
                named.used.store(true);
                return;
            }
        }
        if (!block->next.load())
            block->next.store(new NamedBlock);
    }
}

bool OutputFile::Fail(const std::string &what, int error)
{
    error_ = what + ": " + Reason(error != 0 ? error : EIO);
    return false;
}

bool OutputFile::Open(const char *path)
{
    Discard();
    error_.clear();
    if (!path || !*path)
        return Fail("(no output path)", ENOENT);
    if (!ResolveTarget(path))
        return false;
    return kind_ == Kind::Direct ? OpenDirect() : OpenBeside();
}

// Finds the file that is really written and how: existing files that are not regular are written
// directly; otherwise symbolic links are followed by name, so that a dangling one gives the name
// of the file to create.
bool OutputFile::ResolveTarget(const char *path)
{
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        kind_ = Kind::Direct;
        target_ = path;
        return true;
    }
    kind_ = Kind::Replace;
    replacesFile_ = false;
    std::string current = path;
    for (int links = 0;; ++links) {
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return Fail(current, errno);
            break; // a new file
        }
        if (!S_ISLNK(info.st_mode)) {
            replacesFile_ = true;
            mode_ = info.st_mode & 07777;
            owner_ = info.st_uid;
            group_ = info.st_gid;
            break;
        }
        if (links == kMaxLinks)
            return Fail(path, ELOOP);
        char text[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), text, sizeof text);
        if (length < 0)
            return Fail(current, errno);
        if (static_cast<size_t>(length) == sizeof text)
            return Fail(current, ENAMETOOLONG);
        const std::string link(text, static_cast<size_t>(length));
        current = link[0] == '/' ? link : FolderOf(current) + "/" + link;
    }
    target_ = current;
    folder_ = FolderOf(current);
    return true;
}

bool OutputFile::OpenBeside()
{
    // An unnamed file needs no clean-up whatever ends the process; it gets its name at commit.
    const int fd = MakeTemporary(0666);
    if (fd < 0)
        return Fail(target_, errno);
    if (replacesFile_) {
        // The owner first: changing it clears the set-user and set-group bits.
        if (fchown(fd, owner_, group_) != 0) {
            // Not ours to give away: the file becomes the writer's own.
        }
        if (fchmod(fd, mode_) != 0)
            return FailClosing(fd);
    }
    stream_ = fdopen(fd, "w+b");
    return stream_ ? true : FailClosing(fd);
}

int OutputFile::MakeTemporary(mode_t mode)
{
    const bool held = folderFd_ >= 0;
    int fd = openat(TempFolder(), held ? "." : folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        Outputs &outputs = TheOutputs();
        std::lock_guard<std::mutex> lock(outputs.mutex);
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            std::string name = TemporaryName(held ? std::string() : folder_ + "/");
            int error = ECANCELED;
            {
                NameChange change;
                if (change.Allowed()) {
                    fd = openat(TempFolder(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                    error = errno;
                    if (fd >= 0)
                        SetTempName(std::move(name));
                }
            }
            errno = error;
            if (fd < 0 && errno != EEXIST)
                break;
        }
    }
    return fd;
}

bool OutputFile::FailClosing(int fd)
{
    const int error = errno;
    close(fd);
    Discard();
    return Fail(target_, error);
}

bool OutputFile::OpenDirect()
{
    directFd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (directFd_ < 0)
        return Fail(target_, errno);
    stream_ = std::tmpfile();
    if (!stream_) {
        const int error = errno;
        Discard();
        return Fail("temporary file", error);
    }
    return true;
}

bool OutputFile::OpenReserved(const char *path, const char *reservation)
{
    Discard();
    error_.clear();
    kind_ = Kind::Reserved;
    target_ = path ? path : "";
    if (target_.empty())
        return Fail("(no output path)", ENOENT);
    const size_t slash = target_.find_last_of('/');
    name_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        return Fail(target_, EISDIR);
    int folder = -1, file = -1;
    if (!reservation || !ReadReservation(reservation, &folder, &file)) {
        error_ = target_ + ": the reservation of the output (\"" + (reservation ? reservation : "") +
                 "\") names no folder and file";
        return false;
    }
    struct stat info;
    if (fstat(folder, &info) != 0)
        return Fail(target_ + ": the reserved folder", errno);
    if (!S_ISDIR(info.st_mode))
        return Fail(target_ + ": the reserved folder", ENOTDIR);
    if (fstat(file, &info) != 0)
        return Fail(target_ + ": the reserved file", errno);
    if (!S_ISREG(info.st_mode)) {
        error_ = target_ + ": the reserved file is not a regular file";
        return false;
    }
    reservedDevice_ = info.st_dev;
    reservedInode_ = info.st_ino;
    mode_ = info.st_mode & 07777;
    owner_ = info.st_uid;
    group_ = info.st_gid;
    folderFd_ = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (folderFd_ < 0)
        return Fail(target_, errno);
    if (!CheckReservedName()) {
        Discard();
        return false;
    }

    // The unnamed file is private until it has all its bits; a named one is made only where
    // the file system has no unnamed files, and never through whatever stands at its name.
    const int fd = MakeTemporary(0600);
    if (fd < 0) {
        const int error = errno;
        Discard();
        return Fail(target_, error);
    }
    // The reserved file's owner and group; bits meant for an owner or group it could not be given
    // are dropped, so the output is never open to more people than the reservation.
    mode_t mode = mode_;
    if (fchown(fd, owner_, group_) != 0 && fchown(fd, static_cast<uid_t>(-1), group_) != 0) {
        // The group stays the folder's or the writer's: checked below.
    }
    // The reserved file's access ACL, in place of any the folder's default ACL gave the new file.
    if (!CopyAccessAcl(file, fd))
        return FailClosing(fd);
    struct stat now;
    if (fstat(fd, &now) != 0)
        return FailClosing(fd);
    if (now.st_gid != group_)
        mode &= ~mode_t(02070);
    if (now.st_uid != owner_)
        mode &= ~mode_t(04000);
    stream_ = fchmod(fd, mode) == 0 ? fdopen(fd, "w+b") : nullptr;
    return stream_ ? true : FailClosing(fd);
}

// Whether the reserved name still holds the reserved file, looked at without following a link.
bool OutputFile::CheckReservedName()
{
    struct stat info;
    if (fstatat(folderFd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            error_ = target_ + ": the file reserved for the output is gone";
            return false;
        }
        return Fail(target_, errno);
    }
    const char *what = nullptr;
    if (S_ISLNK(info.st_mode))
        what = "a symbolic link";
    else if (!S_ISREG(info.st_mode))
        what = "something that is not a regular file";
    else if (info.st_dev != reservedDevice_ || info.st_ino != reservedInode_)
        what = "another file";
    if (what) {
        error_ = target_ + ": the file reserved for the output was replaced by " + what + "; nothing was written";
        return false;
    }
    return true;
}

int OutputFile::TempFolder() const { return folderFd_ >= 0 ? folderFd_ : AT_FDCWD; }

bool OutputFile::Commit()
{
    if (!stream_)
        return Fail(target_, EBADF);
    // A reserved output takes its name by a rename, as a replaced file does.
    const bool ok = kind_ == Kind::Direct ? CommitDirect() : CommitReplace();
    if (!ok)
        Discard();
    return ok;
}

// Links the unnamed file into the target's folder under a short hidden name (under the outputs'
// lock).
bool OutputFile::GiveName()
{
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = TemporaryName(kind_ == Kind::Reserved ? std::string() : folder_ + "/");
        NameChange change;
        if (!change.Allowed())
            return Fail(target_, ECANCELED);
        if (linkat(AT_FDCWD, self.c_str(), TempFolder(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            SetTempName(std::move(name));
            return true;
        }
        if (errno != EEXIST)
            return Fail(target_, errno);
    }
    return Fail(target_, EEXIST);
}

bool OutputFile::CommitReplace()
{
    if (std::fflush(stream_) != 0 || std::ferror(stream_) || fsync(fileno(stream_)) != 0)
        return Fail(target_, errno);
    // One output at a time goes from its name to its place.
    Outputs &outputs = TheOutputs();
    std::lock_guard<std::mutex> lock(outputs.mutex);
    if (outputs.abandoned)
        return Fail(target_, ECANCELED);
    if (tempName_.empty() && !GiveName())
        return false;
    // A reserved output stays open for the caller (a failed commit closes it in Discard).
    const bool reserved = kind_ == Kind::Reserved;
    if (reserved && (placedFd_ = fcntl(fileno(stream_), F_DUPFD_CLOEXEC, 0)) < 0)
        return Fail(target_, errno);
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (closed != 0)
        return Fail(target_, errno);
    // The rename of a reserved output replaces the name itself, never what a link put there would
    // point to.
    if (reserved && !CheckReservedName())
        return false;
    {
        NameChange change;
        if (!change.Allowed())
            return Fail(target_, ECANCELED);
        const int renamed = reserved ? renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str())
                                     : std::rename(tempName_.c_str(), target_.c_str());
        if (renamed != 0)
            return Fail(target_, errno);
        ++outputs.committed;
        SetTempName({});
    }
    if (reserved) {
        close(folderFd_);
        folderFd_ = -1;
    }
    return true;
}

int OutputFile::TakePlaced() { return std::exchange(placedFd_, -1); }

bool OutputFile::CommitDirect()
{
    if (std::fflush(stream_) != 0 || std::ferror(stream_) || fseeko(stream_, 0, SEEK_SET) != 0)
        return Fail("temporary file", errno);
    // Nothing is written once the outputs were given up. The copy holds no lock: a reader that
    // takes nothing keeps it waiting, and a process that gives up its outputs meanwhile ends
    // without waiting for it (the target then holds the start of the output).
    Outputs &outputs = TheOutputs();
    if (outputs.abandoned.load())
        return Fail(target_, ECANCELED);
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) {
        if (!WriteWhole(directFd_, buffer, got))
            return Fail(target_, errno);
    }
    if (std::ferror(stream_))
        return Fail("temporary file", errno);
    const int closed = close(directFd_);
    directFd_ = -1;
    if (closed != 0 && errno != EINTR)
        return Fail(target_, errno);
    CloseStream();
    std::lock_guard<std::mutex> lock(outputs.mutex);
    NameChange change;
    if (!change.Allowed())
        return Fail(target_, ECANCELED);
    ++outputs.committed;
    return true;
}

void OutputFile::CloseStream()
{
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

void OutputFile::Discard()
{
    CloseStream();
    Outputs &outputs = TheOutputs();
    std::lock_guard<std::mutex> lock(outputs.mutex);
    if (!tempName_.empty()) {
        NameChange change;
        unlinkat(TempFolder(), tempName_.c_str(), 0);
        SetTempName({});
    }
    if (folderFd_ >= 0) {
        close(folderFd_);
        folderFd_ = -1;
    }
    if (directFd_ >= 0) {
        close(directFd_);
        directFd_ = -1;
    }
    if (placedFd_ >= 0) {
        close(placedFd_);
        placedFd_ = -1;
    }
}
