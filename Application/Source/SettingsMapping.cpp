/*
 * Turns a settings dictionary into engine option names and values, and checks settings before they
 * are used. etsOptions takes the advanced block as it is, or in basic mode builds one from the
 * template's advanced dictionary with a usage preset and the chosen viewers. It then fills the
 * options in steps (compression, resolution, clean-up, security), and any unusable value raises
 * CException. checkSettings tests every known key path against a table of kinds, then the
 * description, the suffix and the folder. engineRange and rangeProblem relate three advanced
 * numbers to the engine's option range table: the first for the spin boxes, the second for the
 * error text.
 */
#include "Application/Source/SettingsMapping.h"

#include <QDir>
#include <QImage>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/Foundation/FileNaming.h"

#include "Application/Source/Foundation/Error.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/SettingsImage.h"
#include "Application/Source/ValueKinds.h"
#include "engine/options/EngineOptionTable.h"

namespace SettingsMapping {

namespace {

// Every refusal in the mapping leaves through here as a generic CException; engineProblem turns it
// back into text.
[[noreturn]] void raise(const QString& message) { throw CException(CException::kGeneric, message); }

// A stored number as a 32-bit integer (nearest); missing reads as 0. Anything but a number, or a
// number outside 32 bits, raises: it would otherwise select settings nobody chose.
int intValue(const QVariantMap& map, const QString& keyPath)
{
    const QVariant value = CKeyValueTree::valueAtPath(map, keyPath);
    if (!value.isValid())
        return 0;
    const double number = value.toDouble();
    // Finiteness is tested before rounding so that NaN and infinities are refused. For example,
    // 2.5 becomes 3 and 3e9 raises.
    if (!isNumberValue(value) || !std::isfinite(number) || std::round(number) < INT32_MIN ||
        std::round(number) > INT32_MAX)
        raise(QStringLiteral("The setting \"%1\" holds no integer.").arg(keyPath));
    return int(std::lround(number));
}

// Any value that rounds to nonzero is true: 1, -1 and 0.6 read true, while 0.4 and a missing key
// read false.
bool boolValue(const QVariantMap& map, const QString& keyPath) { return intValue(map, keyPath) != 0; }

// ---- Basic form ----

struct UsagePreset {
    // 0 Flate, 1 JPEG, 2 JPEG 2000, as putColorCompression maps them.
    int colorCompression;
    int jpegQuality; // -1: the template's value stays
    // 0 turns downsampling off in putResolution; other values are pixels per inch.
    int colorResolution;
    // 0 Flate, 1 CCITT, as putMonoCompression maps them.
    int monoCompression;
    int monoResolution;
    bool removePrivateData, removeMetadata, removeTagging, removeBase14Fonts;
};

// Indexed by basic.usage, so the six rows are the only usage values that change anything.
// usageLevelTitles builds the menu titles from these same rows.
constexpr UsagePreset kUsagePresets[] = {
    {2, 60, 72, 1, 72, true, true, true, true},     {2, 75, 72, 1, 72, true, true, true, true},
    {1, 75, 96, 1, 96, true, true, true, true},     {1, 75, 96, 1, 96, true, false, true, true},
    {1, 100, 150, 1, 150, true, true, true, false}, {0, -1, 0, 1, 0, true, false, true, false},
};

void applyUsagePreset(CKeyValueTree& t, int usage)
{
    // A usage outside the table leaves the template's values untouched rather than raising.
    if (usage < 0 || usage >= int(std::size(kUsagePresets)))
        return;
    const UsagePreset& p = kUsagePresets[usage];
    t.setValue("color.imageCompression", p.colorCompression);
    // The last row has -1 here, so it keeps whatever quality the template holds.
    if (p.jpegQuality >= 0)
        t.setValue("color.imageJPEGQuality", p.jpegQuality);
    t.setValue("color.imageResolution", p.colorResolution);
    t.setValue("monochrome.imageCompression", p.monoCompression);
    t.setValue("monochrome.imageResolution", p.monoResolution);
    t.setValue("misc.removePrivateApplicationData", p.removePrivateData);
    t.setValue("misc.removeMetadata", p.removeMetadata);
    t.setValue("misc.removeTagging", p.removeTagging);
    t.setValue("misc.removeBase14Fonts", p.removeBase14Fonts);
}

void applyViewers(CKeyValueTree& t, const QVariantMap& basic)
{
    const auto any = [&](std::initializer_list<const char*> viewers) {
        for (const char* viewer : viewers) {
            if (boolValue(basic, QString::fromLatin1(viewer)))
                return true;
        }
        return false;
    };
    // JPEG 2000 is chosen only when a newer viewer is checked and none of the viewers listed
    // second is. For example, tiger together with iPhone gives JPEG. This always overwrites the
    // preset's compression, even the preset's 0.
    const bool jpeg2000 = any({"viewer.tiger", "viewer.acrobatSeven"}) &&
                          !any({"viewer.iPhone", "viewer.acrobatSix", "viewer.acrobatFive", "viewer.panther"});
    t.setValue("color.imageCompression", jpeg2000 ? 2 : 1);
    // The whole basic security block replaces the template's, and compatibility is then set on top
    // of it from the viewers.
    t.setValue("security", basic.value("security"));
    const bool oldViewer = any({"viewer.acrobatFive", "viewer.panther"});
    // Reader 5 or the older Preview forces 0, which putSecurity turns into 40-bit keys, and also
    // turns the cross-reference stream off.
    t.setValue("security.compatibility", oldViewer ? 0 : 1);
    t.setValue("misc.writeXRefStream", !oldViewer);
}

// ---- Engine options ----

// Options are plain names; a missing value leaves the option out.
void put(QVariantMap& options, const QString& tag, const QVariant& value)
{
    // A missing value removes any entry already there, so no earlier option outlives a setting
    // that is gone.
    if (value.isValid())
        options.insert(tag, value);
    else
        options.remove(tag);
}

void putColorCompression(QVariantMap& options, const QVariantMap& a)
{
    // One stored quality feeds both the JPEG and the JPEG 2000 options; Flate gets no quality
    // option at all.
    const QVariant quality = CKeyValueTree::valueAtPath(a, "color.imageJPEGQuality");
    // A missing compression reads as 0, so it means Flate; any number other than 0–2 raises.
    switch (intValue(a, "color.imageCompression")) {
    case 0:
        // The chained assignment gives colour and gray images the same filter.
        options["ColorImageFilter"] = options["GrayImageFilter"] = QStringLiteral("FlateEncode");
        break;
    case 1:
        options["ColorImageFilter"] = options["GrayImageFilter"] = QStringLiteral("DCTEncode");
        put(options, "ColorImageJPEGQuality", quality);
        put(options, "GrayImageJPEGQuality", quality);
        break;
    case 2:
        options["ColorImageFilter"] = options["GrayImageFilter"] = QStringLiteral("JPXEncode");
        put(options, "ColorImageJPXQuality", quality);
        put(options, "GrayImageJPXQuality", quality);
        break;
    default:
        raise(QStringLiteral("Unknown compression type."));
    }
}

void putResolution(QVariantMap& options, const QVariantMap& a, const QString& keyPath,
                   std::initializer_list<const char*> classes)
{
    // Any nonzero resolution turns downsampling on. 0 turns it off, and the resolution options
    // then get 72. For example, 150 gives DownsampleColorImages true and ColorImageResolution 150,
    // passed on as stored.
    const bool downsample = intValue(a, keyPath) != 0;
    const QVariant resolution = downsample ? CKeyValueTree::valueAtPath(a, keyPath) : QVariant(72);
    for (const char* imageClass : classes) {
        // Builds names such as "DownsampleGrayImages" and "GrayImageResolution" from each class
        // name.
        options[QStringLiteral("Downsample%1Images").arg(QLatin1String(imageClass))] = downsample;
        options[QStringLiteral("%1ImageResolution").arg(QLatin1String(imageClass))] = resolution;
    }
}

void putMonoCompression(QVariantMap& options, const QVariantMap& a)
{
    // A missing key reads as 0 (Flate); anything but 0 or 1 raises.
    switch (intValue(a, "monochrome.imageCompression")) {
    case 0:
        options["MonoImageFilter"] = QStringLiteral("FlateEncode");
        break;
    case 1:
        options["MonoImageFilter"] = QStringLiteral("CCITTFaxEncode");
        break;
    default:
        raise(QStringLiteral("Unknown compression type"));
    }
}

void putCleanUp(QVariantMap& options, const QVariantMap& a)
{
    // One-to-one copies; put drops an option whose setting is missing.
    static const std::pair<const char*, const char*> kCopied[] = {
        {"misc.removePrivateApplicationData", "RemovePieceInfo"},
        {"misc.removeMetadata", "RemoveMetadata"},
        {"misc.removeTagging", "RemoveStructuredPDF"},
        {"misc.removeBase14Fonts", "RemoveBase14Fonts"},
        {"misc.writeXRefStream", "WriteXRefStream"},
    };
    for (const auto& [keyPath, option] : kCopied)
        put(options, option, CKeyValueTree::valueAtPath(a, keyPath));
}

QString randomOwnerPassword()
{
    // The 32 characters are drawn from these 62 with the system generator; sizeof minus one leaves
    // the terminating zero out of the count.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString password;
    for (int i = 0; i < 32; ++i)
        password += QChar(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet - 1))]);
    return password;
}

