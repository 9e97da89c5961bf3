/*
 * Implements the base gatherer, which turns every settings change into informationChanged and by
 * default gives no element. The root gatherer builds the gatherers named in the configuration's
 * "informationGatherers" map only once, the first time a configuration exists. It links each one
 * to itself, updates it and forwards its change signal. Its information() wraps the elements of
 * the enabled gatherers in "root" and leaves out any gatherer that throws.
 */
#include "crashreporter/Source/Gatherers/InformationGatherer.h"

#include "crashreporter/Source/CrashReporterDefaults.h"
#include "crashreporter/Source/Gatherers/Gatherers.h"

#include <QDebug>

#include <stdexcept>

CInformationGatherer::CInformationGatherer(const QString &name, QObject *parent) : CHelperObject(name, parent)
{
    // Any change of a gatherer's settings therefore reaches the reporter as changed information,
    // and the cached report is dropped.
    connect(this, &CHelperObject::settingsChanged, this, &CInformationGatherer::informationChanged);
}

std::optional<CXMLElement> CInformationGatherer::information() { return std::nullopt; }

CRootInformationGatherer::CRootInformationGatherer(const QString &name, CCrashReporterDefaults *configuration,
                                                   QObject *parent)
    : CInformationGatherer(name, parent), m_configuration(configuration)
{}

namespace {

template <class Gatherer>
std::function<CInformationGatherer *(const QString &)> maker(QObject *parent)
{
    // The gatherers made here are children of the root gatherer and are deleted with it.
    return [parent](const QString &name) { return new Gatherer(name, parent); };
}

} // namespace

const QMap<QString, CInformationGatherer *> &CRootInformationGatherer::gatherers()
{
    // m_built is set only once a configuration exists, so calls before that return an empty map
    // and try again later.
    if (m_built)
        return m_gatherers;
    const std::optional<QVariantMap> configuration = m_configuration->defaults();
    if (!configuration)
        return m_gatherers;
    m_built = true;
    const QMap<QString, std::function<CInformationGatherer *(const QString &)>> classes{
        {QStringLiteral("CBasicInformationGatherer"), maker<CBasicInformationGatherer>(this)},
        {QStringLiteral("CContactInformationGatherer"), maker<CContactInformationGatherer>(this)},
        {QStringLiteral("CCrashLogGatherer"), maker<CCrashLogGatherer>(this)},
        {QStringLiteral("CPreferencesGatherer"), maker<CPreferencesGatherer>(this)},
        {QStringLiteral("CSystemProfilerGatherer"), maker<CSystemProfilerGatherer>(this)},
        {QStringLiteral("CUserInformationGatherer"), maker<CUserInformationGatherer>(this)},
    };
    m_gatherers = makeHelpers(configuration->value(QStringLiteral("informationGatherers")).toMap(), classes);
    for (CInformationGatherer *gatherer : std::as_const(m_gatherers)) {
        gatherer->setRootInformationGatherer(this);
        gatherer->update();
        connect(gatherer, &CInformationGatherer::informationChanged, this, &CInformationGatherer::informationChanged);
    }
    return m_gatherers;
}

void CRootInformationGatherer::setTargetBundlePath(const QString &path)
{
    m_targetBundlePath = path;
    // The reporter's connection turns this signal into a reset of the cached report.
    emit informationChanged();
}

std::optional<CXMLElement> CRootInformationGatherer::information()
{
    CXMLElement root(QStringLiteral("root"));
    // A QMap iterates in key order, so the elements follow the sorted gatherer names, not the
    // order in the configuration.
    for (auto it = gatherers().cbegin(); it != gatherers().cend(); ++it) {
        if (!(*it)->enabled())
            continue;
        try {
            if (std::optional<CXMLElement> element = (*it)->information())
                root.appendChild(*element);
        } catch (const std::exception &failure) {
            // Only this gatherer's element is lost, and the others are still gathered; only
            // std::exception is caught.
            qWarning().noquote() << "The gatherer" << it.key() << "failed and is left out:" << failure.what();
        }
    }
    return root;
}
