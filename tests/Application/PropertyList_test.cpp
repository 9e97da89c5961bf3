/*
 * Tests the XML element tree, the property-list reader and writer for both the XML and the binary
 * form, and the file helpers beneath them. The element tests build, write and parse documents
 * directly and check attribute order, text, size limits and error positions. The property-list
 * tests round-trip a map holding every value kind, read hand-written and byte-built lists, and
 * expect damaged or too deep input to be refused with a non-empty error. BinaryList, marker and
 * refs assemble binary lists object by object, so each damage case changes exactly one object, the
 * top index or the object count. The last tests write through a link in a temporary directory and
 * check that only regular files are read.
 */
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/PropertyList/XMLElement.h"
#include "tests/common/TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPoint>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace {

// ---- the element tree --------------------------------------------------------------------

TEST(XMLElement, ReadsNamesAttributesInOrderTextAndChildren)
{
    // The document mixes a prolog, a comment, an escaped ampersand and a CDATA section, so the
    // text of child a is both pieces joined, "one & <two>", with the markup inside CDATA kept as
    // plain text.
    const QByteArray xml = R"(<?xml version="1.0"?>
<!-- a comment -->
<value type="integer" value="2" name="version">
    <a>one &amp; <![CDATA[<two>]]></a>
    <b z="1" a="2"/>
    <c>  spaced  </c>
</value>)";
    QString error;
    // parse returns an empty optional on failure and puts the reason into error, which the
    // assertion prints.
    std::optional<CXMLElement> root = CXMLElement::parse(xml, &error);
    ASSERT_TRUE(root) << error.toStdString();
    EXPECT_EQ(root->name(), "value");
    // Attributes are kept as a list in document order, not sorted, so index 0 is type and index 2
    // is name.
    ASSERT_EQ(root->attributes().size(), 3);
    EXPECT_EQ(root->attributes()[0].first, "type");
    EXPECT_EQ(root->attributes()[2].first, "name");
    EXPECT_EQ(root->text(), "") << "white space between children is not text";
    ASSERT_EQ(root->children().size(), 3);
    EXPECT_EQ(root->children()[0].text(), "one & <two>");
    // firstChild returns a pointer, null when no child has that name; attribute takes an optional
    // fallback that is returned for a missing name.
    EXPECT_EQ(root->firstChild("b")->attribute("z"), "1");
    EXPECT_EQ(root->firstChild("b")->attribute("missing", "fallback"), "fallback");
    // Leading and trailing spaces inside an element that holds only text are kept, unlike the
    // white space between element children.
    EXPECT_EQ(root->firstChild("c")->text(), "  spaced  ");
    EXPECT_EQ(root->firstChild("d"), nullptr);
}

TEST(XMLElement, WrittenDocumentReadsBackEqual)
{
    // The tree is built in code with characters that need escaping in both attribute values and
    // text, then written and parsed again; equality with the original shows that escaping and
    // unescaping match.
    CXMLElement root("value");
    root.setAttribute("type", "dictionary");
    CXMLElement& child = root.appendChild(CXMLElement("value"));
    child.setAttribute("type", "string");
    child.setAttribute("name", "a<b>&\"c\"");
    child.setText("text with <markup> & \"quotes\"\nand a second line");
    root.appendChild(CXMLElement("empty")).setAttribute("type", "integer");
    // Setting an existing attribute replaces its value where it stands, so type is still written
    // first.
    root.setAttribute("type", "changed"); // replaced in place, order kept

    const QByteArray document = root.toDocument();
    EXPECT_TRUE(document.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << document.constData();
    EXPECT_TRUE(document.contains("<empty type=\"integer\"/>")) << document.constData();
    std::optional<CXMLElement> back = CXMLElement::parse(document);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);
    EXPECT_EQ(root.children()[1].toXML(), "<empty type=\"integer\"/>");
}

