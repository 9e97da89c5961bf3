// Reordering the rows of a list by dragging, and the drag data of rows.
#pragma once

#include <QList>
#include <QVariantList>

#include <optional>

class QMimeData;

// Rows dragged within a list are moved as a group to the drop row; rows dragged in from
// another list of this process are copied there.  The list may change while a drag is on
// (a job ends, a file is added), so dropped rows are checked against the list as it is now:
// rows out of range or named twice refuse the drop, and copied rows archived by another
// process are refused (their objects cannot be trusted).
class CRowMoves {
public:
    static inline const QString kMovedRowsType = QStringLiteral("MOVED_ROWS_TYPE");
    static inline const QString kCopiedRowsType = QStringLiteral("COPIED_ROWS_TYPE");

    // The rows sorted ascending, or nothing when one is negative, not below count or
    // repeated.
    static std::optional<QList<int>> checkedRows(const QList<int>& rows, int count);

    // How many of the rows lie above row.
    static int rowsAboveRow(int row, const QList<int>& rows);

    // Moves the elements at the rows (checked, ascending) so that they stand together, in
    // their order, where the drop row was (0 to size).  Answers the first row of the moved
    // group; the group is rows.size() long.
    template <typename T>
    static int move(QList<T>& list, const QList<int>& rows, int to);

    // Moves rows dropped at dropRow (negative counts as 0); nothing when the rows or the
    // drop row do not fit the list.
    template <typename T>
    static std::optional<int> dropMovedRows(QList<T>& list, const QList<int>& rows, int dropRow);

    // Drag data: the row numbers, and with external drags allowed also the rows' objects
    // (which must be property-list values).
    static QMimeData* mimeDataForRows(const QList<int>& rows, const QVariantList* objects);
    // The moved rows of the drag data, checked against a list of count rows.
    static std::optional<QList<int>> movedRows(const QMimeData* data, int count);
    // The copied objects in row order; nothing when absent, damaged or from another process.
    static std::optional<QVariantList> copiedObjects(const QMimeData* data);
};

template <typename T>
int CRowMoves::move(QList<T>& list, const QList<int>& rows, int to)
{
    // From the highest row to the lowest; `above` counts the moved rows that were at or
    // after the drop row, which now stand at the drop row ahead of the row looked at.
    int insertion = to;
    int above = 0;
    for (qsizetype k = rows.size() - 1; k >= 0; --k) {
        const int row = rows[k];
        if (row >= insertion) {
            list.move(row + above, insertion);
            ++above;
        } else {
            --insertion;
            list.move(row, insertion);
        }
    }
    return to - rowsAboveRow(to, rows);
}

template <typename T>
std::optional<int> CRowMoves::dropMovedRows(QList<T>& list, const QList<int>& rows, int dropRow)
{
    const int to = dropRow < 0 ? 0 : dropRow;
    const std::optional<QList<int>> checked = checkedRows(rows, int(list.size()));
    if (!checked || checked->isEmpty() || to > list.size())
        return std::nullopt;
    return move(list, *checked, to);
}
