// A tab widget that opens on its first tab every time its window is shown.
#pragma once

#include <QTabWidget>

class CAutoResettingTabView : public QTabWidget {
    Q_OBJECT
public:
    explicit CAutoResettingTabView(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};
