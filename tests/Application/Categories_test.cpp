/*
 * Tests the foundation helpers. These cover naming files for duplicates and processed output,
 * base64 coding with its size estimates, HTML character references, whole-text regular
 * expressions, and format strings with %@ and key paths. They also cover brace alternatives, file
 * comments kept in an extended attribute, and metadata for image paths. Last comes CDependentKeys,
 * which re-announces a property when any object on a key path changes or is replaced. The
 * table-driven tests give each case a fresh temporary folder, so files from one case cannot affect
 * the next. The QObject classes declared here need moc, which the include at the end brings in.
 */
#include "Application/Source/Foundation/Base64.h"
#include "Application/Source/Foundation/DependentKeys.h"
#include "Application/Source/Foundation/FileComment.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Formatting.h"
#include "Application/Source/Foundation/HTMLEntity.h"
#include "Application/Source/Foundation/MetadataItem.h"
#include "Application/Source/Foundation/RegularExpression.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <sys/xattr.h>

namespace {

// ---- file naming -------------------------------------------------------------------------

class FileNamingTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    void touch(const QStringList& names)
    {
        // Each name becomes an empty file in the current folder.
        for (const QString& name : names) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        }
    }
    QString name(const QString& path) const { return QFileInfo(path).fileName(); }
};

TEST_F(FileNamingTest, DuplicatedFilesCountCopies)
{
    // A duplicate adds " copy", then " copy N" one above the highest number already present: with
    // copy and copy 1 taken, the result is copy 2. A number above 4294967295 is still counted on.
    const struct {
        QStringList existing;
        const char* source;
        const char* expected;
    } cases[] = {
        {{"Report.vantrim4"}, "Report.vantrim4", "Report copy.vantrim4"},
        {{"Report.vantrim4", "Report copy.vantrim4", "Report copy 1.vantrim4"},
         "Report.vantrim4",
         "Report copy 2.vantrim4"},
        {{"Report copy.vantrim4"}, "Report copy.vantrim4", "Report copy 1.vantrim4"},
        {{"Report copy 3.vantrim4"}, "Report copy 3.vantrim4", "Report copy 4.vantrim4"},
        {{"Report copy 4294967295.vantrim4"}, "Report copy 4294967295.vantrim4", "Report copy 4294967296.vantrim4"},
        // A number longer than 64 bits is part of the name.
        {{"R copy 1234567890123456789012345.x"},
         "R copy 1234567890123456789012345.x",
         "R copy 1234567890123456789012345 copy.x"},
        {{"notes"}, "notes", "notes copy"},
    };
    for (const auto& c : cases) {
        QTemporaryDir fresh;
        // Swapping in a new temporary folder leaves each case with an empty folder; the old one
        // goes when fresh leaves scope.
        dir.swap(fresh);
        touch(c.existing);
        EXPECT_EQ(name(CFileNaming::pathForDuplicatedFile(dir.filePath(c.source))), c.expected) << c.source;
    }
}

TEST_F(FileNamingTest, ProcessedFilesGetTheNextFreeNumber)
{
    // A free name is kept. Otherwise a trailing number is raised by one, so "Budget 2019" becomes
    // "Budget 2020", and a name without one starts at 2. A leading dot is part of the name, so
    // ".hidden" becomes ".hidden 2".
    const struct {
        QStringList existing;
        const char* source;
        const char* expected;
    } cases[] = {
        {{}, "scan.pdf", "scan.pdf"},
        {{"scan.pdf"}, "scan.pdf", "scan 2.pdf"},
        {{"scan.pdf", "scan 2.pdf"}, "scan.pdf", "scan 3.pdf"},
        {{"Budget 2019.pdf"}, "Budget 2019.pdf", "Budget 2020.pdf"},
        {{"notes", "notes 2", "notes 3"}, "notes", "notes 4"},
        {{"x 4294967295.pdf"}, "x 4294967295.pdf", "x 4294967296.pdf"},
        {{"x 18446744073709551614.pdf"}, "x 18446744073709551614.pdf", "x 18446744073709551615.pdf"},
        // The last 64-bit number is taken: the number becomes text.
        {{"x 18446744073709551615.pdf"}, "x 18446744073709551615.pdf", "x 18446744073709551615 2.pdf"},
        {{"x 1234567890123456789012345.pdf"}, "x 1234567890123456789012345.pdf", "x 1234567890123456789012345 2.pdf"},
        {{".hidden"}, ".hidden", ".hidden 2"},
    };
    for (const auto& c : cases) {
        QTemporaryDir fresh;
        dir.swap(fresh);
        touch(c.existing);
        EXPECT_EQ(name(CFileNaming::pathForProcessedFile(dir.filePath(c.source))), c.expected) << c.source;
    }
}

