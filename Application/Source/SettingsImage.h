// An image of a settings document, kept as the bytes it is stored in and decoded only when shown.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QMetaType>
#include <QSize>
#include <QVariant>

#include <memory>
#include <optional>

// A settings document may hold images (its icon, and any other value of the "image" type) that
// take a thousand times more memory decoded than stored: a PNG of a few kilobytes can claim
// 32 million pixels.  The reader keeps each image in its stored form with the size its header
// claims; the pixels are decoded on the first call of image() (a copy shares them).
//
// A QVariant holding one converts to QImage (QVariant::value<QImage>()), which decodes it.
class CSettingsImage {
public:
    CSettingsImage() = default;

    // The image stored in bytes, with the size its header claims; nothing when no image reader
    // can tell the size from the header.  Nothing is decoded.
    static std::optional<CSettingsImage> fromEncoded(const QByteArray& bytes);

    bool isNull() const { return !m_data; }
    QSize size() const;
    qint64 pixelCount() const;
    // The bytes as stored in the document; writing them again gives the same document.
    QByteArray encoded() const;
    // The pixels, decoded on the first call and kept; a null image when the data cannot be decoded.
    QImage image() const;

    bool operator==(const CSettingsImage& other) const
    {
        return m_data == other.m_data || encoded() == other.encoded();
    }
    bool operator!=(const CSettingsImage& other) const { return !(*this == other); }

    // Whether the value holds an image, decoded (QImage) or not.
    static bool isImage(const QVariant& value);
    // Lets QVariant::value<QImage>() decode a CSettingsImage; called by the readers that make them.
    static void registerConversion();

private:
    struct Data;
    std::shared_ptr<const Data> m_data;
};

Q_DECLARE_METATYPE(CSettingsImage)
