/*
 * Holds a settings document's values in a key-value tree; the values are filled lazily from a
 * bundled template on first use. Reading and writing go through the value XML serializer, and a
 * read checks the types with SettingsMapping first. Edits mark the document changed, but whole
 * replacements through setSettings() do not. The model also moves old versions forward, maps basic
 * settings to advanced ones, builds the options dictionary, writes droplets and imports the
 * settings of the previous major version.
 */
#include "Application/Source/ZederoDocumentModel.h"

#include "Application/Source/AttributedString.h"
#include "Application/Source/Droplet.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/NotificationCenter.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ValueXMLDeserializer.h"
#include "Application/Source/ValueXMLSerializer.h"

#include <cmath>

namespace {

// Throws CException when the resource is missing, cannot be parsed, or does not hold a map. A
// missing file is reported as "no such resource".
QVariantMap readResource(const QString& name, const QString& type)
{
    const QString path = CBundle::mainBundle().pathForResource(name, type);
    QString error = QStringLiteral("no such resource");
    std::optional<QVariant> value;
    if (!path.isEmpty())
        value = CValueXMLDeserializer::deserializer().deserializeWithContentsOfFile(path, &error);
    if (!value || value->typeId() != QMetaType::QVariantMap)
        throw CException(CException::kGeneric,
                         QStringLiteral("The resource %1.%2 cannot be read: %3").arg(name, type, error));
    return value->toMap();
}

} // namespace

CZederoDocumentModel::CZederoDocumentModel(CDocument* document, QObject* parent) : CDocumentModel(document, parent)
{
    // Every value change of the tree goes to settingsChanged().
    connect(&m_settings, &CKeyValueTree::valueChanged, this, &CZederoDocumentModel::settingsChanged);
}

QVariantMap CZederoDocumentModel::templateSettings()
{
    return readResource(QStringLiteral("Template"), QStringLiteral("vantrim4"));
}

// The template is read on first access, so any caller of settings() can throw when that resource
// is missing.
CKeyValueTree& CZederoDocumentModel::settings()
{
    if (!m_hasSettings)
        setSettings(templateSettings());
    return m_settings;
}

void CZederoDocumentModel::setSettings(const QVariantMap& settings)
{
    // The flag keeps the bulk replacement from counting as a user change.
    m_replacing = true;
    m_settings.setValues(settings);
    m_replacing = false;
    m_hasSettings = true;
}

void CZederoDocumentModel::settingsChanged()
{
    if (!m_replacing && document())
        document()->updateChangeCount(CDocument::ChangeDone);
}

// When the data cannot be parsed, the deserializer's reason stands. A value that is not a map gets
// a fixed reason. A failed type check that gives no reason gets a generic one.
bool CZederoDocumentModel::readFromData(const QByteArray& data, const QString&, CError* error)
{
    QString reason;
    const std::optional<QVariant> value = CValueXMLDeserializer::deserializer().deserializeWithData(data, &reason);
    if (value && value->typeId() != QMetaType::QVariantMap)
        reason = QStringLiteral("the document holds no dictionary");
    else if (value && !SettingsMapping::checkSettings(value->toMap(), &reason) && reason.isEmpty())
        reason = QStringLiteral("a setting holds a value of the wrong type");
    if (!value || !reason.isEmpty())
        return CError::set(error, kApplicationErrorDomain, -1,
                           QStringLiteral("The settings document cannot be read: %1").arg(reason));
    // A successful read replaces the settings without marking the document changed.
    setSettings(value->toMap());
    return true;
}

QByteArray CZederoDocumentModel::dataOfType(const QString&, CError* error)
{
    QString reason;
    const QByteArray data = CValueXMLSerializer::serializer().serializeObjectAsData(settings().values(), &reason);
    // Empty data counts as failure and reports the serializer's reason.
    if (data.isEmpty()) {
        CError::set(error, kApplicationErrorDomain, -1, reason);
        return {};
    }
    // The notification is posted only on success, with the model as its object; the droplet export
    // below passes through here too.
    CNotificationCenter::defaultCenter().post(kDidSaveNotification, this);
    return data;
}

bool CZederoDocumentModel::needsUpdate()
{
    const QVariant version = settings().value(QStringLiteral("version"));
    // A missing version, or one below kCurrentVersion, needs an update.
    return !version.isValid() || version.toInt() < kCurrentVersion;
}

bool CZederoDocumentModel::update()
{
    CKeyValueTree& s = settings();
    const QVariant version = s.value(QStringLiteral("version"));
    // A missing saving method reads as 0 and becomes 1. These writes pass through
    // settingsChanged(), so an update marks the document changed.
    if (!version.isValid() || version.toInt() <= 1) {
        const QString method = QStringLiteral("common.output.savingMethod");
        s.setValue(method, s.value(method).toInt() + 1);
    }
    s.setValue(QStringLiteral("version"), kCurrentVersion);
    return true;
}

QVariantMap CZederoDocumentModel::basicAsAdvanced()
{
    // The template's advanced subtree is the base, and the template resource is read again on
    // every call.
    return SettingsMapping::basicAsAdvanced(settings().values(), templateSettings().value("advanced").toMap());
}

