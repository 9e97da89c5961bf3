/*
 * Tests the crash reporter's toolkit: Base64 encoding with its size estimates and line breaks,
 * zlib and Base64 helpers on byte arrays, key paths of nested maps, reading a whole device, the
 * progress object, the replacement of characters a report may not carry, and copies of elements
 * whose text is encoded or compressed. Three helpers wrap the raw Base64 and zlib calls, so the
 * tests can compare plain strings and byte arrays. Each helper fails the current test through
 * EXPECT when its call reports failure, and still returns what it got.
 */
#include "crashreporter/Source/Toolkit/Base64.h"
#include "crashreporter/Source/Toolkit/DataExtensions.h"
#include "crashreporter/Source/Toolkit/Progress.h"
#include "crashreporter/Source/Toolkit/ReportText.h"
#include "crashreporter/Source/Toolkit/XMLElementExtensions.h"

#include <QBuffer>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

std::string encode(const QByteArray &bytes)
{
    // The estimate only sizes the buffer; the encoder writes the length it really used back
    // through the pointer, and the string is cut to that.
    size_t length = EstimateBas64EncodedDataSize(size_t(bytes.size()));
    std::string text(length, '\0');
    EXPECT_TRUE(Base64EncodeData(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()),
                                 text.data(), &length));
    text.resize(length);
    return text;
}

QByteArray decode(const std::string &text)
{
    // As in encode, the estimate gives room and the decoder reports the bytes it wrote, which the
    // truncation keeps.
    size_t length = EstimateBas64DecodedDataSize(text.size());
    QByteArray bytes(qsizetype(length), '\0');
    EXPECT_TRUE(Base64DecodeData(text.data(), text.size(), reinterpret_cast<uint8_t *>(bytes.data()), &length));
    bytes.truncate(qsizetype(length));
    return bytes;
}

// The caller passes at least the inflated size as room; with less, uncompress does not answer Z_OK
// and the test fails.
QByteArray zlibInflate(const QByteArray &compressed, qsizetype size)
{
    QByteArray bytes(size, '\0');
    uLongf length = uLongf(size);
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(bytes.data()), &length,
                         reinterpret_cast<const Bytef *>(compressed.constData()), uLong(compressed.size())),
              Z_OK);
    bytes.truncate(qsizetype(length));
    return bytes;
}

TEST(Base64, EncodedSizesAndLineBreaks)
{
    const struct {
        size_t bytes;
        size_t characters;
    } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {54, 74}, {55, 78}, {108, 148}, {109, 152}};
    for (const auto &c : cases)
        EXPECT_EQ(EstimateBas64EncodedDataSize(c.bytes), c.characters) << c.bytes;
    // The estimate saturates at SIZE_MAX instead of wrapping around.
    EXPECT_EQ(EstimateBas64EncodedDataSize(SIZE_MAX), SIZE_MAX);

    const std::string line = encode(QByteArray(54, 'a'));
    EXPECT_EQ(line.size(), 74u);
    EXPECT_EQ(line.substr(72), "\r\n");
    // The only line break is the one at the end of the full line.
    EXPECT_EQ(line.find_first_of("\r\n"), 72u);
    const std::string twoLines = encode(QByteArray(55, 'a'));
    EXPECT_EQ(twoLines.substr(72, 2), "\r\n");
    // The one byte left over after the first line forms a padded last group.
    EXPECT_EQ(twoLines.substr(74), "YQ==");
}

TEST(Base64, PaddingAndRoundTrips)
{
    EXPECT_EQ(encode("M"), "TQ==");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(decode("TQ=="), "M");
    EXPECT_EQ(decode("TWE="), "Ma");
    // Blanks, tabs and line breaks between characters are skipped while decoding.
    EXPECT_EQ(decode("T W\r\nF\tu"), "Man");
    EXPECT_EQ(decode("TW\xc3\xa9"
                     "Fu"),
              "Man"); // bytes of 128 and more are skipped too

    QByteArray all;
    // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values within the first 256
    // steps, so the round trip covers every byte.
    for (int i = 0; i < 1000; ++i)
        all += char(i * 7);
    EXPECT_EQ(decode(encode(all)), all);
}