TEST_F(FileNamingTest, UniquePathEndsAtTheLastNumber)
{
    touch({"a 18446744073709551615.txt"});
    // The only number left to try is the highest 64-bit value, and it is taken, so no path comes
    // back. An empty extension gives a name without a dot, and 7 is the first number tried.
    EXPECT_FALSE(CFileNaming::uniquePath("a", "txt", dir.path(), std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(name(*CFileNaming::uniquePath("a", "", dir.path(), 7)), "a 7");
}

// ---- base64 ------------------------------------------------------------------------------

std::string encode(const QByteArray& in, unsigned flags)
{
    // The buffer is sized by the estimate and filled with 0x7f, so bytes the encoder does not
    // write stay visible. The size written back must equal the estimate.
    std::size_t size = *EstimateBas64EncodedDataSize(in.size());
    std::string out(size, '\x7f');
    EXPECT_TRUE(Base64EncodeData(in.constData(), in.size(), out.data(), &size, flags));
    EXPECT_EQ(size, out.size());
    return out;
}

TEST(Base64, EncodesWithAndWithoutLineBreaks)
{
    // With CRLF line breaks, 72 characters make a line, so 54 bytes make exactly one line. That
    // gives 72, 2 for CRLF and 1 for NUL, which is 75. Flags 0 gives the same estimate. 55 bytes
    // encode to 76 characters, so the estimate is 76 + 2 + 1 = 79.
    const struct {
        int length;
        unsigned flags;
        std::string expectedTail; // the bytes after the base64 text of full lines
        std::size_t estimate;
    } cases[] = {
        {54, 1, std::string("\r\n\0", 3), 75},
        {54, 0, std::string("\0", 1), 75}, // the estimate keeps room for line breaks
        {55, 1, std::string("\r\n", 2), 79},
        {0, 1, std::string("\0", 1), 1},
    };
    for (const auto& c : cases) {
        const QByteArray in(c.length, '\xA5');
        EXPECT_EQ(*EstimateBas64EncodedDataSize(c.length), c.estimate) << c.length;
        const std::string out = encode(in, c.flags);
        // c_str() stops at the first NUL, so text holds only the encoded characters and any line
        // breaks.
        const std::string text(out.c_str()); // up to the NUL
        if (c.length == 55) {
            EXPECT_EQ(text.size(), 72u + 2 + 4);
            EXPECT_EQ(text.substr(72, 2), "\r\n");
            EXPECT_EQ(text.substr(74), "pQ==") << "two pad characters, no line break after";
        } else if (c.length == 54) {
            EXPECT_EQ(text.size(), c.flags ? 74u : 72u);
            EXPECT_EQ(out.substr(72, c.expectedTail.size()), c.expectedTail);
        }
    }
    EXPECT_EQ(*asBase64EncodedString(QByteArray("Man"), 0), "TWFu");
    EXPECT_EQ(*asBase64EncodedString(QByteArray("Ma"), 0), "TWE=");
    EXPECT_EQ(*asBase64EncodedString(QByteArray("M"), 0), "TQ==");
}

TEST(Base64, DecodesSkippingJunkAndStoppingAtPadding)
{
    // The decoder skips characters outside the alphabet, such as whitespace and '*', and stops at
    // the first '='. A final group too short to form a byte yields nothing, so one character
    // decodes to nothing and two characters, as in "TQ", decode to one byte.
    const struct {
        const char* text;
        QByteArray expected;
    } cases[] = {
        {"TWFu", "Man"},    {" T W\r\nF\tu ", "Man"},
        {"TW*E=", "Ma"},    {"TQ==garbage after the pad", "M"},
        {"TWFuTQ", "ManM"}, {"T", ""}, // one character completes no byte
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*dataWithBase64EncodedString(c.text), c.expected) << c.text;
    QByteArray all(256, 0);
    // All 256 byte values must survive encoding and decoding.
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    EXPECT_EQ(*dataWithBase64EncodedString(*asBase64EncodedString(all)), all);
}

TEST(Base64, RefusesShortBuffersAndHugeSizes)
{
    char out[16];
    std::size_t size = *EstimateBas64EncodedDataSize(3) - 1;
    // A buffer one byte below the estimate is refused for encoding and for decoding. After the
    // refused decode, the first size bytes are expected to be dots.
    EXPECT_FALSE(Base64EncodeData("abc", 3, out, &size, 0));
    size = *EstimateBas64DecodedDataSize(4) - 1;
    EXPECT_FALSE(Base64DecodeData("TWFu", 4, out, &size, 0));
    EXPECT_EQ(std::string(out, size), std::string(size, '.')) << "filled with dots";

    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // Sizes whose encoded length would overflow size_t give no estimate, both the maximum and
    // three quarters of it. The decoded estimate of the maximum still fits, as (huge / 4 + 1) * 3.
    EXPECT_FALSE(EstimateBas64EncodedDataSize(huge));
    EXPECT_FALSE(EstimateBas64EncodedDataSize(huge / 4 * 3));
    EXPECT_EQ(*EstimateBas64DecodedDataSize(huge), (huge / 4 + 1) * 3) << "fits: a quarter times three";
    size = sizeof out;
    EXPECT_FALSE(Base64EncodeData("abc", huge, out, &size, 0)) << "no estimate, no coding";
}

// ---- HTML references, regular expressions, formatting ------------------------------------

TEST(HTMLEntity, ScansKnownReferencesOnly)
{
    // A decimal reference is read only when its number is in the tables: &#233; is, but &#65; is
    // not. Hex form, unknown names, a missing semicolon, an empty or overlong number, and text
    // that does not start at '&' are refused. On success the position moves to "tail"; on failure
    // it stays at 0.
    const struct {
        const char* text;
        bool ok;
        QString expected;
    } cases[] = {
        {"&amp;", true, "&"},
        {"&#233;", true, QString(QChar(233))},
        {"&oelig;", true, QString(QChar(339))},
        {"&nbsp;", true, QString(QChar(160))},
        {"&euro;", true, QString(QChar(8364))},
        {"&#x41;", false, {}},
        {"&#65;", false, {}}, // A is no reference of the tables
        {"&alpha;", false, {}},
        {"&amp", false, {}},
        {"&#;", false, {}},
        {"&#99999999999999999999;", false, {}},
        {"amp;", false, {}},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromLatin1(c.text) + "tail";
        qsizetype position = 0;
        QString result;
        EXPECT_EQ(scanHTMLEntity(text, position, &result), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(result, c.expected) << c.text;
            EXPECT_EQ(text.mid(position), "tail") << c.text;
        } else {
            EXPECT_EQ(position, 0) << c.text;
        }
    }
}

TEST(RegularExpression, MatchesWholeTextsWithGroups)
{
    // A match has to cover the whole text, so a trailing " draft" fails. The first range, (0, 13),
    // spans all 13 characters of the text.
    const CRegularExpression copy = CRegularExpression::withPattern("(.+ copy) ([0-9]+)");
    auto match = copy.match("Report copy 3");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group1(), "Report copy");
    EXPECT_EQ(match->group2(), "3");
    EXPECT_EQ(match->ranges()[0], (QPair<qsizetype, qsizetype>(0, 13)));
    EXPECT_FALSE(copy.match("Report copy 3 draft"));
    EXPECT_FALSE(copy.match("Report"));
    auto optional = CRegularExpression::withPattern("(a)(b)?").match("a");
    ASSERT_TRUE(optional);
    // A group that took no part in the match has -1 as its first range value.
    EXPECT_EQ(optional->ranges()[2].first, -1);
    EXPECT_FALSE(CRegularExpression::withPattern("(").isValid());
}

// Exposes description as a read-only property so a format can read it by name from a QObject.
class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString description READ description CONSTANT)
public:
    QString description() const { return "Email"; }
};

