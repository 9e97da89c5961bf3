/*
 * Turns values and formats into message text. describeValue gives the text form of one value and
 * recurses into lists and maps. stringWithFormatArray puts those forms in place of each "%@".
 * stringWithFormatObject first resolves each "%(key.path)" against an object through
 * valueForKeyPath, rewrites the format to plain "%@" placeholders and hands both to
 * stringWithFormatArray. The last two helpers pick one brace alternative and remove list elements.
 */
#include "Application/Source/Foundation/Formatting.h"

#include "Application/Source/Foundation/KeyPath.h"

#include <QStringList>
#include <QUrl>

#include <charconv>
#include <optional>

namespace {

QString realText(double value)
{
    // std::to_chars with no precision writes the shortest text that reads back as the same double,
    // in the "C" form and independent of locale.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

} // namespace

QString describeValue(const QVariant& value)
{
    if (!value.isValid())
        return QStringLiteral("(null)");
    // Checked before the type switch, because the type id of a pointer to a QObject subclass
    // matches none of the cases below.
    if (QObject* object = objectInVariant(value))
        return QString::fromLatin1(object->metaObject()->className());
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        return realText(value.toDouble());
    case QMetaType::QUrl:
        return value.toUrl().toString();
    case QMetaType::QVariantList:
    // A QStringList also goes through toList, so ("a", "b") prints as "(a, b)", and nested lists
    // recurse.
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant& item : value.toList())
            parts << describeValue(item);
        return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
    }
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, so {b: 1, a: 2} prints as "{a = 2; b = 1}".
        for (auto it = map.begin(); it != map.end(); ++it)
            parts << it.key() + QStringLiteral(" = ") + describeValue(it.value());
        return QStringLiteral("{") + parts.join(QStringLiteral("; ")) + QStringLiteral("}");
    }
    default:
        return value.toString(); // texts, integers (always "C" digits), dates
    }
}

QString stringWithFormatArray(const QString& format, const QVariantList& arguments)
{
    QString result;
    qsizetype next = 0;
    // next counts every "%@" seen, so the n-th placeholder takes argument n. Example: "%@ of %@"
    // with the single argument 3 gives "3 of ".
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        // A "%" as the last character, or before any other character, is copied as it stands.
        if (c == QLatin1Char('%') && i + 1 < format.size()) {
            const QChar conversion = format.at(i + 1);
            if (conversion == QLatin1Char('@')) {
                if (next < arguments.size())
                    result += describeValue(arguments.at(next));
                ++next;
                ++i;
                continue;
            }
            if (conversion == QLatin1Char('%')) {
                result += QLatin1Char('%');
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

QString stringWithFormatObject(const QString& format, const QVariant& object)
{
    QString rewritten;
    QVariantList arguments;
    qsizetype position = 0;
    for (;;) {
        // Example: "Job %(settings.name)@ done" becomes "Job %@ done", with the value at
        // settings.name as its only argument.
        const qsizetype open = format.indexOf(QLatin1String("%("), position);
        if (open < 0)
            break;
        const qsizetype close = format.indexOf(QLatin1Char(')'), open + 2);
        if (close < 0)
            return QString();
        const QVariant value = valueForKeyPath(object, format.mid(open + 2, close - open - 2));
        if (!value.isValid())
            return QString();
        // The text between placeholders is copied unchanged, including any "%%", which
        // stringWithFormatArray then reads.
        rewritten += format.mid(position, open - position) + QLatin1Char('%');
        arguments.append(value);
        position = close + 1; // the conversion letter after ")" stays
    }
    rewritten += format.mid(position);
    return stringWithFormatArray(rewritten, arguments);
}

QString stringByReplacingDelimitedValueByIndex(const QString& text, int index)
{
    const qsizetype open = text.indexOf(QLatin1Char('{'));
    if (open < 0)
        return text;
    const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
    if (close < 0)
        return text;
    // Example: "{Show|Hide} Queue" with index 1 splits "Show|Hide" into two alternatives and gives
    // "Hide Queue". Only the first brace pair is used.
    const QStringList alternatives = text.mid(open + 1, close - open - 1).split(QLatin1Char('|'));
    if (index < 0 || index >= alternatives.size())
        return text;
    return text.left(open) + alternatives.at(index) + text.mid(close + 1);
}

QVariantList arrayByRemovingObjectIfPresent(const QVariantList& list, const QVariant& value)
{
    // When the value is absent, the input list is returned as it is and no copy is made.
    if (!list.contains(value))
        return list;
    QVariantList result = list;
    result.removeAll(value);
    return result;
}
