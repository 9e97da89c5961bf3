// The application's alert: a message, an informative text, an icon and a row of buttons,
// run modally or as a sheet on a window.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QPixmap>

#include <functional>

class CButtonRowView;
class QLabel;
class QPushButton;

// The buttons answer 1000 plus their index: the first button added answers 1000, the
// second 1001, and so on.  Keys: Return presses the first button, Escape presses a later
// button titled "Cancel" and Ctrl+D a later button titled "Don't Save"; without such a
// button the key does nothing (the alert never ends with a code of no button).
//
//   CAlert alert;
//   alert.setMessageText(tr("Do you want to save the changes?"));
//   alert.addButtonWithTitle(tr("Save"));
//   alert.addButtonWithTitle(tr("Cancel"));
//   alert.addButtonWithTitle(tr("Don't Save"));
//   switch (alert.runModal()) { case CAlert::kFirstButtonReturn: ... }
//
//   alert->beginSheetModalForWindow(window, [](int code) { if (code == 1000) save(); });
class CAlert : public QDialog {
    Q_OBJECT
public:
    enum Style { WarningStyle = 0, InformationalStyle = 1, CriticalStyle = 2 };
    static constexpr int kFirstButtonReturn = 1000;
    // The button that drops a document's changes; its button shows the Alt key "D".
    static inline const QString kDontSaveTitle = QStringLiteral("Don't Save");

    explicit CAlert(QWidget* parent = nullptr);
    ~CAlert() override;

    // "Alert" while no message was set.
    QString messageText() const;
    void setMessageText(const QString& text);
    QString informativeText() const { return m_informativeText; }
    virtual void setInformativeText(const QString& text);

    // The application's icon while none was set.
    QIcon icon() const;
    void setIcon(const QIcon& icon);
    int alertStyle() const { return m_style; }
    void setAlertStyle(int style);
    // For the critical style the style's warning sign with the icon, at half size, over
    // its lower right quarter; for the other styles the icon.
    QPixmap badgedIcon() const;

    bool showsHelp() const { return m_showsHelp; }
    void setShowsHelp(bool shows);
    QString helpAnchor() const { return m_helpAnchor; }
    void setHelpAnchor(const QString& anchor) { m_helpAnchor = anchor; }
    // Called by the help button; answering true means the help was shown.  Otherwise the
    // user guide opens.
    void setHelpHandler(std::function<bool(CAlert*)> handler) { m_helpHandler = std::move(handler); }

    QPushButton* addButtonWithTitle(const QString& title);
    const QList<QPushButton*>& buttons() const;

    // Shows the alert application-modal and answers the code of the button pressed.
    int runModal();
    // Shows the alert window-modal on window and calls didEnd with the code when a button
    // ends it.  The alert stays alive; its owner deletes it (deleteLater() in didEnd is fine).
    void beginSheetModalForWindow(QWidget* window, std::function<void(int)> didEnd);

    // The window resources of the alert ("Alert") and of the HTML alert ("HyperAlert").
    static void registerResources();

signals:
    void badgedIconChanged();

protected:
    // Loads the window resource that lays out the alert.
    CAlert(const QString& resourceName, QWidget* parent);

    void keyPressEvent(QKeyEvent* event) override;
    // Escape and closing the window: the "Cancel" button when there is one.
    void reject() override;
    // Lays out the alert for showing; subclasses size their text here.
    virtual void prepareToShow();

    const QList<QObject*>& topLevelObjects() const { return m_topLevelObjects; }

private:
    void buttonPressed(QPushButton* button);
    void showHelp();
    QPushButton* laterButtonTitled(const QString& title) const;
    void updateIcon();

    QList<QObject*> m_topLevelObjects;
    QLabel* m_iconLabel = nullptr;
    QLabel* m_messageLabel = nullptr;
    QLabel* m_informativeLabel = nullptr;
    CButtonRowView* m_buttonRow = nullptr;
    QPushButton* m_helpButton = nullptr;

    QString m_messageText;
    QString m_informativeText;
    QIcon m_icon;
    int m_style = WarningStyle;
    bool m_showsHelp = false;
    QString m_helpAnchor;
    std::function<bool(CAlert*)> m_helpHandler;
    std::function<void(int)> m_sheetDidEnd;
};
