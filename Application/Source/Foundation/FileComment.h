// A file's comment, kept in the extended attribute "user.xdg.comment".
#pragma once

#include <QString>

#include <optional>

// The comment (UTF-8, at most 64 KiB are read), or nothing when the file has none or the
// file system keeps no extended attributes.
std::optional<QString> fileComment(const QString& path);
// The same for an open file, whatever its name now leads to.
std::optional<QString> fileComment(int fd);
// Sets the comment (an empty comment removes it); answers false when the file system
// refuses, which callers may ignore.
bool setFileComment(const QString& path, const QString& comment);
// The same for an open file, whatever its name now leads to.
bool setFileComment(int fd, const QString& comment);
