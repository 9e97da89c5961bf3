/*
 * Turns a map of named values into an engine option set. For each entry, optionText checks the
 * value against the option's etsopt type and writes it as text; the value is then range-checked
 * and put into the set. makeOptionSet does this for every entry in key order. A raise during any
 * step frees the half-built set through the unique_ptr's deleter as the exception unwinds.
 */
#include "Application/Source/EngineOptions.h"

#include <QString>
#include <QVariant>

#include <charconv>
#include <cmath>

#include "Application/Source/Foundation/Error.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ValueKinds.h"
#include "engine/options/EngineOptionTable.h"

namespace {

[[noreturn]] void raise(const QString& message) { throw CException(CException::kGeneric, message); }

[[noreturn]] void wrongKind(const QString& tag, const QVariant& value)
{
    // A QVariant with no type has a null typeName, which is shown as "none".
    raise(QStringLiteral("The engine option \"%1\" cannot take a value of type %2.")
              .arg(tag, QString::fromLatin1(value.typeName() ? value.typeName() : "none")));
}

bool isBool(const QVariant& v) { return v.typeId() == QMetaType::Bool; }
bool isString(const QVariant& v) { return v.typeId() == QMetaType::QString; }
QByteArray boolText(bool value) { return value ? "true" : "false"; }

// The shortest text that reads back as the same double, in "C" form whatever the locale.
QByteArray doubleText(const QString& tag, const QVariant& value)
{
    const double number = value.toDouble();
    if (!std::isfinite(number))
        wrongKind(tag, value);
    char buffer[64];
    // With no format given, to_chars writes the shortest text that reads back to the same double,
    // with a '.' whatever the locale; 64 bytes holds any such text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return QByteArray(buffer, result.ptr - buffer);
}

// Integer options take the nearest integer of a fractional number.
QByteArray integerText(const QString& tag, const QVariant& value, bool roundFraction)
{
    // Unsigned 64-bit values are printed as unsigned, since toLongLong would not give those above
    // the signed maximum.
    if (isIntegerValue(value))
        return value.typeId() == QMetaType::ULongLong ? QByteArray::number(value.toULongLong())
                                                      : QByteArray::number(value.toLongLong());
    const double number = value.toDouble();
    // The bound keeps llround inside a long long, whose maximum is about 9.22e18. Larger numbers
    // and infinities are refused rather than rounded.
    const bool fits = std::isfinite(number) && std::fabs(number) < 9.0e18;
    if (!isRealValue(value) || !fits || (!roundFraction && number != std::trunc(number)))
        wrongKind(tag, value);
    // llround takes halves away from zero: 2.5 gives "3" and -2.5 gives "-3".
    return QByteArray::number(std::llround(number));
}

} // namespace

QByteArray optionText(const QString& tag, int type, const QVariant& value)
{
    switch (type) {
    case etsopt_boolean:
    case etsopt_alias:
        if (!isBool(value))
            wrongKind(tag, value);
        return boolText(value.toBool());
    case etsopt_int:
        if (!isIntegerValue(value) && !isRealValue(value))
            wrongKind(tag, value);
        return integerText(tag, value, true);
    case etsopt_float:
        if (isIntegerValue(value))
            return integerText(tag, value, false);
        if (!isRealValue(value))
            wrongKind(tag, value);
        return doubleText(tag, value);
    case etsopt_single_choice:
    case etsopt_multi_choice:
        // A numeric choice must be whole: 2.0 passes and 2.5 raises. A choice given as text falls
        // through to the string case.
        if (isIntegerValue(value) || isRealValue(value))
            return integerText(tag, value, false);
        [[fallthrough]];
    case etsopt_string:
    case etsopt_list:
    case etsopt_quantity:
        if (!isString(value))
            wrongKind(tag, value);
        return value.toString().toUtf8();
    // A tag the table lacks takes the text form of the value's own kind, and fractions stay
    // doubles.
    case 0: // a tag outside the table: kept as text
        if (isBool(value))
            return boolText(value.toBool());
        if (isIntegerValue(value))
            return integerText(tag, value, false);
        if (isRealValue(value))
            return doubleText(tag, value);
        if (!isString(value))
            wrongKind(tag, value);
        return value.toString().toUtf8();
    default: // pointers are put by their owner, never from a dictionary
        wrongKind(tag, value);
    }
}

COptionSet makeOptionSet(const QVariantMap& options, int flags)
{
    COptionSet set(etsopt_initialize(EngineOptionTable(), flags));
    if (!set)
        raise(QStringLiteral("The engine's option set could not be made."));
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QByteArray tag = it.key().toUtf8();
        const ETSopt_node* node = etsopt_findnode(set.get(), tag.constData());
        // A tag with no node goes through as type 0. Kind errors are raised here, before the range
        // check.
        const QByteArray text = optionText(it.key(), node ? node->type : 0, it.value());
        // A number out of range is told as the settings window tells it, not by the option's name.
        if (const QString problem = SettingsMapping::rangeProblem({{it.key(), it.value()}}); !problem.isEmpty())
            raise(problem);
        // A non-zero answer is a refusal, with the library's message in the set's error field.
        if (etsopt_put(set.get(), tag.constData(), text.constData()) != 0)
            raise(QStringLiteral("The engine refused the option \"%1\": %2")
                      .arg(it.key(), QString::fromUtf8(set->error)));
    }
    return set;
}
