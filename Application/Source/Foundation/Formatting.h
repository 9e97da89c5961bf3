// Text helpers: object formats, key-path formats, delimited alternatives.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

// The text form of a value in messages: texts as they are, numbers in the "C" form,
// booleans as 1 and 0, URLs as their text, lists and maps in parentheses and braces, an
// object by its class name, an invalid value as "(null)".
QString describeValue(const QVariant& value);

// The format with each "%@" replaced by the description of the next argument ("%%" is a
// percent sign); a "%@" without argument gives nothing in its place.
QString stringWithFormatArray(const QString& format, const QVariantList& arguments);

// Key-path formatting: "%(settings.description)@" takes the value at that key path of the
// object.  A "%(" without ")" or a key path without value gives an empty result.
QString stringWithFormatObject(const QString& format, const QVariant& object);

// In a text with a group of alternatives in braces, "{Show|Hide} Queue", the text before
// the brace, alternative number index (from 0) and the text after the closing brace.  A
// text without a complete group, or an index without alternative, comes back unchanged.
QString stringByReplacingDelimitedValueByIndex(const QString& text, int index);

// The list without any element equal to the value (the list itself when none is).
QVariantList arrayByRemovingObjectIfPresent(const QVariantList& list, const QVariant& value);
