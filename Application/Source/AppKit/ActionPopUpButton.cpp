#include "Application/Source/AppKit/ActionPopUpButton.h"

CActionPopUpButton::CActionPopUpButton(QWidget* parent) : QToolButton(parent)
{
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The arrow is drawn by the style as the menu indicator; an empty image hides it.
    setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
}
