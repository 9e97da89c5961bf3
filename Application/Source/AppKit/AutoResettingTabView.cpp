#include "Application/Source/AppKit/AutoResettingTabView.h"

#include <QShowEvent>

CAutoResettingTabView::CAutoResettingTabView(QWidget* parent) : QTabWidget(parent) {}

void CAutoResettingTabView::showEvent(QShowEvent* event)
{
    // A spontaneous show is the window coming back from being minimised, not an opening.
    if (!event->spontaneous() && count() > 0)
        setCurrentIndex(0);
    QTabWidget::showEvent(event);
}
