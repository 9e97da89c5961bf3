/*
 * Finds and caches the reporter's configuration. instance() reaches it through the running
 * reporter. defaults() reads the file lazily and keeps only a successful result, so a missing or
 * broken file is tried again on the next call. readConfiguration takes the file name from the
 * bundle's Info.plist key or the default name, refuses names that isPlainFileName rejects, and
 * parses the file found in the bundle's resource folder.
 */
#include "crashreporter/Source/CrashReporterDefaults.h"

#include "crashreporter/Source/CrashReporter.h"
#include "crashreporter/Source/Toolkit/PropertyLists.h"
#include "crashreporter/Source/Toolkit/ReportText.h"
#include "crashreporter/Source/Toolkit/TargetBundle.h"

#include <QDebug>
#include <QFileInfo>

CCrashReporterDefaults *CCrashReporterDefaults::instance()
{
    CCrashReporter *reporter = CCrashReporter::instance();
    return reporter ? reporter->configuration() : nullptr;
}

std::optional<QVariantMap> CCrashReporterDefaults::defaults()
{
    // A configuration given earlier through setDefaults means the file is never read.
    if (!m_defaults)
        m_defaults = readConfiguration();
    if (!m_defaults)
        qWarning("Could not find any defaults.");
    return m_defaults;
}

std::optional<QVariantMap> CCrashReporterDefaults::readConfiguration() const
{
    // No bundle path means no file to look for.
    if (m_targetBundlePath.isEmpty())
        return std::nullopt;
    const CTargetBundle bundle(m_targetBundlePath);
    const QVariant named = bundle.infoDictionary().value(QStringLiteral("QuorvelCrashReporterDefaultsFilename"));
    const QString fileName = named.isValid() ? named.toString() : kDefaultFileName;
    if (!isPlainFileName(fileName)) {
        qWarning().noquote() << "The configuration's file name is not a plain file name:" << fileName;
        return std::nullopt;
    }
    const QString path = bundle.resourcePath() + QLatin1Char('/') + fileName;
    // A missing file gives nothing with no warning here; only a file that fails to parse is
    // logged.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QString error;
    std::optional<QVariantMap> configuration = readPropertyListDictionary(path, &error);
    if (!configuration)
        qWarning().noquote() << "Cannot read" << path << ":" << error;
    return configuration;
}
