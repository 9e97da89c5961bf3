/*
 * Implements each gatherer's information(), which builds its own element either from its stored
 * settings (defaultValue) or from the system. The root gatherer collects these elements into the
 * report. The contact gatherer falls back to account values and stores what it finds. The crash
 * log gatherer finds its log through the root's target bundle. The system profiler throws when it
 * gets no profile, and the root catches that.
 */
#include "crashreporter/Source/Gatherers/Gatherers.h"

#include "crashreporter/Source/Gatherers/CrashLogReader.h"
#include "crashreporter/Source/Gatherers/UserSources.h"
#include "crashreporter/Source/Toolkit/DataExtensions.h"
#include "crashreporter/Source/Toolkit/ReportText.h"
#include "crashreporter/Source/Toolkit/XMLElementExtensions.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QUuid>

#include <stdexcept>

QString CBasicInformationGatherer::uuid()
{
    // The UUID is made once, upper case and without braces, so every report this gatherer builds
    // carries the same one.
    if (m_uuid.isEmpty())
        m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return m_uuid;
}

std::optional<CXMLElement> CBasicInformationGatherer::information()
{
    CXMLElement basic(QStringLiteral("basic"));
    // The date is taken on each call, so a rebuilt report gets a new time; the +0000 is literal,
    // which fits because the time is UTC.
    basic.appendChild(textElement(
        QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"))));
    basic.appendChild(textElement(QStringLiteral("uuid"), uuid()));
    return basic;
}

QString CContactInformationGatherer::settingOr(const QString &key, QString (*fallback)())
{
    const QVariant stored = defaultValue(key);
    // Only a key that was never stored is invalid; a stored empty string is kept, and the fallback
    // is not asked again.
    if (stored.isValid())
        return stored.toString();
    const QString found = fallback();
    // Keeping what was found changes no information, and the report being built must not be
    // dropped for it.
    const QSignalBlocker quiet(this);
    setDefaultValue(key, found);
    return found;
}

QString CContactInformationGatherer::fullName() { return settingOr(QStringLiteral("fullName"), accountFullName); }

QString CContactInformationGatherer::email() { return settingOr(QStringLiteral("email"), accountEmail); }

std::optional<CXMLElement> CContactInformationGatherer::information()
{
    CXMLElement contact(QStringLiteral("contact"));
    contact.appendChild(textElement(QStringLiteral("fullName"), fullName()));
    contact.appendChild(textElement(QStringLiteral("email"), email()));
    return contact;
}

QString CCrashLogGatherer::pathForCrashLog()
{
    // Only a gatherer that the root has linked to itself can find the bundle.
    if (!rootInformationGatherer())
        return {};
    const QString path = crashLogPathForBundleName(rootInformationGatherer()->targetBundle().bundleName());
    // The path is given only when the file exists; otherwise the result is empty.
    return !path.isEmpty() && QFileInfo(path).exists() ? path : QString();
}

std::optional<CXMLElement> CCrashLogGatherer::information()
{
    CXMLElement crashLog(QStringLiteral("crashLog"));
    const QString path = pathForCrashLog();
    // When there is no path or the reader refuses the file, the element has empty text, an empty
    // "path" and logCount 0.
    const std::optional<CCrashLogContents> contents = path.isEmpty() ? std::nullopt : readCrashLog(path);
    crashLog.setText(contents ? contents->text : QString());
    crashLog.setAttribute(QStringLiteral("path"), contents ? reportText(path) : QString());
    crashLog.setAttribute(QStringLiteral("logCount"), QString::number(contents ? contents->entries : 0));
    crashLog.setAttribute(QStringLiteral("confidential"), QStringLiteral("no"));
    return crashLog;
}

std::optional<CXMLElement> CPreferencesGatherer::information()
{
    const QString path = preferencesPath(defaultValue(QStringLiteral("path")).toString());
    const std::optional<QByteArray> bytes = path.isEmpty() ? std::nullopt : readPreferencesFile(path);
    // Each step runs only if the one before it succeeded; any failure leaves the text empty, while
    // the attributes are still set.
    const std::optional<QByteArray> compressed = bytes ? asGzipCompressedData(*bytes) : std::nullopt;
    const std::optional<QByteArray> text = compressed ? asBase64EncodedData(*compressed) : std::nullopt;
    CXMLElement preferences(QStringLiteral("preferences"));
    // Base64 output is plain ASCII, so decoding it as Latin-1 keeps it unchanged.
    preferences.setText(QString::fromLatin1(text.value_or(QByteArray())));
    preferences.setAttribute(QStringLiteral("source"), reportText(path));
    preferences.setAttribute(QStringLiteral("encoding"), QStringLiteral("base64"));
    preferences.setAttribute(QStringLiteral("compression"), QStringLiteral("gz"));
    preferences.setAttribute(QStringLiteral("confidential"), QStringLiteral("unknown"));
    return preferences;
}

std::optional<CXMLElement> CSystemProfilerGatherer::information()
{
    const std::optional<QString> profile = systemProfileText(m_sources);
    // This throws rather than returning nothing; the root gatherer logs the failure and leaves the
    // element out.
    if (!profile)
        throw std::runtime_error("Could not get system profile");
    return textElement(QStringLiteral("systemProfile"), *profile);
}

std::optional<CXMLElement> CUserInformationGatherer::information()
{
    CXMLElement user(QStringLiteral("user"));
    user.appendChild(textElement(QStringLiteral("subject"), subject()));
    user.appendChild(textElement(QStringLiteral("details"), details()));
    user.appendChild(textElement(QStringLiteral("problemType"), problemType()));
    return user;
}