TEST(Base64, ShortBuffers)
{
    char text[8];
    size_t textLength = 3;
    // Three characters of room cannot hold the four of "abc"; encoding fails and leaves the length
    // untouched.
    EXPECT_FALSE(Base64EncodeData(reinterpret_cast<const uint8_t *>("abc"), 3, text, &textLength));
    EXPECT_EQ(textLength, 3u);

    uint8_t bytes[10];
    size_t length = sizeof bytes;
    ASSERT_TRUE(Base64DecodeData("TWFu", 4, bytes, &length));
    // Decoding reports the three bytes it wrote out of the ten it was given.
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), sizeof bytes), "Man.......");

    length = 2;
    // Two bytes of room cannot hold the three decoded bytes, so decoding fails.
    EXPECT_FALSE(Base64DecodeData("TWFu", 4, bytes, &length));
    EXPECT_EQ(bytes[0], '.');
    EXPECT_EQ(bytes[1], '.');
}

TEST(DataExtensions, ZlibAndBase64)
{
    const QByteArray text = QByteArray("preferences ").repeated(500);
    const std::optional<QByteArray> compressed = asGzipCompressedData(text);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->at(0), char(0x78)); // a zlib stream, not a gzip file
    EXPECT_EQ(zlibInflate(*compressed, text.size()), text);
    // Empty input still gives a value, not a missing one.
    EXPECT_TRUE(asGzipCompressedData(QByteArray()));

    const std::optional<QByteArray> base64 = asBase64EncodedData(QByteArray(55, 'a'));
    ASSERT_TRUE(base64);
    // The helper breaks lines like the raw encoder: 55 bytes give 78 characters, and the CRLFs are
    // removed before Qt decodes them.
    EXPECT_EQ(base64->size(), 78);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray(*base64).replace("\r\n", "")), QByteArray(55, 'a'));
}

TEST(DataExtensions, AllKeyValuePaths)
{
    const QVariantMap nested{{"a", QVariantMap{{"b", 1}, {"c", QVariantMap{{"d", 2}}}}}, {"e", 3}};
    // Every intermediate map is listed itself before its children, keys are joined by dots and
    // come in the map's sorted key order.
    EXPECT_EQ(allKeyValuePaths(nested), (QStringList{"a", "a.b", "a.c", "a.c.d", "e"}));
}

// A device whose reads fail after a first block.
class FailingDevice : public QIODevice {
public:
    FailingDevice() { open(QIODevice::ReadOnly); }
    // A sequential device that is never at its end leaves the read error as the only way a
    // whole-device read can stop.
    bool isSequential() const override { return true; }
    bool atEnd() const override { return false; }

protected:
    // The first read hands over at most 10 'x' bytes; every later read answers -1.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_done)
            return -1;
        m_done = true;
        std::fill_n(data, std::min<qint64>(maxSize, 10), 'x');
        return std::min<qint64>(maxSize, 10);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool m_done = false;
};

TEST(DataExtensions, ReadAllData)
{
    QBuffer buffer;
    buffer.setData(QByteArray(200000, 'r'));
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(readAllData(buffer), QByteArray(200000, 'r'));

    FailingDevice failing;
    // A read that fails after some bytes came in makes readAllData answer no value at all, not the
    // partial bytes.
    EXPECT_FALSE(readAllData(failing));
}

