#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

#include "Application/Source/PropertyList/XMLElement.h"

// Writes a tree of values as the XML value format of settings documents: every value is an
// element "value" with the attribute "type" (and "name" for a dictionary entry, after its own
// attributes). QVariantMap -> "dictionary" (keys sorted), QVariantList -> "array", QString ->
// "string", signed integers -> "integer", double and float -> "real", bool -> "boolean",
// QDateTime -> "date" (UTC, ISO 8601 with milliseconds), QByteArray -> "data", QUrl -> "url",
// QImage -> "image" (TIFF), CSettingsImage -> "image" (its bytes as read), CColor and QColor ->
// "color", CAttributedString -> "rtf". Numbers
// are written in "C" form whatever the locale.
//
// A value of any other kind is logged ("Cannot serialize object of class '%s'") and left out of
// its container. A text holding characters that XML cannot hold, an integer outside 32 bits or
// a non-finite real refuses the whole document, naming the value's key path.
class CValueXMLSerializer {
public:
    static CValueXMLSerializer serializer() { return {}; }

    std::optional<CXMLElement> serializeObjectAsElement(const QVariant& value, QString* error = nullptr) const;
    // The whole UTF-8 document (declaration, pretty-printed tree); empty with a reason in *error.
    QByteArray serializeObjectAsData(const QVariant& value, QString* error = nullptr) const;

private:
    class Writer;
};
