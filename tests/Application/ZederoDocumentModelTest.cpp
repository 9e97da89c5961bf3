/*
 * Tests the settings model behind a document: refusing damaged or oversized input while keeping
 * the settings it holds, the edited state, and the did-save notification. It also covers the
 * template for new models, updating older versions, basic-to-advanced conversion, engine options
 * and legacy import. The last part covers saving as a droplet folder. SettingsDocument routes the
 * document's reads and writes to its model, so saves and reads go through CDocument. The Droplets
 * fixture builds, in a temporary folder, a shell folder with an executable script that exits 0,
 * which each save copies; tests then inspect the settings file, the launcher and the desktop entry
 * it produces.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Droplet.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/NotificationCenter.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/ValueXMLDeserializer.h"
#include "Application/Source/ZederoDocumentModel.h"
#include "tests/Application/DesktopEntryParsing.h"

namespace {

// A settings document reduced to what the model needs.
class SettingsDocument : public CDocument {
public:
    // Built with the document as its owner; the test below expects a change to one value to mark
    // the document edited.
    CZederoDocumentModel model{this};

protected:
    bool readFromData(const QByteArray& data, const QString& type, CError* error) override
    {
        return model.readFromData(data, type, error);
    }
    QByteArray dataOfType(const QString& type, CError* error) const override
    {
        // The override is const while the model's writer is not.
        return const_cast<CZederoDocumentModel&>(model).dataOfType(type, error);
    }
};

// Prefixes the XML declaration so the cases differ only in their body.
QByteArray document(const QByteArray& body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body; }

TEST(ZederoDocumentModel, DamagedDocumentsAreRefusedAndLeaveTheSettings)
{
    // The known state, mode "advanced", which every failed read must leave in place.
    const QByteArray good =
        document("<value><value type=\"string\" value=\"x\" name=\"mode\">advanced</value></value>");
    QByteArray deep;
    // 1000 nested array elements that are opened and never closed.
    for (int i = 0; i < 1000; ++i)
        deep += "<value type=\"array\">";
    // The cases are a truncated element, plain text, empty data and a boolean not in the format's
    // spelling. Then come an integer one past the 32-bit maximum, a real beyond double range, an
    // array where a dictionary belongs and deep nesting. The last are savingMethod or suffix
    // values of the wrong type or holding path parts.
    const QByteArray cases[] = {
        document("<value><value type=\"string\" name=\"mode\">advanced</value>"), // truncated
        "not xml at all",
        QByteArray(),
        document("<value><value type=\"boolean\" value=\"yes\" name=\"b\"/></value>"),
        document("<value><value type=\"integer\" value=\"2147483648\" name=\"i\"/></value>"),
        document("<value><value type=\"real\" value=\"1e999\" name=\"r\"/></value>"),
        document("<value type=\"array\"/>"),
        document(deep),
        // Values of the wrong type would select settings nobody chose (3 is in-place saving).
        document("<value><value type=\"dictionary\" name=\"common\"><value type=\"dictionary\" name=\"output\">"
                 "<value type=\"string\" name=\"savingMethod\">3</value></value></value></value>"),
        document("<value><value type=\"dictionary\" name=\"common\"><value type=\"dictionary\" name=\"output\">"
                 "<value type=\"real\" value=\"2.9\" name=\"savingMethod\"/></value></value></value>"),
        document("<value><value type=\"dictionary\" name=\"common\"><value type=\"dictionary\" name=\"output\">"
                 "<value type=\"string\" name=\"suffix\">/../../evil</value></value></value></value>"),
    };
    for (const QByteArray& data : cases) {
        CZederoDocumentModel model;
        // Loaded afresh for each case so one case's result cannot carry into the next.
        ASSERT_TRUE(model.readFromData(good, "vantrim4", nullptr));
        CError error;
        // The first 80 bytes name the failing case in the report.
        EXPECT_FALSE(model.readFromData(data, "vantrim4", &error)) << data.left(80).constData();
        EXPECT_TRUE(error.isError());
        EXPECT_FALSE(error.localizedDescription().isEmpty());
        EXPECT_EQ(model.settings().value("mode"), QVariant("advanced"));
    }
}

TEST(ZederoDocumentModel, FilesOverTheSizeCapAreNotRead)
{
    QTemporaryDir dir;
    QFile big(dir.filePath("big.vantrim4"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // resize makes a sparse file one byte over the cap, so no data is written. The read must fail
    // on size and give an error text.
    ASSERT_TRUE(big.resize(CValueXMLDeserializer::kMaxBytes + 1)); // sparse
    big.close();
    QString error;
    EXPECT_FALSE(CValueXMLDeserializer::deserializer().deserializeWithContentsOfFile(big.fileName(), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(ZederoDocumentModel, ChangesMarkTheDocumentEditedButReplacingDoesNot)
{
    SettingsDocument doc;
    // Replacing all settings leaves the document unedited; only changing one value marks it.
    doc.model.setSettings(CZederoDocumentModel::templateSettings());
    EXPECT_FALSE(doc.isDocumentEdited());
    doc.model.settings().setValue("advanced.color.imageJPEGQuality", 40);
    EXPECT_TRUE(doc.isDocumentEdited());
    QTemporaryDir dir;
    CError error;
    ASSERT_TRUE(doc.saveToURL(QUrl::fromLocalFile(dir.filePath("a.vantrim4")), &error))
        << error.localizedDescription().toStdString();
    // Saving clears the edited mark, and reading the file into another document does not set it.
    EXPECT_FALSE(doc.isDocumentEdited());
    SettingsDocument other;
    ASSERT_TRUE(other.readFromURL(QUrl::fromLocalFile(dir.filePath("a.vantrim4")), &error));
    EXPECT_FALSE(other.isDocumentEdited());
    EXPECT_EQ(other.model.settings().value("advanced.color.imageJPEGQuality"), QVariant(40));
}

TEST(ZederoDocumentModel, WritingPostsTheDidSaveNotificationWithTheModel)
{
    CZederoDocumentModel model;
    QObject observer;
    QList<QObject*> senders;
    // The observer records the object of each did-save notification posted during the test.
    CNotificationCenter::defaultCenter().addObserver(&observer, "CDocumentModelDidSaveNotification", nullptr,
                                                     [&](const CNotification& n) { senders.append(n.object); });
    CError error;
    const QByteArray data = model.dataOfType("vantrim4", &error);
    EXPECT_FALSE(data.isEmpty());
    EXPECT_EQ(senders, QList<QObject*>{&model});
    // A value that cannot be written posts nothing.
    model.settings().setValue("description", QString("bell") + QChar(7));
    EXPECT_TRUE(model.dataOfType("vantrim4", &error).isEmpty());
    EXPECT_TRUE(error.localizedDescription().contains("description"));
    EXPECT_EQ(senders.size(), 1);
}

TEST(ZederoDocumentModel, NewModelsTakeTheTemplate)
{
    CZederoDocumentModel model;
    EXPECT_EQ(model.settings().values(), CZederoDocumentModel::templateSettings());
    // New models start at version 2 and so need no update.
    EXPECT_EQ(model.settings().value("version"), QVariant(2));
    EXPECT_FALSE(model.needsUpdate());
}

struct UpdateCase {
    QVariant version;
    int savingMethod;
    int expectedMethod;
    bool needsUpdate;
};

TEST(ZederoDocumentModel, UpdateRenumbersTheSavingMethodsOfVersionOne)
{
    // Version 1, or no version, means the old numbering. The method goes up by one, 0 to 1 and 2
    // to 3, and the version becomes 2. Version 2 is left as it is.
    const UpdateCase cases[] = {{1, 0, 1, true}, {QVariant(), 0, 1, true}, {QVariant(), 2, 3, true}, {2, 2, 2, false}};
    for (const UpdateCase& c : cases) {
        CZederoDocumentModel model;
        QVariantMap settings{{"common", QVariantMap{{"output", QVariantMap{{"savingMethod", c.savingMethod}}}}}};
        if (c.version.isValid())
            settings["version"] = c.version;
        model.setSettings(settings);
        EXPECT_EQ(model.needsUpdate(), c.needsUpdate);
        if (model.needsUpdate()) {
            EXPECT_TRUE(model.update());
        }
        EXPECT_EQ(model.settings().value("common.output.savingMethod"), QVariant(c.expectedMethod));
        EXPECT_EQ(model.settings().value("version"), QVariant(2));
    }
}

TEST(ZederoDocumentModel, ConvertBasicToAdvancedStoresTheEquivalent)
{
    CZederoDocumentModel model;
    model.settings().setValue("basic.usage", 5);
    model.settings().setValue("basic.viewer.acrobatSix", false);
    // basicAsAdvanced only computes; the stored advanced settings change only on
    // convertBasicToAdvanced. With usage 5 the result holds compression 2 and resolution 0.
    const QVariantMap advanced = model.basicAsAdvanced();
    EXPECT_NE(model.settings().value("advanced").toMap(), advanced) << "the settings are not changed";
    model.convertBasicToAdvanced();
    EXPECT_EQ(model.settings().value("advanced").toMap(), advanced);
    EXPECT_EQ(model.settings().value("advanced.color.imageCompression"), QVariant(2));
    EXPECT_EQ(model.settings().value("advanced.color.imageResolution"), QVariant(0));
}

TEST(ZederoDocumentModel, EngineOptionsLayTheMappingOverTheDefaults)
{
    CZederoDocumentModel model;
    const QVariantMap options = engineOptionsForModel(model);
    // In basic mode the template's viewers give DCTEncode, while flate level 9 comes from the
    // engine defaults under the mapping.
    EXPECT_EQ(options.value("ColorImageFilter"), QVariant("DCTEncode")) << "basic mode: the template's viewers";
    EXPECT_EQ(options.value("RecompressStreamsFlateLevel"), QVariant(9)) << "from the engine defaults";
    model.settings().setValue("mode", "advanced");
    model.settings().setValue("advanced.color.imageCompression", 7);
    // In advanced mode a compression value of 7 makes option building throw.
    EXPECT_THROW(engineOptionsForModel(model), CException);
}

// Puts the old settings under the two nested keys the legacy file uses, with any other top-level
// keys beside them.
QVariantMap legacyFile(const QVariantMap& zedero, const QVariantMap& top = {})
{
    QVariantMap legacy = top;
    legacy["P2EmbeddedConfigSettings"] = QVariantMap{{"P2ZederoSettings", zedero}};
    return legacy;
}

TEST(ZederoDocumentModel, LegacyImport)
{
    struct Case {
        QVariantMap zedero;
        QVariantMap top;
        QVariantMap expected; // key paths of the settings; invalid: absent
    } cases[] = {
        {{{"P2ColorGrayJPEGLevel", 0.7}}, {}, {{"advanced.color.imageJPEGQuality", 75}}},
        {{{"P2ColorGrayJPEGLevel", 0.95}}, {}, {{"advanced.color.imageJPEGQuality", 100}}},
        {{{"P2ColorGrayJPEGLevel", 0.6}}, {}, {{"advanced.color.imageJPEGQuality", 60}}},
        {{{"P2ColorGrayDownsampling", 5}}, {}, {{"advanced.color.imageResolution", 96}}},
        {{{"P2ColorGrayDownsampling", 4}, {"P2MonochromeDownsampling", 3}},
         {},
         {{"advanced.color.imageResolution", 200}, {"advanced.monochrome.imageResolution", 300}}},
        {{{"P2ColorGrayCompression", 0}, {"P2OptimizeRemoveMetadata", false}},
         {},
         {{"advanced.color.imageCompression", 0},
          {"advanced.misc.removeMetadata", false},
          {"advanced.misc.removeTagging", QVariant()},
          {"advanced.monochrome.imageCompression", QVariant()}}},
        {{},
         {{"PTProcessorInputAddSuffix", false}, {"PTProcessorInputSuffix", "-small"}},
         {{"common.output.addSuffix", false}, {"common.output.suffix", "-small"}, {"mode", "advanced"}}},
    };
    // Only the listed key paths are checked. JPEG levels 0.7, 0.95 and 0.6 come out as 75, 100 and
    // 60, and downsampling 5, 4 and 3 as 96, 200 and 300. Top-level suffix keys fill common.output
    // and switch mode to advanced.
    for (const Case& c : cases) {
        CZederoDocumentModel model;
        model.setWithLegacySettings(legacyFile(c.zedero, c.top));
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it)
            EXPECT_EQ(model.settings().value(it.key()), it.value()) << it.key().toStdString();
        // Every import, whatever it held, sets this description.
        EXPECT_EQ(model.settings().value("description").value<CAttributedString>().string(),
                  "(Converted from previous Vantrim)");
    }
}

// ---- Droplets ----

class Droplets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The folder each save copies; only its script matters here.
        shell = dir.filePath("DropletShell");
        ASSERT_TRUE(QDir().mkpath(shell + "/Contents/bin"));
        ASSERT_TRUE(writeFileSafely(shell + "/Contents/bin/droplet", "#!/bin/sh\nexit 0\n"));
        // Adds the owner execute bit so the copied launcher can pass the executable check.
        QFile::setPermissions(shell + "/Contents/bin/droplet",
                              QFile::permissions(shell + "/Contents/bin/droplet") | QFile::ExeOwner);
    }

    QByteArray read(const QString& path)
    {
        QFile f(path);
        // Empty when the file cannot be opened, so a missing file compares unequal to written
        // data.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString shell;
    CZederoDocumentModel model;
};

TEST_F(Droplets, ADropletOverADropletHoldsTheDocumentsBytes)
{
    const QString path = dir.filePath("My droplet");
    CError error;
    ASSERT_TRUE(model.saveAsDropletToPath(path, shell, &error)) << error.localizedDescription().toStdString();
    // A file only the old droplet has; the second save must not keep it.
    ASSERT_TRUE(writeFileSafely(path + "/stale", "from the old droplet"));
    model.settings().setValue("advanced.color.imageJPEGQuality", 33);
    ASSERT_TRUE(model.saveAsDropletToPath(path, shell, &error)) << error.localizedDescription().toStdString();
    // The settings file must hold exactly the bytes the model writes now, with quality 33.
    EXPECT_EQ(read(path + "/" + CDroplet::kSettings), model.dataOfType("vantrim4", nullptr));
    EXPECT_FALSE(QFile::exists(path + "/stale"));
    EXPECT_TRUE(QFileInfo(path + "/" + CDroplet::kLauncher).isExecutable());
    // Only the shell and the droplet remain, so the save leaves nothing temporary beside them.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"DropletShell", "My droplet"}))
        << "nothing is left beside it";
}

TEST_F(Droplets, ExecNamesTheLauncherWhateverThePathHolds)
{
    // Names holding characters a desktop entry must quote or escape: blanks, quotes, dollar and
    // backticks, percent codes, backslash, tab and line break.
    const QString names[] = {"with blanks",   "quote\"s and 'single'", "dollar $HOME `cmd`",
                             "percent %F %%", "back\\slash",           "tab\there",
                             "line\nbreak"};
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        CError error;
        ASSERT_TRUE(model.saveAsDropletToPath(path, shell, &error)) << error.localizedDescription().toStdString();
        const QString entry = path + "/" + name + ".desktop";
        // Whatever the name, Exec must parse back to exactly the launcher path and the %F field
        // code.
        EXPECT_EQ(parseExec(execValue(entry)), (QStringList{path + "/Contents/bin/droplet", "%F"}))
            << name.toStdString();
        // The validator runs only where it is installed, with 30 seconds to finish.
        if (!validator.isEmpty()) {
            QProcess p;
            p.start(validator, {entry});
            ASSERT_TRUE(p.waitForFinished(30000));
            EXPECT_EQ(p.exitCode(), 0) << name.toStdString() << ": " << p.readAll().constData();
        }
    }
}

// Makes the folder unwritable, also for root (immutable attribute); false when neither holds.
bool makeUnwritable(const QString& folder, bool on)
{
    // Root ignores permission bits, so chattr sets the immutable attribute instead; a chattr
    // failure returns false.
    if (geteuid() == 0) {
        QProcess p;
        p.start("chattr", {on ? "+i" : "-i", folder});
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return false;
    } else {
        QFile::setPermissions(folder, on ? QFile::ReadOwner | QFile::ExeOwner
                                         : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Turning it off needs no check.
    if (!on)
        return true;
    QFile probe(folder + "/probe");
    // If a probe file opens, the folder is still writable: the probe is removed, the change is
    // undone, and false tells the caller to skip.
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        makeUnwritable(folder, false);
        return false;
    }
    return true;
}

TEST_F(Droplets, NamesWithoutAnEscapeInADesktopEntryAreRefused)
{
    // Each name holds what its label says: an escape sequence, a bell, a C1 control or a Latin-1
    // byte.
    const QByteArray names[] = {"escape \x1b[31m red", "bell \x07", "C1 \xc2\x9b", "caf\xe9 Latin-1"};
    for (const QByteArray& name : names) {
        SCOPED_TRACE(name.toHex().toStdString());
        // Built from raw bytes through QFile::encodeName and CFileNaming::decodeName so the name's
        // exact bytes reach the file system.
        const QString path = CFileNaming::decodeName(QFile::encodeName(dir.path()) + '/' + name);
        CError error;
        EXPECT_FALSE(model.saveAsDropletToPath(path, shell, &error));
        EXPECT_TRUE(error.localizedDescription().contains("cannot hold control characters"))
            << error.localizedDescription().toStdString();
        struct stat info;
        // lstat must fail: nothing, not even a link, was made at the path.
        EXPECT_NE(::lstat(CFileNaming::encodeName(path).constData(), &info), 0);
    }
    // Only the shell remains, so refused names leave nothing behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"DropletShell"});
}

TEST_F(Droplets, AFailedSaveKeepsTheOldDroplet)
{
    const QString parent = dir.filePath("parent");
    const QString path = parent + "/D";
    ASSERT_TRUE(QDir().mkpath(parent));
    CError error;
    ASSERT_TRUE(model.saveAsDropletToPath(path, shell, &error));
    const QByteArray old = read(path + "/" + CDroplet::kSettings);
    model.settings().setValue("mode", "advanced");

    // A missing shell fails with "Could not copy droplet." and the settings file still holds the
    // old bytes.
    EXPECT_FALSE(model.saveAsDropletToPath(path, dir.filePath("no shell"), &error));
    EXPECT_TRUE(error.localizedDescription().contains("Could not copy droplet."))
        << error.localizedDescription().toStdString();
    EXPECT_EQ(read(path + "/" + CDroplet::kSettings), old);

    // Skipped where neither way of blocking writes works.
    if (!makeUnwritable(parent, true))
        GTEST_SKIP() << "cannot make a folder unwritable here";
    const bool saved = model.saveAsDropletToPath(path, shell, &error);
    // Write access is restored before the checks, so a failing check cannot leave the folder
    // locked when the temporary folder is removed.
    makeUnwritable(parent, false);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read(path + "/" + CDroplet::kSettings), old);
    // The parent holds only D, so the failed save left no partial copy.
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"D"});
}

} // namespace
