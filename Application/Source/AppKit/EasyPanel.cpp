/*
 * A dialog brought to the front without blocking by open(), or run application-modally by
 * runModal().
 */
#include "Application/Source/AppKit/EasyPanel.h"

CEasyPanel::CEasyPanel(QWidget* parent) : QDialog(parent) {}

void CEasyPanel::open()
{
    show();
    raise();
    activateWindow();
}

int CEasyPanel::runModal()
{
    setWindowModality(Qt::ApplicationModal);
    return exec();
}
