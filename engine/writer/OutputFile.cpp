#include "engine/writer/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
std::string TemporaryName(const std::string &folder)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand random(std::random_device{}());
    std::string name = folder + "/.vantrim-";
    for (int i = 0; i < 6; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

OutputFile::~OutputFile() { Discard(); }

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
    int fd = open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            std::string name = TemporaryName(folder_);
            fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0)
                tempName_ = std::move(name);
            else if (errno != EEXIST)
                break;
        }
    }
    if (fd < 0)
        return Fail(target_, errno);
    if (replacesFile_) {
        // The owner first: changing it clears the set-user and set-group bits.
        if (fchown(fd, owner_, group_) != 0) {
            // Not ours to give away: the file becomes the writer's own.
        }
        if (fchmod(fd, mode_) != 0) {
            const int error = errno;
            close(fd);
            Discard();
            return Fail(target_, error);
        }
    }
    stream_ = fdopen(fd, "w+b");
    if (!stream_) {
        const int error = errno;
        close(fd);
        Discard();
        return Fail(target_, error);
    }
    return true;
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

bool OutputFile::Commit()
{
    if (!stream_)
        return Fail(target_, EBADF);
    const bool ok = kind_ == Kind::Direct ? CommitDirect() : CommitReplace();
    if (!ok)
        Discard();
    return ok;
}

// Links the unnamed file into the target's folder under a short hidden name.
bool OutputFile::GiveName()
{
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = TemporaryName(folder_);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            tempName_ = std::move(name);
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
    if (tempName_.empty() && !GiveName())
        return false;
    const int closed = std::fclose(stream_);
    stream_ = nullptr;
    if (closed != 0)
        return Fail(target_, errno);
    if (std::rename(tempName_.c_str(), target_.c_str()) != 0)
        return Fail(target_, errno);
    tempName_.clear();
    return true;
}

bool OutputFile::CommitDirect()
{
    if (std::fflush(stream_) != 0 || std::ferror(stream_) || fseeko(stream_, 0, SEEK_SET) != 0)
        return Fail("temporary file", errno);
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) {
        if (!WriteAll(directFd_, buffer, got))
            return Fail(target_, errno);
    }
    if (std::ferror(stream_))
        return Fail("temporary file", errno);
    const int closed = close(directFd_);
    directFd_ = -1;
    if (closed != 0 && errno != EINTR)
        return Fail(target_, errno);
    CloseStream();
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
    if (!tempName_.empty()) {
        unlink(tempName_.c_str());
        tempName_.clear();
    }
    if (directFd_ >= 0) {
        close(directFd_);
        directFd_ = -1;
    }
}
