/*
 * Helpers over QByteArray and QIODevice: compressing with zlib, Base64 text through Base64.h,
 * reading a device to its end, and listing the dotted key paths of a nested map. The first three
 * answer nullopt on failure.
 */
#include "crashreporter/Source/Toolkit/DataExtensions.h"

#include "crashreporter/Source/Toolkit/Base64.h"

#include <QIODevice>

#include <zlib.h>

std::optional<QByteArray> asGzipCompressedData(const QByteArray &data)
{
    // compressBound gives a size big enough for compress2; the array is then cut to the length
    // compress2 reports.
    uLongf length = compressBound(uLong(data.size()));
    QByteArray compressed(qsizetype(length), Qt::Uninitialized);
    const int status =
        compress2(reinterpret_cast<Bytef *>(compressed.data()), &length,
                  reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), Z_DEFAULT_COMPRESSION);
    if (status != Z_OK)
        return std::nullopt;
    compressed.truncate(qsizetype(length));
    return compressed;
}

std::optional<QByteArray> asBase64EncodedData(const QByteArray &data)
{
    size_t length = EstimateBas64EncodedDataSize(size_t(data.size()));
    // Checked before allocating: an input too large for the encoder or for a QByteArray answers
    // nullopt.
    if (length == SIZE_MAX || length > size_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    QByteArray text(qsizetype(length), Qt::Uninitialized);
    if (!Base64EncodeData(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), text.data(),
                          &length))
        return std::nullopt;
    text.truncate(qsizetype(length));
    return text;
}

std::optional<QByteArray> readAllData(QIODevice &device)
{
    constexpr qsizetype kBlock = 65536;
    QByteArray data;
    while (!device.atEnd()) {
        const qsizetype oldLength = data.size();
        data.resize(oldLength + kBlock);
        const qint64 count = device.read(data.data() + oldLength, kBlock);
        if (count < 0)
            return std::nullopt;
        // Example: a 100,000-byte file first takes 65,536 bytes, then grows to 131,072 and is cut
        // back to 100,000 after 34,464 more are read.
        data.resize(oldLength + qsizetype(count));
        if (count == 0)
            break; // nothing more now: a device that answers no bytes would otherwise spin
    }
    return data;
}

QStringList allKeyValuePaths(const QVariantMap &dictionary)
{
    QStringList paths;
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        paths << it.key();
        if (it.value().typeId() == QMetaType::QVariantMap) {
            for (const QString &inner : allKeyValuePaths(it.value().toMap()))
                paths << it.key() + QLatin1Char('.') + inner;
        }
    }
    return paths;
}