TEST(XMLElement, RefusesBadOrOversizedDocuments)
{
    // Builds depth nested a elements; nested(2) gives <a><a></a></a>.
    const auto nested = [](int depth) {
        return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
    };
    // Small limits make each boundary cheap to reach: ten levels, twenty elements with the root
    // counted (r plus 19 e is exactly 20, r plus 20 e is 21), and 1000 bytes, which 1000 x plus 7
    // bytes of tags exceeds.
    CXMLElement::Limits small;
    small.maxBytes = 1000;
    small.maxDepth = 10;
    small.maxElements = 20;
    const struct {
        const char* name;
        QByteArray xml;
        bool ok;
    } cases[] = {
        {"depth at the limit", nested(10), true},
        {"one level too deep", nested(11), false},
        {"elements at the limit", "<r>" + QByteArray("<e/>").repeated(19) + "</r>", true},
        {"one element too many", "<r>" + QByteArray("<e/>").repeated(20) + "</r>", false},
        {"too many bytes", "<r>" + QByteArray(1000, 'x') + "</r>", false},
        {"not closed", "<r><e></r>", false},
        {"empty", "", false},
        {"text only", "just text", false},
        {"two roots", "<a/><b/>", false},
        {"entity bomb",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<r>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</r>",
         false},
    };
    for (const auto& c : cases) {
        // Limits is copied for each case, so the entity case's larger byte limit does not carry
        // over into later cases.
        CXMLElement::Limits limits = small;
        // The declarations grow tenfold per level: a is 10 characters, b 100, c 1000, d 10000, and
        // ten references to d make 100000 characters from a document of a few hundred bytes; the
        // byte limit is raised for this case only, and it must still be refused.
        if (QByteArray(c.name) == "entity bomb")
            limits.maxBytes = 100000;
        QString error;
        const bool ok = CXMLElement::parse(c.xml, &error, limits).has_value();
        EXPECT_EQ(ok, c.ok) << c.name;
        // An error text is set exactly when parsing fails and stays empty on success.
        EXPECT_EQ(error.isEmpty(), c.ok) << c.name;
    }
}

TEST(XMLElement, ADamagedDocumentSaysWhereItStopped)
{
    const struct {
        const char* xml;
        const char* position;
    } cases[] = {
        {"<a>\n<b>text</b>\n", "at the end of the file (line 2): "},
        {"<a>\n<b>text</b>\n</a", "at the end of the file (line 3): "},
        {"<a>", "at the end of the file (line 1): "},
        {"", "at the end of the file: "},
        {"<a>\n<b x=1>\n</a>\n", "line 2, column 6: "},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(CXMLElement::parse(c.xml, &error).has_value()) << c.xml;
        EXPECT_TRUE(error.startsWith(QLatin1String(c.position))) << c.xml << " -> " << error.toStdString();
    }
}

// ---- XML property lists ------------------------------------------------------------------

QVariantMap sampleValues()
{
    // One value of each kind a list stores, each at an edge: big is 2^53 + 1, which a double
    // cannot hold exactly; tiny needs an exponent in its text form; data holds a zero byte, so its
    // length 10 is given explicitly; list and nested hold empty and nested containers.
    return {
        {"text", QString::fromUtf8("Grüße <&>")},
        {"empty text", QString()},
        {"big", qlonglong(9007199254740993LL)},
        {"negative", qlonglong(-5)},
        {"real", 72.5},
        {"tiny", 1e-300},
        {"yes", true},
        {"no", false},
        {"date", QDateTime(QDate(2026, 12, 12), QTime(17, 30, 5), QTimeZone::utc())},
        {"data", QByteArray("\x00\x01\xff binary", 10)},
        {"list", QVariantList{qlonglong(1), QString("two"), QVariantList{}, QVariantMap{}}},
        {"nested", QVariantMap{{"deeper", QVariantMap{{"x", qlonglong(0)}}}}},
    };
}

TEST(PropertyList, XMLRoundTripKeepsEveryKind)
{
    QString error;
    // toXML returns an empty array on failure, with the reason in error.
    const QByteArray xml = CPropertyList::toXML(sampleValues(), &error);
    ASSERT_FALSE(xml.isEmpty()) << error.toStdString();
    EXPECT_TRUE(xml.contains("<plist version=\"1.0\">"));
    EXPECT_TRUE(xml.contains("<real>72.5</real>"));
    // The same read call takes the XML form; the whole map must compare equal to the input.
    std::optional<QVariant> back = CPropertyList::read(xml, &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->toMap(), sampleValues());
    // big must come back as LongLong: as a double, 9007199254740993 would round to
    // 9007199254740992.
    EXPECT_EQ(back->toMap()["big"].typeId(), QMetaType::LongLong);
}

