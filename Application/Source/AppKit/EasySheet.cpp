/*
 * Shows the dialog window-modally as a sheet on a window's top-level window, or
 * application-modally when there is none; endSheet hides it, calls the delegate once and emits
 * finished.
 */
#include "Application/Source/AppKit/EasySheet.h"

CEasySheet::CEasySheet(QWidget* parent) : QDialog(parent) {}

void CEasySheet::beginForWindow(QWidget* window, DidEnd didEnd)
{
    m_didEnd = std::move(didEnd);
    begin(window);
}

void CEasySheet::open()
{
    m_didEnd = nullptr;
    begin(m_host);
}

void CEasySheet::begin(QWidget* window)
{
    if (window && parentWidget() != window->window())
        setParent(window->window(), windowFlags() | Qt::Sheet);
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QDialog::open();
}

void CEasySheet::endSheet(int code)
{
    hide();
    setResult(code);
    // Cleared before the call, so each delegate runs only once.
    DidEnd didEnd = std::exchange(m_didEnd, nullptr);
    if (didEnd)
        didEnd(this, code);
    emit finished(code);
}
