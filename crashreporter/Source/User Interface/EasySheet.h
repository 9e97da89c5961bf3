#pragma once
// A dialog that runs as a sheet of its host window: window-modal, so only the host is blocked.

#include <QDialog>

class CEasySheet : public QDialog {
    Q_OBJECT

public:
    explicit CEasySheet(QWidget *host = nullptr);

    QWidget *host() const { return parentWidget(); }
    void setHost(QWidget *host);
    // True from open() until the sheet ends (ok, cancel, close or the window's close button).
    bool isRunning() const { return m_running; }

public slots:
    // Shows the sheet over its host and returns at once.
    void open() override;
    // End the sheet with the result 1 and 0. QWidget::close() ends it like cancel().
    void ok() { done(1); }
    void cancel() { done(0); }

private:
    bool m_running = false;
};
