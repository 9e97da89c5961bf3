/*
 * Round-trip and rejection tests for the XML value format. A serializer turns a QVariant tree into
 * bytes and a deserializer reads the bytes back into a QVariant; the tests pin the exact output
 * text, check that it does not depend on the locale, and check which inputs each side refuses and
 * which are only logged. LogCapture swaps in a Qt message handler for one test scope, so an entry
 * that was dropped can be checked by its log line. Reader cases run as a parameterized suite of
 * ReadCase rows. Size, depth, element-count and image-pixel caps each get a test that builds
 * documents right at and just past the limit.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QUrl>

#include <clocale>
#include <string>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/SettingsImage.h"
#include "Application/Source/ValueXMLDeserializer.h"
#include "Application/Source/ValueXMLSerializer.h"

namespace {

// Collects what the code under test writes to the system log.
class LogCapture {
public:
    // Installs the handler and keeps the one it replaced, so the destructor can put it back. The
    // shared list is cleared so that lines from an earlier capture never satisfy contains().
    LogCapture()
    {
        previous_ = qInstallMessageHandler(&LogCapture::handler);
        lines().clear();
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    // A function-local static holds the lines because a Qt message handler is a plain function
    // pointer with no object to write into. Every capture therefore shares one list, and starting
    // a second capture while one is alive clears it.
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    // Substring match over every captured message, so a test may look for a fragment of a longer
    // log line.
    bool contains(const QString& text) const
    {
        for (const QString& line : lines())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    // The message type and context are ignored; only the text is kept.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message) { lines().append(message); }
    QtMessageHandler previous_;
};

// Draws a semi-transparent antialiased ellipse on a transparent 20 x 10 premultiplied image, so
// the round trip has to bring back partial alpha and edge pixels exactly for the equality check to
// pass.
QImage sampleImage()
{
    QImage image(20, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(200, 30, 60, 180));
    p.drawEllipse(1, 1, 17, 8);
    return image;
}

// One entry per kind the format carries, each with awkward content. Text holds CR LF, a tab, a
// non-BMP emoji and XML markup characters. Other entries cover leading and trailing blanks, a null
// string, the 32-bit minimum held as a 64-bit integer, and a third whose every digit must survive.
// There are also binary bytes including NUL (the explicit length 14 keeps them; 20 repeats give
// 280 bytes), a URL with blanks and non-ASCII, an image, colors in both color spaces, styled text
// and nested containers whose keys contain blanks and tabs.
QVariantMap everyKind()
{
    // Three runs with different attribute sets, the last mixing two flags and holding non-ASCII,
    // so run boundaries and combined styles must survive.
    CAttributedString rich;
    rich.append("Plain, ", 0);
    rich.append("bold", CAttributedString::Bold);
    rich.append(QString::fromUtf8(" é😀"), CAttributedString::Italic | CAttributedString::Underline);
    return {
        {"text", QString::fromUtf8("line\r\nnext\ttab é 😀 <&> \"quoted\"")},
        {"spaces", QStringLiteral("  padded  ")},
        {"empty", QString()},
        {"int", 72},
        {"int64", qlonglong(-2147483648LL)},
        {"real", 72.5},
        {"third", 1.0 / 3.0},
        {"yes", true},
        {"no", false},
        {"date", QDateTime(QDate(2026, 12, 12), QTime(17, 8, 32, 123), Qt::UTC)},
        {"bytes", QByteArray("\x00\x01\xff binary \r\n", 14).repeated(20)},
        {"url", QUrl::fromLocalFile("/tmp/with blanks/and é.pdf")},
        {"image", sampleImage()},
        {"white", QVariant::fromValue(*CColor::white(0.25f, 1.0f))},
        {"rgb", QVariant::fromValue(*CColor::rgb(0.1f, 0.5f, 1.0f, 0.75f))},
        {"rich", QVariant::fromValue(rich)},
        {"list", QVariantList{1, "two", QVariantMap{{"three", 3.5}}}},
        {"nested", QVariantMap{{"key with blank", QVariantMap{{"deeper", true}}}, {"line\ttab", 1}}},
    };
}

// Returns an invalid QVariant when the deserializer refuses the bytes, so callers can compare
// against QVariant() to mean refused.
QVariant readBack(const QByteArray& xml, QString* error = nullptr)
{
    std::optional<QVariant> value = CValueXMLDeserializer::deserializer().deserializeWithData(xml, error);
    return value ? *value : QVariant();
}

// Shared by the plain and German-locale tests. Writes everyKind, reads it back and checks every
// value and the key set. It then requires that writing the read-back value gives byte-identical
// XML, and pins a few attribute texts whose number formatting a locale could change.
void expectRoundTrip()
{
    const QVariantMap original = everyKind();
    QString error;
    const QByteArray xml = CValueXMLSerializer::serializer().serializeObjectAsData(original, &error);
    // A fatal assertion here returns only from this helper, so the caller's own cleanup after the
    // call still runs.
    ASSERT_FALSE(xml.isEmpty()) << error.toStdString();
    const QVariantMap back = readBack(xml).toMap();
    // An image reads back undecoded; its pixels are those written.
    const auto shown = [](const QVariant& value) {
        return CSettingsImage::isImage(value) ? QVariant(value.value<QImage>()) : value;
    };
    for (auto it = original.cbegin(); it != original.cend(); ++it)
        EXPECT_EQ(shown(back.value(it.key())), it.value()) << it.key().toStdString();
    // QVariantMap keys come sorted, so this checks that no entry was dropped or added, not the
    // order on disk.
    EXPECT_EQ(back.keys(), original.keys());
    // Writing what was read must reproduce the same bytes, so the text form is stable under a
    // read-write cycle.
    EXPECT_EQ(CValueXMLSerializer::serializer().serializeObjectAsData(back), xml);
    // Attribute order is type, value, name, and reals use their short form with a dot: 72.5 rather
    // than 72.500000 or 72,5.
    EXPECT_TRUE(xml.contains("<value type=\"real\" value=\"72.5\" name=\"real\"/>")) << xml.constData();
    EXPECT_TRUE(xml.contains("<value type=\"integer\" value=\"72\" name=\"int\"/>"));
    EXPECT_TRUE(xml.contains("<value type=\"boolean\" value=\"true\" name=\"yes\"/>"));
    // The carriage return is written as a character reference because XML parsers turn a raw CR LF
    // into LF; the LF itself stays literal.
    EXPECT_TRUE(xml.contains("line&#13;\nnext"));
    // Float components made from 0.1f come out as 0.1, not the longer double expansion of that
    // float, and 1.0 comes out as 1.
    EXPECT_TRUE(
        xml.contains("colorSpace=\"NSCalibratedRGBColorSpace\" red=\"0.1\" green=\"0.5\" blue=\"1\" alpha=\"0.75\""));
}

TEST(ValueXML, RoundTripOfEveryKind) { expectRoundTrip(); }

TEST(ValueXML, RoundTripUnderAGermanLocale)
{
    // Saves the C locale's name as a std::string, because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    const std::string saved = setlocale(LC_ALL, nullptr);
    // Skips rather than fails on systems without the German locale.
    if (!setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Proves printf-style formatting now writes a comma. The 72.5 checks in expectRoundTrip
    // therefore show that the writer's numbers do not follow the process locale.
    char probe[16];
    snprintf(probe, sizeof probe, "%g", 72.5);
    EXPECT_STREQ(probe, "72,5") << "the locale is in force";
    expectRoundTrip();
    // Restores both the Qt default locale and the C locale so later tests run as before; a failed
    // EXPECT does not skip these lines.
    QLocale::setDefault(previous);
    setlocale(LC_ALL, saved.c_str());
}

TEST(ValueXML, DictionaryKeysAreSortedAndEntriesNamedAfterTheirAttributes)
{
    // Keys are given out of order. The output lists a, b, version sorted, closes the empty
    // dictionary in one tag, indents one tab per level and gives the root no name.
    const QByteArray xml = CValueXMLSerializer::serializer().serializeObjectAsData(
        QVariantMap{{"version", 2}, {"b", "x"}, {"a", QVariantMap{}}});
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<value type=\"dictionary\">\n"
                   "\t<value type=\"dictionary\" name=\"a\"/>\n"
                   "\t<value type=\"string\" name=\"b\">x</value>\n"
                   "\t<value type=\"integer\" value=\"2\" name=\"version\"/>\n"
                   "</value>\n");
}

TEST(ValueXML, WriterRefusesWhatCannotBeReadBackNamingTheKey)
{
    // Each case holds one value the writer must refuse with empty bytes and an error naming the
    // key, with nested keys joined by a dot as in outer.inner. The cases are a BEL control
    // character, the noncharacter U+FFFE, an unpaired surrogate U+D800, an integer of 2 to the
    // 40th, NaN, and a control character in a key rather than a value.
    struct Case {
        QVariantMap value;
        const char* key;
    } cases[] = {
        {{{"outer", QVariantMap{{"inner", QString("bell") + QChar(7)}}}}, "outer.inner"},
        {{{"bad", QString(QChar(0xFFFE))}}, "bad"},
        {{{"lone", QString(QChar(0xD800))}}, "lone"},
        {{{"big", qlonglong(1) << 40}}, "big"},
        {{{"nan", qQNaN()}}, "nan"},
        {{{QString("key") + QChar(1), 1}}, "key"},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_TRUE(CValueXMLSerializer::serializer().serializeObjectAsData(c.value, &error).isEmpty());
        EXPECT_TRUE(error.contains(QLatin1String(c.key))) << error.toStdString();
    }
}

// An unsupported kind only logs and drops its entry; the rest of the dictionary is written and
// reads back.
TEST(ValueXML, ValuesOfOtherKindsAreLoggedAndLeftOut)
{
    LogCapture log;
    const QByteArray xml =
        CValueXMLSerializer::serializer().serializeObjectAsData(QVariantMap{{"size", QSize(1, 2)}, {"kept", 1}});
    EXPECT_EQ(readBack(xml), QVariant(QVariantMap{{"kept", 1}}));
    EXPECT_TRUE(log.contains("Cannot serialize object of class 'QSize'"));
}

// Prepends the same XML declaration the writer emits, so fixtures hold only the body.
QByteArray document(const QByteArray& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body; }

// One reader fixture: name labels the instantiated test, and xml is the body placed under the
// declaration.
struct ReadCase {
    const char* name;
    QByteArray xml;
    QVariant expected;  // invalid: the document is refused
    const char* logged; // a text the log must hold, or null
};

class ReaderFixtures : public ::testing::TestWithParam<ReadCase> {};

// For an accepted case the whole value must equal expected; for a refused one the optional must be
// empty and an error text set. The log check runs either way, so a row can require a message about
// a dropped entry while the rest still reads.
TEST_P(ReaderFixtures, Read)
{
    const ReadCase& c = GetParam();
    LogCapture log;
    QString error;
    const std::optional<QVariant> value =
        CValueXMLDeserializer::deserializer().deserializeWithData(document(c.xml), &error);
    if (c.expected.isValid()) {
        ASSERT_TRUE(value) << error.toStdString();
        EXPECT_EQ(*value, c.expected);
    } else {
        EXPECT_FALSE(value);
        EXPECT_FALSE(error.isEmpty());
    }
    if (c.logged) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.lines().join("\n").toStdString();
    }
}

// gtest calls this to print a parameter, so failure output shows the row's name instead of a byte
// dump.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Each pass of the first loop opens two dictionary levels, so depth 500 gives 1000 nested value
// elements, far past the 64 levels the reader accepts.
QByteArray nested(int depth)
{
    QByteArray xml;
    for (int i = 0; i < depth; ++i)
        xml += "<value type=\"dictionary\"><value name=\"a\" type=\"dictionary\">";
    for (int i = 0; i < depth; ++i)
        xml += "</value></value>";
    return xml;
}

// A root without type reads as a dictionary. Integer text without a value attribute is accepted
// with a log line. Unknown types, unknown color spaces and non-finite colors drop only their own
// entry. Of two entries named a the later wins, and an unnamed entry in a dictionary is dropped. A
// boolean of yes, an integer over 32 bits, trailing junk, a decimal comma or inf refuses the whole
// document, as do truncation, non-XML, a different root element and 1000 levels.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFixtures,
    ::testing::Values(
        ReadCase{"rootWithoutType", "<value><value type=\"integer\" value=\"1\" name=\"a\"/></value>",
                 QVariantMap{{"a", 1}}, nullptr},
        ReadCase{"integerAsText", "<value><value type=\"integer\" name=\"a\">42</value></value>",
                 QVariantMap{{"a", 42}}, "had no value attribute, using text value of \"42\"instead."},
        ReadCase{"unknownType",
                 "<value><value type=\"widget\" name=\"w\"/><value type=\"string\" name=\"s\">x</value></value>",
                 QVariantMap{{"s", "x"}}, "Cannot find class for type 'widget'"},
        ReadCase{"unknownColorSpace",
                 "<value><value type=\"color\" colorSpace=\"NSDeviceCMYKColorSpace\" name=\"c\"/></value>",
                 QVariantMap{}, "Unknown colorspace (NSDeviceCMYKColorSpace)"},
        ReadCase{"nonFiniteColor",
                 "<value><value type=\"color\" colorSpace=\"NSCalibratedWhiteColorSpace\" white=\"nan\" alpha=\"1\" "
                 "name=\"c\"/></value>",
                 QVariantMap{}, "not finite"},
        ReadCase{"laterEntryWins",
                 "<value><value type=\"integer\" value=\"1\" name=\"a\"/><value type=\"integer\" value=\"2\" "
                 "name=\"a\"/><value type=\"integer\" value=\"3\"/></value>",
                 QVariantMap{{"a", 2}}, nullptr},
        ReadCase{"arrayAndDate",
                 "<value type=\"array\"><value type=\"date\" value=\"2026-12-12T17:08:32.123Z\"/><value "
                 "type=\"string\">s</value></value>",
                 QVariantList{QDateTime(QDate(2026, 12, 12), QTime(17, 8, 32, 123), Qt::UTC), "s"}, nullptr},
        ReadCase{"booleanYes", "<value><value type=\"boolean\" value=\"yes\" name=\"b\"/></value>", QVariant(),
                 nullptr},
        ReadCase{"integerOver32Bits", "<value><value type=\"integer\" value=\"4294967296\" name=\"i\"/></value>",
                 QVariant(), nullptr},
        ReadCase{"integerWithJunk", "<value><value type=\"integer\" value=\"12abc\" name=\"i\"/></value>", QVariant(),
                 nullptr},
        ReadCase{"realWithComma", "<value><value type=\"real\" value=\"72,5\" name=\"r\"/></value>", QVariant(),
                 nullptr},
        ReadCase{"realInfinite", "<value><value type=\"real\" value=\"inf\" name=\"r\"/></value>", QVariant(), nullptr},
        ReadCase{"truncated", "<value><value type=\"integer\" value=\"1\" name=\"a\"/>", QVariant(), nullptr},
        ReadCase{"notXML", "garbage", QVariant(), nullptr},
        ReadCase{"otherXML", "<html><body><value type=\"integer\" value=\"1\" name=\"a\"/></body></html>", QVariant(),
                 nullptr},
        ReadCase{"nesting1000", nested(500), QVariant(), nullptr},
        ReadCase{"otherProgramsRTF",
                 "<value><value type=\"rtf\" format=\"string\" "
                 "name=\"d\">{\\rtf1\\ansi\\ansicpg1252{\\fonttbl\\f0\\fswiss Helvetica;}"
                 "\\f0 Caf\\'e9 \\b\\uc0\\u8364 \\b0 x\\\ny}</value></value>",
                 QVariantMap{{"d", QVariant::fromValue([] {
                                  // Expected value of the RTF row: the font table yields no text,
                                  // the code-page escape gives é, the Unicode escape inside bold
                                  // gives the euro sign, and the backslash-newline gives a line
                                  // break in the last plain run.
                                  CAttributedString s("Café ");
                                  s.append(QString::fromUtf8("€"), CAttributedString::Bold);
                                  s.append("x\ny", 0);
                                  return s;
                              }())}},
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Opens 64 arrays, chops the last opening tag and puts an integer in its place. That leaves 63
// arrays plus the leaf, 64 levels closed by 63 end tags; wrapping it in one more array makes 65
// levels, which must be refused.
TEST(ValueXML, SixtyFourLevelsReadAndDeeperAreRefused)
{
    QByteArray xml;
    for (int i = 0; i < 64; ++i)
        xml += i ? "<value type=\"array\">" : "<value type=\"array\">";
    xml.chop(int(strlen("<value type=\"array\">")));
    xml += "<value type=\"integer\" value=\"1\"/>";
    for (int i = 0; i < 63; ++i)
        xml += "</value>";
    EXPECT_TRUE(CValueXMLDeserializer::deserializer().deserializeWithData(xml));
    EXPECT_FALSE(
        CValueXMLDeserializer::deserializer().deserializeWithData("<value type=\"array\">" + xml + "</value>"));
}

TEST(ValueXML, DocumentsFarLargerThanSettingsAreRefused)
{
    const auto dictionary = [](qint64 entries, qint64 textBytes) {
        QByteArray xml = "<value type=\"dictionary\">";
        for (qint64 i = 0; i < entries; ++i)
            xml += "<value type=\"integer\" value=\"1\" name=\"k" + QByteArray::number(i) + "\"/>";
        xml += "<value type=\"string\" name=\"text\">" + QByteArray(textBytes, 'x') + "</value></value>";
        return xml;
    };
    // kMaxElements - 2 integer entries plus the root dictionary and the text string reach exactly
    // kMaxElements elements; one more entry goes over, and the error must mention elements.
    const qint64 maxEntries = CValueXMLDeserializer::kMaxElements - 2; // with the root and the text
    QString error;
    EXPECT_TRUE(CValueXMLDeserializer::deserializer().deserializeWithData(dictionary(maxEntries, 0), &error))
        << error.toStdString();
    EXPECT_FALSE(CValueXMLDeserializer::deserializer().deserializeWithData(dictionary(maxEntries + 1, 0), &error));
    EXPECT_TRUE(error.contains("elements")) << error.toStdString();
    // A text of kMaxBytes bytes plus its surrounding markup puts the document over the byte cap.
    EXPECT_FALSE(CValueXMLDeserializer::deserializer().deserializeWithData(
        dictionary(1, CValueXMLDeserializer::kMaxBytes), &error));
    EXPECT_TRUE(error.contains("larger than")) << error.toStdString();
}

// A TIFF header that claims 100000 x 100000 pixels, with no image data behind it.
QByteArray hugeTiff()
{
    QByteArray t("II*\0\x08\0\0\0", 8);
    // Appends 16- and 32-bit values with the least significant byte first.
    auto u16 = [&](int v) {
        t += char(v & 0xff);
        t += char((v >> 8) & 0xff);
    };
    auto u32 = [&](quint32 v) {
        for (int i = 0; i < 4; ++i)
            t += char((v >> (8 * i)) & 0xff);
    };
    // Appends one 12-byte directory entry: tag, field type, count and value.
    auto entry = [&](int tag, int type, quint32 count, quint32 value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    };
    // Entry count of the directory, matching the eight entries written below.
    u16(8);
    entry(256, 4, 1, 100000);  // width
    entry(257, 4, 1, 100000);  // height
    entry(258, 3, 1, 8);       // bits per sample
    entry(259, 3, 1, 1);       // no compression
    entry(262, 3, 1, 1);       // black is zero
    entry(273, 4, 1, 200);     // strip offset
    entry(278, 4, 1, 100000);  // rows per strip
    entry(279, 4, 1, 1000000); // strip bytes
    // A zero offset ends the directory chain.
    u32(0);
    return t;
}

TEST(ValueXML, AnImageOverTheCapReadsAsNothing)
{
    LogCapture log;
    const QByteArray xml = "<value><value type=\"image\" name=\"icon\">" + hugeTiff().toBase64() +
                           "</value><value type=\"integer\" value=\"1\" name=\"kept\"/></value>";
    // The header alone claims 100000 x 100000, ten billion pixels. That entry is dropped and
    // logged with its size, while the sibling integer still reads and the document is accepted.
    EXPECT_EQ(readBack(xml), QVariant(QVariantMap{{"kept", 1}}));
    EXPECT_TRUE(log.contains("100000 x 100000"));
}

// A PNG of black gray pixels: a few kilobytes whatever size it claims.
QByteArray blackPng(int width, int height)
{
    // An all-zero grayscale image compresses to a few kilobytes as PNG, so a document can claim
    // tens of millions of pixels while staying small in bytes.
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The first image is named icon and later ones picture 1, picture 2 and so on, each as base64 text
// inside one dictionary.
QByteArray documentWithImages(const QList<QByteArray>& images)
{
    QByteArray xml = "<value>";
    for (qsizetype i = 0; i < images.size(); ++i)
        xml += "<value type=\"image\" name=\"" + (i == 0 ? QByteArray("icon") : "picture " + QByteArray::number(i)) +
               "\">" + images[i].toBase64() + "</value>";
    return xml + "</value>";
}

TEST(ValueXML, ImagesAreDecodedWhenShownAndTheirPixelsTogetherAreBounded)
{
    // quarter is 4096 x 2048 = 8388608 pixels, so four of them make 33554432, the limit named in
    // the expected error, and a 1 x 1 image is the one pixel over. large is 8192 x 4096, the whole
    // budget on its own, so 24 of them far exceed it.
    const QByteArray icon = blackPng(48, 32), quarter = blackPng(4096, 2048), large = blackPng(8192, 4096);
    const struct {
        const char* name;
        QList<QByteArray> images;
        bool read;
    } cases[] = {
        {"an icon", {icon}, true},
        {"images that fill the budget", {quarter, quarter, quarter, quarter}, true},
        {"one pixel over the budget", {quarter, quarter, quarter, quarter, blackPng(1, 1)}, false},
        {"24 large images", QList<QByteArray>(24, large), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray xml = documentWithImages(c.images);
        // Refusal must come from the claimed pixels, not from the byte cap.
        ASSERT_LT(xml.size(), 2 * 1024 * 1024) << "small in bytes";
        QString error;
        const std::optional<QVariant> value = CValueXMLDeserializer::deserializer().deserializeWithData(xml, &error);
        ASSERT_EQ(value.has_value(), c.read) << error.toStdString();
        if (!c.read) {
            EXPECT_EQ(error, "its images are too large: together they claim more than 33554432 pixels");
            continue;
        }
        const QVariant read = value->toMap().value("icon");
        // A read image stays a CSettingsImage holding its encoded bytes. Its size is known without
        // decoding, pixels appear on conversion to QImage, and writing it again emits the stored
        // bytes unchanged.
        ASSERT_EQ(read.userType(), qMetaTypeId<CSettingsImage>());
        const QImage original = QImage::fromData(c.images[0]);
        EXPECT_EQ(read.value<CSettingsImage>().size(), original.size());
        EXPECT_EQ(read.value<QImage>(), original) << "decoded when asked";
        const QVariant written = readBack(CValueXMLSerializer::serializer().serializeObjectAsData(*value));
        EXPECT_EQ(written.toMap().value("icon").value<CSettingsImage>().encoded(), c.images[0])
            << "written back as stored";
    }
}

// A deserializer copies the type table when it is built. A type registered later is unknown to
// before, whose root reads as an invalid value with the log captured, but known to after and to
// the shared table. The registration stays in the shared table for the rest of the process.
TEST(ValueXML, TypeTableIsCopiedPerDeserializer)
{
    CValueXMLDeserializer before;
    CValueXMLDeserializer::setClassForType(
        [](const CXMLElement& e, CValueXMLDeserializer&) { return QVariant(e.text().toUpper()); }, "shout");
    CValueXMLDeserializer after;
    const CXMLElement root = *CXMLElement::parse("<value type=\"shout\">hey</value>");
    LogCapture log;
    EXPECT_FALSE(before.deserializeWithXMLDocument(root)->isValid());
    EXPECT_EQ(*after.deserializeWithXMLDocument(root), QVariant("HEY"));
    EXPECT_TRUE(CValueXMLDeserializer::classesForTypes().contains("shout"));
}

} // namespace