void putSecurity(QVariantMap& options, const QVariantMap& a)
{
    // An unprotected document gets no encryption options at all.
    if (!boolValue(a, "security.protected"))
        return;
    options["encrypt"] = true;
    // Any nonzero compatibility gives 128-bit keys; 0 gives 40.
    options["keyLength"] = intValue(a, "security.compatibility") != 0 ? 128 : 40;
    QString openPassword;
    if (boolValue(a, "security.requireDocumentOpenPassword")) {
        openPassword = CKeyValueTree::valueAtPath(a, "security.documentOpenPassword").toString();
        if (openPassword.isEmpty())
            raise(QStringLiteral("The settings require a password to open the document, but the password is empty."));
        options["openPass"] = openPassword;
    }
    const bool noChanges = boolValue(a, "security.doNotAllowChanges");
    const bool noExtraction = boolValue(a, "security.doNotAllowExtraction");
    const bool noPrinting = boolValue(a, "security.doNotAllowPrinting");
    options["allowEditing"] = !noChanges;
    // Extraction governs both copying and access.
    options["allowCopying"] = options["allowAccess"] = !noExtraction;
    options["allowPrinting"] = !noPrinting;
    put(options, "ownerPass", CKeyValueTree::valueAtPath(a, "security.password"));
    // Whoever knows the open password would get full rights with such an owner password.
    const QString ownerPassword = options.value("ownerPass").toString();
    // This only happens when something is withheld. With every permission allowed, a missing or
    // empty owner password is left as it is. For example, forbidding printing with owner and open
    // password both "abc" replaces the owner password.
    if ((noChanges || noExtraction || noPrinting) && (ownerPassword.isEmpty() || ownerPassword == openPassword))
        options["ownerPass"] = randomOwnerPassword();
}

