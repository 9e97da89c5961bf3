#pragma once
// Reads the crashed application's crash log: entries are separated by a line of ten asterisks
// followed by an empty line.

#include <QString>

#include <optional>

struct CCrashLogContents {
    QString text;       // the last non-empty entry of the final 1 MiB, cut at 256 KiB with a mark
    qint64 entries = 0; // the entries of the whole file that hold more than white space
};

// <state>/CrashReporter/<bundleName>.crash.log; empty when bundleName is not a plain file name.
QString crashLogPathForBundleName(const QString &bundleName);

// Nothing when the path is no regular file of the user (symbolic links, FIFOs and devices are
// refused without blocking) or cannot be read.
std::optional<CCrashLogContents> readCrashLog(const QString &path);

constexpr qint64 kCrashLogTail = 1024 * 1024;
constexpr qint64 kCrashLogTextLimit = 256 * 1024;