TEST(Formatting, FormatsObjectsAndKeyPaths)
{
    // Each %@ takes the next argument as text, and %% gives a percent sign. A missing argument
    // prints as empty, and true prints as 1.
    EXPECT_EQ(stringWithFormatArray("%@ of %@ (100%%)", {3, "ten"}), "3 of ten (100%)");
    EXPECT_EQ(stringWithFormatArray("%@ and %@", {true}), "1 and ");
    EXPECT_EQ(stringWithFormatArray("%@", {72.5}), "72.5");
    const QVariantMap model{{"settings", QVariantMap{{"name", "Web"}, {"dpi", 150}}}};
    // %(path)@ follows a dotted path through nested maps. A missing key prints as empty, and an
    // unterminated %( gives an empty result overall.
    EXPECT_EQ(stringWithFormatObject("%(settings.name)@ at %(settings.dpi)@ dpi", model), "Web at 150 dpi");
    EXPECT_EQ(stringWithFormatObject("%(settings.missing)@", model), "");
    EXPECT_EQ(stringWithFormatObject("%(settings.name", model), "");
    Settings settings;
    EXPECT_EQ(stringWithFormatObject("%(description)@!", QVariant::fromValue<QObject*>(&settings)), "Email!");
}

TEST(Formatting, DelimitedAlternatives)
{
    // The index picks one alternative of the {a|b} group. An index past the alternatives, a
    // negative index or an unclosed brace leaves the text unchanged, and text without braces comes
    // back as it is.
    const struct {
        const char* text;
        int index;
        const char* expected;
    } cases[] = {
        {"{Show|Hide} Queue", 1, "Hide Queue"},
        {"{Show|Hide} Queue", 0, "Show Queue"},
        {"Queue", 1, "Queue"},
        {"{Show|Hide} Queue", 2, "{Show|Hide} Queue"}, // no such alternative: unchanged
        {"{Show|Hide Queue", 0, "{Show|Hide Queue"},
        {"Window: {Show|Hide}", -1, "Window: {Show|Hide}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringByReplacingDelimitedValueByIndex(c.text, c.index), c.expected) << c.text;
    // Every equal element is removed, not only the first; an absent value leaves the list
    // unchanged.
    EXPECT_EQ(arrayByRemovingObjectIfPresent({1, 2, 1}, 1), (QVariantList{2}));
    EXPECT_EQ(arrayByRemovingObjectIfPresent({1, 2}, 3), (QVariantList{1, 2}));
}

// ---- file comments and metadata items ----------------------------------------------------

TEST(FileComment, SetsReadsAndRemovesTheComment)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.pdf");
    QFile(path).open(QIODevice::WriteOnly);
    // Where the attribute cannot be set, the test is skipped rather than failed.
    if (!setFileComment(path, QString::fromUtf8("Grüße"))) {
        GTEST_SKIP() << "the file system keeps no user attributes here";
    }
    EXPECT_EQ(fileComment(path), QString::fromUtf8("Grüße"));
    char raw[64] = {};
    // The comment must be stored in the user.xdg.comment extended attribute, read here directly
    // with getxattr.
    EXPECT_GT(::getxattr(QFile::encodeName(path).constData(), "user.xdg.comment", raw, sizeof raw), 0);
    // Setting an empty comment removes it, so reading it gives no value; a missing file gives no
    // value either.
    EXPECT_TRUE(setFileComment(path, QString()));
    EXPECT_FALSE(fileComment(path));
    EXPECT_FALSE(fileComment(dir.filePath("missing")));
}

TEST(MetadataItem, TitleAndIconFromThePath)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Blue Bird.png");
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(path));
    const CMetadataItem item(path);
    // The title is the file name without its extension. The icon has the image's 8×8 size, and a
    // path with no file gives a null icon.
    EXPECT_EQ(item.title(), "Blue Bird");
    EXPECT_EQ(item.icon().size(), QSize(8, 8));
    EXPECT_TRUE(CMetadataItem(dir.filePath("none.png")).icon().isNull());
}

