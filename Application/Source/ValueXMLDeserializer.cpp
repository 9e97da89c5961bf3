/*
 * Turns XML value documents into QVariant values. Each element's "type" attribute picks a reader
 * from the deserializer's own copy of a process-wide table, copied under a mutex when the
 * deserializer is made. The container readers call deserializeElement for their children, so the
 * recursion follows the document, whose size and depth the parser has already capped. Readers
 * throw CException for damaged content, and deserializeWithXMLDocument turns that into nullopt and
 * an error. Content that is merely unusable is logged and gives an invalid QVariant, which
 * containers drop. A pixel tally, reset for each document, caps all of its images together.
 */
#include "Application/Source/ValueXMLDeserializer.h"

#include <QDateTime>
#include <QMutex>
#include <QUrl>
#include <QtDebug>

#include <charconv>
#include <cmath>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/Foundation/Base64.h"
#include "Application/Source/Foundation/Error.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/SettingsImage.h"

namespace {

using Reader = CValueXMLDeserializer::Reader;

// Used both as the element name every value must have and as the attribute that holds scalars.
const QString kValue = QStringLiteral("value");

// Text of the document in a log line, escaped: a damaged document must not write lines of its own.
QString shown(const QString& text) { return QString::fromUtf8(CFileNaming::printable(text)); }

// The text of an "integer", "real" or "boolean" element: its "value" attribute, else (with a
// warning) its own text.
QString valueText(const CXMLElement& e)
{
    // The attribute wins even when the element also has text.
    if (e.hasAttribute(kValue))
        return e.attribute(kValue);
    qWarning().noquote() << QStringLiteral(
                                "WARNING: Element %1 had no value attribute, using text value of \"%2\"instead.")
                                .arg(shown(QString::fromUtf8(e.toXML())), shown(e.text()));
    // The text is trimmed, but an attribute is not, so value=" 5" fails parseNumber while
    // <integer> 5 </integer> reads as 5.
    return e.text().trimmed();
}

// The message shows at most the first 200 bytes of the element's XML. The function throws and
// never returns.
[[noreturn]] void damaged(const CXMLElement& e, const char* what)
{
    throw CException(CException::kGeneric,
                     QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(e.toXML().left(200))));
}

// The whole text must be a number: "12abc" fails because ptr stops before end, and "" fails
// outright. "+5" and " 5" also fail, since from_chars takes no plus sign or spaces. For int32_t,
// "2147483648" fails with result_out_of_range. Characters outside Latin-1 become '?' in toLatin1
// and so fail too.
template <typename Number>
bool parseNumber(const QString& text, Number& number)
{
    const QByteArray latin = text.toLatin1();
    const char* end = latin.constData() + latin.size();
    const auto result = std::from_chars(latin.constData(), end, number);
    return result.ec == std::errc() && result.ptr == end && !latin.isEmpty();
}

// Only children named "value" that carry a "name" are read. A later entry with the same name
// replaces an earlier one, and an unreadable later entry removes it. For example, a good "a"
// followed by an unreadable "a" leaves "a" absent.
QVariant readDictionary(const CXMLElement& e, CValueXMLDeserializer& d)
{
    QVariantMap map;
    for (const CXMLElement& child : e.children()) {
        if (child.name() != kValue || !child.hasAttribute(QStringLiteral("name")))
            continue;
        const QVariant value = d.deserializeElement(child);
        const QString key = child.attribute(QStringLiteral("name"));
        if (value.isValid())
            map.insert(key, value);
        else
            map.remove(key);
    }
    return map;
}

// Unreadable items are dropped and later items move up, so x, (unreadable), y reads as [x, y].
QVariant readArray(const CXMLElement& e, CValueXMLDeserializer& d)
{
    QVariantList list;
    for (const CXMLElement& child : e.children()) {
        if (child.name() != kValue)
            continue;
        const QVariant value = d.deserializeElement(child);
        if (value.isValid())
            list.append(value);
    }
    return list;
}

// Text is kept as it stands, with no trimming.
QVariant readString(const CXMLElement& e, CValueXMLDeserializer&) { return e.text(); }

QVariant readInteger(const CXMLElement& e, CValueXMLDeserializer&)
{
    int32_t number = 0;
    if (!parseNumber(valueText(e), number))
        damaged(e, "integer element without a 32-bit integer");
    // The range is that of int32_t, the same 32-bit limit the serializer keeps when writing.
    return int(number);
}

