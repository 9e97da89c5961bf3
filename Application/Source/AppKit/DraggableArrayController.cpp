/*
 * A list model over a QVariantList that lets a table view reorder its rows by drag and drop and
 * take rows dragged from other controllers in the same process. mimeData() builds the drag data
 * with CRowMoves and records it, with this controller, in a process-wide list. canDropMimeData()
 * and dropMimeData() accept only data found in that list. A drop from the same controller moves
 * rows with CRowMoves::dropMovedRows(); a drop from another controller inserts the copied objects.
 * After either, the rows that landed are selected in the view.
 */
#include "Application/Source/AppKit/DraggableArrayController.h"

#include "Application/Source/AppKit/RowMoves.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QMimeData>

#include <algorithm>

namespace {

// The drag data made by the controllers of this process, with the controller of each.
// Data from outside is a different object, whatever its contents claim.
struct Drag {
    // Guarded pointers let an entry lapse once its data or its source is destroyed.
    QPointer<QMimeData> data;
    QPointer<CDraggableArrayController> source;
};

QList<Drag>& drags()
{
    static QList<Drag> list;
    // Entries whose data is gone are removed on every access, so lookups see only live drags.
    list.removeIf([](const Drag& drag) { return !drag.data; });
    return list;
}

} // namespace

CDraggableArrayController::CDraggableArrayController(QObject* parent) : QAbstractListModel(parent) {}

void CDraggableArrayController::setArrangedObjects(const QVariantList& objects)
{
    beginResetModel();
    m_objects = objects;
    endResetModel();
}

void CDraggableArrayController::setTableView(QAbstractItemView* view)
{
    m_tableView = view;
    if (!view)
        return;
    view->setModel(this);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Dragging and dropping are enabled only when the type lists are not empty.
    view->setDragEnabled(!draggedOutTypes().isEmpty());
    view->setAcceptDrops(!draggedInTypes().isEmpty());
    view->setDropIndicatorShown(true);
    view->setDragDropMode(QAbstractItemView::DragDrop);
    view->setDefaultDropAction(Qt::MoveAction);
}

QList<int> CDraggableArrayController::selectedRows() const
{
    QList<int> rows;
    if (m_tableView && m_tableView->selectionModel()) {
        for (const QModelIndex& index : m_tableView->selectionModel()->selectedRows())
            rows.append(index.row());
    }
    // Sorted ascending, whatever order the rows were selected in.
    std::sort(rows.begin(), rows.end());
    return rows;
}

QStringList CDraggableArrayController::draggedInTypes() const
{
    return {CRowMoves::kCopiedRowsType, CRowMoves::kMovedRowsType};
}

QStringList CDraggableArrayController::draggedOutTypes() const
{
    return {CRowMoves::kCopiedRowsType, CRowMoves::kMovedRowsType};
}

int CDraggableArrayController::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_objects.size());
}

QVariant CDraggableArrayController::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_objects.size())
        return {};
    // Only the display role has data: the object's string form.
    if (role == Qt::DisplayRole)
        return m_objects.at(index.row()).toString();
    return {};
}

Qt::ItemFlags CDraggableArrayController::flags(const QModelIndex& index) const
{
    // The invalid index is the root, which accepts drops so rows can also land after the last one.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return QAbstractListModel::flags(index) | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

QStringList CDraggableArrayController::mimeTypes() const { return draggedInTypes(); }

Qt::DropActions CDraggableArrayController::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }

Qt::DropActions CDraggableArrayController::supportedDragActions() const { return Qt::CopyAction | Qt::MoveAction; }

QMimeData* CDraggableArrayController::mimeData(const QModelIndexList& indexes) const
{
    if (draggedOutTypes().isEmpty())
        return nullptr;
    QList<int> rows;
    for (const QModelIndex& index : indexes) {
        // Each row once, though the indexes can repeat a row once per column and come in selection
        // order.
        if (index.isValid() && !rows.contains(index.row()))
            rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end());
    QVariantList objects;
    for (int row : rows)
        objects.append(m_objects.at(row));
    // The objects are handed to mimeDataForRows() only when m_allowExternalDrags is set.
    QMimeData* data = CRowMoves::mimeDataForRows(rows, m_allowExternalDrags ? &objects : nullptr);
    // The data is recorded so that a drop can tell which controller made it; the const_cast is
    // needed because mimeData() is const.
    drags().append({data, const_cast<CDraggableArrayController*>(this)});
    return data;
}

CDraggableArrayController* CDraggableArrayController::sourceOf(const QMimeData* data)
{
    for (const Drag& drag : drags()) {
        if (drag.data == data)
            return drag.source;
    }
    return nullptr;
}

int CDraggableArrayController::dropRow(int row, const QModelIndex& parent) const
{
    if (parent.isValid())
        return parent.row();
    // Example with 4 rows: row -1 (a drop after the end) gives 4, row 7 gives 4, row 2 gives 2; a
    // drop onto an item gives that item's row.
    return row < 0 ? rowCount() : std::min(row, rowCount());
}

bool CDraggableArrayController::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                                const QModelIndex&) const
{
    CDraggableArrayController* source = sourceOf(data);
    // Data not made by a controller of this process is refused, whatever formats it carries.
    if (!source)
        return false;
    // A drop from this controller needs the moved-rows format; a drop from another controller
    // needs the copied-rows format.
    if (source == this)
        return draggedInTypes().contains(CRowMoves::kMovedRowsType) && data->hasFormat(CRowMoves::kMovedRowsType);
    return draggedInTypes().contains(CRowMoves::kCopiedRowsType) && data->hasFormat(CRowMoves::kCopiedRowsType);
}

bool CDraggableArrayController::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                             const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    const int at = dropRow(row, parent);
    if (sourceOf(data) == this) {
        // The row numbers are read back with the current row count; a failure or an empty list
        // refuses the drop.
        const std::optional<QList<int>> rows = CRowMoves::movedRows(data, rowCount());
        if (!rows || rows->isEmpty())
            return false;
        // The model is reset as a whole, because one move can take rows from several places.
        beginResetModel();
        const std::optional<int> first = CRowMoves::dropMovedRows(m_objects, *rows, at);
        endResetModel();
        if (!first)
            return false;
        // dropMovedRows() gives the first row of the moved block, and that block is selected.
        select(*first, static_cast<int>(rows->size()));
        return true;
    }
    const std::optional<QVariantList> objects = CRowMoves::copiedObjects(data);
    if (!objects || objects->isEmpty())
        return false;
    // The copied objects go in as one block at the drop row; the list is known not to be empty, so
    // the last index is at least at.
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(objects->size()) - 1);
    for (qsizetype i = 0; i < objects->size(); ++i)
        m_objects.insert(at + i, objects->at(i));
    endInsertRows();
    select(at, static_cast<int>(objects->size()));
    return true;
}

void CDraggableArrayController::select(int first, int count)
{
    // Nothing is selected without a view, a selection model or at least one row.
    if (!m_tableView || !m_tableView->selectionModel() || count <= 0)
        return;
    const QItemSelection range(index(first), index(first + count - 1));
    m_tableView->selectionModel()->select(range, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
