#pragma once
// A file opened for reading only when it is a regular file: never blocking on a FIFO or device,
// and never through a symbolic link in its last component unless links are followed (for system
// files such as /etc/os-release, which Debian makes a link).

#include <QByteArray>
#include <QString>

#include <optional>

class CRegularFile {
public:
    enum class Owner { Anyone, User };
    enum class Links { Refuse, Follow };

    // Nothing when the path cannot be opened, is a symbolic link, is not a regular file, or
    // (with Owner::User) belongs to another user than the real one.
    static std::optional<CRegularFile> open(const QString &path, Owner owner = Owner::Anyone,
                                            Links links = Links::Refuse);

    CRegularFile(CRegularFile &&other) noexcept;
    CRegularFile &operator=(CRegularFile &&) = delete;
    ~CRegularFile();

    qint64 size() const { return m_size; }
    // Up to maxSize bytes from the current position; nothing when a read fails.
    std::optional<QByteArray> read(qint64 maxSize);
    bool seek(qint64 offset);

private:
    CRegularFile(int fd, qint64 size) : m_fd(fd), m_size(size) {}

    int m_fd;
    qint64 m_size;
};

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state; the same rule for
// $XDG_CONFIG_HOME and ~/.config.
QString userStateFolder();
QString userConfigFolder();
