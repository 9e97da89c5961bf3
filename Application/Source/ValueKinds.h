#pragma once

#include <QVariant>

// What kind of number a settings value holds.
inline bool isIntegerValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

inline bool isRealValue(const QVariant& value)
{
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

// Booleans count as numbers (0 and 1) where settings are read as integers.
inline bool isNumberValue(const QVariant& value)
{
    return value.typeId() == QMetaType::Bool || isIntegerValue(value) || isRealValue(value);
}
