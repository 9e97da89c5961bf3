/*
 * Encodes dragged rows as XML property-list dictionaries tagged with the process id, and reads
 * them back only when that id matches this process. mimeDataForRows writes the row numbers and,
 * optionally, the objects keyed by row; movedRows and copiedObjects parse them under a size limit,
 * and checkedRows validates rows against the list's current length.
 */
#include "Application/Source/AppKit/RowMoves.h"

#include "Application/Source/PropertyList/PropertyList.h"

#include <QCoreApplication>
#include <QMimeData>

#include <algorithm>

namespace {

// Passed as maxBytes to the property-list reader for every drag dictionary.
constexpr qint64 kMaxDragData = 16 * 1024 * 1024;

qlonglong processId() { return QCoreApplication::applicationPid(); }

std::optional<QVariantMap> dragDictionary(const QMimeData* data, const QString& type)
{
    if (!data || !data->hasFormat(type))
        return std::nullopt;
    CPropertyListLimits limits;
    limits.maxBytes = kMaxDragData;
    const std::optional<QVariant> value = CPropertyList::read(data->data(type), nullptr, limits);
    // Any value that is not a dictionary refuses the data.
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

} // namespace

std::optional<QList<int>> CRowMoves::checkedRows(const QList<int>& rows, int count)
{
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    // Sorting puts duplicates side by side: [3, 1, 3] becomes [1, 3, 3] and is refused.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return std::nullopt;
    // Sorted, so checking the two ends covers every row.
    if (!sorted.isEmpty() && (sorted.first() < 0 || sorted.last() >= count))
        return std::nullopt;
    return sorted;
}

int CRowMoves::rowsAboveRow(int row, const QList<int>& rows)
{
    // For rows [1, 4, 6] and row 5 this gives 2.
    return int(std::count_if(rows.begin(), rows.end(), [row](int r) { return r < row; }));
}

QMimeData* CRowMoves::mimeDataForRows(const QList<int>& rows, const QVariantList* objects)
{
    auto* data = new QMimeData;
    QVariantList rowList;
    for (int row : rows)
        rowList << row;
    data->setData(kMovedRowsType, CPropertyList::toXML(QVariantMap{{"pid", processId()}, {"rows", rowList}}));
    if (objects) {
        QVariantMap byRow;
        // Objects pair with rows by position, keyed by row number as text; extras on either side
        // are left out.
        for (qsizetype i = 0; i < rows.size() && i < objects->size(); ++i)
            byRow.insert(QString::number(rows[i]), objects->at(i));
        data->setData(kCopiedRowsType, CPropertyList::toXML(QVariantMap{{"pid", processId()}, {"rows", byRow}}));
    }
    return data;
}

std::optional<QList<int>> CRowMoves::movedRows(const QMimeData* data, int count)
{
    const std::optional<QVariantMap> drag = dragDictionary(data, kMovedRowsType);
    if (!drag || drag->value("pid").toLongLong() != processId())
        return std::nullopt;
    QList<int> rows;
    for (const QVariant& row : drag->value("rows").toList()) {
        bool ok = false;
        const qlonglong value = row.toLongLong(&ok);
        // Each row must be a number inside the list; checkedRows then refuses repeats.
        if (!ok || value < 0 || value >= count)
            return std::nullopt;
        rows << int(value);
    }
    return checkedRows(rows, count);
}

std::optional<QVariantList> CRowMoves::copiedObjects(const QMimeData* data)
{
    const std::optional<QVariantMap> drag = dragDictionary(data, kCopiedRowsType);
    if (!drag || drag->value("pid").toLongLong() != processId())
        return std::nullopt;
    const QVariantMap byRow = drag->value("rows").toMap();
    QList<QPair<qlonglong, QVariant>> ordered;
    for (auto it = byRow.begin(); it != byRow.end(); ++it) {
        bool ok = false;
        const qlonglong row = it.key().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        ordered.append({row, it.value()});
    }
    // Keys are text and sort as such ("10" before "2"), so entries are put in numeric row order
    // here.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QVariantList objects;
    for (const auto& entry : ordered)
        objects << entry.second;
    return objects;
}
