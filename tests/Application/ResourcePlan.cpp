/*
 * Builds, in code, the expected bytes of each shipped resource file: settings templates and
 * defaults as nested QVariantMaps, engine option defaults read from the engine's option table,
 * registration defaults, and icons painted with QPainter. Small helpers assemble the nested
 * blocks. templateSettings is the complete base that basicSettings copies and then overrides for
 * each default. files() is the one path out: it serializes each map with the XML value serializer
 * or the property-list writer, encodes each image as PNG, and keys every result by its path
 * relative to the resources folder. Each call rebuilds every value from scratch, so nothing is
 * shared between calls but constants.
 */
#include "tests/Application/ResourcePlan.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <charconv>
#include <cmath>
#include <functional>

#include "Application/Source/AttributedString.h"
#include "Application/Source/Color.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/ValueXMLSerializer.h"
#include "engine/options/EngineOptionTable.h"

namespace ResourcePlan {

namespace {

// Side length in pixels of every icon; all sheet and mark coordinates below stay within it, the
// largest being 60.
constexpr int kIconSize = 64;

// A relative folder lies in the application support folder.
const QString kPDFServicesFolder = QStringLiteral("PDF Services");

QImage blankIcon()
{
    // A format with an alpha channel is needed so that the transparent fill leaves everything
    // outside the sheet see-through in the saved PNG.
    QImage image(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// A rounded sheet of paper with a folded corner: the shape every icon starts from.
void drawSheet(QPainter& p, const QColor& paper)
{
    // The outline runs from the top-left corner (12,4) to where the fold starts (40,4), cuts
    // diagonally to (54,18), then goes down to (54,60) and back, so the top-right corner is cut
    // off.
    QPainterPath sheet;
    sheet.moveTo(12, 4);
    sheet.lineTo(40, 4);
    sheet.lineTo(54, 18);
    sheet.lineTo(54, 60);
    sheet.lineTo(12, 60);
    sheet.closeSubpath();
    p.setPen(QPen(QColor(60, 60, 60), 2));
    p.setBrush(paper);
    p.drawPath(sheet);
    // The fold is a separate grey triangle laid over the cut corner, drawn with the same pen so
    // that its edges line up with the outline.
    p.setBrush(QColor(200, 200, 200));
    p.drawPolygon(QPolygonF({QPointF(40, 4), QPointF(40, 18), QPointF(54, 18)}));
}

// Shared frame for every icon: a transparent canvas, the sheet in the given paper colour, then the
// callback paints its mark on top through the same painter.
QImage drawIcon(const QColor& paper, const std::function<void(QPainter&)>& mark)
{
    QImage image = blankIcon();
    QPainter p(&image);
    // Set before the sheet is drawn, so both the outline and the mark are antialiased.
    p.setRenderHint(QPainter::Antialiasing);
    drawSheet(p, paper);
    mark(p);
    return image;
}

QImage envelopeIcon()
{
    return drawIcon(QColor(255, 250, 235), [](QPainter& p) {
        p.setPen(QPen(QColor(30, 90, 170), 2));
        p.setBrush(QColor(210, 230, 250));
        p.drawRect(18, 30, 30, 20);
        p.drawPolyline(QPolygonF({QPointF(18, 30), QPointF(33, 42), QPointF(48, 30)}));
    });
}

QImage globeIcon()
{
    return drawIcon(QColor(240, 250, 240), [](QPainter& p) {
        p.setPen(QPen(QColor(20, 120, 60), 2));
        p.setBrush(QColor(200, 240, 210));
        p.drawEllipse(QPointF(33, 38), 14, 14);
        p.drawEllipse(QPointF(33, 38), 6, 14);
        p.drawLine(19, 38, 47, 38);
    });
}

QImage printerIcon()
{
    return drawIcon(QColor(245, 245, 250), [](QPainter& p) {
        p.setPen(QPen(QColor(80, 80, 80), 2));
        p.setBrush(QColor(180, 180, 190));
        p.drawRect(18, 34, 30, 14);
        p.setBrush(Qt::white);
        p.drawRect(23, 26, 20, 8);
        p.drawRect(23, 44, 20, 10);
    });
}

QImage starIcon()
{
    return drawIcon(QColor(255, 255, 240), [](QPainter& p) {
        QPolygonF star;
        // Ten points alternate between outer radius 15 (even i) and inner radius 6 (odd i), 36
        // degrees apart and starting straight up; y is subtracted because image y grows downward.
        // For i=0 this gives (33, 23), the top tip; for i=1, at 126 degrees, it gives about (29.5,
        // 33.1).
        for (int i = 0; i < 10; ++i) {
            const double r = (i % 2) ? 6.0 : 15.0;
            const double a = M_PI / 2 + i * M_PI / 5;
            star << QPointF(33 + r * std::cos(a), 38 - r * std::sin(a));
        }
        p.setPen(QPen(QColor(190, 130, 0), 2));
        p.setBrush(QColor(250, 200, 40));
        p.drawPolygon(star);
    });
}

// The output block is shared by the template and, through it, by every default: saving method 1,
// an empty URL, and a suffix added to the output name.
QVariantMap output()
{
    return {{"savingMethod", 1}, {"savingURL", QUrl()}, {"addSuffix", true}, {"suffix", " (shrunk)"}};
}

// Flags are taken in argument order; the template passes true only for the first, second and
// fourth keys.
QVariantMap viewers(bool tiger, bool acrobatSeven, bool iPhone, bool acrobatSix, bool acrobatFive, bool panther)
{
    return {{"tiger", tiger},           {"acrobatSeven", acrobatSeven}, {"iPhone", iPhone},
            {"acrobatSix", acrobatSix}, {"acrobatFive", acrobatFive},   {"panther", panther}};
}

// Advanced-mode defaults: separate colour and monochrome image settings, the cleanup switches, and
// its own copy of the security block.
QVariantMap advancedBlock()
{
    return {
        {"color", QVariantMap{{"imageCompression", 1}, {"imageJPEGQuality", 75}, {"imageResolution", 96}}},
        {"monochrome", QVariantMap{{"imageCompression", 1}, {"imageResolution", 150}}},
        {"misc", QVariantMap{{"removePrivateApplicationData", true},
                             {"removeMetadata", true},
                             {"removeTagging", true},
                             {"removeBase14Fonts", true},
                             {"writeXRefStream", true}}},
        {"security", securityBlock()},
    };
}

// Starting from the full template makes sure every key exists; only the description, icon, colour
// and basic.usage are changed.
QVariantMap basicSettings(int usage, const QString& description, const QImage& icon, const CColor& color)
{
    QVariantMap settings = templateSettings();
    settings["description"] = QVariant::fromValue(CAttributedString(description));
    settings["icon"] = icon;
    settings["color"] = QVariant::fromValue(color);
    // toMap() returns a copy, so the nested map is changed and then written back; writing into the
    // copy alone would leave settings unchanged.
    QVariantMap basic = settings["basic"].toMap();
    basic["usage"] = usage;
    settings["basic"] = basic;
    return settings;
}

// The table's default text of an option as a value of the option's type.
QVariant typedDefault(const ETSopt_entry& row)
{
    // A boolean is true only for the exact text "true"; any other text, including "True" or "1",
    // gives false.
    const std::string text = row.value;
    switch (row.type) {
    case etsopt_boolean:
        return text == "true";
    case etsopt_int:
        // std::stoi throws when the text does not start with a number or is outside the int range,
        // which stops the whole run.
        return std::stoi(text);
    case etsopt_float: {
        double value = 0;
        // from_chars leaves value at 0 when the text does not start with a number, and it ignores
        // any text after the number.
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    // Every other option type keeps its table text as a string.
    default:
        return QString::fromStdString(text);
    }
}

} // namespace

// Security defaults: unprotected, compatibility 1, no restrictions, and both passwords empty. Used
// both in the template's basic block and in the advanced block.
QVariantMap securityBlock()
{
    return {{"protected", false},
            {"compatibility", 1},
            {"requireDocumentOpenPassword", false},
            {"documentOpenPassword", QString()},
            {"doNotAllowChanges", false},
            {"doNotAllowExtraction", false},
            {"doNotAllowPrinting", false},
            {"password", QString()}};
}

// This map must hold every settings key, because basicSettings only overrides entries on top of
// it. The icon is the placeholder drawing.
QVariantMap templateSettings()
{
    return {
        {"version", 2},
        {"mode", "basic"},
        {"description", QVariant::fromValue(CAttributedString())},
        {"icon", placeholderImage()},
        {"color", QVariant::fromValue(*CColor::white(0.0f, 0.0f))},
        {"common", QVariantMap{{"output", output()}}},
        {"basic", QVariantMap{{"usage", 2},
                              {"viewer", viewers(true, true, false, true, false, false)},
                              {"security", securityBlock()}}},
        {"advanced", advancedBlock()},
    };
}

// The three defaults differ in usage (0, 2, 4), description, icon and colour. QMap sorts them by
// key, so files() writes Email, Print and Web in that order.
QMap<QString, QVariantMap> defaultSettings()
{
    return {
        {"Email", basicSettings(0, "Smallest files, for sending by e-mail.", envelopeIcon(),
                                *CColor::rgb(0.2f, 0.4f, 0.8f, 0.25f))},
        {"Web", basicSettings(2, "Small files for web pages, sharp on screen.", globeIcon(),
                              *CColor::rgb(0.1f, 0.6f, 0.3f, 0.25f))},
        {"Print", basicSettings(4, "Good quality for printing.", printerIcon(), *CColor::white(0.5f, 0.25f))},
    };
}

// These tags are looked up in the engine's option table; a tag the table lacks is simply absent
// from pdfToolDefaults.
QStringList pdfToolDefaultTags()
{
    return {"MonoImageDownsampleType",
            "MonoImageDownsampleThreshold",
            "MonoImageFlateLevel",
            "EncodeMonoImages",
            "GrayImageDownsampleType",
            "GrayImageDownsampleThreshold",
            "GrayImageFlateLevel",
            "EncodeGrayImages",
            "ColorImageDownsampleType",
            "ColorImageDownsampleThreshold",
            "ColorImageFlateLevel",
            "EncodeColorImages",
            "ColorTransform",
            "ColorPredictor",
            "RemoveDuplicateObjects",
            "RecompressStreams",
            "RecompressStreamsFlateLevel",
            "RemoveThumbnails",
            "RemoveAllFonts",
            "PreventGrowth",
            "allowNotes",
            "allowFill",
            "allowAssem",
            "allowHQPrint"};
}

QVariantMap pdfToolDefaults()
{
    const QStringList tags = pdfToolDefaultTags();
    QVariantMap defaults;
    // The table ends at the first entry whose tag is null. Only rows whose tag is in the list are
    // kept, converted to typed values; a tag appearing twice would keep its last value, since
    // insert replaces.
    for (const ETSopt_entry* row = EngineOptionTable(); row->tag; ++row) {
        if (tags.contains(QLatin1String(row->tag)))
            defaults.insert(QString::fromLatin1(row->tag), typedDefault(*row));
    }
    return defaults;
}

// Four named icons; the star is used only here, not by any default settings.
QMap<QString, QImage> avatarIcons()
{
    return {{"Envelope", envelopeIcon()}, {"Globe", globeIcon()}, {"Printer", printerIcon()}, {"Star", starIcon()}};
}

// A grey dashed rounded square with no fill marks an empty icon slot; templateSettings uses it as
// its icon.
QImage placeholderImage()
{
    return drawIcon(QColor(250, 250, 250), [](QPainter& p) {
        p.setPen(QPen(QColor(150, 150, 150), 2, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(20, 26, 26, 26, 4, 4);
    });
}

// Every flag starts false and the default document starts empty. The folder name is relative, as
// kPDFServicesFolder notes.
QVariantMap registrationDefaults()
{
    return {{"DeactivateCrashReporter", false},
            {"firstLaunch", false},
            {"avatarsInstalled", false},
            {"oldSettingsUpgraded", false},
            {"AlwaysSkipEncryptedPDFFiles", false},
            {"debugLogETSOPT", false},
            {"debugmenu", false},
            {"defaultDocument", QString()},
            {"PDFServicesFolder", kPDFServicesFolder}};
}

namespace {

// An empty result counts as failure and aborts the whole run through qFatal with the serializer's
// message, so files() never returns an empty serialized file.
QByteArray serialized(const QVariant& value)
{
    QString error;
    const QByteArray bytes = CValueXMLSerializer::serializer().serializeObjectAsData(value, &error);
    if (bytes.isEmpty())
        qFatal("%s", qPrintable(error));
    return bytes;
}

// Encodes into memory through a QBuffer, so no file on disk is touched.
QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

QMap<QString, QByteArray> files()
{
    // Keys always use '/' as the separator. Each default settings map and each avatar icon gets
    // one file, named after its map key.
    QMap<QString, QByteArray> files;
    files["Template.vantrim4"] = serialized(templateSettings());
    const QMap<QString, QVariantMap> defaults = defaultSettings();
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        files["Default Settings/" + it.key() + ".vantrim4"] = serialized(it.value());
    files["PDFToolDefaults.vlist"] = serialized(pdfToolDefaults());
    // Registration defaults go through the property-list writer rather than the value serializer,
    // so this file is a plain XML property list.
    files["RegistrationDefaults.plist"] = CPropertyList::toXML(registrationDefaults());
    const QMap<QString, QImage> icons = avatarIcons();
    for (auto it = icons.cbegin(); it != icons.cend(); ++it)
        files["AvatarIcons/" + it.key() + ".png"] = png(it.value());
    files["Placeholder.png"] = png(placeholderImage());
    return files;
}

} // namespace ResourcePlan
