/*
 * Writes QVariant values in the XML value format. Every value becomes a "value" element whose
 * "type" attribute names its kind; scalars go in a "value" attribute, and strings, data, images
 * and rich text go in the element's text. A Writer walks the value depth first and keeps the path
 * of keys and indexes, so the first refusal can say where it happened. A refusal stops the whole
 * write, while a value of an unsupported type is logged and left out of its container.
 * serializeObjectAsData then turns the element tree into document bytes.
 */
#include "Application/Source/ValueXMLSerializer.h"

#include <QBuffer>
#include <QDateTime>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QUrl>
#include <QtDebug>

#include <charconv>
#include <cmath>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/Foundation/Base64.h"
#include "Application/Source/SettingsImage.h"

namespace {

bool xmlCanHold(const QString& text)
{
    // Applies the XML 1.0 character ranges. A valid surrogate pair counts as one supplementary
    // character, while a lone surrogate, U+0000, U+0001 or U+FFFE fails.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            continue;
        }
        const bool allowed =
            c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
        if (!allowed)
            return false;
    }
    return true;
}

QString floatText(float value)
{
    char buffer[32];
    // Six significant digits in general format, so 0.123456789f is written as "0.123457". The
    // 32-byte buffer holds any such text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

QString doubleText(double value)
{
    char buffer[32];
    // The shortest text that reads back as the same double through from_chars; for example, 0.1 is
    // written as "0.1".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

// TIFF with LZW; images are first brought to one of the two forms a TIFF reads back as, so that
// a rewrite gives the same bytes.
QByteArray tiffData(const QImage& image)
{
    const QImage canonical =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "tiff");
    writer.setCompression(1);
    // A failed write gives empty bytes, which image() turns into a refusal.
    if (!writer.write(canonical))
        return {};
    return bytes;
}

} // namespace

// Made once for each serialize call; error keeps only the first reason.
class CValueXMLSerializer::Writer {
public:
    std::optional<CXMLElement> element(const QVariant& value)
    {
        CXMLElement e(QStringLiteral("value"));
        if (!fill(e, value))
            return std::nullopt;
        return e;
    }

    QString error;

private:
    QStringList path_;

    // Records the reason once and returns false so callers can return it directly. A path of key
    // "colors" and then index 2 reads "colors.2".
    bool refuse(const QString& reason)
    {
        if (error.isEmpty())
            error = QStringLiteral("The value of \"%1\" cannot be written: %2").arg(path_.join(u'.'), reason);
        return false;
    }

    static void setType(CXMLElement& e, const char* type)
    {
        e.setAttribute(QStringLiteral("type"), QString::fromLatin1(type));
    }
    static void setValue(CXMLElement& e, const QString& value) { e.setAttribute(QStringLiteral("value"), value); }

    // Unsigned integer types have no case here and so reach the warning at the end.
    bool fill(CXMLElement& e, const QVariant& value)
    {
        switch (value.typeId()) {
        case QMetaType::QVariantMap:
            return dictionary(e, value.toMap());
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            // A QStringList is converted with toList and written as an array of strings.
            return array(e, value.toList());
        case QMetaType::QString:
            return text(e, "string", value.toString());
        case QMetaType::Bool:
            setType(e, "boolean");
            setValue(e, value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
            return true;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Long:
        case QMetaType::Short:
        case QMetaType::SChar:
            return integer(e, value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return real(e, value.toDouble());
        case QMetaType::QDateTime:
            setType(e, "date");
            // Written in UTC with milliseconds, the same form readDate parses.
            setValue(e, value.toDateTime().toUTC().toString(Qt::ISODateWithMs));
            return true;
        case QMetaType::QByteArray:
            return data(e, "data", value.toByteArray());
        case QMetaType::QUrl:
            setType(e, "url");
            // toEncoded gives percent-encoded ASCII, so Latin-1 keeps every byte.
            setValue(e, QString::fromLatin1(value.toUrl().toEncoded()));
            return true;
        case QMetaType::QImage:
            return image(e, value.value<QImage>());
        case QMetaType::QColor:
            return color(e, CColor::fromQColor(value.value<QColor>()));
        default:
            break;
        }
        // Custom types are tested after the switch because qMetaTypeId is a runtime value and
        // cannot be a case label.
        if (value.typeId() == qMetaTypeId<CColor>())
            return color(e, value.value<CColor>());
        // An image read from a document and never changed is written as it was stored.
        if (value.typeId() == qMetaTypeId<CSettingsImage>())
            return data(e, "image", value.value<CSettingsImage>().encoded());
        if (value.typeId() == qMetaTypeId<CAttributedString>())
            return text(e, "rtf", QString::fromLatin1(value.value<CAttributedString>().toRTF()), true);
        qWarning().noquote() << QStringLiteral("Cannot serialize object of class '%1'")
                                    .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "(none)"));
        return false;
    }