// ---- The types of the settings ----

enum class Kind { Dictionary, Integer, Boolean, Text, Url, RichText, Image, Color };

struct KeyKind {
    const char* keyPath;
    Kind kind;
};

// The security block of the basic and the advanced form.
constexpr std::pair<const char*, Kind> kSecurityKeys[] = {
    {"protected", Kind::Boolean},
    {"compatibility", Kind::Integer},
    {"requireDocumentOpenPassword", Kind::Boolean},
    {"documentOpenPassword", Kind::Text},
    {"doNotAllowChanges", Kind::Boolean},
    {"doNotAllowExtraction", Kind::Boolean},
    {"doNotAllowPrinting", Kind::Boolean},
    {"password", Kind::Text},
};

// Every key path that checkSettings tests by kind; the two security blocks are tested separately,
// from kSecurityKeys.
constexpr KeyKind kKeys[] = {
    {"version", Kind::Integer},
    {"mode", Kind::Text},
    {"icon", Kind::Image},
    {"color", Kind::Color},
    {"common", Kind::Dictionary},
    {"common.output", Kind::Dictionary},
    {"common.output.savingMethod", Kind::Integer},
    {"common.output.savingURL", Kind::Url},
    {"common.output.addSuffix", Kind::Boolean},
    {"common.output.suffix", Kind::Text},
    {"basic", Kind::Dictionary},
    {"basic.usage", Kind::Integer},
    {"basic.viewer", Kind::Dictionary},
    {"basic.viewer.tiger", Kind::Boolean},
    {"basic.viewer.acrobatSeven", Kind::Boolean},
    {"basic.viewer.iPhone", Kind::Boolean},
    {"basic.viewer.acrobatSix", Kind::Boolean},
    {"basic.viewer.acrobatFive", Kind::Boolean},
    {"basic.viewer.panther", Kind::Boolean},
    {"basic.security", Kind::Dictionary},
    {"advanced", Kind::Dictionary},
    {"advanced.color", Kind::Dictionary},
    {"advanced.color.imageCompression", Kind::Integer},
    {"advanced.color.imageJPEGQuality", Kind::Integer},
    {"advanced.color.imageResolution", Kind::Integer},
    {"advanced.monochrome", Kind::Dictionary},
    {"advanced.monochrome.imageCompression", Kind::Integer},
    {"advanced.monochrome.imageResolution", Kind::Integer},
    {"advanced.misc", Kind::Dictionary},
    {"advanced.misc.removePrivateApplicationData", Kind::Boolean},
    {"advanced.misc.removeMetadata", Kind::Boolean},
    {"advanced.misc.removeTagging", Kind::Boolean},
    {"advanced.misc.removeBase14Fonts", Kind::Boolean},
    {"advanced.misc.writeXRefStream", Kind::Boolean},
    {"advanced.security", Kind::Dictionary},
};

