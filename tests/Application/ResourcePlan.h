#pragma once

// What the shipped resources hold. The resources test compares the committed files with this
// plan and, with VANTRIM_WRITE_RESOURCES=1, writes them from it.

#include <QImage>
#include <QMap>
#include <QString>
#include <QVariantMap>

namespace ResourcePlan {

QVariantMap securityBlock();
// Template.vantrim4: version 2, basic mode, every settings key.
QVariantMap templateSettings();
// Default Settings/<name>.vantrim4 by name: "Email", "Web", "Print".
QMap<QString, QVariantMap> defaultSettings();
// PDFToolDefaults.vlist: the options the settings never set, at the table's defaults.
QVariantMap pdfToolDefaults();
// The option tags PDFToolDefaults.vlist holds.
QStringList pdfToolDefaultTags();
// AvatarIcons/<name>.png by name, and the "Placeholder" image.
QMap<QString, QImage> avatarIcons();
QImage placeholderImage();
// RegistrationDefaults.plist: the registered user defaults.
QVariantMap registrationDefaults();

// Every shipped file by its path relative to Application/Resources/, as the serializer (or the
// property-list and PNG writers) write it.
QMap<QString, QByteArray> files();

} // namespace ResourcePlan
