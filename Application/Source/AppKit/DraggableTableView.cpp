/*
 * Sets up a table that drags and accepts whole rows, moving them by default, and starts each drag
 * itself from the selected rows, packed by the model.
 */
#include "Application/Source/AppKit/DraggableTableView.h"

#include <QDrag>
#include <QHeaderView>
#include <QMimeData>

CDraggableTableView::CDraggableTableView(QWidget* parent) : QTableView(parent)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->hide();
}

void CDraggableTableView::startDrag(Qt::DropActions supportedActions)
{
    const QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    if (rows.isEmpty() || !model())
        return;
    QMimeData* data = model()->mimeData(rows);
    if (!data)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // Runs until the drop ends; the link is offered on top of the model's own actions.
    drag->exec(supportedActions | Qt::LinkAction, defaultDropAction());
}
