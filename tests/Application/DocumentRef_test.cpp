// Settings document references, the document list and the URL helpers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>

#include <unistd.h>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/DocumentRef.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/NotificationCenter.h"
#include "Application/Source/Foundation/URLUtilities.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/ZederoDocumentModel.h"

namespace {

// Returns the bytes of a settings file made from the template, with the given description.
QByteArray settingsData(const QString& description)
{
    CZederoDocumentModel model;
    model.setSettings(CZederoDocumentModel::templateSettings());
    model.settings().setValue(QStringLiteral("description"), QVariant::fromValue(CAttributedString(description)));
    return model.dataOfType(QString(), nullptr);
}

// Missing parent folders are created first; a failed ASSERT here only returns from this helper.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array, so comparisons fail instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An empty settings folder, no recorded default, a fresh list.
class SettingsFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(CFolders::settingsFolder()).removeRecursively();
        folder = CFolders::settingsFolder();
        CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
        CDocumentListController::instance().setDocuments(std::nullopt);
        asker = std::make_shared<CScriptedAsker>();
        CInteraction::setAsker(asker);
    }
    void TearDown() override
    {
        QDir(folder).removeRecursively();
        CUserDefaults::standard().removeValue(QStringLiteral("defaultDocument"));
        CDocumentListController::instance().setDocuments(std::nullopt);
        CInteraction::reset();
    }
    // Writes a settings file at the relative path under the settings folder and returns its full
    // path.
    QString add(const QString& relative, const QString& description = QString())
    {
        const QString path = folder + QLatin1Char('/') + relative;
        writeFile(path, settingsData(description));
        return path;
    }
    QStringList listedNames()
    {
        // The names are sorted so that checks do not depend on the order of the listing.
        QStringList names;
        for (const auto& ref : CDocumentListController::instance().documents())
            names.append(ref->displayName());
        names.sort();
        return names;
    }

    QString folder;
    std::shared_ptr<CScriptedAsker> asker;
};

TEST_F(SettingsFolderTest, RefsAreEqualByUrlAndReadTheFileAgainAfterASave)
{
    const QString path = add(QStringLiteral("Email.vantrim4"), QStringLiteral("For mail"));
    const QByteArray changed = settingsData(QStringLiteral("Changed")); // made before anything is cached
    auto a = CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(path));
    auto b = a->copy();
    // A copy equals the original and hashes the same, and both give a single URL in a set.
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(qHash(*a), qHash(*b));
    QSet<QUrl> urls{a->url(), b->url()};
    EXPECT_EQ(urls.size(), 1);
    // The display name is the file name without its extension, joined to the description by "\r".
    EXPECT_EQ(a->displayNameAndDescription(), "Email\rFor mail");
    EXPECT_EQ(a->filename(), "Email.vantrim4");

    writeFile(path, changed);
    EXPECT_EQ(a->displayNameAndDescription(), "Email\rFor mail"); // cached
    CZederoDocumentModel saver;
    saver.setSettings(CZederoDocumentModel::templateSettings());
    saver.dataOfType(QString(), nullptr); // posts the did-save notification
    EXPECT_EQ(a->displayNameAndDescription(), "Email\rChanged");

    // Once the file is garbage and a save has been announced, reading again fails: model() returns
    // null and sets the error.
    writeFile(path, "garbage");
    saver.dataOfType(QString(), nullptr);
    CError error;
    EXPECT_EQ(a->model(&error), nullptr);
    EXPECT_TRUE(error.isError());
}

