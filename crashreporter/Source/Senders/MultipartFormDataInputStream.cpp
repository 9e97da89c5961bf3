/*
 * Serves the form body in three stages (header, body device, trailer), tracked by m_part, with
 * m_partText and m_partOffset used for the two text stages. open checks the names and the
 * boundary, opens the body and starts at the header. readData then walks the stages through
 * readPart and advance until Done, which atEnd reports. The boundary must be settled before open,
 * since both the header and the trailer copy it.
 */
#include "crashreporter/Source/Senders/MultipartFormDataInputStream.h"

#include <QUuid>

namespace {

bool isPlainHeaderText(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char('"'))
            return false;
    }
    return true;
}

} // namespace

CMultipartFormDataInputStream::CMultipartFormDataInputStream(QObject *parent) : QIODevice(parent) {}

CMultipartFormDataInputStream::~CMultipartFormDataInputStream() = default;

QString CMultipartFormDataInputStream::boundary()
{
    if (m_boundary.isEmpty())
        m_boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return m_boundary;
}

void CMultipartFormDataInputStream::setBodyStream(std::unique_ptr<QIODevice> body) { m_bodyStream = std::move(body); }

bool CMultipartFormDataInputStream::open(OpenMode mode)
{
    if (!isPlainHeaderText(m_controlName) || !isPlainHeaderText(m_filename) || !isPlainHeaderText(boundary())) {
        setErrorString(QStringLiteral("A form name, file name or boundary holds a character a header cannot carry."));
        return false;
    }
    if (!m_bodyStream || (!m_bodyStream->isOpen() && !m_bodyStream->open(QIODevice::ReadOnly))) {
        setErrorString(QStringLiteral("The body of the form cannot be read."));
        return false;
    }
    m_part = Part::Header;
    m_partText = headerText();
    m_partOffset = 0;
    // Unbuffered keeps QIODevice from reading ahead, so each read reaches readData and the stage
    // changes follow the caller's reads.
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

void CMultipartFormDataInputStream::close()
{
    if (m_bodyStream)
        m_bodyStream->close();
    QIODevice::close();
}

QByteArray CMultipartFormDataInputStream::headerText()
{
    return "--" + boundary().toLatin1() +
           "\r\n"
           "Content-Disposition: form-data; name=\"" +
           m_controlName.toLatin1() + "\";  filename=\"" + m_filename.toLatin1() +
           "\"\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n";
}

QByteArray CMultipartFormDataInputStream::trailerText() { return "\r\n--" + boundary().toLatin1() + "--\r\n"; }

bool CMultipartFormDataInputStream::atEnd() const { return m_part == Part::Done; }

qint64 CMultipartFormDataInputStream::bytesAvailable() const
{
    if (!isOpen())
        return 0;
    switch (m_part) {
    case Part::Header:
        // The trailer is counted with trailerTextSize before its text exists: 4 bytes of "\r\n--"
        // and 4 of "--\r\n" around the boundary.
        return m_partText.size() - m_partOffset + m_bodyStream->bytesAvailable() + trailerTextSize();
    case Part::Body:
        return m_bodyStream->bytesAvailable() + trailerTextSize();
    case Part::Trailer:
        return m_partText.size() - m_partOffset;
    case Part::Done:
        break;
    }
    return 0;
}

void CMultipartFormDataInputStream::advance()
{
    m_partOffset = 0;
    m_partText.clear();
    switch (m_part) {
    case Part::Header:
        m_part = Part::Body;
        break;
    case Part::Body:
        m_part = Part::Trailer;
        m_partText = trailerText();
        break;
    case Part::Trailer:
    case Part::Done:
        m_part = Part::Done;
        break;
    }
}

qint64 CMultipartFormDataInputStream::readPart(char *data, qint64 maxSize)
{
    if (m_part == Part::Body) {
        const qint64 count = m_bodyStream->read(data, maxSize);
        // A body that answers 0 bytes while not at its end stays in the Body stage; readData then
        // stops instead of spinning.
        if (count == 0 && m_bodyStream->atEnd())
            advance();
        return count;
    }
    const qint64 count = std::min(maxSize, qint64(m_partText.size()) - m_partOffset);
    std::copy_n(m_partText.constData() + m_partOffset, count, data);
    m_partOffset += count;
    if (m_partOffset == m_partText.size())
        advance();
    return count;
}

qint64 CMultipartFormDataInputStream::readData(char *data, qint64 maxSize)
{
    qint64 total = 0;
    // Example: with a 150-byte header, a 100-byte body, a 44-byte trailer and maxSize 4096, one
    // call reads 150, then 100, then 0 at the body's end. That 0 advances to the trailer, which
    // gives 44, and the call answers 294 with the stream Done.
    while (total < maxSize && m_part != Part::Done) {
        const Part part = m_part;
        const qint64 count = readPart(data + total, maxSize - total);
        if (count < 0)
            return -1;
        total += count;
        if (count == 0 && part == m_part)
            break; // the body has nothing now but is not at its end
    }
    return total;
}