// ---- dependent keys ----------------------------------------------------------------------

class Group : public QObject {
    Q_OBJECT
    Q_PROPERTY(int currentPage READ currentPage WRITE setCurrentPage NOTIFY currentPageChanged)
public:
    int currentPage() const { return m_page; }
    // Emits on every set, even when the value is unchanged.
    void setCurrentPage(int page)
    {
        m_page = page;
        emit currentPageChanged(page);
    }
signals:
    void currentPageChanged(int page);

private:
    int m_page = 0;
};

// currentPage is read through group, but nothing in Page emits currentPageChanged when the group's
// page changes; CDependentKeys has to emit it. The QPointer turns a deleted group into null, so
// currentPage then reads -1.
class Page : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* group READ group WRITE setGroup NOTIFY groupChanged)
    Q_PROPERTY(int currentPage READ currentPage NOTIFY currentPageChanged)
public:
    QObject* group() const { return m_group; }
    void setGroup(Group* group)
    {
        m_group = group;
        emit groupChanged();
    }
    // The property system writes group as a QObject*, so this overload casts it; anything that is
    // not a Group becomes null.
    void setGroup(QObject* group) { setGroup(qobject_cast<Group*>(group)); }
    int currentPage() const { return m_group ? m_group->currentPage() : -1; }
