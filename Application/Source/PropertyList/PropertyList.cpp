/*
 * Reads property lists from bytes or a file and writes values back as XML lists. Bytes that start
 * with the binary header go to BinaryReader; anything else is parsed into a CXMLElement tree and
 * turned into QVariants by element name. BinaryReader reads the trailer first, then decodes
 * objects by index on demand, keeping a per-object state and a cache. Writing builds a CXMLElement
 * tree under a <plist version="1.0"> root, serialises it, and writeFile hands the bytes to
 * writeFileSafely. Reasons travel through a QString out-parameter that read and toXML clear first,
 * so the first reason recorded is the one the caller sees.
 */
#include "Application/Source/PropertyList/PropertyList.h"

#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/PropertyList/XMLElement.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Value = std::optional<QVariant>;

// The 8-byte header of a binary list; read() tests it with startsWith, and any other bytes are
// treated as XML.
const QByteArray kBinaryMagic = QByteArrayLiteral("bplist00");

// Seconds between 1970-01-01 and 2001-01-01, the epoch of binary dates.
constexpr qint64 kBinaryDateEpoch = 978307200;

// Records the text only when no reason is held yet, so the innermost failure survives as callers
// unwind. It returns nullopt so a Value function can return its result directly.
Value failed(QString* error, const QString& text)
{
    if (error && error->isEmpty())
        *error = text;
    return std::nullopt;
}

// The same first-reason-wins rule, for the writing functions that return bool.
bool refuse(QString* error, const QString& text)
{
    failed(error, text);
    return false;
}

// ---- reading XML lists -------------------------------------------------------------------

std::optional<double> parseReal(const QString& text)
{
    // Lowercased so that "Infinity", "INF" and "-Inf" match the spellings below, and trimmed so
    // surrounding whitespace inside <real> is accepted.
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("+infinity") || t == QLatin1String("infinity") || t == QLatin1String("inf"))
        return HUGE_VAL;
    if (t == QLatin1String("-infinity") || t == QLatin1String("-inf"))
        return -HUGE_VAL;
    bool ok = false;
    const double value = t.toDouble(&ok); // always the "C" form
    if (!ok)
        return std::nullopt;
    return value;
}

// Tries signed 64-bit first and falls back to unsigned, so "18446744073709551615" (which fails
// toLongLong) still reads, as qulonglong. A negative value below the qint64 range fails both and
// yields nullopt.
Value parseInteger(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    const qlonglong value = t.toLongLong(&ok, 10);
    if (ok)
        return QVariant(value);
    const qulonglong big = t.toULongLong(&ok, 10);
    if (ok)
        return QVariant(big);
    return std::nullopt;
}

Value xmlValue(const CXMLElement& element, QString* error);

// A dict's children must alternate <key> and value, so the loop steps by two. Keys are taken
// untrimmed. A repeated key overwrites the earlier entry, so the later value wins.
Value xmlDictionary(const CXMLElement& element, QString* error)
{
    QVariantMap map;
    const QList<CXMLElement>& children = element.children();
    for (qsizetype i = 0; i < children.size(); i += 2) {
        if (children[i].name() != QLatin1String("key"))
            return failed(error, QStringLiteral("dict entry without key"));
        // An odd number of children leaves the last key without a value.
        if (i + 1 >= children.size())
            return failed(error, QStringLiteral("key \"%1\" without value").arg(children[i].text()));
        Value value = xmlValue(children[i + 1], error);
        if (!value)
            return std::nullopt;
        map.insert(children[i].text(), *value);
    }
    return QVariant(map);
}

// The first child that fails aborts the whole array; its reason is already recorded.
Value xmlArray(const CXMLElement& element, QString* error)
{
    QVariantList list;
    for (const CXMLElement& child : element.children()) {
        Value value = xmlValue(child, error);
        if (!value)
            return std::nullopt;
        list.append(*value);
    }
    return QVariant(list);
}

