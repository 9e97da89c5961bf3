/*
 * Stores a helper's name, parameters and defaults; each setter replaces or inserts and then emits
 * settingsChanged, even when the value is unchanged. The enabled flag lives in the defaults under
 * "enabled".
 */
#include "crashreporter/Source/HelperObject.h"

CHelperObject::CHelperObject(const QString &name, QObject *parent) : QObject(parent), m_name(name) {}

void CHelperObject::setParameters(const QVariantMap &parameters)
{
    m_parameters = parameters;
    emit settingsChanged();
}

void CHelperObject::setDefaults(const QVariantMap &defaults)
{
    m_defaults = defaults;
    emit settingsChanged();
}

void CHelperObject::setDefaultValue(const QString &key, const QVariant &value)
{
    m_defaults.insert(key, value);
    emit settingsChanged();
}

bool CHelperObject::enabled() const { return m_defaults.value(QStringLiteral("enabled")).toBool(); }

void CHelperObject::setEnabled(bool enabled) { setDefaultValue(QStringLiteral("enabled"), enabled); }
