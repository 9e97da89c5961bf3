// A small XML element tree: name, attributes in order, text and child elements.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// One element of an XML document with everything below it.  Reading is bounded: the
// document's size, the nesting depth and the number of elements are capped (Limits),
// so an element tree can be built from untrusted bytes.  Comments, processing
// instructions and the document type are dropped when reading.
//
// Text is the element's own character data (CDATA included), concatenated.  An element
// that has children and only white space between them has an empty text; otherwise the
// text is kept exactly as written.  Writing puts the text before the children.
//
//   QString error;
//   if (auto root = CXMLElement::parse(bytes, &error)) {
//       for (const CXMLElement& child : root->children()) ...
//   }
//   CXMLElement e("value");
//   e.setAttribute("type", "integer");
//   QByteArray xml = e.toDocument();   // <?xml ...?> and the pretty-printed tree
// Bounds of a document read from bytes; a document over any of them is refused.
struct CXMLLimits {
    qint64 maxBytes = 32 * 1024 * 1024;
    int maxDepth = 128; // the root element is at depth 1
    qint64 maxElements = 1000000;
};

class CXMLElement {
public:
    using Attribute = QPair<QString, QString>;

    using Limits = CXMLLimits;

    CXMLElement() = default;
    explicit CXMLElement(const QString& name);

    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    // Attributes in the order they were read or first set.
    const QList<Attribute>& attributes() const { return m_attributes; }
    bool hasAttribute(const QString& name) const;
    QString attribute(const QString& name, const QString& fallback = QString()) const;
    // Replaces the value of an existing attribute in place, else appends it.
    void setAttribute(const QString& name, const QString& value);

    const QString& text() const { return m_text; }
    void setText(const QString& text) { m_text = text; }

    const QList<CXMLElement>& children() const { return m_children; }
    QList<CXMLElement>& children() { return m_children; }
    // Appends the child and answers the stored copy.
    CXMLElement& appendChild(const CXMLElement& child);
    // The first child of this name, or null.
    const CXMLElement* firstChild(const QString& name) const;

    // The root element of an XML document, or nothing (with a reason in *error) when the
    // bytes are not well-formed XML or exceed the limits.
    static std::optional<CXMLElement> parse(const QByteArray& bytes, QString* error = nullptr,
                                            const Limits& limits = Limits());
    // The same for a file; a file larger than limits.maxBytes is not read.
    static std::optional<CXMLElement> parseFile(const QString& path, QString* error = nullptr,
                                                const Limits& limits = Limits());

    // A whole UTF-8 document: the XML declaration and this element as root, indented with
    // tabs, empty elements in their short form. Empty, with a reason in *error, when a text
    // holds characters that XML 1.0 cannot hold (a carriage return is written as "&#13;").
    QByteArray toDocument(QString* error = nullptr) const;
    // This element alone on one line, without declaration (for messages).
    QByteArray toXML() const;

    bool operator==(const CXMLElement& other) const = default;

private:
    QString m_name;
    QList<Attribute> m_attributes;
    QString m_text;
    QList<CXMLElement> m_children;
};
