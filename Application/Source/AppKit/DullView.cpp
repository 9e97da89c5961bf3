/*
 * Paints a half-transparent white wash over the widget with a one-pixel black outline, filling no
 * background first.
 */
#include "Application/Source/AppKit/DullView.h"

#include <QPainter>

CDullView::CDullView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAutoFillBackground(false);
}

void CDullView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(rect(), QColor::fromRgbF(1, 1, 1, 0.5));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    // Shrunk by one so the right and bottom lines fall inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.restore();
}