QVariant readReal(const CXMLElement& e, CValueXMLDeserializer&)
{
    double number = 0;
    if (!parseNumber(valueText(e), number) || !std::isfinite(number))
        damaged(e, "real element without a finite number");
    return number;
}

// The test is exact and case-sensitive: "True", "1" or " true" in the attribute all throw.
QVariant readBoolean(const CXMLElement& e, CValueXMLDeserializer&)
{
    const QString text = valueText(e);
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    throw CException(CException::kGeneric, QStringLiteral("boolean element %1 contained neither 'true' or 'false'")
                                               .arg(QString::fromUtf8(e.toXML().left(200))));
}

QVariant readDate(const CXMLElement& e, CValueXMLDeserializer&)
{
    // Reads only the attribute, with no fallback to the element's text. An unreadable date is
    // logged rather than thrown, and a readable one is returned in UTC.
    const QDateTime date = QDateTime::fromString(e.attribute(kValue), Qt::ISODateWithMs);
    if (!date.isValid()) {
        qWarning().noquote() << QStringLiteral("Unreadable date (%1)").arg(shown(e.attribute(kValue)));
        return {};
    }
    return date.toUTC();
}

QVariant readData(const CXMLElement& e, CValueXMLDeserializer&)
{
    // Base64 that does not decode gives nothing, without a warning.
    const std::optional<QByteArray> bytes = dataWithBase64EncodedString(e.text());
    return bytes ? QVariant(*bytes) : QVariant();
}

QVariant readURL(const CXMLElement& e, CValueXMLDeserializer&)
{
    // Whatever QUrl makes of the bytes is kept; nothing here checks it.
    return QUrl::fromEncoded(e.attribute(kValue).toUtf8());
}

// Only the header is read for the size. Per-image caps drop an image with a warning, and only the
// document-wide sum throws. For example, an 8192 x 8192 image has sides within 16384 but
// 67,108,864 pixels, over the 33,554,432 cap, so it is dropped.
QVariant readImage(const CXMLElement& e, CValueXMLDeserializer& d)
{
    const std::optional<QByteArray> decoded = dataWithBase64EncodedString(e.text());
    if (!decoded)
        return {};
    const std::optional<CSettingsImage> image = CSettingsImage::fromEncoded(*decoded);
    if (!image) {
        qWarning().noquote() << QStringLiteral("Unreadable image (its header tells no size)");
        return {};
    }
    const QSize size = image->size();
    const bool fits = size.width() <= CValueXMLDeserializer::kMaxImageSide &&
                      size.height() <= CValueXMLDeserializer::kMaxImageSide &&
                      image->pixelCount() <= CValueXMLDeserializer::kMaxImagePixels;
    if (!fits) {
        qWarning().noquote() << QStringLiteral("Image of %1 x %2 pixels not read").arg(size.width()).arg(size.height());
        return {};
    }
    // Counted after the per-image check. Two 4096 x 4096 images sum to exactly 33,554,432, which
    // is not over the cap, but a third one throws.
    d.countImagePixels(image->pixelCount());
    return QVariant::fromValue(*image);
}

QVariant readColor(const CXMLElement& e, CValueXMLDeserializer&)
{
    // A missing attribute gives empty text, which parseNumber refuses, so the whole read throws.
    const auto component = [&](const char* name) {
        float value = 0;
        if (!parseNumber(e.attribute(QLatin1String(name)), value))
            damaged(e, "color element with a component that is no number");
        return value;
    };
    const QString space = e.attribute(QStringLiteral("colorSpace"));
    std::optional<CColor> color;
    if (space == CColor::kCalibratedWhiteName) {
        color = CColor::white(component("white"), component("alpha"));
    } else if (space == CColor::kCalibratedRGBName) {
        color = CColor::rgb(component("red"), component("green"), component("blue"), component("alpha"));
    } else {
        qWarning().noquote() << QStringLiteral("Unknown colorspace (%1)").arg(shown(space));
        return {};
    }
    // parseNumber accepts "inf" and "nan", so non-finite components reach the factories; their
    // empty result is logged here.
    if (!color) {
        qWarning().noquote() << QStringLiteral("Colour with components that are not finite dropped");
        return {};
    }
    return QVariant::fromValue(*color);
}

QVariant readRichText(const CXMLElement& e, CValueXMLDeserializer&)
{
    QString error;
    const std::optional<CAttributedString> text = CAttributedString::fromRTF(e.text().toUtf8(), &error);
    if (!text) {
        qWarning().noquote() << QStringLiteral("Unreadable rich text (%1)").arg(error);
        return {};
    }
    return QVariant::fromValue(*text);
}

