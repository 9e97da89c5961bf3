// Value transformers: named conversions of values for display.
#pragma once

#include <QList>
#include <QLocale>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <optional>

// A conversion of a value, and perhaps back.  An invalid QVariant stands for "nothing".
class CValueTransformer {
public:
    virtual ~CValueTransformer() = default;
    virtual QVariant transformedValue(const QVariant& value) const = 0;
    virtual bool allowsReverseTransformation() const { return false; }
    virtual QVariant reverseTransformedValue(const QVariant&) const { return QVariant(); }

    // The process-wide table of transformers by name (any thread).
    static void setValueTransformer(const QString& name, std::shared_ptr<CValueTransformer> transformer);
    static std::shared_ptr<CValueTransformer> valueTransformer(const QString& name);

    // Registers the application's transformers: "URLToPathValueTransformer",
    // "PercentageFormatterValueTransformer" (numbers as "##0.##"), "R1", "R2", "R3" (0 -> false,
    // i -> true, and back) and "NOT_R3" (0, 1, 2 -> true, 3 -> false, and back).
    static void installStandardTransformers();
};

// A file URL (or a path text) as the file's name without extension; another URL gives
// nothing, another value its description.
class CURLToPathValueTransformer : public CValueTransformer {
public:
    QVariant transformedValue(const QVariant& value) const override;
    static void install();
};

// Turns values into text for display.
class CFormatter {
public:
    virtual ~CFormatter() = default;
    virtual QString stringForObjectValue(const QVariant& value) const = 0;
};

// Numbers in a pattern such as "##0.##": at least as many integer digits as the "0"s
// before the point, at least as many fraction digits as the "0"s after it and at most as
// many as all digits after it (rounded half to even), grouped when the pattern has a ",".
// Decimal point and group separator come from the locale (the default locale unless one
// is given), so that display follows the user's language.
class CNumberFormatter : public CFormatter {
public:
    explicit CNumberFormatter(const QString& pattern, std::optional<QLocale> locale = std::nullopt);
    QString stringForObjectValue(const QVariant& value) const override;

private:
    int m_minInteger = 1;
    int m_minFraction = 0;
    int m_maxFraction = 0;
    bool m_grouping = false;
    std::optional<QLocale> m_locale;
};

// The formatter's text of the value, or the value's description without formatter.
class CFormattingValueTransformer : public CValueTransformer {
public:
    explicit CFormattingValueTransformer(std::shared_ptr<CFormatter> formatter) : m_formatter(std::move(formatter)) {}
    QVariant transformedValue(const QVariant& value) const override;

private:
    std::shared_ptr<CFormatter> m_formatter;
};

// Forward: the entry of the value in a lookup table; reverse: a key whose entry equals the
// value.  Integers of any type compare by value.
class CDictionaryLookupValueTransformer : public CValueTransformer {
public:
    explicit CDictionaryLookupValueTransformer(const QList<QPair<QVariant, QVariant>>& lookup);
    QVariant transformedValue(const QVariant& value) const override;
    bool allowsReverseTransformation() const override { return true; }
    QVariant reverseTransformedValue(const QVariant& value) const override;

private:
    QList<QPair<QVariant, QVariant>> m_lookup;
};
