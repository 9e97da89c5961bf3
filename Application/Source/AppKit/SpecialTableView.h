// A draggable table that shows a drop onto a row as that row selected.
#pragma once

#include "Application/Source/AppKit/DraggableTableView.h"

class CSpecialTableView : public CDraggableTableView {
    Q_OBJECT
public:
    explicit CSpecialTableView(QWidget* parent = nullptr);

    // The row that a drag in progress would drop onto, or -1.
    int dropHighlightRow() const { return m_dropRow; }

protected:
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setDropRow(int row);

    int m_dropRow = -1;
};
