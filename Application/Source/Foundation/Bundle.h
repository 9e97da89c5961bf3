// The application's bundle: the folder tree that holds its programs and resources.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// A bundle is a folder <Name>/Contents with
//   Info.plist      the bundle's information dictionary (an XML property list)
//   bin/            its programs
//   Resources/      settings documents, lists and images
//   SharedSupport/  helper programs (the crash reporter, the droplet shell)
//
// mainBundle() is the bundle of the running program, found from /proc/self/exe (the
// program lies in <bundle>/Contents/bin/); the environment variable VANTRIM_BUNDLE, when
// set, names the bundle folder instead (tests and the screenshot runs use it).
//
//   const CBundle& bundle = CBundle::mainBundle();
//   QString name = bundle.infoValue("CFBundleName").toString();     // "Vantrim"
//   QString defaults = bundle.pathForResource("PDFToolDefaults", "xml");
class CBundle {
public:
    explicit CBundle(const QString& bundlePath);

    static const CBundle& mainBundle();
    // The bundle folder of the running program (or VANTRIM_BUNDLE); empty when the
    // program does not lie in a bundle.
    static QString mainBundlePath();

    // Whether the folder holds Contents/Info.plist with a dictionary.
    bool isValid() const { return m_valid; }

    const QString& bundlePath() const { return m_path; }
    QString contentsPath() const;
    QString executablesPath() const;
    QString resourcesPath() const;
    QString sharedSupportPath() const;
    QString infoPlistPath() const;

    const QVariantMap& infoDictionary() const { return m_info; }
    QVariant infoValue(const QString& key) const { return m_info.value(key); }
    QString identifier() const { return m_info.value(QStringLiteral("CFBundleIdentifier")).toString(); }

    // The path of Resources/<name>.<type> (or <name> when the type is empty), empty when
    // that file does not exist.  The name may hold sub-folders ("Settings/Email"), but
    // absolute names and ".." are refused.
    QString pathForResource(const QString& name, const QString& type = QString()) const;
    // The application's user guide: the PDF resource that Info.plist names under
    // "CFBundleHelpBookName"; empty when there is none.
    QString helpBookPath() const;

private:
    QString m_path;
    QVariantMap m_info;
    bool m_valid = false;
};