// An element whose "type" is empty reads as a dictionary. setClassForType can add entries or
// replace these under the mutex.
struct TypeTable {
    QMutex mutex;
    QMap<QString, Reader> readers{
        {QString(), readDictionary},
        {QStringLiteral("dictionary"), readDictionary},
        {QStringLiteral("array"), readArray},
        {QStringLiteral("string"), readString},
        {QStringLiteral("integer"), readInteger},
        {QStringLiteral("boolean"), readBoolean},
        {QStringLiteral("real"), readReal},
        {QStringLiteral("date"), readDate},
        {QStringLiteral("data"), readData},
        {QStringLiteral("url"), readURL},
        {QStringLiteral("image"), readImage},
        {QStringLiteral("color"), readColor},
        {QStringLiteral("rtf"), readRichText},
    };
};

TypeTable& typeTable()
{
    // A function-local static, made once on first use; its construction is thread-safe in C++.
    static TypeTable table;
    return table;
}

} // namespace

// Takes its copy of the reader table now, so later calls to setClassForType do not reach this
// deserializer.
CValueXMLDeserializer::CValueXMLDeserializer() : readers_(classesForTypes()) { CSettingsImage::registerConversion(); }

void CValueXMLDeserializer::countImagePixels(qint64 pixels)
{
    // A running total across the document's images; the throw ends the whole read partway through.
    imagePixels_ += pixels;
    if (imagePixels_ > kMaxDocumentImagePixels)
        throw CException(CException::kGeneric,
                         QStringLiteral("its images are too large: together they claim more than %1 pixels")
                             .arg(kMaxDocumentImagePixels));
}

QMap<QString, CValueXMLDeserializer::Reader> CValueXMLDeserializer::classesForTypes()
{
    TypeTable& table = typeTable();
    QMutexLocker lock(&table.mutex);
    // Returns a copy made under the lock, so callers never share the live table.
    return table.readers;
}

void CValueXMLDeserializer::setClassForType(const Reader& reader, const QString& type)
{
    TypeTable& table = typeTable();
    QMutexLocker lock(&table.mutex);
    // insert replaces an existing reader for the same type.
    table.readers.insert(type, reader);
}

QVariant CValueXMLDeserializer::deserializeElement(const CXMLElement& element)
{
    const QString type = element.attribute(QStringLiteral("type"));
    const auto reader = readers_.constFind(type);
    // An unknown type or an empty reader function is logged and gives an invalid value instead of
    // throwing.
    if (reader == readers_.cend() || !*reader) {
        qWarning().noquote() << QStringLiteral("Cannot find class for type '%1'").arg(shown(type));
        return {};
    }
    return (*reader)(element, *this);
}

std::optional<QVariant> CValueXMLDeserializer::deserializeWithXMLDocument(const CXMLElement& root, QString* error)
{
    // Other XML (a web page, a property list) would read as an empty dictionary.
    if (root.name() != kValue) {
        if (error)
            *error = QStringLiteral("the document's root element is <%1>, not <value>").arg(root.name());
        return std::nullopt;
    }
    // Reset for each document, so one deserializer can read several documents in turn.
    imagePixels_ = 0;
    try {
        return deserializeElement(root);
    } catch (const CException& damage) {
        if (error)
            *error = damage.reason();
        return std::nullopt;
    }
}

namespace {

// The byte, depth and element caps, handed to the parser before any reader runs.
CXMLElement::Limits documentLimits()
{
    CXMLElement::Limits limits;
    limits.maxBytes = CValueXMLDeserializer::kMaxBytes;
    limits.maxDepth = CValueXMLDeserializer::kMaxDepth;
    limits.maxElements = CValueXMLDeserializer::kMaxElements;
    return limits;
}

} // namespace

std::optional<QVariant> CValueXMLDeserializer::deserializeWithData(const QByteArray& bytes, QString* error)
{
    // A parse failure leaves its reason in *error through the parser.
    const std::optional<CXMLElement> root = CXMLElement::parse(bytes, error, documentLimits());
    if (!root)
        return std::nullopt;
    return deserializeWithXMLDocument(*root, error);
}

std::optional<QVariant> CValueXMLDeserializer::deserializeWithContentsOfFile(const QString& path, QString* error)
{
    // Applies the same caps and the same path as deserializeWithData, with the file read by the
    // parser.
    const std::optional<CXMLElement> root = CXMLElement::parseFile(path, error, documentLimits());
    if (!root)
        return std::nullopt;
    return deserializeWithXMLDocument(*root, error);
}