TEST_F(SettingsFolderTest, TheTintedIconColoursOnlyPaintedPixels)
{
    // A 2×1 image with one opaque white pixel and one transparent pixel.
    QImage icon(2, 1, QImage::Format_ARGB32);
    icon.setPixelColor(0, 0, Qt::white);
    icon.setPixelColor(1, 0, Qt::transparent);
    CZederoDocumentModel model;
    model.setSettings(CZederoDocumentModel::templateSettings());
    model.settings().setValue(QStringLiteral("icon"), icon);
    model.settings().setValue(QStringLiteral("color"), QVariant::fromValue(*CColor::rgb(0, 0, 1, 1)));
    const QString path = folder + QStringLiteral("/Tinted.vantrim4");
    writeFile(path, model.dataOfType(QString(), nullptr));
    const QImage tinted = CDocumentRef(QUrl::fromLocalFile(path)).tintedIcon();
    ASSERT_EQ(tinted.size(), icon.size());
    const QColor painted = tinted.pixelColor(0, 0);
    EXPECT_EQ(painted.alpha(), 255);
    EXPECT_NEAR(painted.red(), 179, 2); // white under 30 % blue
    EXPECT_EQ(painted.blue(), 255);
    // The transparent pixel stays transparent after tinting.
    EXPECT_EQ(tinted.pixelColor(1, 0).alpha(), 0);
}

TEST_F(SettingsFolderTest, RenamingAsksBeforeReplacingAndNeverLosesTheDocument)
{
    const QString email = add(QStringLiteral("Email.vantrim4"), QStringLiteral("mail"));
    const QString web = add(QStringLiteral("Web.vantrim4"), QStringLiteral("web"));
    auto ref = CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(email));
    QSignalSpy urlChanged(ref.get(), &CDocumentRef::urlChanged);

    // kFirstButton + 1 picks the second button, Cancel.
    asker->addAnswer(CAsker::kFirstButton + 1); // Cancel
    ref->setDisplayName(QStringLiteral("Web"));
    // After Cancel the path is unchanged and Web's file still holds its own contents.
    EXPECT_EQ(ref->path(), email);
    EXPECT_EQ(contents(web), settingsData("web"));
    ASSERT_EQ(asker->questions.size(), 1);
    EXPECT_EQ(asker->questions[0].messageText, "\"Web.vantrim4\" already exists. Do you want to replace it?");
    EXPECT_EQ(asker->questions[0].buttons, QStringList({"Replace", "Cancel"}));

    asker->addAnswer(CAsker::kFirstButton); // Replace
    ref->setDisplayName(QStringLiteral("Web"));
    EXPECT_EQ(ref->path(), web);
    EXPECT_FALSE(QFile::exists(email));
    EXPECT_EQ(contents(web), settingsData("mail"));
    // urlChanged fired only for the move that happened, not for the cancelled one.
    EXPECT_EQ(urlChanged.count(), 1);

    // Another name of the same file: no question, and the document stays.
    const QString link = folder + QStringLiteral("/Link.vantrim4");
    // A hard link makes Link and Web the same file, so moving onto it asks nothing new; the
    // question count stays 2.
    ASSERT_EQ(::link(QFile::encodeName(web).constData(), QFile::encodeName(link).constData()), 0);
    ref->setPath(link);
    EXPECT_EQ(asker->questions.size(), 2);
    EXPECT_EQ(contents(link), settingsData("mail"));
    EXPECT_FALSE(QFile::exists(web));

    // A failed move leaves everything as it was.
    EXPECT_THROW(ref->setPath(folder + QStringLiteral("/missing/Other.vantrim4")), CException);
    EXPECT_EQ(ref->path(), link);
    EXPECT_TRUE(QFile::exists(link));
}