TEST(PropertyList, ReadsHandWrittenXML)
{
    // The list has a DOCTYPE, tab indentation, an integer padded with spaces at the unsigned
    // 64-bit maximum 2^64 - 1, a real spelled -infinity and base64 data broken over lines with
    // white space, all of which the reader must accept.
    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//X//DTD PLIST 1.0//EN" "PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleName</key>
	<string>Vantrim</string>
	<key>Count</key>
	<integer> 18446744073709551615 </integer>
	<key>Ratio</key>
	<real>-infinity</real>
	<key>Bytes</key>
	<data>
	AAEC
	/w==
	</data>
</dict>
</plist>)";
    QString error;
    std::optional<QVariant> value = CPropertyList::read(xml, &error);
    ASSERT_TRUE(value) << error.toStdString();
    const QVariantMap map = value->toMap();
    EXPECT_EQ(map["CFBundleName"].toString(), "Vantrim");
    // The count is above the signed 64-bit range, so it is compared as unsigned.
    EXPECT_EQ(map["Count"].toULongLong(), 18446744073709551615ULL);
    EXPECT_TRUE(std::isinf(map["Ratio"].toDouble()) && map["Ratio"].toDouble() < 0);
    EXPECT_EQ(map["Bytes"].toByteArray(), QByteArray("\x00\x01\x02\xff", 4));
}

