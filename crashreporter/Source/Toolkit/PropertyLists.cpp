/*
 * Reads a property list within the reporter's limits and keeps it only when its root is a
 * dictionary; otherwise readFile's reason, or the type reason, goes to *error.
 */
#include "crashreporter/Source/Toolkit/PropertyLists.h"

std::optional<QVariantMap> readPropertyListDictionary(const QString &path, QString *error)
{
    const std::optional<QVariant> value = CPropertyList::readFile(path, error, kReporterPropertyListLimits);
    if (!value)
        return std::nullopt;
    if (value->typeId() != QMetaType::QVariantMap) {
        if (error)
            *error = QStringLiteral("the property list is no dictionary");
        return std::nullopt;
    }
    return value->toMap();
}