signals:
    void groupChanged();
    void currentPageChanged(int page);

private:
    QPointer<Group> m_group;
};

TEST(DependentKeys, FollowReplacedAndDestroyedObjectsOnThePath)
{
    auto first = std::make_unique<Group>();
    auto second = std::make_unique<Group>();
    Page page;
    page.setGroup(first.get());
    // From here on, a change anywhere on the path group.currentPage emits the page's
    // currentPageChanged with the new value.
    CDependentKeys::setKeyPaths(&page, {"group.currentPage"}, "currentPage");
    QSignalSpy announced(&page, &Page::currentPageChanged);

    first->setCurrentPage(2);
    ASSERT_EQ(announced.size(), 1);
    EXPECT_EQ(announced.last().first().toInt(), 2);

    // Replacing the group is itself announced, and observation moves to the new group.
    page.setGroup(second.get()); // the intermediate is replaced
    EXPECT_EQ(announced.size(), 2);
    first->setCurrentPage(3);
    EXPECT_EQ(announced.size(), 2) << "the old group is no longer followed";
    second->setCurrentPage(5);
    EXPECT_EQ(announced.size(), 3);
    EXPECT_EQ(announced.last().first().toInt(), 5);

    // Deleting the group empties the QPointer, so the announced value is -1.
    second.reset(); // a dead object on the path: a change, and never touched again
    EXPECT_EQ(announced.size(), 4);
    EXPECT_EQ(announced.last().first().toInt(), -1);
    page.setGroup(first.get());
    first->setCurrentPage(7);
    EXPECT_EQ(announced.last().first().toInt(), 7);

    const qsizetype before = announced.size();
    // After removal, changes on the path no longer reach the page.
    CDependentKeys::removeKeyPaths(&page, {"group.currentPage"}, "currentPage");
    first->setCurrentPage(8);
    EXPECT_EQ(announced.size(), before);
}

TEST(DependentKeys, ObserversEndWithTheObservedObject)
{
    Group group;
    auto page = std::make_unique<Page>();
    page->setGroup(&group);
    CDependentKeys::setKeyPaths(page.get(), {"group.currentPage"}, "currentPage");
    page.reset();
    group.setCurrentPage(1);                 // would reach the dead page if the observer outlived it (ASan)
    auto another = std::make_unique<Page>(); // may reuse the address: nothing observes it
    QSignalSpy announced(another.get(), &Page::currentPageChanged);
    group.setCurrentPage(2);
    EXPECT_TRUE(announced.isEmpty());
}

} // namespace

#include "Categories_test.moc"
