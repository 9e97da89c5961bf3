/*
 * Finds the application's bundle folder and reads its Info.plist into a dictionary. Every folder
 * path is then derived from the cleaned bundle path by appending a fixed name.
 */
#include "Application/Source/Foundation/Bundle.h"

#include "Application/Source/PropertyList/PropertyList.h"

#include <QDir>
#include <QFileInfo>

CBundle::CBundle(const QString& bundlePath) : m_path(QDir::cleanPath(bundlePath))
{
    CPropertyListLimits limits;
    // An unreadable file, or one whose root is not a dictionary, leaves m_valid false and m_info
    // empty, so infoValue answers an invalid QVariant.
    limits.maxBytes = 1024 * 1024;
    std::optional<QVariant> info = CPropertyList::readFile(infoPlistPath(), nullptr, limits);
    if (info && info->typeId() == QMetaType::QVariantMap) {
        m_info = info->toMap();
        m_valid = true;
    }
}

const CBundle& CBundle::mainBundle()
{
    // A function-local static is built once, on the first call, so later changes to VANTRIM_BUNDLE
    // do not move it.
    static const CBundle bundle(mainBundlePath());
    return bundle;
}

QString CBundle::mainBundlePath()
{
    const QString overridden = qEnvironmentVariable("VANTRIM_BUNDLE");
    if (!overridden.isEmpty())
        return QDir::cleanPath(QDir(overridden).absolutePath());
    // <bundle>/Contents/bin/<program>
    const QFileInfo program(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    // For /opt/X/Contents/bin/vantrim the walk up through bin and Contents gives /opt/X. A program
    // anywhere else gives an empty path.
    QDir folder = program.absoluteDir();
    if (folder.dirName() != QLatin1String("bin") || !folder.cdUp() || folder.dirName() != QLatin1String("Contents") ||
        !folder.cdUp())
        return QString();
    return folder.absolutePath();
}

QString CBundle::contentsPath() const { return m_path + QStringLiteral("/Contents"); }

QString CBundle::executablesPath() const { return contentsPath() + QStringLiteral("/bin"); }

QString CBundle::resourcesPath() const { return contentsPath() + QStringLiteral("/Resources"); }

QString CBundle::sharedSupportPath() const { return contentsPath() + QStringLiteral("/SharedSupport"); }

QString CBundle::infoPlistPath() const { return contentsPath() + QStringLiteral("/Info.plist"); }

QString CBundle::pathForResource(const QString& name, const QString& type) const
{
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    // Names that could leave Resources are refused. "Settings/Email" passes, while "/x" and "../x"
    // give an empty path.
    if (file.isEmpty() || file.startsWith(QLatin1Char('/')) ||
        file.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return QString();
    const QString path = resourcesPath() + QLatin1Char('/') + file;
    return QFileInfo::exists(path) ? path : QString();
}

QString CBundle::helpBookPath() const
{
    const QString name = infoValue(QStringLiteral("CFBundleHelpBookName")).toString();
    return name.isEmpty() ? QString() : pathForResource(name, QStringLiteral("pdf"));
}