// Maps one element to a value by its name; recursion goes through xmlDictionary and xmlArray.
// <string> text is kept exactly, whitespace included. <true/> and <false/> are judged by name
// alone.
Value xmlValue(const CXMLElement& element, QString* error)
{
    const QString& name = element.name();
    if (name == QLatin1String("dict"))
        return xmlDictionary(element, error);
    if (name == QLatin1String("array"))
        return xmlArray(element, error);
    if (name == QLatin1String("string"))
        return QVariant(element.text());
    if (name == QLatin1String("true") || name == QLatin1String("false"))
        return QVariant(name == QLatin1String("true"));
    if (name == QLatin1String("integer")) {
        Value value = parseInteger(element.text());
        return value ? value : failed(error, QStringLiteral("bad integer \"%1\"").arg(element.text()));
    }
    if (name == QLatin1String("real")) {
        const std::optional<double> value = parseReal(element.text());
        return value ? Value(QVariant(*value)) : failed(error, QStringLiteral("bad real \"%1\"").arg(element.text()));
    }
    if (name == QLatin1String("date")) {
        // Trimmed ISO 8601 text; any offset it carries is converted to UTC below, so every date
        // read back is in UTC.
        QDateTime date = QDateTime::fromString(element.text().trimmed(), Qt::ISODate);
        if (!date.isValid())
            return failed(error, QStringLiteral("bad date \"%1\"").arg(element.text()));
        return QVariant(date.toUTC());
    }
    if (name == QLatin1String("data"))
        return QVariant(QByteArray::fromBase64(element.text().toLatin1()));
    return failed(error, QStringLiteral("unknown element <%1>").arg(name));
}

Value readXML(const QByteArray& bytes, QString* error, const CPropertyList::Limits& limits)
{
    CXMLElement::Limits xmlLimits;
    xmlLimits.maxBytes = limits.maxBytes;
    // The XML reader counts the <plist> element as one level of nesting, while property-list depth
    // counts only values, so the default 128 becomes 129.
    xmlLimits.maxDepth = limits.maxDepth + 1; // the <plist> element
    xmlLimits.maxElements = limits.maxElements;
    std::optional<CXMLElement> root = CXMLElement::parse(bytes, error, xmlLimits);
    if (!root)
        return std::nullopt;
    if (root->name() != QLatin1String("plist"))
        return failed(error, QStringLiteral("root element is <%1>, not <plist>").arg(root->name()));
    // Exactly one value is allowed: an empty <plist/> is refused, and so are two values side by
    // side.
    if (root->children().size() != 1)
        return failed(error, QStringLiteral("<plist> holds %1 values").arg(root->children().size()));
    return xmlValue(root->children().first(), error);
}

// ---- reading binary lists ----------------------------------------------------------------

// A binary list is a sequence of objects, an offset table giving each object's position
// and a 32-byte trailer.  Objects refer to each other by index; each object is decoded
// once and shared (QVariant's containers share their data), so a list that refers to one
// object many times costs no more than the object itself.
class BinaryReader {
public:
    // Keeps a raw pointer into the bytes and a reference to the limits, so both must outlive the
    // reader. read() satisfies this by using the reader as a temporary within the same expression.
    BinaryReader(const QByteArray& bytes, const CPropertyList::Limits& limits, QString* error)
        : m_data(reinterpret_cast<const uchar*>(bytes.constData())), m_size(bytes.size()), m_limits(limits),
          m_error(error)
    {}

    // The trailer sets m_count, which is capped by maxElements, so the cache and state vectors are
    // bounded before any object is decoded. Decoding starts at the top object, at depth 0.
    Value read()
    {
        if (!readTrailer())
            return std::nullopt;
        m_cache.resize(m_count);
        m_state.assign(m_count, Unread);
        return object(m_top, 0);
    }

private:
    // Reading marks objects on the current decoding path, so meeting one again means a cycle. Done
    // objects are served from m_cache.
    enum State : uchar { Unread, Reading, Done };

    Value fail(const QString& text) { return failed(m_error, text); }

    // Assembles width bytes, most significant first; callers check the bounds before calling. For
    // example, bytes 01 02 with width 2 give 258.
    quint64 bigEndian(qint64 offset, int width) const
    {
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | m_data[offset + i];
        return value;
    }