TEST_F(SettingsFolderTest, TheListFindsDocumentsAndKeepsADefault)
{
    auto& list = CDocumentListController::instance();
    EXPECT_TRUE(list.documents().isEmpty());
    EXPECT_EQ(list.defaultDocument(), nullptr);
    EXPECT_FALSE(CUserDefaults::standard().contains(QStringLiteral("defaultDocument")));

    add(QStringLiteral("A.vantrim4"));
    add(QStringLiteral("Email.vantrim4"));
    add(QStringLiteral("Z.vantrim4"));
    add(QStringLiteral("Sub/Deep.vantrim4"));
    add(QStringLiteral(".Hidden.vantrim4"));
    add(QStringLiteral("Other.txt"));
    add(QStringLiteral("Upper.VANTRIM4"));
    list.setDocuments(std::nullopt);
    // The extension in any case of letters names a settings file.
    EXPECT_EQ(listedNames(), QStringList({"A", "Deep", "Email", "Upper", "Z"}));
    // With no recorded default, Email is chosen.
    EXPECT_EQ(list.defaultDocument()->displayName(), "Email");
    EXPECT_TRUE(list.defaultDocument()->isDefaultDocument());

    QFile::remove(folder + QStringLiteral("/Email.vantrim4"));
    list.setDocuments(std::nullopt);
    const auto fallback = list.defaultDocument();
    ASSERT_NE(fallback, nullptr);
    // Once Email is gone, the first document becomes the fallback default.
    EXPECT_EQ(fallback, list.documents().first());

    const QUrl added = QUrl::fromLocalFile(folder + QStringLiteral("/New.vantrim4"));
    list.addDocumentURL(added);
    list.addDocumentURL(added);
    EXPECT_EQ(list.documents().first()->url(), added);
    // Adding the same URL twice gives one entry, placed first: A, Deep, Upper and Z plus New make
    // 5.
    EXPECT_EQ(list.countOfDocuments(), 5);

    QSignalSpy told(fallback.get(), &CDocumentRef::defaultDocumentChanged);
    list.setDefaultDocument(list.documents().first());
    EXPECT_EQ(list.defaultDocument()->url(), added);
    EXPECT_FALSE(fallback->isDefaultDocument());
    // The old default is told exactly once that it lost the mark.
    EXPECT_EQ(told.count(), 1);
}

TEST(URLUtilities, QueriesSplitJoinAndStrip)
{
    // An item with two '=' signs, c=2=3, makes the whole query unreadable, so the result is
    // nullopt.
    EXPECT_FALSE(queryDictionary(QUrl("http://h/p?a=1&b&c=2=3")).has_value());
    const auto items = queryDictionary(QUrl("http://h/p?a=1&b"));
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2);
    EXPECT_EQ((*items)[0].first, "a");
    EXPECT_EQ((*items)[0].second.toString(), "1");
    // An item with no '=', such as b, has a null value.
    EXPECT_TRUE((*items)[1].second.isNull());
    // A URL with no query gives an empty list rather than nullopt.
    EXPECT_TRUE(queryDictionary(QUrl("http://h/p"))->isEmpty());

    // A list value repeats its key once per element, and spaces and '&' are percent-encoded.
    EXPECT_EQ(queryStringForItems({{"q", "a b&c"}, {"n", QVariantList{1, 2}}}), "q=a%20b%26c&n=1&n=2");
    EXPECT_EQ(URLWithRootQuery(QUrl("http://h/p"), QString()), QUrl("http://h/p"));
    EXPECT_EQ(URLWithRootQuery(QUrl("http://h/p"), "x=1"), QUrl("http://h/p?x=1"));
    EXPECT_EQ(URLWithRootQueryItems(QUrl("http://h/p?a=1&b=2"), {{"b", "3"}, {"c", "4"}}),
              QUrl("http://h/p?a=1&b=3&c=4"));
    // querylessURL keeps the user name but drops the password, port, query and fragment.
    EXPECT_EQ(querylessURL(QUrl("http://u:pw@h:81/p/q?x=1#f")), QUrl("http://u@h/p/q"));
    // A text without a scheme is given http and escaped.
    EXPECT_EQ(escapedURL("example.com/a b"), QUrl("http://example.com/a%20b"));

    QSet<int> set{1, 2, 3};
    // Removing 4, which is not in the set, is ignored.
    removeObjectsFromArray(set, QList<int>{2, 3, 4});
    EXPECT_EQ(set, QSet<int>({1}));
    // Keeps only the characters that the predicate accepts.
    EXPECT_EQ(stringByStrippingCharactersNotInSet("a1-b2", [](QChar c) { return c.isDigit(); }), "12");
}

} // namespace
