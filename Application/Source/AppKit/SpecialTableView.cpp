/*
 * Tracks the row that a drag would land on and paints it as selected. While a row is highlighted,
 * the view's own drop indicator is hidden; leaving or dropping clears the row and restores the
 * indicator.
 */
#include "Application/Source/AppKit/SpecialTableView.h"

#include <QDragMoveEvent>
#include <QPainter>

CSpecialTableView::CSpecialTableView(QWidget* parent) : CDraggableTableView(parent) {}

void CSpecialTableView::dragMoveEvent(QDragMoveEvent* event)
{
    // The base class decides first whether the drag is accepted and where the indicator sits; only
    // an accepted drop onto an item highlights its row.
    CDraggableTableView::dragMoveEvent(event);
    const bool onItem = event->isAccepted() && dropIndicatorPosition() == QAbstractItemView::OnItem;
    setDropRow(onItem ? indexAt(event->position().toPoint()).row() : -1);
    setDropIndicatorShown(m_dropRow < 0);
}

void CSpecialTableView::dragLeaveEvent(QDragLeaveEvent* event)
{
    setDropRow(-1);
    setDropIndicatorShown(true);
    CDraggableTableView::dragLeaveEvent(event);
}

void CSpecialTableView::dropEvent(QDropEvent* event)
{
    setDropRow(-1);
    setDropIndicatorShown(true);
    CDraggableTableView::dropEvent(event);
}

void CSpecialTableView::setDropRow(int row)
{
    // Repainting only on a change avoids a full viewport update on every drag move within the same
    // row.
    if (row == m_dropRow)
        return;
    m_dropRow = row;
    viewport()->update();
}

// The drop target is painted as a selected row: the selection colour, then the row's
// cells drawn again over it in their selected state.
void CSpecialTableView::paintEvent(QPaintEvent* event)
{
    CDraggableTableView::paintEvent(event);
    if (m_dropRow < 0 || !model())
        return;
    QPainter painter(viewport());
    // Every column of the row is redrawn over the normal painting, so the whole row reads as
    // selected.
    for (int column = 0; column < model()->columnCount(rootIndex()); ++column) {
        const QModelIndex index = model()->index(m_dropRow, column, rootIndex());
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = visualRect(index);
        option.state |= QStyle::State_Selected | QStyle::State_Active;
        painter.fillRect(option.rect, palette().brush(QPalette::Active, QPalette::Highlight));
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}
