#pragma once
// The six gatherers and the elements they make (element names do not depend on the names the
// configuration gives the gatherers).

#include "crashreporter/Source/Gatherers/InformationGatherer.h"
#include "crashreporter/Source/Gatherers/SystemProfile.h"

// "basic": "date" (now, UTC) and "uuid" (one UUID for the gatherer's life).
class CBasicInformationGatherer : public CInformationGatherer {
    Q_OBJECT

public:
    using CInformationGatherer::CInformationGatherer;
    QString uuid();
    std::optional<CXMLElement> information() override;

private:
    QString m_uuid;
};

// "contact": "fullName" and "email", from the settings, else the account's GECOS name and $EMAIL.
class CContactInformationGatherer : public CInformationGatherer {
    Q_OBJECT
    Q_PROPERTY(QString fullName READ fullName WRITE setFullName NOTIFY informationChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY informationChanged)

public:
    using CInformationGatherer::CInformationGatherer;
    // Both store what they found into the settings.
    QString fullName();
    void setFullName(const QString &name) { setDefaultValue(QStringLiteral("fullName"), name); }
    QString email();
    void setEmail(const QString &email) { setDefaultValue(QStringLiteral("email"), email); }
    std::optional<CXMLElement> information() override;

private:
    QString settingOr(const QString &key, QString (*fallback)());
};

// "crashLog": the last entry of <state>/CrashReporter/<CFBundleName>.crash.log, with "path",
// "logCount" and "confidential" = "no".
class CCrashLogGatherer : public CInformationGatherer {
    Q_OBJECT

public:
    using CInformationGatherer::CInformationGatherer;
    // The log's path when it exists, else empty.
    QString pathForCrashLog();
    std::optional<CXMLElement> information() override;
};

// "preferences": the file named by the setting "path" inside $XDG_CONFIG_HOME, zlib-compressed and
// in base64, with "source", "encoding", "compression" and "confidential" = "unknown".
class CPreferencesGatherer : public CInformationGatherer {
    Q_OBJECT

public:
    using CInformationGatherer::CInformationGatherer;
    std::optional<CXMLElement> information() override;
};

// "systemProfile": the allowlisted description of the system; throws "Could not get system
// profile" when lscpu fails.
class CSystemProfilerGatherer : public CInformationGatherer {
    Q_OBJECT

public:
    using CInformationGatherer::CInformationGatherer;
    void setSources(const CSystemProfileSources &sources) { m_sources = sources; }
    std::optional<CXMLElement> information() override;

private:
    CSystemProfileSources m_sources;
};

// "user": "subject", "details" and "problemType" as the user typed them.
class CUserInformationGatherer : public CInformationGatherer {
    Q_OBJECT
    Q_PROPERTY(QString subject READ subject WRITE setSubject NOTIFY informationChanged)
    Q_PROPERTY(QString details READ details WRITE setDetails NOTIFY informationChanged)
    Q_PROPERTY(QString problemType READ problemType WRITE setProblemType NOTIFY informationChanged)

public:
    using CInformationGatherer::CInformationGatherer;
    QString subject() const { return defaultValue(QStringLiteral("subject")).toString(); }
    void setSubject(const QString &text) { setDefaultValue(QStringLiteral("subject"), text); }
    QString details() const { return defaultValue(QStringLiteral("details")).toString(); }
    void setDetails(const QString &text) { setDefaultValue(QStringLiteral("details"), text); }
    QString problemType() const { return defaultValue(QStringLiteral("problemType")).toString(); }
    void setProblemType(const QString &text) { setDefaultValue(QStringLiteral("problemType"), text); }
    std::optional<CXMLElement> information() override;
};
