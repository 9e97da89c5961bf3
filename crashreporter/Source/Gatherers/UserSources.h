#pragma once
// What the reporter reads about the user: the name from the account's GECOS field, the address
// from $EMAIL, and a preferences file inside the user's configuration folder.

#include <QByteArray>
#include <QString>

#include <optional>

// The first field of the account's GECOS entry, or empty.
QString accountFullName();
// $EMAIL, or empty.
QString accountEmail();

constexpr qint64 kPreferencesLimit = 1024 * 1024;

// The path of a preferences file given relative to $XDG_CONFIG_HOME; empty when the relative
// path is absolute, empty or climbs out with "..".
QString preferencesPath(const QString &relativePath);
// The bytes of that file when it resolves to a regular file inside the configuration folder and
// holds at most 1 MiB; else nothing.
std::optional<QByteArray> readPreferencesFile(const QString &path);
