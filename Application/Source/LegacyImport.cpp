/*
 * Imports settings files of the previous version. Every file with the legacy suffix under a folder
 * is read as a size-bounded property list, turned into a settings document through the document
 * model, and checked. It is then written under the settings folder at the same relative path with
 * the new suffix. The caller's confirm callback runs once, just before the first readable file
 * would be written; declining returns an empty list with nothing written. Each file yields an item
 * holding its source, and either its destination or an error naming the source.
 */
#include "Application/Source/LegacyImport.h"

#include "Application/Source/Foundation/Error.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/PropertyList/PropertyList.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace {

const QString kLegacySuffix = QStringLiteral("vnprcs");

// A settings file of the previous version is a small dictionary.
CPropertyListLimits legacyLimits()
{
    CPropertyListLimits limits;
    limits.maxBytes = 1024 * 1024;
    limits.maxDepth = 32;
    limits.maxElements = 100000;
    return limits;
}

QStringList legacyFiles(const QString& folder)
{
    QStringList files;
    // Hidden files count too, and subfolders are walked, so nested files keep their subfolder in
    // the destination path.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().suffix() == kLegacySuffix)
            files.append(path);
    }
    // Sorting by path makes the import order and the order of returned items independent of how
    // the directory is iterated.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<QVariantMap> readLegacyFile(const QString& path, QString* error)
{
    const std::optional<QVariant> value = CPropertyList::readFile(path, error, legacyLimits());
    if (!value)
        return std::nullopt;
    // A file that parses but whose top level is not a dictionary is rejected with its own reason.
    if (value->typeId() != QMetaType::QVariantMap) {
        *error = QStringLiteral("it holds no dictionary");
        return std::nullopt;
    }
    return value->toMap();
}

// The legacy settings as a settings document at destination.
bool writeDocument(const QVariantMap& legacy, const QString& destination, QString* error)
{
    try {
        CZederoDocumentModel model;
        model.setWithLegacySettings(legacy);
        // A value of the wrong type (or a suffix with "/") would make a document that cannot be read.
        if (!SettingsMapping::checkSettings(model.settings().values(), error))
            return false;
        CError dataError;
        const QByteArray data = model.dataOfType(QString(), &dataError);
        if (data.isEmpty()) {
            *error = dataError.localizedDescription();
            return false;
        }
        // The destination folder may be a nested subfolder that mirrors the source, so it is made
        // before writing.
        if (!CFolders::createDirectory(QFileInfo(destination).path(), CFolders::kPrivate, true)) {
            *error = QStringLiteral("the folder %1 cannot be made").arg(QFileInfo(destination).path());
            return false;
        }
        return writeFileSafely(destination, data, error);
    } catch (const CException& exception) {
        *error = exception.reason();
        return false;
    }
}

} // namespace

QString CLegacyImporter::defaultFolder() { return CFolders::dataHome() + QStringLiteral("/Vantrim 2/Processors"); }

QList<CLegacyImportItem> CLegacyImporter::importFolder(const QString& folder, const QString& settingsFolder,
                                                       const std::function<bool()>& confirm)
{
    QList<CLegacyImportItem> items;
    // Without a callback, the import counts as confirmed from the start. Unreadable files never
    // trigger the question, so a folder with only such files returns their errors without asking.
    bool confirmed = !confirm;
    for (const QString& source : legacyFiles(folder)) {
        CLegacyImportItem item{source, QString(), QString()};
        const std::optional<QVariantMap> legacy = readLegacyFile(source, &item.error);
        if (legacy && !confirmed) {
            if (!confirm())
                return {};
            confirmed = true;
        }
        if (legacy) {
            const QString relative = QDir(folder).relativeFilePath(source);
            // chopped drops the suffix but keeps the dot: "a/b.vnprcs" becomes "a/b.", then
            // "a/b.vantrim4".
            const QString destination =
                settingsFolder + QLatin1Char('/') + relative.chopped(kLegacySuffix.size()) + QStringLiteral("vantrim4");
            if (writeDocument(*legacy, destination, &item.error))
                item.destination = destination;
        }
        // The source prefix is added only when some step reported a reason.
        if (!item.error.isEmpty())
            item.error = QStringLiteral("%1 was not imported: %2").arg(source, item.error);
        items.append(item);
    }
    return items;
}
