// Whole-file writes that never leave a partial file behind.
#pragma once

#include <QByteArray>
#include <QString>

// Writes the bytes to a temporary file beside the path and renames it into place, checking
// every step; on failure the old file is untouched and *error tells why.  A symbolic link
// is written through to its target, and an existing file keeps its permission bits.
bool writeFileSafely(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// The whole file, or nothing when it cannot be read, is larger than maxBytes or is no regular file
// (a FIFO or a device is refused at once, never waited on).
bool readFileCapped(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error = nullptr);