TEST(Progress, DeterminateAndPercentile)
{
    CProgress progress;
    EXPECT_FALSE(progress.determinate());
    // A fresh progress is indeterminate with a NaN value, yet its percentile reads 0 rather than
    // NaN.
    EXPECT_TRUE(std::isnan(progress.doubleValue()));
    EXPECT_EQ(progress.percentileValue(), 0.0);

    QSignalSpy determinate(&progress, &CProgress::determinateChanged);
    QSignalSpy percentile(&progress, &CProgress::percentileValueChanged);
    // Setting a value makes the progress determinate and emits each of the two signals exactly
    // once; 0.25 reads as 25 percent.
    progress.setDoubleValue(0.25);
    EXPECT_TRUE(progress.determinate());
    EXPECT_DOUBLE_EQ(progress.percentileValue(), 25.0);
    EXPECT_EQ(determinate.count(), 1);
    EXPECT_EQ(percentile.count(), 1);

    progress.setMaxValue(0.0);
    progress.setMinValue(0.0);
    EXPECT_EQ(progress.percentileValue(), 0.0); // no division by zero
    // The user info still carries an "icon" entry.
    EXPECT_TRUE(progress.userInfo().contains(QStringLiteral("icon")));
}

TEST(ReportText, ForbiddenCharactersBecomeReplacements)
{
    const QString replaced(QChar::ReplacementCharacter);
    // The byte 0xff is not valid UTF-8 and becomes one replacement character.
    EXPECT_EQ(reportTextFromUtf8("ok \xff!"), QStringLiteral("ok ") + replaced + QStringLiteral("!"));
    // U+0001 is replaced, while tab, CR and LF are kept.
    EXPECT_EQ(reportText(QStringLiteral("a\x01"
                                        "b\tc\r\n")),
              QStringLiteral("a") + replaced + QStringLiteral("b\tc\r\n"));
    // A lone surrogate and the noncharacter U+FFFE are replaced as well, but a character outside
    // the basic plane, held as a surrogate pair, is kept.
    EXPECT_EQ(reportText(QString(QChar(0xD800))), replaced);
    EXPECT_EQ(reportText(QString(QChar(0xFFFE))), replaced);
    EXPECT_EQ(reportText(QStringLiteral("\U0001F600")), QStringLiteral("\U0001F600"));

    CXMLElement element = textElement(QStringLiteral("t"), QStringLiteral("x\x01\x1b[31m"));
    // The element's text is cleaned before it is stored, so the document still parses despite the
    // control characters.
    EXPECT_TRUE(CXMLElement::parse(element.toDocument()));
}

TEST(XMLElementExtensions, EncodedAndCompressedCopies)
{
    CXMLElement element = textElement(QStringLiteral("details"), QStringLiteral("Grüße <&>"));
    const CXMLElement encoded = elementWithEncodedValue(element);
    EXPECT_EQ(encoded.attribute(QStringLiteral("encoding")), QStringLiteral("base64"));
    EXPECT_EQ(QByteArray::fromBase64(encoded.text().toLatin1()), QStringLiteral("Grüße <&>").toUtf8());
    // Encoding an element that is already encoded answers it unchanged.
    EXPECT_EQ(elementWithEncodedValue(encoded), encoded);

    const CXMLElement compressed = elementWithCompressedValue(element);
    EXPECT_EQ(compressed.attribute(QStringLiteral("compression")), QStringLiteral("gz"));
    // The "gz" copy holds a zlib stream in line-broken Base64, so the CRLFs are stripped and
    // uncompress reads it; the 11 UTF-8 bytes of the text fit easily in 100 bytes of room.
    const QByteArray zlib = QByteArray::fromBase64(compressed.text().toLatin1().replace("\r\n", ""));
    EXPECT_EQ(zlibInflate(zlib, 100), QStringLiteral("Grüße <&>").toUtf8());

    element.appendChild(CXMLElement(QStringLiteral("child")));
    // Once the element has a child element, both copies refuse it with std::runtime_error.
    EXPECT_THROW(elementWithEncodedValue(element), std::runtime_error);
    EXPECT_THROW(elementWithCompressedValue(element), std::runtime_error);
}

} // namespace
