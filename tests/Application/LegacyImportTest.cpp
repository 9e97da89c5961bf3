/*
 * Tests the importer of legacy .vnprcs settings lists in three ways: by calling
 * CLegacyImporter::importFolder directly, through the controller's upgradeOldSettings command
 * answered by a scripted asker, and by running the vantrim program with --import-legacy as a child
 * process. Each test starts in a private home whose default legacy folder holds a copy of the
 * fixtures. Imported documents are checked by reading them back through CZederoDocumentModel and
 * comparing settings by key path. A refused file must leave no document behind and must carry an
 * error.
 */
#include "tests/Application/ControllerSupport.h"

#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/LegacyImport.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>

namespace {

// Web Small.vnprcs (XML), Old/Print.vnprcs (binary), Broken.vnprcs (the binary list cut in
// half), Listing.vnprcs (an array) and ReadMe.txt.
QString fixtureFolder()
{
    // Without VANTRIM_SOURCE_DIR the fixtures are looked up under the working directory, so the
    // tests then have to be started from the source root.
    return qEnvironmentVariable("VANTRIM_SOURCE_DIR", QDir::currentPath()) + "/tests/Application/fixtures/legacy";
}

void copyFolder(const QString& from, const QString& to)
{
    // Only files are listed, so a subfolder such as Old is recreated by the mkpath below from each
    // file's relative path.
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(source, target);
    }
}

// Returns an invalid QVariant when the document cannot be read (over 1 MiB or missing) or parsed,
// so a failed import shows up as a failed comparison, not a crash.
QVariant settingOf(const QString& document, const QString& keyPath)
{
    QByteArray data;
    if (!readFileCapped(document, 1024 * 1024, &data))
        return QVariant();
    CZederoDocumentModel model;
    if (!model.readFromData(data, "vantrim4", nullptr))
        return QVariant();
    return model.settings().value(keyPath);
}

} // namespace

class LegacyImport : public PrivateHome {
protected:
    void SetUp() override
    {
        PrivateHome::SetUp();
        // The legacy folder is taken only after PrivateHome::SetUp has run, and each test then
        // finds the fixtures copied into it.
        legacy = CLegacyImporter::defaultFolder();
        copyFolder(fixtureFolder(), legacy);
    }
    QString legacy;
};

TEST_F(LegacyImport, XMLAndBinaryListsAreImportedAndDamagedFilesReported)
{
    const QString settings = CFolders::settingsFolder();
    // The document already at the import's destination is read back below with imported values
    // (200, "-small"), so an import replaces an existing document of the same name.
    ASSERT_TRUE(writeFileSafely(settings + "/Web Small.vantrim4", "an older import"));
    const QList<CLegacyImportItem> items = CLegacyImporter::importFolder(legacy, settings);

    // ReadMe.txt is skipped, so five fixture files give four items.
    ASSERT_EQ(items.size(), 4) << "the .vnprcs files only";
    QStringList imported, refused;
    for (const CLegacyImportItem& item : items)
        (item.destination.isEmpty() ? refused : imported) << QDir(legacy).relativeFilePath(item.source);
    EXPECT_EQ(imported, (QStringList{"Old/Print.vnprcs", "Web Small.vnprcs"}));
    EXPECT_EQ(refused, (QStringList{"Broken.vnprcs", "Listing.vnprcs"}));
    // An error is expected exactly for the refused items, and none for the imported ones.
    for (const CLegacyImportItem& item : items)
        EXPECT_EQ(item.error.isEmpty(), !item.destination.isEmpty()) << item.error.toStdString();

    EXPECT_EQ(settingOf(settings + "/Web Small.vantrim4", "advanced.color.imageResolution"), 200);
    EXPECT_EQ(settingOf(settings + "/Web Small.vantrim4", "common.output.suffix"), "-small");
    // The Old subfolder is mirrored under the settings folder.
    EXPECT_EQ(settingOf(settings + "/Old/Print.vantrim4", "advanced.monochrome.imageResolution"), 300);
    EXPECT_EQ(settingOf(settings + "/Old/Print.vantrim4", "advanced.color.imageResolution"), 72);
    // The half-cut binary list must not leave a partial document.
    EXPECT_FALSE(QFile::exists(settings + "/Broken.vantrim4"));
}

