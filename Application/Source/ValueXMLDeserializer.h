#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include "Application/Source/PropertyList/XMLElement.h"

class CValueXMLDeserializer;

// Reads the XML value format that CValueXMLSerializer writes, from untrusted bytes: documents
// over kMaxBytes, of more than kMaxElements elements or nesting deeper than kMaxDepth are refused, and so are texts of "integer"
// (32 bits), "real" and "boolean" elements that do not read as such (a damaged file never reads
// as other values). Unknown types, unknown colour spaces, non-finite colours, images over the
// size cap and rich text that is no RTF are logged and read as nothing (the entry is absent).
//
// Images are not decoded here: an "image" element reads as a CSettingsImage, its stored bytes
// with the size its header claims, decoded when it is shown.  A document whose images claim
// more than kMaxDocumentImagePixels together is refused.
class CValueXMLDeserializer {
public:
    // A reader of one type: the value of the element, or an invalid QVariant for nothing. A
    // reader throws CException for content that shows a damaged document.
    using Reader = std::function<QVariant(const CXMLElement& element, CValueXMLDeserializer& deserializer)>;

    // Settings documents are a few kilobytes with a hundred elements (an icon makes them a few
    // hundred kilobytes); the caps stand far above that and keep a hostile document's cost
    // to some ten megabytes.
    static constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
    static constexpr qint64 kMaxElements = 20000;
    static constexpr int kMaxDepth = 64;
    // Images larger than this (either side, or in pixels) are not decoded.
    static constexpr int kMaxImageSide = 16384;
    static constexpr qint64 kMaxImagePixels = 32 * 1024 * 1024;
    // All the images of one document together (some 128 MB should all of them be shown).
    static constexpr qint64 kMaxDocumentImagePixels = 32 * 1024 * 1024;

    // A new deserializer with its own copy of the type table as it stands now.
    static CValueXMLDeserializer deserializer() { return {}; }
    CValueXMLDeserializer();

    // The class-wide table from type name to reader, and its change; deserializers made later
    // see the change, the ones that exist keep their copy.
    static QMap<QString, Reader> classesForTypes();
    static void setClassForType(const Reader& reader, const QString& type);

    // Kept for the callers that state it; QVariant values have no mutable form, so it changes
    // nothing.
    unsigned mutabilityOptions() const { return mutabilityOptions_; }
    void setMutabilityOptions(unsigned options) { mutabilityOptions_ = options; }

    // The value of the document's root element; nothing, with the reason in *error, for bytes
    // or a file that are not a readable document.
    std::optional<QVariant> deserializeWithData(const QByteArray& bytes, QString* error = nullptr);
    std::optional<QVariant> deserializeWithContentsOfFile(const QString& path, QString* error = nullptr);
    std::optional<QVariant> deserializeWithXMLDocument(const CXMLElement& root, QString* error = nullptr);

    // One element (for readers of containers); throws CException.
    QVariant deserializeElement(const CXMLElement& element);

    // Counts the pixels an image of the document claims; throws CException once the document's
    // images pass kMaxDocumentImagePixels.  The count starts again with every document.
    void countImagePixels(qint64 pixels);

private:
    QMap<QString, Reader> readers_;
    unsigned mutabilityOptions_ = 0;
    qint64 imagePixels_ = 0;
};
