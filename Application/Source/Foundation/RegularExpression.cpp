/*
 * Wraps QRegularExpression so that a pattern must match the whole text, and turns each match into
 * a copy of the text plus one (start, length) range per group, which group() cuts out later.
 */
#include "Application/Source/Foundation/RegularExpression.h"

QString CRegularExpressionMatch::group(int index) const
{
    // An index outside the ranges, or a group that took no part in the match (start -1), gives an
    // empty string.
    if (index < 0 || index >= m_ranges.size() || m_ranges[index].first < 0)
        return QString();
    return m_text.mid(m_ranges[index].first, m_ranges[index].second);
}

CRegularExpression CRegularExpression::withPattern(const QString& pattern)
{
    CRegularExpression expression;
    // With the pattern anchored at both ends, "a+" matches "aa" but not "baa".
    expression.m_expression.setPattern(QRegularExpression::anchoredPattern(pattern));
    return expression;
}

std::optional<CRegularExpressionMatch> CRegularExpression::match(const QString& text) const
{
    const QRegularExpressionMatch found = m_expression.match(text);
    if (!found.hasMatch())
        return std::nullopt;
    CRegularExpressionMatch result;
    result.m_text = text;
    for (int i = 0; i <= found.lastCapturedIndex(); ++i)
        result.m_ranges.append({found.capturedStart(i), found.capturedLength(i)});
    // Groups after the last captured one get (-1, 0), so ranges() has captureCount() + 1 entries
    // and every group of the pattern can be asked for.
    for (int i = found.lastCapturedIndex() + 1; i <= m_expression.captureCount(); ++i)
        result.m_ranges.append({-1, 0});
    return result;
}
