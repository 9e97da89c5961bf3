#pragma once
// The reporter's main window: the crashed application's badged icon and name, the user's
// description of the problem and contact, what the report includes (one check box per gatherer),
// how it is sent (one choice per sender, showing where it goes), Preview and Send. It edits the
// gatherers' and senders' settings directly, so every edit drops the reporter's cached report.

#include <QWidget>

class CCrashReporter;
class CEasySheet;
class CReportSender;
class QPlainTextEdit;
class QPushButton;

class CMainWindowController : public QWidget {
    Q_OBJECT

public:
    // The form built in code, and the only one "MainWindowNibName" can name.
    static inline const QString kMainWindowForm = QStringLiteral("MainWindow");

    explicit CMainWindowController(CCrashReporter *reporter, QWidget *parent = nullptr);
    ~CMainWindowController() override;
    // The controller made last, while it lives.
    static CMainWindowController *instance();
    CCrashReporter *crashReporter() const { return m_reporter; }

    // The form the configuration names in "MainWindowNibName"; a missing or unknown name is
    // logged and gives the built-in form.
    static QString windowNibName(CCrashReporter *reporter);

    // Shows the window with the current settings, brought forward and asking for attention.
    void showWindow();
    void hideWindow() { hide(); }

    // The actions of the Send and Preview buttons.
    void send();
    void preview();

    QPushButton *sendButton() const { return m_send; }
    QPushButton *previewButton() const { return m_preview; }
    // Made on the first preview.
    CEasySheet *previewSheet() const { return m_previewSheet; }

private:
    void buildForm();
    QWidget *buildHeader();
    QWidget *buildDescription();
    QWidget *buildContents();
    QWidget *buildSenders();
    QWidget *buildButtons();
    void chooseSender(CReportSender *sender);
    void updateSendButton();
    void makePreviewSheet();
    void schedulePreviewUpdate();
    void updatePreview();

    CCrashReporter *m_reporter;
    QPushButton *m_preview = nullptr;
    QPushButton *m_send = nullptr;
    CEasySheet *m_previewSheet = nullptr;
    QPlainTextEdit *m_previewText = nullptr;
    bool m_previewUpdatePending = false;
};
