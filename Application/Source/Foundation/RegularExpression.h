// Regular expressions that match a whole text, with numbered groups.
#pragma once

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>

#include <optional>

// One match of a CRegularExpression: the whole text's range and each group's.
class CRegularExpressionMatch {
public:
    // (start, length) of the whole match (index 0) and of each group; (-1, 0) for a group
    // that took no part in the match.
    const QList<QPair<qsizetype, qsizetype>>& ranges() const { return m_ranges; }
    QString group(int index) const;
    QString group1() const { return group(1); }
    QString group2() const { return group(2); }

private:
    friend class CRegularExpression;
    QString m_text;
    QList<QPair<qsizetype, qsizetype>> m_ranges;
};

// A Perl-style pattern (QRegularExpression's dialect) that must match the whole text.
//
//   auto copy = CRegularExpression::withPattern("(.+ copy) ([0-9]+)");
//   if (auto m = copy.match("Report copy 3")) { m->group1() == "Report copy"; m->group2() == "3"; }
class CRegularExpression {
public:
    static CRegularExpression withPattern(const QString& pattern);

    bool isValid() const { return m_expression.isValid(); }
    std::optional<CRegularExpressionMatch> match(const QString& text) const;

private:
    QRegularExpression m_expression;
};
