/*
 * Turns off the viewport's own background and the frame, and before each table paint lays
 * half-transparent white over the dirty region.
 */
#include "Application/Source/AppKit/TransparentTableView.h"

#include <QPaintEvent>
#include <QPainter>

CTransparentTableView::CTransparentTableView(QWidget* parent) : QTableView(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    viewport()->setPalette(palette);
    setFrameShape(QFrame::NoFrame);
}

void CTransparentTableView::paintEvent(QPaintEvent* event)
{
    {
        // The scope ends this painter before QTableView opens its own on the viewport.
        QPainter painter(viewport());
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(event->rect(), QColor::fromRgbF(1, 1, 1, 0.5));
    }
    QTableView::paintEvent(event);
}
