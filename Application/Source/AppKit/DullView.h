// A translucent backdrop: half-transparent white with a black outline.
#pragma once

#include <QWidget>

class CDullView : public QWidget {
    Q_OBJECT
public:
    explicit CDullView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