    // Whether the bytes lie in the object area, between the header and the offset table.
    bool inside(qint64 offset, quint64 length) const
    {
        // Length is compared with the bytes left before m_table rather than adding it to the
        // offset, so a huge length cannot overflow. For example, with m_table 100 and offset 90, a
        // length of 10 passes and 11 is refused.
        return offset >= 0 && offset <= m_table && length <= quint64(m_table - offset);
    }

    // Trailer layout: byte 6 is the offset width, byte 7 the reference width, then three
    // big-endian 64-bit fields: object count, top object index and offset table start.
    bool readTrailer()
    {
        // The 8-byte header plus the 32-byte trailer is the least a list can hold.
        if (m_size < 8 + 32) {
            fail(QStringLiteral("binary list too short"));
            return false;
        }
        const qint64 trailer = m_size - 32;
        m_offsetSize = m_data[trailer + 6];
        m_refSize = m_data[trailer + 7];
        const quint64 count = bigEndian(trailer + 8, 8);
        m_top = bigEndian(trailer + 16, 8);
        const quint64 table = bigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8) {
            fail(QStringLiteral("bad integer sizes in the binary trailer"));
            return false;
        }
        // The table must start after the header and before the trailer. Its count entries of
        // m_offsetSize bytes must fit in between; the check divides instead of multiplying, to
        // avoid overflow. For example, with the trailer at 100, the table at 80 and 2-byte
        // offsets, at most 10 objects are allowed.
        if (count == 0 || m_top >= count || count > quint64(m_limits.maxElements) || table < 8 ||
            table > quint64(trailer) || count > (quint64(trailer) - table) / m_offsetSize) {
            fail(QStringLiteral("bad object table in the binary trailer"));
            return false;
        }
        m_count = count;
        m_table = qint64(table);
        return true;
    }

    // The position of an object, checked to lie in the object area.
    std::optional<qint64> offsetOf(quint64 index) const
    {
        // The offset must lie after the header and before the offset table, so the marker byte
        // that decode() reads at that position is always in the object area.
        const quint64 offset = bigEndian(m_table + qint64(index) * m_offsetSize, m_offsetSize);
        if (offset < 8 || offset >= quint64(m_table))
            return std::nullopt;
        return qint64(offset);
    }

    // Depth is checked only when an object is first decoded. A cached object is returned at any
    // depth, because it already passed the check on its first path.
    Value object(quint64 index, int depth)
    {
        if (index >= m_count)
            return fail(QStringLiteral("reference to object %1 of %2").arg(index).arg(m_count));
        if (m_state[index] == Done)
            return m_cache[index];
        if (m_state[index] == Reading)
            return fail(QStringLiteral("object %1 contains itself").arg(index));
        if (depth > m_limits.maxDepth)
            return fail(QStringLiteral("objects nested deeper than %1").arg(m_limits.maxDepth));
        m_state[index] = Reading;
        Value value = decode(index, depth);
        if (!value)
            return std::nullopt;
        m_state[index] = Done;
        m_cache[index] = *value;
        return value;
    }

    // The length that follows a marker's low nibble: the nibble itself, or an integer
    // object after the marker when the nibble is 15.
    bool length(qint64& pos, uchar marker, quint64& length)
    {
        length = marker & 0x0F;
        if (length != 0x0F)
            return true;
        if (!inside(pos, 1) || (m_data[pos] & 0xF0) != 0x10)
            return false;
        const int width = 1 << (m_data[pos] & 0x0F);
        if (width > 8 || !inside(pos + 1, width))
            return false;
        length = bigEndian(pos + 1, width);
        pos += 1 + width;
        return true;
    }

    // The high nibble of the marker is the type. 0x08 is false and 0x09 is true; other 0x0 markers
    // are refused. 0x4 is data, 0x5 one-byte text, 0x6 UTF-16 text, 0x8 a UID, 0xA an array, 0xC a
    // set read as an array, and 0xD a dictionary. For example, 0xA3 is an array of three
    // references.
    Value decode(quint64 index, int depth)
    {
        const std::optional<qint64> start = offsetOf(index);
        if (!start)
            return fail(QStringLiteral("object %1 lies outside the object area").arg(index));
        qint64 pos = *start;
        const uchar marker = m_data[pos++];
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09)
                return QVariant(marker == 0x09);
            break;
        case 0x1:
            return integer(pos, marker);
        case 0x2:
            return real(pos, marker);
        case 0x3:
            // Only 0x33, an 8-byte date, is accepted in the 0x3 group.
            if (marker == 0x33)
                return date(pos);
            break;
        case 0x4:
        case 0x5:
        case 0x6:
            return bytesOrText(pos, marker);
        case 0x8:
            return uid(pos, marker);
        case 0xA:
        case 0xC:
            return array(pos, marker, depth);
        case 0xD:
            return dictionary(pos, marker, depth);
        default:
            break;
        }
        return fail(QStringLiteral("unknown object type 0x%1").arg(marker, 2, 16, QLatin1Char('0')));
    }

    Value integer(qint64 pos, uchar marker)
    {
        // A low nibble of 0 to 4 gives 1 to 16 bytes; anything larger is refused.
        const int width = 1 << (marker & 0x0F);
        if (width > 16 || !inside(pos, width))
            return fail(QStringLiteral("bad integer"));
        if (width == 16) // 128-bit integers hold unsigned 64-bit values in their low half
            return QVariant(qulonglong(bigEndian(pos + 8, 8)));
        const quint64 raw = bigEndian(pos, width);
        // 1, 2 and 4 bytes are unsigned, 8 bytes are signed: both fit qint64 as they are.
        return QVariant(qlonglong(raw));
    }

    std::optional<double> realAt(qint64 pos, uchar marker)
    {
        // Marker 0x22 holds a 4-byte float and 0x23 an 8-byte double. The bits are assembled
        // big-endian and then copied into the floating type, which reinterprets them without
        // conversion.
        const int width = 1 << (marker & 0x0F);
        if ((width != 4 && width != 8) || !inside(pos, width))
            return std::nullopt;
        const quint64 raw = bigEndian(pos, width);
        if (width == 4) {
            const quint32 bits = quint32(raw);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return double(f);
        }
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return d;
    }

    Value real(qint64 pos, uchar marker)
    {
        const std::optional<double> value = realAt(pos, marker);
        return value ? Value(QVariant(*value)) : fail(QStringLiteral("bad real"));
    }

    Value date(qint64 pos)
    {
        const std::optional<double> seconds = realAt(pos, 0x33);
        // Dates beyond a few hundred million years cannot be shown by QDateTime.
        if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e16)
            return fail(QStringLiteral("bad date"));
        // Seconds since 2001 become milliseconds since 1970. For example, 0.0 becomes 978307200000
        // ms, which is 2001-01-01T00:00:00Z.
        const qint64 ms = qint64(std::llround(*seconds * 1000.0)) + kBinaryDateEpoch * 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
    }

    Value bytesOrText(qint64 pos, uchar marker)
    {
        quint64 count = 0;
        if (!length(pos, marker, count))
            return fail(QStringLiteral("bad length"));
        const int kind = marker >> 4;
        // For 0x6 the count is in UTF-16 units of two bytes each. For example, marker 0x63 means
        // three characters in six bytes.
        const quint64 unit = kind == 0x6 ? 2 : 1;
        // The count is compared with m_size / unit first, so count * unit cannot overflow in the
        // bounds check.
        if (count > quint64(m_size) / unit || !inside(pos, count * unit))
            return fail(QStringLiteral("data or text runs past the end"));
        const char* begin = reinterpret_cast<const char*>(m_data + pos);
        if (kind == 0x4)
            return QVariant(QByteArray(begin, qsizetype(count)));
        if (kind == 0x5)
            return QVariant(QString::fromLatin1(begin, qsizetype(count)));
        QString text(qsizetype(count), Qt::Uninitialized);
        for (quint64 i = 0; i < count; ++i)
            text[qsizetype(i)] = QChar(ushort(bigEndian(pos + qint64(i) * 2, 2)));
        return QVariant(text);
    }

    Value uid(qint64 pos, uchar marker)
    {
        // The low nibble holds the width minus one, so marker 0x80 is a one-byte UID.
        const int width = (marker & 0x0F) + 1;
        if (width > 8 || !inside(pos, width))
            return fail(QStringLiteral("bad UID"));
        // The UID is wrapped in a one-key map, so callers can tell it apart from a plain integer.
        return QVariant(QVariantMap{{QStringLiteral("CF$UID"), qlonglong(bigEndian(pos, width))}});
    }

    // The object references of a container: count of them, each m_refSize bytes.
    bool references(qint64& pos, uchar marker, quint64 groups, quint64& count)
    {
        // groups is 1 for an array and 2 for a dictionary, whose key references come before its
        // value references. The division check keeps count * groups * m_refSize from overflowing.
        if (!length(pos, marker, count))
            return false;
        return count <= quint64(m_size) / (m_refSize * groups) && inside(pos, count * groups * m_refSize);
    }

    Value array(qint64 pos, uchar marker, int depth)
    {
        quint64 count = 0;
        if (!references(pos, marker, 1, count))
            return fail(QStringLiteral("array runs past the end"));
        QVariantList list;
        list.reserve(qsizetype(count));
        for (quint64 i = 0; i < count; ++i) {
            // Each reference is decoded one level deeper; an object referred to many times comes
            // from the cache.
            Value element = object(bigEndian(pos + qint64(i) * m_refSize, m_refSize), depth + 1);
            if (!element)
                return std::nullopt;
            list.append(*element);
        }
        return QVariant(list);
    }

    Value dictionary(qint64 pos, uchar marker, int depth)
    {
        quint64 count = 0;
        if (!references(pos, marker, 2, count))
            return fail(QStringLiteral("dictionary runs past the end"));
        QVariantMap map;
        // All count key references come first, then all value references. For example, with count
        // 2 and 1-byte references at p, the keys are at p and p+1 and the values at p+2 and p+3.
        const qint64 values = pos + qint64(count) * m_refSize;
        for (quint64 i = 0; i < count; ++i) {
            Value key = object(bigEndian(pos + qint64(i) * m_refSize, m_refSize), depth + 1);
            if (!key)
                return std::nullopt;
            // A key must decode to text (a 0x5 or 0x6 object). A repeated key overwrites the
            // earlier entry, so the later value wins.
            if (key->typeId() != QMetaType::QString)
                return fail(QStringLiteral("dictionary key is not a text"));
            Value value = object(bigEndian(values + qint64(i) * m_refSize, m_refSize), depth + 1);
            if (!value)
                return std::nullopt;
            map.insert(key->toString(), *value);
        }
        return QVariant(map);
    }

    const uchar* m_data;
    qint64 m_size;
    const CPropertyList::Limits& m_limits;
    QString* m_error;
    // Both widths are between 1 and 8 once readTrailer has succeeded.
    int m_offsetSize = 0;
    int m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_top = 0;
    // Start of the offset table, which is also the end of the object area used by inside().
    qint64 m_table = 0;
    // Indexed by object number and sized in read(); an entry is meaningful only when the matching
    // m_state entry is Done.
    std::vector<QVariant> m_cache;
    std::vector<State> m_state;
};

