#pragma once
// Copies of a report element with its text turned into base64, plain or zlib-compressed.

#include "Application/Source/PropertyList/XMLElement.h"

// A text element with the text put through reportText.
CXMLElement textElement(const QString &name, const QString &text);

// The element itself when it has an "encoding" attribute; else a copy whose text is the base64
// of its UTF-8 bytes, with encoding="base64". An element with child elements throws
// std::runtime_error "Cannot encode an element that has non text child elements.".
CXMLElement elementWithEncodedValue(const CXMLElement &element);

// The element itself when it has a "compression" attribute; else a copy whose text is the base64
// of its zlib-compressed UTF-8 bytes, with compression="gz" and encoding="base64". An element
// with child elements throws "Cannot compress an element that has non text child elements.".
CXMLElement elementWithCompressedValue(const CXMLElement &element);
