#include "Application/Source/AppKit/Progress.h"

#include <cfenv>
#include <climits>

void CProgress::setStatus(const QString& status)
{
    m_status = status; // observers hear of every change, also of an equal text
    emit statusChanged(status);
}

void CProgress::setMinValue(double value)
{
    m_min = value;
    emit minValueChanged(value);
    emit percentileValueChanged(percentileValue());
}

void CProgress::setMaxValue(double value)
{
    m_max = value;
    emit maxValueChanged(value);
    emit percentileValueChanged(percentileValue());
}

void CProgress::setDoubleValue(double value)
{
    m_value = value;
    const bool determinate = !std::isnan(value);
    if (determinate != m_determinate) {
        m_determinate = determinate;
        emit determinateChanged(determinate);
    }
    emit doubleValueChanged(value);
    emit percentileValueChanged(percentileValue());
}

int CProgress::percentileValue() const
{
    const double percent = (m_value - m_min) / (m_max - m_min) * 100.0;
    if (!std::isfinite(percent)) // NaN among the three, or max == min
        return 0;
    // rint rounds a half to the even neighbour in the default rounding mode.
    const double rounded = std::rint(percent);
    if (rounded >= double(INT_MAX))
        return INT_MAX;
    if (rounded <= double(INT_MIN))
        return INT_MIN;
    return int(rounded);
}
