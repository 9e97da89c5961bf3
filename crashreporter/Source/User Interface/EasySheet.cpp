/*
 * Tracks whether the window-modal sheet is showing: open() sets the flag and the dialog's finished
 * signal clears it, whichever way the sheet ends.
 */
#include "crashreporter/Source/User Interface/EasySheet.h"

CEasySheet::CEasySheet(QWidget *host) : QDialog(host)
{
    setWindowModality(Qt::WindowModal);
    connect(this, &QDialog::finished, this, [this] { m_running = false; });
}

void CEasySheet::setHost(QWidget *host)
{
    const Qt::WindowFlags flags = windowFlags();
    setParent(host, flags);
    setWindowModality(Qt::WindowModal);
}

void CEasySheet::open()
{
    m_running = true;
    QDialog::open();
}
