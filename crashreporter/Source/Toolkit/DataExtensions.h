#pragma once
// Byte and dictionary helpers of the reporter: zlib and base64 for report texts, reading a device
// to its end, and the key paths of nested dictionaries.

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QIODevice;

// The bytes as a zlib stream (header, deflate data, checksum) at the default level, or nothing
// when zlib fails.
std::optional<QByteArray> asGzipCompressedData(const QByteArray &data);

// The bytes as base64 text with a CR LF after every 72 characters, or nothing when they are too
// large to encode.
std::optional<QByteArray> asBase64EncodedData(const QByteArray &data);

// Everything the open device delivers, read in blocks of 65536 bytes; nothing when a read fails.
std::optional<QByteArray> readAllData(QIODevice &device);

// Every key path of a nested dictionary: each key, followed by "key.path" for each path of a
// dictionary value.
QStringList allKeyValuePaths(const QVariantMap &dictionary);