// ---- writing XML lists -------------------------------------------------------------------

QString realText(double value)
{
    // NaN and the infinities get word spellings; parseReal reads the infinity spellings back.
    // Finite values use the shortest text that round-trips, so 0.1 is written as "0.1".
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("+infinity") : QStringLiteral("-infinity");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value); // shortest, "C" form
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

bool xmlElement(const QVariant& value, CXMLElement& out, QString* error, int depth);

// QVariantMap iterates in key order, so keys are written sorted, each <key> directly followed by
// its value. On failure, out is left partly filled, and toXML discards it.
bool xmlDictionary(const QVariantMap& map, CXMLElement& out, QString* error, int depth)
{
    out.setName(QStringLiteral("dict"));
    for (auto it = map.begin(); it != map.end(); ++it) {
        CXMLElement key(QStringLiteral("key"));
        key.setText(it.key());
        out.children().append(key);
        CXMLElement element;
        if (!xmlElement(it.value(), element, error, depth + 1))
            return false;
        out.children().append(std::move(element));
    }
    return true;
}

bool xmlArray(const QVariantList& list, CXMLElement& out, QString* error, int depth)
{
    out.setName(QStringLiteral("array"));
    for (const QVariant& item : list) {
        CXMLElement element;
        if (!xmlElement(item, element, error, depth + 1))
            return false;
        out.children().append(std::move(element));
    }
    return true;
}