bool hasKind(const QVariant& value, Kind kind)
{
    switch (kind) {
    case Kind::Dictionary:
        return value.typeId() == QMetaType::QVariantMap;
    case Kind::Integer:
        return isIntegerValue(value);
    case Kind::Boolean:
        return value.typeId() == QMetaType::Bool;
    case Kind::Text:
        return value.typeId() == QMetaType::QString;
    case Kind::Url:
        return value.typeId() == QMetaType::QUrl;
    case Kind::RichText:
        return value.userType() == qMetaTypeId<CAttributedString>();
    case Kind::Image:
        return CSettingsImage::isImage(value);
    case Kind::Color:
        return value.userType() == qMetaTypeId<CColor>();
    }
    return false;
}

QString kindName(Kind kind)
{
    // Ordered as Kind is declared, because the enumerator's value is the index; a new kind needs
    // its name at the same place.
    static const char* const names[] = {"a dictionary", "an integer", "a boolean", "a text",
                                        "a URL",        "rich text",  "an image",  "a colour"};
    return QLatin1String(names[static_cast<int>(kind)]);
}

bool refuse(QString* reason, const QString& text)
{
    // reason may be null when the caller wants only the verdict; the result is always false, so
    // callers can return it directly.
    if (reason)
        *reason = text;
    return false;
}

bool checkKind(const QVariantMap& settings, const QString& keyPath, Kind kind, QString* reason)
{
    const QVariant value = CKeyValueTree::valueAtPath(settings, keyPath);
    // A missing key passes; only a present value of the wrong kind is refused.
    if (!value.isValid() || hasKind(value, kind))
        return true;
    return refuse(reason, QStringLiteral("The setting \"%1\" must hold %2.").arg(keyPath, kindName(kind)));
}

} // namespace

