// A pop-up button that shows only its icon or title, without the menu arrow.
#pragma once

#include <QToolButton>

class CActionPopUpButton : public QToolButton {
    Q_OBJECT
public:
    explicit CActionPopUpButton(QWidget* parent = nullptr);
};
