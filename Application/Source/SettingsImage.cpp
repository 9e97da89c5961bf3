/*
 * Holds an image as its stored bytes and the size its header claims, and decodes the pixels only
 * when they are asked for. fromEncoded reads just the header through a QImageReader over an
 * in-memory buffer, and refuses a size that is invalid or empty. image() decodes once for each
 * shared Data under a once_flag, and keeps the pixels only when their size matches the header's.
 * Copies share one Data, so one decode serves them all.
 */
#include "Application/Source/SettingsImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QtDebug>

#include <mutex>

struct CSettingsImage::Data {
    QByteArray encoded;
    QSize size;
    // These are mutable because the const image() fills decoded once; decodeOnce makes concurrent
    // first calls decode only once.
    mutable std::once_flag decodeOnce;
    mutable QImage decoded;
};

namespace {

// A reader over a copy of the bytes that shares them (QByteArray is implicitly shared).
struct EncodedReader {
    // Declaration order matters: data is built before buffer points at it, and buffer before
    // reader reads from it.
    explicit EncodedReader(const QByteArray& bytes) : data(bytes), buffer(&data), reader(&buffer)
    {
        buffer.open(QIODevice::ReadOnly);
    }
    QByteArray data;
    QBuffer buffer;
    QImageReader reader;
};

} // namespace

std::optional<CSettingsImage> CSettingsImage::fromEncoded(const QByteArray& bytes)
{
    EncodedReader source(bytes);
    const QSize size = source.reader.size(); // from the header only
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    auto data = std::make_shared<Data>();
    data->encoded = bytes;
    data->size = size;
    CSettingsImage image;
    image.m_data = std::move(data);
    return image;
}

QSize CSettingsImage::size() const { return m_data ? m_data->size : QSize(); }

// Widened to qint64 before the multiply, so 60000 × 60000 gives 3.6e9 exactly and does not wrap.
qint64 CSettingsImage::pixelCount() const { return m_data ? qint64(m_data->size.width()) * m_data->size.height() : 0; }

QByteArray CSettingsImage::encoded() const { return m_data ? m_data->encoded : QByteArray(); }

QImage CSettingsImage::image() const
{
    if (!m_data)
        return QImage();
    std::call_once(m_data->decodeOnce, [data = m_data.get()] {
        EncodedReader source(data->encoded);
        QImage decoded = source.reader.read();
        // Data whose pixels are not the size the header claimed are no image of this document.
        if (decoded.size() == data->size)
            data->decoded = std::move(decoded);
        else
            qWarning().noquote() << QStringLiteral("Unreadable image (%1)").arg(source.reader.errorString());
    });
    return m_data->decoded;
}

bool CSettingsImage::isImage(const QVariant& value)
{
    return value.typeId() == QMetaType::QImage || value.userType() == qMetaTypeId<CSettingsImage>();
}

void CSettingsImage::registerConversion()
{
    static std::once_flag registered;
    std::call_once(registered, [] { QMetaType::registerConverter<CSettingsImage, QImage>(&CSettingsImage::image); });
}