bool checkSettings(const QVariantMap& settings, QString* reason)
{
    for (const KeyKind& key : kKeys) {
        if (!checkKind(settings, QLatin1String(key.keyPath), key.kind, reason))
            return false;
    }
    // Each security key is tested under both prefixes, for example "basic.security.password" and
    // "advanced.security.password".
    for (const char* block : {"basic.security.", "advanced.security."}) {
        for (const auto& [name, kind] : kSecurityKeys) {
            if (!checkKind(settings, QLatin1String(block) + QLatin1String(name), kind, reason))
                return false;
        }
    }
    // The description is rich text, or plain text in documents written by hand.
    const QVariant description = settings.value(QStringLiteral("description"));
    if (description.isValid() && !hasKind(description, Kind::RichText) && !hasKind(description, Kind::Text))
        return refuse(reason, QStringLiteral("The setting \"description\" must hold rich text."));
    // The suffix ends up inside a file name: a "/" would lead the output into other folders.
    const QString suffix = CKeyValueTree::valueAtPath(settings, QStringLiteral("common.output.suffix")).toString();
    // A NUL character is refused as well.
    if (suffix.contains(QLatin1Char('/')) || suffix.contains(QChar(0)))
        return refuse(reason, QStringLiteral("The suffix of output files (\"%1\") must not hold \"/\".").arg(suffix));
    // A relative folder would be taken from wherever the program happens to run.
    const QUrl folder = CKeyValueTree::valueAtPath(settings, QStringLiteral("common.output.savingURL")).toUrl();
    // An empty URL means no folder is set and passes; a URL that is not a local file is refused
    // just like a relative path.
    if (!folder.isEmpty() && (!folder.isLocalFile() || !QDir::isAbsolutePath(CFileNaming::pathForUrl(folder))))
        return refuse(reason, QStringLiteral("The output folder \"%1\" is no absolute path.")
                                  .arg(folder.toString(QUrl::PreferLocalFile)));
    return true;
}

QVariantMap basicAsAdvanced(const QVariantMap& settings, const QVariantMap& templateAdvanced)
{
    const QVariantMap basic = settings.value("basic").toMap();
    // Works on a copy of the template: the preset overwrites its fields, then the viewers override
    // the compression and the security.
    CKeyValueTree t(templateAdvanced);
    applyUsagePreset(t, intValue(basic, "usage"));
    applyViewers(t, basic);
    return t.values();
}

QVariantMap etsOptions(const QVariantMap& settings, const QVariantMap& templateAdvanced)
{
    // Any mode other than "basic", including a missing one, reads the advanced block.
    const bool basicMode = settings.value("mode").toString() == QLatin1String("basic");
    const QVariantMap a = basicMode ? basicAsAdvanced(settings, templateAdvanced) : settings.value("advanced").toMap();
    QVariantMap options;
    // Each step reads the same advanced dictionary and writes option names of its own; the first
    // raise abandons the whole mapping.
    putColorCompression(options, a);
    putResolution(options, a, "color.imageResolution", {"Color", "Gray"});
    putMonoCompression(options, a);
    putResolution(options, a, "monochrome.imageResolution", {"Mono"});
    putCleanUp(options, a);
    putSecurity(options, a);
    // Only in basic mode, and only when phones and tablets are among the viewers.
    if (basicMode && boolValue(settings.value("basic").toMap(), "viewer.iPhone"))
        options["PreventGrowth"] = false;
    return options;
}

