/*
 * The comment attribute is read and written either by path or by an open descriptor. Reads go
 * through one 64 KiB buffer, which commentOf() cuts to the size the system answered.
 */
#include "Application/Source/Foundation/FileComment.h"

#include <QByteArray>
#include "Application/Source/Foundation/FileNaming.h"

#include <sys/xattr.h>

#include <cerrno>

namespace {

constexpr char kCommentAttribute[] = "user.xdg.comment";
constexpr ssize_t kMaxComment = 64 * 1024;

// The comment as read into value (size bytes, or -1 for none).
std::optional<QString> commentOf(QByteArray& value, ssize_t size)
{
    // The calls answer -1 when there is no attribute, when attributes are not supported, or on
    // another error; every one of these gives nothing.
    if (size < 0)
        return std::nullopt;
    // A size of 0 gives an empty comment, which is not the same as nothing.
    value.truncate(size);
    return QString::fromUtf8(value);
}

} // namespace

std::optional<QString> fileComment(const QString& path)
{
    const QByteArray file = CFileNaming::encodeName(path);
    QByteArray value(kMaxComment, Qt::Uninitialized);
    return commentOf(value, ::getxattr(file.constData(), kCommentAttribute, value.data(), value.size()));
}

std::optional<QString> fileComment(int fd)
{
    QByteArray value(kMaxComment, Qt::Uninitialized);
    return commentOf(value, ::fgetxattr(fd, kCommentAttribute, value.data(), value.size()));
}

bool setFileComment(const QString& path, const QString& comment)
{
    const QByteArray file = CFileNaming::encodeName(path);
    // Removing a comment the file never had (ENODATA) still counts as done.
    if (comment.isEmpty())
        return ::removexattr(file.constData(), kCommentAttribute) == 0 || errno == ENODATA;
    const QByteArray value = comment.toUtf8();
    // A comment longer than the read buffer is refused, so every comment written can be read back
    // whole.
    if (value.size() > kMaxComment)
        return false;
    return ::setxattr(file.constData(), kCommentAttribute, value.constData(), value.size(), 0) == 0;
}

bool setFileComment(int fd, const QString& comment)
{
    if (comment.isEmpty())
        return ::fremovexattr(fd, kCommentAttribute) == 0 || errno == ENODATA;
    const QByteArray value = comment.toUtf8();
    if (value.size() > kMaxComment)
        return false;
    return ::fsetxattr(fd, kCommentAttribute, value.constData(), value.size(), 0) == 0;
}
