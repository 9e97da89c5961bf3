// A table drawn over a half-transparent white background instead of an opaque one.
#pragma once

#include <QTableView>

class CTransparentTableView : public QTableView {
    Q_OBJECT
public:
    explicit CTransparentTableView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