TEST_F(LegacyImport, TheMenuCommandAsksOnceAndRunsOnce)
{
    QStringList added;
    // Captures each document the command opens instead of showing a window.
    CVantrimController::windows().addDocument = [&](const QString& path) { added << path; };
    // The first button accepts the import.
    asker->addAnswer(CAsker::kFirstButton);
    auto controller = makeController();
    controller->upgradeOldSettings();
    ASSERT_EQ(asker->questions.size(), 1);
    EXPECT_EQ(asker->questions[0].messageText,
              "Would you like to import settings files from a previous version of Vantrim?");
    EXPECT_EQ(added, (QStringList{CFolders::settingsFolder() + "/Old/Print.vantrim4",
                                  CFolders::settingsFolder() + "/Web Small.vantrim4"}));
    // Each refused file (Broken and Listing) is reported as its own error.
    EXPECT_EQ(errors->errors.size(), 2) << "the broken file and the array";

    // On the second call nothing is asked and nothing is opened, so the question count stays 1 and
    // the added list stays at 2.
    controller->upgradeOldSettings();
    EXPECT_EQ(asker->questions.size(), 1);
    EXPECT_EQ(added.size(), 2);
}

TEST_F(LegacyImport, DecliningImportsNothing)
{
    // The second button declines, so neither the subfolder nor the top-level document may appear.
    asker->addAnswer(CAsker::kFirstButton + 1);
    makeController()->upgradeOldSettings();
    EXPECT_EQ(asker->questions.size(), 1);
    EXPECT_FALSE(QDir(CFolders::settingsFolder()).exists("Old"));
    EXPECT_FALSE(QFile::exists(CFolders::settingsFolder() + "/Web Small.vantrim4"));
}

TEST_F(LegacyImport, TheProgramImportsAFolderGivenOnItsCommandLine)
{
    QProcess vantrim;
    vantrim.start(CBundle::mainBundle().executablesPath() + "/vantrim", {"--import-legacy", legacy});
    // Waits up to 120 s for the child to finish.
    ASSERT_TRUE(vantrim.waitForFinished(120000));
    // The program reports a partial import (Broken and Listing refused) with exit code 1.
    EXPECT_EQ(vantrim.exitCode(), 1) << "not every file was imported";
    const QString out = QString::fromLocal8Bit(vantrim.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(vantrim.readAllStandardError());
    // Imported files are listed on standard output and refused ones on standard error.
    EXPECT_TRUE(out.contains("Web Small.vnprcs")) << out.toStdString();
    EXPECT_TRUE(out.contains("Print.vnprcs")) << out.toStdString();
    EXPECT_TRUE(err.contains("Broken.vnprcs was not imported")) << err.toStdString();
    EXPECT_TRUE(QFile::exists(CFolders::settingsFolder() + "/Old/Print.vantrim4"));
}

TEST_F(LegacyImport, SettingsThatWouldNotReadBackAreRefusedAndNamesPrintedEscaped)
{
    // Replaces the copied fixtures with three hand-written XML lists built from the plist
    // template, %1 standing for the suffix.
    QDir(legacy).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(legacy));
    const QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>PTProcessorInputAddSuffix</key><true/>"
                             "<key>PTProcessorInputSuffix</key><string>%1</string></dict></plist>\n";
    // A suffix that leads out of the input's folder; a type a document does not hold.
    ASSERT_TRUE(writeFileSafely(legacy + "/Evil.vnprcs", QByteArray(plist).replace("%1", "/../../evil")));
    // The add-suffix flag becomes a string where the document expects a boolean.
    ASSERT_TRUE(writeFileSafely(legacy + "/Typed.vnprcs",
                                QByteArray(plist).replace("<true/>", "<string>yes</string>").replace("%1", "-s")));
    // A name that would print a line of its own.
    ASSERT_TRUE(writeFileSafely(legacy + "/Line\nimported: forged.vnprcs", QByteArray(plist).replace("%1", "-s")));

    QProcess vantrim;
    vantrim.start(CBundle::mainBundle().executablesPath() + "/vantrim", {"--import-legacy", legacy});
    ASSERT_TRUE(vantrim.waitForFinished(120000));
    EXPECT_EQ(vantrim.exitCode(), 1);
    const QByteArray out = vantrim.readAllStandardOutput(), err = vantrim.readAllStandardError();
    // Only the file with a newline in its name is imported; its newline is printed as the two
    // characters backslash and n, so the whole of stdout is one line.
    EXPECT_EQ(out.count('\n'), 1) << out.constData();
    EXPECT_TRUE(out.startsWith("imported: " + QFile::encodeName(legacy) + "/Line\\nimported: forged.vnprcs -> "))
        << out.constData();
    // Both other files are refused with the checks' own messages and leave no document.
    EXPECT_TRUE(err.contains("Evil.vnprcs was not imported: The suffix of output files")) << err.constData();
    EXPECT_TRUE(err.contains("Typed.vnprcs was not imported: The setting \"common.output.addSuffix\" must hold a "
                             "boolean"))
        << err.constData();
    EXPECT_FALSE(QFile::exists(CFolders::settingsFolder() + "/Evil.vantrim4"));
    EXPECT_FALSE(QFile::exists(CFolders::settingsFolder() + "/Typed.vantrim4"));
}
