#pragma once
// Information gatherers: each configured gatherer contributes one element to the report; the root
// gatherer builds them from the configuration and combines their elements under "root".

#include "Application/Source/PropertyList/XMLElement.h"
#include "crashreporter/Source/HelperObject.h"
#include "crashreporter/Source/Toolkit/TargetBundle.h"

#include <QMap>

#include <optional>

class CCrashReporterDefaults;
class CRootInformationGatherer;

class CInformationGatherer : public CHelperObject {
    Q_OBJECT

public:
    explicit CInformationGatherer(const QString &name, QObject *parent = nullptr);

    CRootInformationGatherer *rootInformationGatherer() const { return m_root; }
    void setRootInformationGatherer(CRootInformationGatherer *root) { m_root = root; }

    // The gatherer's element, made anew on each request; nothing in the base class. A gatherer
    // that cannot gather throws std::runtime_error.
    virtual std::optional<CXMLElement> information();
    // Called once after the gatherer is set up.
    virtual void update() {}

signals:
    void informationChanged();

private:
    CRootInformationGatherer *m_root = nullptr;
};

class CRootInformationGatherer : public CInformationGatherer {
    Q_OBJECT

public:
    CRootInformationGatherer(const QString &name, CCrashReporterDefaults *configuration, QObject *parent = nullptr);

    // The table name -> gatherer, in name order, built on first use from "informationGatherers".
    // Every configured gatherer is made, enabled or not; unknown classes are logged and left out.
    const QMap<QString, CInformationGatherer *> &gatherers();

    QString targetBundlePath() const { return m_targetBundlePath; }
    void setTargetBundlePath(const QString &path);
    CTargetBundle targetBundle() const { return CTargetBundle(m_targetBundlePath); }

    // "root" with the element of each enabled gatherer in table order; a gatherer that fails is
    // logged and left out.
    std::optional<CXMLElement> information() override;

private:
    CCrashReporterDefaults *m_configuration;
    QMap<QString, CInformationGatherer *> m_gatherers;
    bool m_built = false;
    QString m_targetBundlePath;
};
