// A panel that runs as a sheet on a window and reports OK, Cancel or Stop.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

// ok() ends the sheet with 1, cancel() (and Escape) with 0, close() with -1000.  When
// the sheet ends it hides and calls the delegate given to beginForWindow() with itself
// and the code.
class CEasySheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int kStopped = -1000;
    using DidEnd = std::function<void(CEasySheet*, int)>;

    explicit CEasySheet(QWidget* parent = nullptr);

    QWidget* host() const { return m_host; }
    void setHost(QWidget* host) { m_host = host; }

    void beginForWindow(QWidget* window, DidEnd didEnd);

public slots:
    // Begins the sheet on host() without a delegate.
    void open() override;
    void ok() { endSheet(1); }
    void cancel() { endSheet(0); }
    void close() { endSheet(kStopped); }

protected:
    void reject() override { cancel(); }

private:
    void begin(QWidget* window);
    void endSheet(int code);

    QPointer<QWidget> m_host;
    DidEnd m_didEnd;
};