void leaf(CXMLElement& out, const char* name, const QString& text)
{
    out.setName(QLatin1String(name));
    out.setText(text);
}

bool xmlElement(const QVariant& value, CXMLElement& out, QString* error, int depth)
{
    // The cap is the default Limits' maxDepth (128), counted from 0 at the top value: the same cap
    // readers apply by default, so any list written here reads back with default limits.
    if (depth > CPropertyList::Limits().maxDepth)
        return refuse(error, QStringLiteral("values nested deeper than %1").arg(CPropertyList::Limits().maxDepth));
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
        return xmlDictionary(value.toMap(), out, error, depth);
    // Copied into a QVariantMap so the keys are written sorted, like a map's.
    case QMetaType::QVariantHash: {
        QVariantMap map;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            map.insert(it.key(), it.value());
        return xmlDictionary(map, out, error, depth);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return xmlArray(value.toList(), out, error, depth);
    case QMetaType::QString:
        leaf(out, "string", value.toString());
        return true;
    case QMetaType::Bool:
        out.setName(value.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        return true;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        // Signed types go through toLongLong and unsigned types through toULongLong, so values
        // above 2^63 - 1 are printed correctly rather than as negative numbers.
        leaf(out, "integer", QString::number(value.toLongLong()));
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        leaf(out, "integer", QString::number(value.toULongLong()));
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        leaf(out, "real", realText(value.toDouble()));
        return true;
    case QMetaType::QDateTime:
    case QMetaType::QDate:
        leaf(out, "date", value.toDateTime().toUTC().toString(Qt::ISODate));
        return true;
    case QMetaType::QByteArray:
        leaf(out, "data", QString::fromLatin1(value.toByteArray().toBase64()));
        return true;
    default:
        // A null QVariant has no type name, which is why "null value" is used in that case.
        return refuse(error, QStringLiteral("a property list cannot hold a %1")
                                 .arg(QLatin1String(value.metaType().name() ? value.metaType().name() : "null value")));
    }
}

} // namespace

