#pragma once
// The crashed application's bundle: <path>/Contents/Info.plist and <path>/Contents/Resources.

#include <QIcon>
#include <QString>
#include <QVariantMap>

class CTargetBundle {
public:
    CTargetBundle() = default;
    // Reads the bundle's Info.plist (at most 1 MiB, depth 32); a missing or bad one reads as empty.
    explicit CTargetBundle(const QString &path);

    QString bundlePath() const { return m_path; }
    QString resourcePath() const;
    const QVariantMap &infoDictionary() const { return m_info; }
    // Text values of the Info.plist, empty when absent or not text.
    QString infoText(const QString &key) const;
    QString bundleName() const { return infoText(QStringLiteral("CFBundleName")); }
    QString bundleIdentifier() const { return infoText(QStringLiteral("CFBundleIdentifier")); }

    // CFBundleDisplayName, else CFBundleName, else the folder's name.
    QString displayName() const;
    // The image CFBundleIconFile names in the resources (a plain file name), else a generic icon.
    QIcon icon() const;

private:
    QString m_path;
    QVariantMap m_info;
};
