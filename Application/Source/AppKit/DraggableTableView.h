// A table whose rows can be dragged; drags that leave the application offer a link.
#pragma once

#include <QTableView>

class CDraggableTableView : public QTableView {
    Q_OBJECT
public:
    explicit CDraggableTableView(QWidget* parent = nullptr);

protected:
    // Offers the model's actions inside the application and a link to other programs,
    // which then refer to the rows' files instead of taking them.
    void startDrag(Qt::DropActions supportedActions) override;
};