    bool dictionary(CXMLElement& e, const QVariantMap& map)
    {
        setType(e, "dictionary");
        // QVariantMap iterates in key order, so the children come out sorted by key.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            path_.append(it.key());
            // The key is pushed onto the path before the check, so the refusal names it.
            if (!xmlCanHold(it.key()))
                return refuse(QStringLiteral("the key holds characters that XML cannot hold"));
            CXMLElement child(QStringLiteral("value"));
            if (fill(child, it.value())) {
                child.setAttribute(QStringLiteral("name"), it.key());
                e.appendChild(child);
            } else if (!error.isEmpty()) {
                return false;
            }
            path_.removeLast();
        }
        return true;
    }

    bool array(CXMLElement& e, const QVariantList& list)
    {
        setType(e, "array");
        for (qsizetype i = 0; i < list.size(); ++i) {
            // Indexes come from the input list, so a skipped item leaves a gap in the path numbers
            // but not in the output, which the reader reads by position.
            path_.append(QString::number(i));
            CXMLElement child(QStringLiteral("value"));
            if (fill(child, list[i]))
                e.appendChild(child);
            else if (!error.isEmpty())
                return false;
            path_.removeLast();
        }
        return true;
    }

    bool text(CXMLElement& e, const char* type, const QString& text, bool rtf = false)
    {
        // Checked before anything is set, so a refusal adds no type to the element.
        if (!xmlCanHold(text))
            return refuse(QStringLiteral("the text holds characters that XML cannot hold"));
        setType(e, type);
        if (rtf)
            e.setAttribute(QStringLiteral("format"), QStringLiteral("string"));
        e.setText(text);
        return true;
    }

    bool integer(CXMLElement& e, qlonglong number)
    {
        // For example, 2147483648 is refused; this is the int32 range readInteger accepts.
        if (number < INT32_MIN || number > INT32_MAX)
            return refuse(QStringLiteral("the integer %1 does not fit in 32 bits").arg(number));
        setType(e, "integer");
        setValue(e, QString::number(number));
        return true;
    }

    bool real(CXMLElement& e, double number)
    {
        // NaN and the infinities are refused here, and readReal would throw on them anyway.
        if (!std::isfinite(number))
            return refuse(QStringLiteral("the number is not finite"));
        setType(e, "real");
        setValue(e, doubleText(number));
        return true;
    }

    bool data(CXMLElement& e, const char* type, const QByteArray& bytes)
    {
        const std::optional<QString> text = asBase64EncodedString(bytes);
        if (!text)
            return refuse(QStringLiteral("the data are too large"));
        setType(e, type);
        e.setText(*text);
        return true;
    }

    bool image(CXMLElement& e, const QImage& image)
    {
        // A QImage is re-encoded as TIFF, whereas a CSettingsImage read from a document keeps its
        // stored bytes.
        const QByteArray tiff = tiffData(image);
        if (tiff.isEmpty())
            return refuse(QStringLiteral("the image cannot be written as TIFF"));
        return data(e, "image", tiff);
    }

    bool color(CXMLElement& e, const CColor& color)
    {
        setType(e, "color");
        const auto& k = color.components();
        // The calibrated white space writes two components; every other space is written as RGB
        // with four.
        if (color.space() == CColor::Space::CalibratedWhite) {
            e.setAttribute(QStringLiteral("colorSpace"), CColor::kCalibratedWhiteName);
            e.setAttribute(QStringLiteral("white"), floatText(k[0]));
            e.setAttribute(QStringLiteral("alpha"), floatText(k[1]));
        } else {
            e.setAttribute(QStringLiteral("colorSpace"), CColor::kCalibratedRGBName);
            e.setAttribute(QStringLiteral("red"), floatText(k[0]));
            e.setAttribute(QStringLiteral("green"), floatText(k[1]));
            e.setAttribute(QStringLiteral("blue"), floatText(k[2]));
            e.setAttribute(QStringLiteral("alpha"), floatText(k[3]));
        }
        return true;
    }
};

std::optional<CXMLElement> CValueXMLSerializer::serializeObjectAsElement(const QVariant& value, QString* error) const
{
    Writer writer;
    std::optional<CXMLElement> e = writer.element(value);
    if (!e && error)
        *error = writer.error.isEmpty() ? QStringLiteral("The value cannot be written.") : writer.error;
    return e;
}

QByteArray CValueXMLSerializer::serializeObjectAsData(const QVariant& value, QString* error) const
{
    const std::optional<CXMLElement> root = serializeObjectAsElement(value, error);
    if (!root)
        return {};
    return root->toDocument(error);
}
