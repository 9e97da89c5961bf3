/*
 * Reads a bundle's Info.plist once, in the constructor, and answers the name and icon queries from
 * that dictionary, falling back to the folder name and a theme icon.
 */
#include "crashreporter/Source/Toolkit/TargetBundle.h"

#include "crashreporter/Source/Toolkit/PropertyLists.h"
#include "crashreporter/Source/Toolkit/ReportText.h"

#include <QDebug>
#include <QFileInfo>

CTargetBundle::CTargetBundle(const QString &path) : m_path(path)
{
    // An empty path leaves the dictionary empty without a warning.
    if (path.isEmpty())
        return;
    QString error;
    const QString infoPath = path + QStringLiteral("/Contents/Info.plist");
    if (std::optional<QVariantMap> info = readPropertyListDictionary(infoPath, &error))
        m_info = *info;
    else
        qWarning().noquote() << "Cannot read" << infoPath << ":" << error;
}

QString CTargetBundle::resourcePath() const { return m_path + QStringLiteral("/Contents/Resources"); }

QString CTargetBundle::infoText(const QString &key) const
{
    const QVariant value = m_info.value(key);
    // Values of other types, such as a number stored under the key, read as empty.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QString CTargetBundle::displayName() const
{
    for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
        const QString name = infoText(QLatin1String(key));
        if (!name.isEmpty())
            return name;
    }
    return QFileInfo(m_path).fileName();
}

QIcon CTargetBundle::icon() const
{
    const QString file = infoText(QStringLiteral("CFBundleIconFile"));
    // Only a plain file name is used, so a value such as "../x" cannot point outside Resources; a
    // name that is no existing file falls back to the theme icon.
    if (isPlainFileName(file)) {
        const QString path = resourcePath() + QLatin1Char('/') + file;
        if (QFileInfo(path).isFile())
            return QIcon(path);
    }
    return QIcon::fromTheme(QStringLiteral("application-x-executable"));
}
