#pragma once
// The window shown while the report is sent: the progress model's icon, status and bar (busy while
// the progress is indeterminate).

#include <QPointer>
#include <QWidget>

class CProgress;
class QLabel;
class QProgressBar;

class CProgressController : public QWidget {
    Q_OBJECT

public:
    explicit CProgressController(QWidget *parent = nullptr);
    ~CProgressController() override;
    // The controller made last, while it lives.
    static CProgressController *instance();

    CProgress *progress() const { return m_progress; }
    // Shows this progress and follows its changes.
    void setProgress(CProgress *progress);

    // Centres the window on its screen, then shows it.
    void showWindow();
    void hideWindow() { hide(); }

    QLabel *statusLabel() const { return m_status; }
    QProgressBar *bar() const { return m_bar; }

private:
    void showIcon();
    void showStatus();
    void showValue();

    QPointer<CProgress> m_progress;
    QList<QMetaObject::Connection> m_connections;
    QLabel *m_icon;
    QLabel *m_status;
    QProgressBar *m_bar;
};