void CZederoDocumentModel::convertBasicToAdvanced()
{
    settings().setValue(QStringLiteral("advanced"), basicAsAdvanced());
}

QVariantMap CZederoDocumentModel::asETSOptionsDictionary()
{
    const QVariantMap& s = settings().values();
    const bool basic = s.value(QStringLiteral("mode")).toString() == QLatin1String("basic");
    // Only basic mode passes the template's advanced values; advanced mode passes an empty map.
    return SettingsMapping::etsOptions(s, basic ? templateSettings().value("advanced").toMap() : QVariantMap());
}

bool CZederoDocumentModel::saveAsDropletToPath(const QString& path, CError* error)
{
    // The default shell folder is taken from the bundle's shared support path.
    return saveAsDropletToPath(path, CBundle::mainBundle().sharedSupportPath() + QStringLiteral("/DropletShell"),
                               error);
}

bool CZederoDocumentModel::saveAsDropletToPath(const QString& path, const QString& shellFolder, CError* error)
{
    // The droplet carries the same bytes a save would write.
    const QByteArray data = dataOfType(QStringLiteral("vantrim4"), error);
    if (data.isEmpty())
        return false;
    return CDroplet::write(path, shellFolder, data, error);
}

// ---- Import of the previous major version ----

namespace {

const QString kLegacyPrefix = QStringLiteral("P2EmbeddedConfigSettings.P2ZederoSettings.");

// A legacy resolution code as pixels per inch; nothing for an unknown code.
QVariant lookUp(const QVariant& code, std::initializer_list<std::pair<int, int>> table)
{
    // A missing legacy value reads as 0 and matches no entry. A code of 3 in the colour table
    // gives 150.
    for (const auto& [from, to] : table) {
        if (code.toInt() == from)
            return to;
    }
    return {};
}

// The bounds are inclusive: 0.75 gives 75 and 0.8 gives 90. A missing level reads as 0 and gives
// 60, so a JPEG quality is always written.
int jpegQualityFromLevel(double level)
{
    if (level <= 0.6)
        return 60;
    if (level <= 0.75)
        return 75;
    if (level <= 0.9)
        return 90;
    return 100;
}

} // namespace

void CZederoDocumentModel::setWithLegacySettings(const QVariantMap& legacy)
{
    // Keys not set here keep what settings() already held, which on first use is the template.
    CKeyValueTree& s = settings();
    s.setValue(QStringLiteral("mode"), QStringLiteral("advanced"));
    s.setValue(QStringLiteral("description"),
               QVariant::fromValue(CAttributedString(QStringLiteral("(Converted from previous Vantrim)"))));
    const auto legacyValue = [&](const char* key) {
        // Values are looked up under kLegacyPrefix by path; the two suffix keys below are read
        // from the top level of the map instead.
        return CKeyValueTree::valueAtPath(legacy, kLegacyPrefix + QLatin1String(key));
    };
    // copy writes whatever the legacy map holds, an invalid QVariant included, while convert
    // writes only valid values.
    const auto copy = [&](const char* key, const char* target) {
        s.setValue(QStringLiteral("advanced.") + QLatin1String(target), legacyValue(key));
    };
    const auto convert = [&](const QVariant& value, const char* target) {
        if (value.isValid())
            s.setValue(QStringLiteral("advanced.") + QLatin1String(target), value);
    };
    copy("P2ColorGrayCompression", "color.imageCompression");
    convert(lookUp(legacyValue("P2ColorGrayDownsampling"), {{1, 72}, {2, 96}, {3, 150}, {4, 200}}),
            "color.imageResolution");
    convert(jpegQualityFromLevel(legacyValue("P2ColorGrayJPEGLevel").toDouble()), "color.imageJPEGQuality");
    copy("P2MonochromeCompression", "monochrome.imageCompression");
    convert(lookUp(legacyValue("P2MonochromeDownsampling"), {{1, 72}, {2, 200}, {3, 300}}),
            "monochrome.imageResolution");
    copy("P2OptimizeRemovePSAIInfo", "misc.removePrivateApplicationData");
    copy("P2OptimizeRemoveMetadata", "misc.removeMetadata");
    copy("P2OptimizeRemoveTaggingStructure", "misc.removeTagging");
    copy("P2OptimizeRemoveBase14Fonts", "misc.removeBase14Fonts");
    // The suffix of the output's name goes where the job reads it.
    const QVariant addSuffix = legacy.value(QStringLiteral("PTProcessorInputAddSuffix"));
    const QVariant suffix = legacy.value(QStringLiteral("PTProcessorInputSuffix"));
    if (addSuffix.isValid())
        s.setValue(QStringLiteral("common.output.addSuffix"), addSuffix);
    if (suffix.isValid())
        s.setValue(QStringLiteral("common.output.suffix"), suffix);
}

// Defaults come from the resource and are overwritten key by key by the model's options;
// readResource() can throw.
QVariantMap engineOptionsForModel(CZederoDocumentModel& model)
{
    QVariantMap options = readResource(QStringLiteral("PDFToolDefaults"), QStringLiteral("vlist"));
    options.insert(model.asETSOptionsDictionary());
    return options;
}
