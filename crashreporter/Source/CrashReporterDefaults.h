#pragma once
// The reporter's configuration: a property list in the crashed application's resources, named by
// the Info.plist key QuorvelCrashReporterDefaultsFilename, else "QuorvelCrashReporterDefaults.plist".

#include <QString>
#include <QVariantMap>

#include <optional>

class CCrashReporterDefaults {
public:
    static inline const QString kDefaultFileName = QStringLiteral("QuorvelCrashReporterDefaults.plist");

    // The configuration of the running reporter (CCrashReporter::instance()), or null.
    static CCrashReporterDefaults *instance();

    // The bundle the configuration is read from; a new bundle drops a configuration not read yet.
    void setTargetBundlePath(const QString &path) { m_targetBundlePath = path; }
    // The configuration dictionary, read on first use; nothing ("Could not find any defaults."
    // in the log) while no file exists or parses, and the next call tries again.
    std::optional<QVariantMap> defaults();
    // Replaces the configuration (for a configuration made in code).
    void setDefaults(const QVariantMap &defaults) { m_defaults = defaults; }

private:
    std::optional<QVariantMap> readConfiguration() const;

    QString m_targetBundlePath;
    std::optional<QVariantMap> m_defaults;
};
