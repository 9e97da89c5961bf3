#include "Application/Source/PropertyList/XMLElement.h"

#include "Application/Source/PropertyList/SafeFile.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <vector>

namespace {

// Unlike failed() in the property-list reader, this overwrites any reason already held.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

bool isBlank(const QString& text)
{
    for (QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

// QXmlStreamWriter writes a carriage return in text as it is, and a reader turns it into a
// line feed: it goes out as a character reference instead.
void writeText(QXmlStreamWriter& writer, const QString& text)
{
    qsizetype start = 0;
    // For example, "a\rb" is written as "a", then &#13;, then "b".
    for (qsizetype cr = text.indexOf(u'\r'); cr >= 0; cr = text.indexOf(u'\r', start)) {
        writer.writeCharacters(text.mid(start, cr - start));
        writer.writeEntityReference(QStringLiteral("#13"));
        start = cr + 1;
    }
    writer.writeCharacters(text.mid(start));
}

void writeElement(QXmlStreamWriter& writer, const CXMLElement& element)
{
    // An element with neither text nor children is written self-closed, for example <true/>.
    // Attributes must follow the start tag, so they are written before any text or children.
    if (element.text().isEmpty() && element.children().isEmpty()) {
        writer.writeEmptyElement(element.name());
    } else {
        writer.writeStartElement(element.name());
    }
    for (const CXMLElement::Attribute& attribute : element.attributes())
        writer.writeAttribute(attribute.first, attribute.second);
    if (element.text().isEmpty() && element.children().isEmpty())
        return;
    if (!element.text().isEmpty())
        writeText(writer, element.text());
    for (const CXMLElement& child : element.children())
        writeElement(writer, child);
    writer.writeEndElement();
}

// Reads the element tree without recursion: the open elements wait on a stack and are
// appended to their parent when they end.
class TreeReader {
public:
    // m_bytes keeps a copy of the input so that position() can count its lines; the limits are
    // held by reference and must outlive the reader.
    TreeReader(const QByteArray& bytes, const CXMLElement::Limits& limits)
        : m_bytes(bytes), m_reader(bytes), m_limits(limits)
    {}

    std::optional<CXMLElement> read(QString* error)
    {
        std::optional<CXMLElement> root;
        // Stops at the first limit failure without reading further.
        while (!m_reader.atEnd() && !m_failure) {
            switch (m_reader.readNext()) {
            case QXmlStreamReader::StartElement:
                startElement();
                break;
            case QXmlStreamReader::Characters:
                // The reader can split one run of text into several tokens, so text is appended to
                // the innermost open element. Text outside the root is dropped.
                if (!m_texts.empty())
                    m_texts.back().append(m_reader.text());
                break;
            case QXmlStreamReader::EndElement:
                endElement(root);
                break;
            default:
                break;
            }
        }
        // A malformed-XML error is recorded only when no limit failure came first.
        if (m_reader.hasError() && !m_failure)
            fail(m_reader.errorString());
        if (m_failure) {
            setError(error, QStringLiteral("%1: %2").arg(position(), *m_failure));
            return std::nullopt;
        }
        if (!root)
            setError(error, QStringLiteral("no root element"));
        return root;
    }

private:
    void fail(const QString& reason) { m_failure = reason; }

    // Where the reader stopped.  For a document that ends too early the reader's position is
    // past the end (column 0 of a line the file does not have): that is told as the end of the
    // file, with the number of its last line.
    QString position() const
    {
        if (m_reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
            return QStringLiteral("line %1, column %2").arg(m_reader.lineNumber()).arg(m_reader.columnNumber());
        if (m_bytes.isEmpty())
            return QStringLiteral("at the end of the file");
        const qsizetype lastLine = m_bytes.count('\n') + (m_bytes.endsWith('\n') ? 0 : 1);
        return QStringLiteral("at the end of the file (line %1)").arg(lastLine);
    }

    void startElement()
    {
        // Checked before pushing, so with maxDepth 3 the stack holds at most three open elements.
        if (static_cast<int>(m_open.size()) >= m_limits.maxDepth)
            return fail(QStringLiteral("elements nested deeper than %1").arg(m_limits.maxDepth));
        // Counts every start tag in the document, at any depth.
        if (++m_elements > m_limits.maxElements)
            return fail(QStringLiteral("more than %1 elements").arg(m_limits.maxElements));
        CXMLElement element(m_reader.qualifiedName().toString());
        for (const QXmlStreamAttribute& attribute : m_reader.attributes())
            element.setAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
        m_open.push_back(std::move(element));
        m_texts.emplace_back();
    }

    void endElement(std::optional<CXMLElement>& root)
    {
        CXMLElement element = std::move(m_open.back());
        m_open.pop_back();
        // Whitespace-only text in an element that has children is treated as indentation and
        // dropped. A leaf keeps whatever it holds, so <string> </string> keeps " ".
        if (element.children().isEmpty() || !isBlank(m_texts.back()))
            element.setText(m_texts.back());
        m_texts.pop_back();
        // The element that closes with the stack empty is the root.
        if (m_open.empty())
            root = std::move(element);
        else
            m_open.back().children().append(std::move(element));
    }

    const QByteArray m_bytes;
    QXmlStreamReader m_reader;
    const CXMLElement::Limits& m_limits;
    std::vector<CXMLElement> m_open;
    std::vector<QString> m_texts; // the text read so far of each open element
    qint64 m_elements = 0;
    std::optional<QString> m_failure;
};

} // namespace

CXMLElement::CXMLElement(const QString& name) : m_name(name) {}

bool CXMLElement::hasAttribute(const QString& name) const
{
    for (const Attribute& attribute : m_attributes) {
        if (attribute.first == name)
            return true;
    }
    return false;
}

QString CXMLElement::attribute(const QString& name, const QString& fallback) const
{
    for (const Attribute& attribute : m_attributes) {
        if (attribute.first == name)
            return attribute.second;
    }
    return fallback;
}

void CXMLElement::setAttribute(const QString& name, const QString& value)
{
    for (Attribute& attribute : m_attributes) {
        if (attribute.first == name) {
            attribute.second = value;
            return;
        }
    }
    m_attributes.append({name, value});
}

// Returns a reference into m_children, which a later append to this element may invalidate.
CXMLElement& CXMLElement::appendChild(const CXMLElement& child)
{
    m_children.append(child);
    return m_children.last();
}

// Returns the first match in document order, or nullptr when no child has that name.
const CXMLElement* CXMLElement::firstChild(const QString& name) const
{
    for (const CXMLElement& child : m_children) {
        if (child.name() == name)
            return &child;
    }
    return nullptr;
}

std::optional<CXMLElement> CXMLElement::parse(const QByteArray& bytes, QString* error, const Limits& limits)
{
    // The size is checked before any parsing starts.
    if (bytes.size() > limits.maxBytes) {
        setError(error, QStringLiteral("document larger than %1 bytes").arg(limits.maxBytes));
        return std::nullopt;
    }
    return TreeReader(bytes, limits).read(error);
}

std::optional<CXMLElement> CXMLElement::parseFile(const QString& path, QString* error, const Limits& limits)
{
    QByteArray bytes;
    if (!readFileCapped(path, limits.maxBytes, &bytes, error))
        return std::nullopt;
    return parse(bytes, error, limits);
}

QByteArray CXMLElement::toDocument(QString* error) const
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    // A negative indent makes the writer indent one tab per level.
    writer.setAutoFormattingIndent(-1);
    writer.writeStartDocument();
    writeElement(writer, *this);
    writer.writeEndDocument();
    // The writer leaves out characters that XML 1.0 cannot hold and only flags it.
    if (writer.hasError()) {
        setError(error, QStringLiteral("text holds characters that XML cannot hold"));
        return {};
    }
    return bytes;
}

QByteArray CXMLElement::toXML() const
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writeElement(writer, *this);
    writer.writeEndDocument(); // closes a pending empty element, adds a line feed
    // Leaves the fragment without the trailing line feed; it has no declaration or indentation
    // either.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    return bytes;
}
