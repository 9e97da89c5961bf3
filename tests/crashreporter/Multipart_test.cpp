/*
 * Tests CMultipartFormDataInputStream, which wraps a body device in one multipart/form-data part:
 * an opening boundary line, a Content-Disposition header carrying the control name and filename
 * (with two spaces before filename), a text/plain type, the body bytes and a closing boundary.
 * Each test sets the control name, filename and body stream before open and then reads.
 * expectedBody builds the exact bytes the stream must give for a boundary and a content. The cases
 * cover many body and read sizes, the trailer's fixed length, names that cannot go into a quoted
 * header value, and a body read error reaching the caller as -1.
 */
#include "crashreporter/Source/Senders/MultipartFormDataInputStream.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

// Wraps the bytes in a QBuffer that has not been opened and hands it over as a unique_ptr, so
// setBodyStream takes ownership.
std::unique_ptr<QBuffer> bufferWith(const QByteArray &bytes)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    return buffer;
}

QByteArray expectedBody(const QByteArray &boundary, const QByteArray &content)
{
    return "--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"sf_upload\";  filename=\"Vantrim4\"\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n" +
           content + "\r\n--" + boundary + "--\r\n";
}

TEST(MultipartFormDataInputStream, BytesForEveryBodyAndReadSize)
{
    // Bodies of 0, 1 and 100000 bytes are each read in blocks of 1, 7 and 65536. This gives reads
    // smaller than the header, reads that split the boundary, and reads that span header, body and
    // trailer at once.
    for (qsizetype bodySize : {0, 1, 100000}) {
        // i % 251 makes the bytes vary and include zero, so a shifted or dropped byte changes the
        // result.
        QByteArray content(bodySize, '\0');
        for (qsizetype i = 0; i < bodySize; ++i)
            content[i] = char(i % 251);
        for (qint64 readSize : {1, 7, 65536}) {
            CMultipartFormDataInputStream stream;
            stream.setControlName(QStringLiteral("sf_upload"));
            stream.setFilename(QStringLiteral("Vantrim4"));
            stream.setBodyStream(bufferWith(content));
            const QString boundary = stream.boundary();
            // The boundary is made once; a second call must return the same value.
            EXPECT_EQ(stream.boundary(), boundary);
            // 36 characters, the same length that formFieldOfUpload's content-type pattern
            // requires.
            EXPECT_EQ(boundary.size(), 36);
            ASSERT_TRUE(stream.open(QIODevice::ReadOnly));

            QByteArray body;
            int reads = 0;
            // The cap stops a stream that never runs dry. 100000 bytes read one at a time take
            // about 100200 reads, far below the cap.
            while (stream.hasBytesAvailable() && reads < 2000000) {
                QByteArray block(readSize, '\0');
                const qint64 count = stream.read(block.data(), readSize);
                ASSERT_GE(count, 0);
                ASSERT_LE(count, readSize);
                body += block.left(count);
                ++reads;
            }
            EXPECT_EQ(body, expectedBody(boundary.toLatin1(), content)) << bodySize << " in reads of " << readSize;
            char past[4];
            // Past the end a read gives 0, not -1.
            EXPECT_EQ(stream.read(past, sizeof past), 0);
            EXPECT_FALSE(stream.hasBytesAvailable());
        }
    }
}

TEST(MultipartFormDataInputStream, TrailerIsFortyFourBytesAndEmptyBodyFollowsHeaders)
{
    CMultipartFormDataInputStream stream;
    stream.setControlName(QStringLiteral("sf_upload"));
    stream.setFilename(QStringLiteral("Vantrim4"));
    stream.setBodyStream(bufferWith({}));
    ASSERT_TRUE(stream.open(QIODevice::ReadOnly));
    const QByteArray body = stream.readAll();
    const QByteArray trailer = "\r\n--" + stream.boundary().toLatin1() + "--\r\n";
    // 44 = 2 for CRLF + 2 for "--" + 36 for the boundary + 2 for "--" + 2 for CRLF.
    EXPECT_EQ(trailer.size(), 44);
    // With an empty body, the blank line after the headers is followed directly by the trailer.
    EXPECT_TRUE(body.endsWith("text/plain\r\n\r\n" + trailer));
}

TEST(MultipartFormDataInputStream, RefusesNamesAHeaderCannotCarry)
{
    // A quote, a CR or an LF would end or split the quoted header value, and "Grüße" holds
    // non-ASCII letters. Each one is tried as the control name and as the filename, and open must
    // fail in every case.
    const QString bad[] = {QStringLiteral("a\"b"), QStringLiteral("a\rb"), QStringLiteral("a\nb"),
                           QStringLiteral("Grüße")};
    for (const QString &name : bad) {
        for (bool asControlName : {true, false}) {
            CMultipartFormDataInputStream stream;
            stream.setControlName(asControlName ? name : QStringLiteral("sf_upload"));
            stream.setFilename(asControlName ? QStringLiteral("Vantrim4") : name);
            stream.setBodyStream(bufferWith("x"));
            EXPECT_FALSE(stream.open(QIODevice::ReadOnly)) << name.toStdString();
        }
    }
}

// A body that fails after its first bytes.
class BrokenBody : public QIODevice {
public:
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The first read gives the single byte 'b', and every read after that fails with -1.
        if (m_failed)
            return -1;
        m_failed = true;
        data[0] = 'b';
        return std::min<qint64>(maxSize, 1);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool m_failed = false;
};

TEST(MultipartFormDataInputStream, BodyErrorsReachTheReader)
{
    CMultipartFormDataInputStream stream;
    stream.setControlName(QStringLiteral("sf_upload"));
    stream.setFilename(QStringLiteral("Vantrim4"));
    stream.setBodyStream(std::make_unique<BrokenBody>());
    ASSERT_TRUE(stream.open(QIODevice::ReadOnly));
    char block[65536];
    qint64 count = 0;
    int reads = 0;
    // The loop reads until a read returns 0 or less, at most ten times. The header and 'b' come
    // first, then the body's failure must show up as -1 and not as a quiet end.
    while ((count = stream.read(block, sizeof block)) > 0 && ++reads < 10) {}
    EXPECT_EQ(count, -1);
}

} // namespace