TEST(PropertyList, RefusesMalformedXMLLists)
{
    // Each case breaks one rule: the root must be plist holding exactly one value, a dict
    // alternates key and value, scalars must parse in full (12x, a comma as decimal point, a word
    // as a date), 99999999999999999999 is above 2^64 - 1, and an unknown element is refused even
    // two arrays deep.
    const struct {
        const char* name;
        const char* xml;
    } cases[] = {
        {"not a plist root", "<dict/>"},
        {"no value", "<plist/>"},
        {"two values", "<plist><true/><false/></plist>"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"value without key", "<plist><dict><string>a</string><string>b</string></dict></plist>"},
        {"bad integer", "<plist><integer>12x</integer></plist>"},
        {"integer too big", "<plist><integer>99999999999999999999</integer></plist>"},
        {"bad real", "<plist><real>1,5</real></plist>"},
        {"bad date", "<plist><date>yesterday</date></plist>"},
        {"unknown element", "<plist><colour/></plist>"},
        {"bad element deep inside", "<plist><array><array><set/></array></array></plist>"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(CPropertyList::read(c.xml, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(PropertyList, NestingIsLimited)
{
    // Builds depth nested empty arrays inside plist.
    const auto arrays = [](int depth) {
        return "<plist>" + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) + "</plist>";
    };
    CPropertyList::Limits limits;
    // Five nested arrays pass with maxDepth 5 and six are refused; read also takes a null error
    // pointer.
    limits.maxDepth = 5;
    EXPECT_TRUE(CPropertyList::read(arrays(5), nullptr, limits));
    EXPECT_FALSE(CPropertyList::read(arrays(6), nullptr, limits));
}

TEST(PropertyList, WriterRefusesWhatAListCannotHold)
{
    // None of these has a list form: an invalid QVariant, a QPoint inside a map, an invalid value
    // inside a list, and text with the control character 0x01, which XML 1.0 text cannot hold.
    const QVariant cases[] = {QVariant(), QVariant(QVariantMap{{"a", QVariant(QPoint(1, 2))}}),
                              QVariant(QVariantList{QVariant()}), QVariant(QString("control \x01 character"))};
    for (const QVariant& value : cases) {
        QString error;
        EXPECT_TRUE(CPropertyList::toXML(value, &error).isEmpty());
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(PropertyList, WriterTakesOtherIntegerAndListTypes)
{
    // Other Qt types are widened on write: int and uint become integers, float a real, QStringList
    // an array and QVariantHash a dict; 0.5 is exact as a float, so the double read back compares
    // equal.
    const QVariantMap in{{"int", 3},
                         {"uint", 4u},
                         {"float", 0.5f},
                         {"strings", QStringList{"a", "b"}},
                         {"hash", QVariantHash{{"k", true}}}};
    std::optional<QVariant> back = CPropertyList::read(CPropertyList::toXML(in));
    ASSERT_TRUE(back);
    const QVariantMap map = back->toMap();
    EXPECT_EQ(map["int"].toLongLong(), 3);
    EXPECT_EQ(map["uint"].toLongLong(), 4);
    EXPECT_EQ(map["float"].toDouble(), 0.5);
    EXPECT_EQ(map["strings"].toList(), (QVariantList{"a", "b"}));
    EXPECT_EQ(map["hash"].toMap(), (QVariantMap{{"k", true}}));
}

// ---- binary property lists ---------------------------------------------------------------

// Builds a binary list from encoded objects: 2-byte offsets, 1-byte references.
struct BinaryList {
    // An object's index in this vector is its reference number, so add returns the reference later
    // objects use.
    std::vector<QByteArray> objects;
    // Reference of the top object, written into the trailer.
    quint64 top = 0;

    int add(const QByteArray& object)
    {
        objects.push_back(object);
        return int(objects.size()) - 1;
    }

    // Lays out the header bplist00, the objects in order, the offset table and a 32-byte trailer;
    // a non-zero count replaces the real object count, so a test can claim more objects than the
    // table holds.
    QByteArray bytes(quint64 count = 0) const
    {
        QByteArray data("bplist00");
        QByteArray table;
        for (const QByteArray& object : objects) {
            // Each offset is the object's start as two big-endian bytes, so the whole list must
            // stay below 65536 bytes; the first object starts at 8, right after the header.
            table.append(char(data.size() >> 8)).append(char(data.size() & 0xFF));
            data.append(object);
        }
        const quint64 tableOffset = data.size();
        data.append(table);
        // The trailer is six unused bytes, the offset size 2 and the reference size 1, then the
        // object count, the top reference and the table's start as eight big-endian bytes each: 6
        // + 2 + 24 = 32 bytes.
        QByteArray trailer(6, '\0');
        trailer.append(char(2)).append(char(1));
        appendBig(trailer, count ? count : objects.size());
        appendBig(trailer, top);
        appendBig(trailer, tableOffset);
        return data + trailer;
    }

    static void appendBig(QByteArray& out, quint64 value)
    {
        // Most significant byte first: 258 becomes six zero bytes, then 0x01 and 0x02.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((value >> shift) & 0xFF));
    }
};

QByteArray marker(int high, int count, const QByteArray& payload = QByteArray())
{
    // The high nibble is the object type and the low nibble its count or size, so both must be 0
    // to 15; marker(0x5, 4, "text") gives the byte 0x54 followed by the four characters.
    return QByteArray(1, char((high << 4) | count)) + payload;
}

QByteArray refs(std::initializer_list<int> indexes)
{
    QByteArray out;
    // One byte per reference, matching the reference size 1 in the trailer, so an index must fit
    // in 0 to 255.
    for (int i : indexes)
        out.append(char(i));
    return out;
}

QByteArray bigEndianDouble(double value)
{
    // Copies the IEEE bits of the double and writes them most significant byte first, as binary
    // lists store reals and dates.
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray out;
    BinaryList::appendBig(out, bits);
    return out;
}

TEST(PropertyList, ReadsBinaryLists)
{
    BinaryList list;
    // Type nibbles used: 0x5 ASCII text, 0x6 UTF-16 text counted in characters, 0x1 an integer of
    // 2^count bytes, 0x2 a real and 0x3 a date of 8 bytes, 0x4 data, 0x0 with 9 for true, 0xA an
    // array and 0xD a dictionary.
    const int keyText = list.add(marker(0x5, 4, "text"));
    const int text = list.add(marker(0x6, 2, QByteArray("\x00\xfc\x00\x21", 4))); // "ü!"
    const int keyInt = list.add(marker(0x5, 3, "int"));
    // Count 3 means 2^3 = 8 bytes of a signed big-endian integer; all bits set but the lowest
    // reads as -2.
    const int integer = list.add(marker(0x1, 3, QByteArray("\xff\xff\xff\xff\xff\xff\xff\xfe", 8)));
    const int keyReal = list.add(marker(0x5, 4, "real"));
    const int real = list.add(marker(0x2, 3, bigEndianDouble(0.25)));
    const int keyDate = list.add(marker(0x5, 4, "date"));
    // A date counts seconds from the format's reference moment; 86400.5 is one day and 500 ms
    // later, as the expected time shows.
    const int date = list.add(marker(0x3, 3, bigEndianDouble(86400.5)));
    const int keyData = list.add(marker(0x5, 4, "data"));
    // A length of 15 or more follows the marker as an integer object.
    const int data = list.add(marker(0x4, 15, marker(0x1, 0, QByteArray(1, char(20))) + QByteArray(20, 'd')));
    const int keyList = list.add(marker(0x5, 4, "list"));
    const int yes = list.add(marker(0x0, 9));
    // The array refers to yes twice and shares the text object with the dictionary, so one object
    // is reached by several references.
    const int array = list.add(marker(0xA, 3, refs({yes, text, yes})));
    // A dictionary with count 6 lists its six key references first and then its six value
    // references in the same order.
    list.top = list.add(marker(
        0xD, 6, refs({keyText, keyInt, keyReal, keyDate, keyData, keyList, text, integer, real, date, data, array})));
    QString error;
    std::optional<QVariant> value = CPropertyList::read(list.bytes(), &error);
    ASSERT_TRUE(value) << error.toStdString();
    const QVariantMap map = value->toMap();
    EXPECT_EQ(map["text"].toString(), QString::fromUtf8("ü!"));
    EXPECT_EQ(map["int"].toLongLong(), -2);
    EXPECT_EQ(map["real"].toDouble(), 0.25);
    EXPECT_EQ(map["date"].toDateTime(), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), QTimeZone::utc()));
    EXPECT_EQ(map["data"].toByteArray(), QByteArray(20, 'd'));
    EXPECT_EQ(map["list"].toList(), (QVariantList{true, QString::fromUtf8("ü!"), true}));
}

TEST(PropertyList, RefusesDamagedBinaryLists)
{
    // Each case damages a small valid list [true, "ab"].
    const auto build = [](const std::function<void(BinaryList&)>& damage, quint64 count = 0) {
        // The valid list holds true at index 0, "ab" at 1 and the top array at 2; damage rewrites
        // one of them before bytes() lays out the offsets, so offsets still match the changed
        // object sizes.
        BinaryList list;
        const int yes = list.add(marker(0x0, 9));
        const int text = list.add(marker(0x5, 2, "ab"));
        list.top = list.add(marker(0xA, 2, refs({yes, text})));
        damage(list);
        return list.bytes(count);
    };
    // The undamaged list must read, so each refusal below comes from its damage alone.
    ASSERT_TRUE(CPropertyList::read(build([](BinaryList&) {})));

    // The undamaged layout is 53 bytes: 8 of header, 7 of objects, 6 of offsets and 32 of trailer,
    // so the truncated case keeps 30 and loses most of the trailer, and magic only has no trailer
    // at all.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"reference past the objects", build([](BinaryList& l) {
             // Reference 7 points past the three objects.
             l.objects[2] = marker(0xA, 2, refs({0, 7}));
         })},
        {"array contains itself", build([](BinaryList& l) {
             // The array refers to itself at index 2, a cycle that must be refused rather than
             // followed.
             l.objects[2] = marker(0xA, 2, refs({0, 2}));
         })},
        {"text runs past the end", build([](BinaryList& l) { l.objects[1] = marker(0x5, 14, "ab"); })},
        {"huge length", build([](BinaryList& l) {
             // Count 15 makes the length follow as an 8-byte integer, here 2^63 - 1, far beyond
             // the file.
             l.objects[1] = marker(0x5, 15, marker(0x1, 3, QByteArray("\x7f\xff\xff\xff\xff\xff\xff\xff", 8)));
         })},
        {"unknown object type", build([](BinaryList& l) { l.objects[0] = marker(0x7, 0); })},
        {"top object out of range", build([](BinaryList& l) { l.top = 9; })},
        {"object count larger than the table", build([](BinaryList&) {}, 1000)},
        {"dictionary key not a text", build([](BinaryList& l) {
             // A dictionary with count 1 takes key 0, which is true, and value 1; the key must be
             // text.
             l.objects[2] = marker(0xD, 1, refs({0, 1}));
         })},
        {"truncated", build([](BinaryList&) {}).left(30)},
        {"magic only", QByteArray("bplist00")},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(CPropertyList::read(c.bytes, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(PropertyList, SharedBinaryObjectsCostNoMoreThanOnce)
{
    // 40 levels of arrays that each refer twice to the level below would be 2^40 values if
    // every reference were decoded anew.
    BinaryList list;
    int below = list.add(marker(0x5, 1, "x"));
    // Each level refers twice to the one added just before it; below always holds the newest
    // index.
    for (int level = 0; level < 40; ++level)
        below = list.add(marker(0xA, 2, refs({below, below})));
    list.top = below;
    std::optional<QVariant> value = CPropertyList::read(list.bytes());
    ASSERT_TRUE(value);
    // The top level still shows its two references.
    EXPECT_EQ(value->toList().size(), 2);
}

TEST(PropertyList, BinaryNestingIsLimited)
{
    BinaryList list;
    // 0x08 is false; six one-element arrays wrap it.
    int below = list.add(marker(0x0, 8));
    for (int level = 0; level < 6; ++level)
        below = list.add(marker(0xA, 1, refs({below})));
    list.top = below;
    CPropertyList::Limits limits;
    // The same boundary as the XML case: six array levels pass with maxDepth 6 and are refused
    // with 5.
    limits.maxDepth = 6;
    EXPECT_TRUE(CPropertyList::read(list.bytes(), nullptr, limits));
    limits.maxDepth = 5;
    EXPECT_FALSE(CPropertyList::read(list.bytes(), nullptr, limits));
}

// ---- files -------------------------------------------------------------------------------

TEST(PropertyList, FilesAreWrittenWholeThroughLinksKeepingPermissions)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("target.plist");
    const QString link = dir.filePath("link.plist");
    // The target starts with old content, owner read and write permissions, and a link to it, so
    // the write through the link can be checked to keep both.
    ASSERT_TRUE(writeFileSafely(target, "old"));
    ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QFileDevice::Permissions permissions = QFile::permissions(target);
    ASSERT_TRUE(QFile::link(target, link));

    QString error;
    // Writing through the link replaces the content of the file it points to, leaves the link a
    // link and keeps the target's permissions.
    ASSERT_TRUE(CPropertyList::writeFile(link, QVariantMap{{"k", qlonglong(1)}}, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFile::permissions(target), permissions);
    std::optional<QVariant> back = CPropertyList::readFile(target, &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->toMap()["k"].toLongLong(), 1);

    // Writing into a directory that does not exist fails with a reason, and the listing afterwards
    // holds only the two entries made here, so no temporary file stays behind.
    EXPECT_FALSE(CPropertyList::writeFile(dir.filePath("missing/x.plist"), QVariantMap{}, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"link.plist", "target.plist"}))
        << "no temporary file left";

    CPropertyList::Limits limits;
    limits.maxBytes = 10;
    // The written list is longer than 10 bytes, so a 10-byte cap refuses it; a missing file is
    // refused too.
    EXPECT_FALSE(CPropertyList::readFile(target, &error, limits));
    EXPECT_FALSE(CPropertyList::readFile(dir.filePath("none.plist"), &error));
}

// Everything read as configuration (property lists, settings documents) is read this way: only a
// regular file, through a link or not, and a FIFO nobody writes into is refused at once.
TEST(SafeFile, ReadsOnlyRegularFilesAndNeverWaits)
{
    QTemporaryDir dir;
    const QString regular = dir.filePath("regular");
    ASSERT_TRUE(writeFileSafely(regular, "settings"));
    ASSERT_TRUE(QFile::link(regular, dir.filePath("link")));
    const QString fifo = dir.filePath("fifo");
    // mkfifo makes a named pipe with no writer, so a plain open for reading would block.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(fifo, dir.filePath("link to fifo")));
    const struct {
        QString path;
        bool read;
    } cases[] = {
        {regular, true},        {dir.filePath("link"), true},   {fifo, false},
        {dir.filePath("link to fifo"), false}, {dir.path(), false}, {QStringLiteral("/dev/zero"), false},
    };
    // Each read, with a 1024-byte cap, runs inside testpdf::returnsWithoutWaitingOnFifo given the
    // FIFO's path, which must return true; a directory and /dev/zero, a device that never ends,
    // are refused along with both FIFO paths.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QByteArray bytes;
        QString error;
        bool read = false;
        EXPECT_TRUE(testpdf::returnsWithoutWaitingOnFifo(QFile::encodeName(fifo).toStdString(), [&] {
            read = readFileCapped(c.path, 1024, &bytes, &error);
        }));
        EXPECT_EQ(read, c.read) << error.toStdString();
        // A refused read leaves bytes empty and sets an error; an accepted one leaves the error
        // empty.
        EXPECT_EQ(bytes, c.read ? QByteArray("settings") : QByteArray());
        EXPECT_EQ(error.isEmpty(), c.read);
    }
}

} // namespace
