/*
 * Produces transformed copies of report elements. Each transform marks its copy with attributes,
 * and an element that already carries them is returned unchanged, so applying a transform twice
 * does not encode twice.
 */
#include "crashreporter/Source/Toolkit/XMLElementExtensions.h"

#include "crashreporter/Source/Toolkit/DataExtensions.h"
#include "crashreporter/Source/Toolkit/ReportText.h"

#include <stdexcept>

CXMLElement textElement(const QString &name, const QString &text)
{
    CXMLElement element(name);
    element.setText(reportText(text));
    return element;
}

CXMLElement elementWithEncodedValue(const CXMLElement &element)
{
    if (element.hasAttribute(QStringLiteral("encoding")))
        return element;
    if (!element.children().isEmpty())
        throw std::runtime_error("Cannot encode an element that has non text child elements.");
    CXMLElement copy = element;
    // Base64 output is ASCII, so Latin-1 turns it into text unchanged; an encoding failure leaves
    // the text empty.
    copy.setText(QString::fromLatin1(asBase64EncodedData(element.text().toUtf8()).value_or(QByteArray())));
    copy.setAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
    return copy;
}

CXMLElement elementWithCompressedValue(const CXMLElement &element)
{
    if (element.hasAttribute(QStringLiteral("compression")))
        return element;
    if (!element.children().isEmpty())
        throw std::runtime_error("Cannot compress an element that has non text child elements.");
    CXMLElement copy = element;
    const std::optional<QByteArray> compressed = asGzipCompressedData(element.text().toUtf8());
    // zlib comes first, then base64 of the compressed bytes. When either step yields nothing the
    // text becomes empty, while both attributes are still set.
    const std::optional<QByteArray> text = compressed ? asBase64EncodedData(*compressed) : std::nullopt;
    copy.setText(QString::fromLatin1(text.value_or(QByteArray())));
    copy.setAttribute(QStringLiteral("compression"), QStringLiteral("gz"));
    copy.setAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
    return copy;
}
