/*
 * Keeps a process-wide table of named value transformers under a mutex and fills it with the
 * standard entries: a URL-to-name transformer, a percentage formatter and radio-button lookups.
 * Each transformer maps a QVariant through transformedValue; the lookup one also maps back.
 * CNumberFormatter parses a pattern once into digit counts and applies them to each number.
 */
#include "Application/Source/AppKit/ValueTransformers.h"

#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Formatting.h"

#include <QFileInfo>
#include <QHash>
#include <QUrl>

#include <cmath>

namespace {

struct Registry {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<CValueTransformer>> byName;
};

Registry& registry()
{
    // A function-local static is built on first use, so registration can happen before any other
    // code touches the table.
    static Registry table;
    return table;
}

// Integers and booleans of any storage type compare by value; booleans stay booleans.
QVariant normalised(const QVariant& value)
{
    switch (value.typeId()) {
    // Widening all of these to qlonglong lets a key 3 from an int literal match a value 3 held as
    // uint or long.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QVariant(value.toLongLong());
    default:
        return value;
    }
}

// "R<i>": 0 -> false, i -> true.
std::shared_ptr<CValueTransformer> radioTransformer(int i)
{
    // Any other value looks up nothing and gives an empty QVariant.
    return std::make_shared<CDictionaryLookupValueTransformer>(QList<QPair<QVariant, QVariant>>{{0, false}, {i, true}});
}

} // namespace

void CValueTransformer::setValueTransformer(const QString& name, std::shared_ptr<CValueTransformer> transformer)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // insert replaces any transformer already registered under that name.
    r.byName.insert(name, std::move(transformer));
}

std::shared_ptr<CValueTransformer> CValueTransformer::valueTransformer(const QString& name)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // An unknown name gives an empty shared_ptr.
    return r.byName.value(name);
}

void CValueTransformer::installStandardTransformers()
{
    CURLToPathValueTransformer::install();
    setValueTransformer(
        QStringLiteral("PercentageFormatterValueTransformer"),
        std::make_shared<CFormattingValueTransformer>(std::make_shared<CNumberFormatter>(QStringLiteral("##0.##"))));
    for (int i = 1; i <= 3; ++i)
        setValueTransformer(QStringLiteral("R%1").arg(i), radioTransformer(i));
    setValueTransformer(QStringLiteral("NOT_R3"),
                        std::make_shared<CDictionaryLookupValueTransformer>(
                            QList<QPair<QVariant, QVariant>>{{0, true}, {1, true}, {2, true}, {3, false}}));
}

QVariant CURLToPathValueTransformer::transformedValue(const QVariant& value) const
{
    QString path;
    if (value.typeId() == QMetaType::QUrl) {
        const QUrl url = value.toUrl();
        // A URL that is not a local file yields an empty QVariant rather than a name.
        if (!url.isLocalFile())
            return QVariant();
        path = url.toLocalFile();
    } else if (value.typeId() == QMetaType::QString) {
        path = value.toString();
    } else {
        // Any other type goes through describeValue's text, which is then treated as a path.
        path = describeValue(value);
    }
    return CFileNaming::nameWithoutExtension(QFileInfo(path).fileName());
}

void CURLToPathValueTransformer::install()
{
    setValueTransformer(QStringLiteral("URLToPathValueTransformer"), std::make_shared<CURLToPathValueTransformer>());
}

CNumberFormatter::CNumberFormatter(const QString& pattern, std::optional<QLocale> locale) : m_locale(std::move(locale))
{
    // For "##0.##", the integer part "##0" gives one minimum digit and no grouping, and the
    // fraction "##" gives 0 minimum and 2 maximum digits.
    const qsizetype point = pattern.indexOf(QLatin1Char('.'));
    const QString integer = point < 0 ? pattern : pattern.left(point);
    const QString fraction = point < 0 ? QString() : pattern.mid(point + 1);
    m_grouping = integer.contains(QLatin1Char(','));
    m_minInteger = int(integer.count(QLatin1Char('0')));
    m_minFraction = int(fraction.count(QLatin1Char('0')));
    m_maxFraction = m_minFraction + int(fraction.count(QLatin1Char('#')));
}

QString CNumberFormatter::stringForObjectValue(const QVariant& value) const
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    // Non-numbers, NaN and infinities get describeValue's text instead of digits.
    if (!ok || !std::isfinite(number))
        return describeValue(value);
    const QLocale locale = m_locale.value_or(QLocale());
    // Half to even at the last fraction digit, on the decimal value the user sees.
    const double scale = std::pow(10.0, m_maxFraction);
    const double rounded = std::rint(number * scale) / scale;
    // Digits come from the magnitude; the sign is added at the end.
    QString digits = QString::number(std::fabs(rounded), 'f', m_maxFraction); // "C" digits
    qsizetype point = digits.indexOf(QLatin1Char('.'));
    QString integer = point < 0 ? digits : digits.left(point);
    QString fraction = point < 0 ? QString() : digits.mid(point + 1);
    // With "##0.##", 3 prints as "3.00", loses both zeros and ends as "3"; 0.5 becomes "0.50",
    // then "0.5", with its leading "0" kept by the one-digit minimum.
    while (fraction.size() > m_minFraction && fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    while (integer.size() > m_minInteger && integer.startsWith(QLatin1Char('0')))
        integer.remove(0, 1);
    while (integer.size() < m_minInteger)
        integer.prepend(QLatin1Char('0'));
    if (m_grouping) {
        // Separators go in every three digits from the right: "1234567" gets one at index 4, then
        // at index 1, giving "1,234,567" with a comma separator.
        for (qsizetype i = integer.size() - 3; i > 0; i -= 3)
            integer.insert(i, locale.groupSeparator());
    }
    // A value that rounds to -0 fails rounded < 0, so it prints without a minus sign.
    QString text = (rounded < 0 ? locale.negativeSign() : QString()) + integer;
    if (!fraction.isEmpty())
        text += locale.decimalPoint() + fraction;
    return text;
}

QVariant CFormattingValueTransformer::transformedValue(const QVariant& value) const
{
    if (!m_formatter)
        return describeValue(value);
    return m_formatter->stringForObjectValue(value);
}

CDictionaryLookupValueTransformer::CDictionaryLookupValueTransformer(const QList<QPair<QVariant, QVariant>>& lookup)
{
    // Keys and values are normalised once here, so lookups compare like with like.
    for (const auto& entry : lookup)
        m_lookup.append({normalised(entry.first), normalised(entry.second)});
}

QVariant CDictionaryLookupValueTransformer::transformedValue(const QVariant& value) const
{
    const QVariant key = normalised(value);
    // This is a linear search; with duplicate keys, the first entry wins.
    for (const auto& entry : m_lookup) {
        if (entry.first == key)
            return entry.second;
    }
    return QVariant();
}

QVariant CDictionaryLookupValueTransformer::reverseTransformedValue(const QVariant& value) const
{
    // The last key with that entry: for NOT_R3, true gives 2.
    const QVariant wanted = normalised(value);
    QVariant key;
    for (const auto& entry : m_lookup) {
        if (entry.second == wanted)
            key = entry.first;
    }
    return key;
}