namespace {

// The numbers of the advanced block that become ranged engine options, with the options they
// feed and the words the pages use for them.
struct RangedSetting {
    const char* keyPath;
    // The engine options this number feeds; its allowed range is where all of their ranges
    // overlap.
    std::initializer_list<const char*> options;
    const char* label;
    bool zeroKeeps; // 0 turns downsampling off; the options then get 72
};

// Only these three advanced numbers have engine ranges. The quality feeds four options, JPEG and
// JPEG 2000 for colour and gray.
const RangedSetting kRangedSettings[] = {
    {"color.imageJPEGQuality",
     {"ColorImageJPEGQuality", "GrayImageJPEGQuality", "ColorImageJPXQuality", "GrayImageJPXQuality"},
     "The quality of colour and gray images",
     false},
    {"color.imageResolution",
     {"ColorImageResolution", "GrayImageResolution"},
     "The resolution of colour and gray images",
     true},
    {"monochrome.imageResolution", {"MonoImageResolution"}, "The resolution of black-and-white images", true},
};

// Returns null for a key path that is not in the table.
const RangedSetting* rangedSetting(const QString& keyPath)
{
    for (const RangedSetting& setting : kRangedSettings) {
        if (keyPath == QLatin1String(setting.keyPath))
            return &setting;
    }
    return nullptr;
}

// The reverse lookup, which lets rangeProblem name an option in the words of its setting.
const RangedSetting* settingOfOption(const QString& option)
{
    for (const RangedSetting& setting : kRangedSettings) {
        for (const char* tag : setting.options) {
            if (option == QLatin1String(tag))
                return &setting;
        }
    }
    return nullptr;
}

// The whole numbers within the range, as far as 32 bits reach.
std::pair<double, double> integerBounds(const EngineOptionRange& range)
{
    // For example, an included 5 gives 5, an excluded 0 gives 1, and an excluded 4.5 gives 5.
    double low = range.minimumIncluded ? std::ceil(range.minimum) : std::floor(range.minimum) + 1;
    // An infinite maximum becomes INT32_MAX; otherwise floor takes the largest whole number not
    // above the maximum.
    double high = std::isinf(range.maximum) ? double(INT32_MAX) : std::floor(range.maximum);
    return {std::max(low, double(INT32_MIN)), std::min(high, double(INT32_MAX))};
}

} // namespace

std::optional<SettingRange> engineRange(const QString& advancedKeyPath)
{
    const RangedSetting* setting = rangedSetting(advancedKeyPath);
    if (!setting)
        return std::nullopt;
    // Starts from the whole 32-bit range and narrows it with each option that has a range.
    double low = INT32_MIN, high = INT32_MAX;
    bool ranged = false;
    for (const char* tag : setting->options) {
        // Options with no entry in the range table do not narrow anything.
        if (const EngineOptionRange* range = EngineOptionRangeOf(tag)) {
            const auto [lowest, highest] = integerBounds(*range);
            low = std::max(low, lowest);
            high = std::min(high, highest);
            ranged = true;
        }
    }
    // Nothing is returned when no option has a range, or when the ranges do not overlap (for
    // example 5–100 and 200–300).
    if (!ranged || low > high)
        return std::nullopt;
    // The int conversions are exact, because integerBounds kept both ends within 32 bits.
    return SettingRange{int(low), int(high), setting->zeroKeeps};
}

QString engineProblem(const QVariantMap& settings, const QVariantMap& templateAdvanced)
{
    QVariantMap options;
    try {
        // A CException from the mapping becomes the answer; ranges are checked only once the
        // mapping succeeds.
        options = etsOptions(settings, templateAdvanced);
    } catch (const CException& e) {
        return e.reason();
    }
    return rangeProblem(options);
}

QString rangeProblem(const QVariantMap& options)
{
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // Latin-1, because the range table is looked up with C strings.
        const QByteArray tag = it.key().toLatin1();
        const EngineOptionRange* range = EngineOptionRangeOf(tag.constData());
        // Options without a range, and values that isNumberValue does not accept, are skipped.
        if (!range || !isNumberValue(it.value()) || EngineOptionRangeContains(*range, it.value().toDouble()))
            continue;
        const RangedSetting* setting = settingOfOption(it.key());
        QString allowed = QString::fromStdString(EngineOptionRangeText(*range));
        if (setting && setting->zeroKeeps)
            allowed += QStringLiteral(", or Keep");
        // An option that belongs to no setting is named by its tag, as in "The option X is 7; it
        // must be …".
        return QStringLiteral("%1 is %2; it must be %3.")
            .arg(setting ? QString::fromLatin1(setting->label) : QStringLiteral("The option %1").arg(it.key()),
                 it.value().toString(), allowed);
    }
    // QVariantMap iterates in key order, so the problem reported is the one whose option name
    // sorts first.
    return QString();
}

} // namespace SettingsMapping
