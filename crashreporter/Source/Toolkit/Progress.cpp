/*
 * Holds a progress state whose setters emit a change signal for their property. Any change to the
 * bounds or to the value also emits percentileValueChanged, because the percentage is derived from
 * all three.
 */
#include "crashreporter/Source/Toolkit/Progress.h"

#include <QGuiApplication>
#include <QIcon>

#include <cmath>
#include <limits>

// Starts with no known value: setDoubleValue(NaN) turns determinate off, so the progress shows as
// indeterminate with a percentage of 0.
CProgress::CProgress(QObject *parent) : QObject(parent)
{
    m_determinate = true;
    m_doubleValue = 0.0;
    setDoubleValue(std::numeric_limits<double>::quiet_NaN());
}

void CProgress::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void CProgress::setDeterminate(bool determinate)
{
    if (determinate == m_determinate)
        return;
    m_determinate = determinate;
    emit determinateChanged();
}

void CProgress::setMinValue(double value)
{
    m_minValue = value;
    emit minValueChanged();
    emit percentileValueChanged();
}

void CProgress::setMaxValue(double value)
{
    m_maxValue = value;
    emit maxValueChanged();
    emit percentileValueChanged();
}

void CProgress::setDoubleValue(double value)
{
    setDeterminate(!std::isnan(value));
    m_doubleValue = value;
    emit doubleValueChanged();
    emit percentileValueChanged();
}

double CProgress::percentileValue() const
{
    if (std::isnan(m_minValue) || std::isnan(m_maxValue) || std::isnan(m_doubleValue))
        return 0.0;
    // For example, minValue 0, maxValue 4 and doubleValue 1 give 25. With minValue equal to
    // maxValue the division yields infinity or NaN, which is reported as 0.
    const double percent = (m_doubleValue - m_minValue) / (m_maxValue - m_minValue) * 100.0;
    return std::isfinite(percent) ? percent : 0.0;
}

QVariantMap CProgress::userInfo()
{
    if (m_userInfo.isEmpty())
        m_userInfo.insert(QStringLiteral("icon"), QVariant::fromValue(QGuiApplication::windowIcon()));
    return m_userInfo;
}

void CProgress::setUserInfo(const QVariantMap &userInfo)
{
    m_userInfo = userInfo;
    emit userInfoChanged();
}
