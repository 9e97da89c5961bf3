/*
 * Checks the files shipped under Application/Resources against the plan that generates them, and
 * checks that the shipped settings documents map into option sets the engine accepts. Paths
 * resolve from VANTRIM_SOURCE_DIR or the working directory. Value files are read through the XML
 * deserializer and compared with images reduced to sizes. With VANTRIM_WRITE_RESOURCES=1 the first
 * test rewrites the files from the plan instead of checking them. The last test runs the engine on
 * a sample PDF and inspects the output with the qpdf and pdfimages tools, which must be on the
 * path.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "Application/Source/EngineOptions.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/SettingsImage.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ValueXMLDeserializer.h"
#include "Application/Source/ValueXMLSerializer.h"
#include "engine/Engine.h"
#include "engine/options/EngineOptionTable.h"
#include "tests/Application/ResourcePlan.h"

namespace {

QString sourceDir()
{
    // An unset or empty variable falls back to the current directory, so by default the tests must
    // run from the source root.
    const QString dir = qEnvironmentVariable("VANTRIM_SOURCE_DIR");
    return dir.isEmpty() ? QDir::currentPath() : dir;
}

QString resource(const QString& relative) { return sourceDir() + "/Application/Resources/" + relative; }

QVariant readValueFile(const QString& path)
{
    QString error;
    const std::optional<QVariant> value =
        CValueXMLDeserializer::deserializer().deserializeWithContentsOfFile(path, &error);
    // A parse failure records a non-fatal failure naming the file and the error, then returns an
    // invalid QVariant; callers' toMap() then gives an empty map, so later checks fail instead of
    // crashing.
    EXPECT_TRUE(value) << path.toStdString() << ": " << error.toStdString();
    return value ? *value : QVariant();
}

// Images drawn on another machine may differ in antialiased pixels: they compare by size.
QVariant imagesAsSizes(const QVariant& value)
{
    // Recursion goes through maps only, so images held inside a list are still compared pixel by
    // pixel.
    if (CSettingsImage::isImage(value))
        return value.value<QImage>().size();
    if (value.typeId() != QMetaType::QVariantMap)
        return value;
    QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it)
        *it = imagesAsSizes(*it);
    return map;
}

QStringList keyPaths(const QVariantMap& map, const QString& prefix = {})
{
    QStringList paths;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Nested maps flatten to dotted paths, and empty maps count as leaves:
        // {"common":{"output":{"suffix":"x"}},"icon":{}} yields "common.output.suffix" and "icon".
        const QString path = prefix.isEmpty() ? it.key() : prefix + '.' + it.key();
        if (it.value().typeId() == QMetaType::QVariantMap && !it.value().toMap().isEmpty())
            paths += keyPaths(it.value().toMap(), path);
        else
            paths += path;
    }
    return paths;
}

// The settings keys every shipped settings document holds.
const QStringList kSettingsKeys = [] {
    QStringList keys{"version",
                     "mode",
                     "description",
                     "icon",
                     "color",
                     "common.output.savingMethod",
                     "common.output.savingURL",
                     "common.output.addSuffix",
                     "common.output.suffix",
                     "basic.usage"};
    // Each viewer name adds one required basic.viewer key.
    for (const char* viewer : {"tiger", "acrobatSeven", "iPhone", "acrobatSix", "acrobatFive", "panther"})
        keys << QStringLiteral("basic.viewer.") + viewer;
    const QStringList security{
        "protected",         "compatibility",        "requireDocumentOpenPassword", "documentOpenPassword",
        "doNotAllowChanges", "doNotAllowExtraction", "doNotAllowPrinting",          "password"};
    // Each security key is required twice, under both basic and advanced.
    for (const QString& key : security)
        keys << "basic.security." + key << "advanced.security." + key;
    keys << "advanced.color.imageCompression"
         << "advanced.color.imageJPEGQuality"
         << "advanced.color.imageResolution"
         << "advanced.monochrome.imageCompression"
         << "advanced.monochrome.imageResolution"
         << "advanced.misc.removePrivateApplicationData"
         << "advanced.misc.removeMetadata"
         << "advanced.misc.removeTagging"
         << "advanced.misc.removeBase14Fonts"
         << "advanced.misc.writeXRefStream";
    return keys;
}();

TEST(ShippedResources, MatchTheirPlanAndRewriteToTheSameBytes)
{
    const QMap<QString, QByteArray> files = ResourcePlan::files();
    // Write mode creates any missing directories, writes every planned file and returns without
    // checking anything.
    if (qEnvironmentVariableIntValue("VANTRIM_WRITE_RESOURCES") == 1) {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QDir().mkpath(QFileInfo(resource(it.key())).path());
            QString error;
            // The assertion stops the loop at the first file that fails to write.
            ASSERT_TRUE(writeFileSafely(resource(it.key()), it.value(), &error)) << error.toStdString();
        }
        return;
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = resource(it.key());
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString() << " (VANTRIM_WRITE_RESOURCES=1 writes it)";
        // PNGs are checked only for their 64 by 64 size, not their pixels.
        if (path.endsWith(".png")) {
            EXPECT_EQ(QImage(path).size(), QSize(64, 64)) << path.toStdString();
            continue;
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The plist is compared as a parsed value with the registration defaults, not byte for
        // byte.
        if (path.endsWith(".plist")) {
            EXPECT_EQ(CPropertyList::read(bytes), QVariant(ResourcePlan::registrationDefaults()));
            continue;
        }
        const QVariant value = readValueFile(path);
        const QVariant planned = *CValueXMLDeserializer::deserializer().deserializeWithData(it.value());
        EXPECT_EQ(imagesAsSizes(value), imagesAsSizes(planned)) << path.toStdString();
        // Re-serializing the parsed file must reproduce its exact bytes, so an edit that changes
        // only formatting fails here even when the value is the same.
        EXPECT_EQ(CValueXMLSerializer::serializer().serializeObjectAsData(value), bytes) << path.toStdString();
    }
}

QVariantMap pdfToolDefaults() { return readValueFile(resource("PDFToolDefaults.vlist")).toMap(); }

QVariantMap templateAdvanced()
{
    return readValueFile(resource("Template.vantrim4")).toMap().value("advanced").toMap();
}

QVariantMap jobOptions(const QVariantMap& settings)
{
    // QVariantMap::insert(map) replaces keys already present, so the mapped settings override the
    // tool defaults.
    QVariantMap options = pdfToolDefaults();
    options.insert(SettingsMapping::etsOptions(settings, templateAdvanced()));
    return options;
}

TEST(ShippedResources, SettingsHoldEveryKeyAndMapToAcceptedSets)
{
    const QStringList documents{"Template.vantrim4", "Default Settings/Email.vantrim4", "Default Settings/Web.vantrim4",
                                "Default Settings/Print.vantrim4"};
    for (const QString& name : documents) {
        const QVariantMap settings = readValueFile(resource(name)).toMap();
        const QStringList paths = keyPaths(settings);
        for (const QString& key : kSettingsKeys)
            EXPECT_TRUE(paths.contains(key)) << name.toStdString() << " lacks " << key.toStdString();
        // Every listed document must be at version 2 and open in basic mode.
        EXPECT_EQ(settings.value("version"), QVariant(2));
        EXPECT_EQ(settings.value("mode"), QVariant("basic"));
        // The merged options must build with ETSOPT_REFUSE_UNKNOWN and no exception.
        EXPECT_NO_THROW(makeOptionSet(jobOptions(settings), ETSOPT_REFUSE_UNKNOWN)) << name.toStdString();
    }
    const QVariantMap email = readValueFile(resource("Default Settings/Email.vantrim4")).toMap();
    // For the email settings the mapping must pick JPEG (DCTEncode) at quality 60 and 72 per inch,
    // with no encryption.
    COptionSet set = makeOptionSet(jobOptions(email), ETSOPT_REFUSE_UNKNOWN);
    EXPECT_STREQ(etsopt_getstr(set.get(), "ColorImageFilter"), "DCTEncode");
    EXPECT_EQ(etsopt_getint(set.get(), "ColorImageJPEGQuality"), 60);
    EXPECT_EQ(etsopt_getfloat(set.get(), "ColorImageResolution"), 72.0);
    EXPECT_FALSE(etsopt_getbool(set.get(), "encrypt"));
}

TEST(ShippedResources, PDFToolDefaultsAreTableTagsAtTheirDefaults)
{
    const QVariantMap defaults = pdfToolDefaults();
    // QVariantMap keys come back sorted, so the plan's tag list is sorted before comparing; a
    // duplicate in the plan would also make them differ.
    EXPECT_EQ(defaults.keys(), [] {
        QStringList t = ResourcePlan::pdfToolDefaultTags();
        t.sort();
        return t;
    }());
    COptionSet set = makeOptionSet(defaults, ETSOPT_REFUSE_UNKNOWN);
    // An empty map gives the table's own value for each tag, the reference the defaults file must
    // match.
    COptionSet table = makeOptionSet({}, ETSOPT_REFUSE_UNKNOWN);
    for (const QString& tag : defaults.keys()) {
        const QByteArray t = tag.toUtf8();
        EXPECT_EQ(etsopt_getfloat(set.get(), t), etsopt_getfloat(table.get(), t)) << t.constData();
        EXPECT_STREQ(etsopt_getstr(set.get(), t), etsopt_getstr(table.get(), t)) << t.constData();
    }
    // None of them is set by the mapping of any settings.
    const QVariantMap mapped = SettingsMapping::etsOptions(ResourcePlan::templateSettings(), templateAdvanced());
    // Together with the checks above, this means the defaults file alone supplies these tags and
    // the mapping never overrides them.
    for (const QString& tag : defaults.keys())
        EXPECT_FALSE(mapped.contains(tag)) << tag.toStdString();
}

int run(const QString& program, const QStringList& arguments, QByteArray* output)
{
    QProcess process;
    process.start(program, arguments);
    // Waits up to 120000 ms; a timeout or a failure to start returns -1.
    if (!process.waitForFinished(120000))
        return -1;
    *output = process.readAllStandardOutput() + process.readAllStandardError();
    // A crashed process counts as -1 rather than its exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TEST(ShippedResources, EmailShrinksThePhotoToJPEGNear72PixelsPerInch)
{
    const QVariantMap email = readValueFile(resource("Default Settings/Email.vantrim4")).toMap();
    // Built without ETSOPT_REFUSE_UNKNOWN, unlike the option sets in the other tests.
    COptionSet set = makeOptionSet(jobOptions(email));
    QTemporaryDir dir;
    const QString output = dir.filePath("photo (shrunk).pdf");
    const QByteArray input = (sourceDir() + "/samples/photo.pdf").toUtf8();
    // ProcessDocument must return 0 for the run to count.
    ASSERT_EQ(ProcessDocument(input.constData(), output.toUtf8().constData(), nullptr, nullptr, set.get()), 0);
    QByteArray report;
    EXPECT_EQ(run("qpdf", {"--check", output}, &report), 0) << report.constData();
    ASSERT_EQ(run("pdfimages", {"-list", output}, &report), 0) << report.constData();
    // pdfimages -list prints a header, a dashed rule and one line per image, so three lines mean
    // exactly one image.
    const QStringList lines = QString::fromUtf8(report).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << report.constData();
    // simplified() collapses runs of spaces so columns index by position: 8 is the encoding, 12
    // and 13 are x-ppi and y-ppi.
    const QStringList columns = lines[2].simplified().split(' ');
    EXPECT_EQ(columns[8], "jpeg") << report.constData();
    // Resolution is allowed 2 pixels per inch either side of 72.
    EXPECT_NEAR(columns[12].toInt(), 72, 2) << report.constData();
    EXPECT_NEAR(columns[13].toInt(), 72, 2) << report.constData();
}

} // namespace