std::optional<QVariant> CPropertyList::read(const QByteArray& bytes, QString* error, const Limits& limits)
{
    if (error)
        error->clear();
    // The size cap is checked before the format is detected, so both readers see bounded input.
    if (bytes.size() > limits.maxBytes)
        return failed(error, QStringLiteral("property list larger than %1 bytes").arg(limits.maxBytes));
    if (bytes.startsWith(kBinaryMagic))
        return BinaryReader(bytes, limits, error).read();
    return readXML(bytes, error, limits);
}

std::optional<QVariant> CPropertyList::readFile(const QString& path, QString* error, const Limits& limits)
{
    QByteArray bytes;
    // readFileCapped applies the same byte cap while reading, so an oversized file is refused
    // before it is fully loaded.
    if (!readFileCapped(path, limits.maxBytes, &bytes, error))
        return std::nullopt;
    return read(bytes, error, limits);
}

QByteArray CPropertyList::toXML(const QVariant& value, QString* error)
{
    if (error)
        error->clear();
    CXMLElement root(QStringLiteral("plist"));
    root.setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    CXMLElement element;
    // An empty result signals failure to callers; writeFile relies on this.
    if (!xmlElement(value, element, error, 0))
        return QByteArray();
    root.children().append(std::move(element));
    return root.toDocument(error);
}

bool CPropertyList::writeFile(const QString& path, const QVariant& value, QString* error)
{
    const QByteArray bytes = toXML(value, error);
    // A successful document always holds at least the XML declaration and the <plist> root, so it
    // is never empty.
    if (bytes.isEmpty())
        return false;
    return writeFileSafely(path, bytes, error);
}
