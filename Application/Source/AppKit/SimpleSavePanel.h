// A light save panel: a name field, the folder it saves into, OK and Cancel.
#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

// The panel edits the last component of filename() without its extension; the
// extension stays.  It shows with the proposed name selected, so typing replaces it.  Its
// title ("Save") and the name field's label ("Save As:") can be set for other uses (a
// rename).  The name follows CSaveNameRules: a "/" typed becomes "-" at once, and
// a refused name leaves OK disabled, with the reason shown.  OK on a name that exists
// asks CInteraction::asker() whether to replace it (unless dontPromptForReplace), and
// any answer but "Replace" keeps the panel open.
//
//   CSimpleSavePanel* panel = CSimpleSavePanel::savePanel(window);
//   panel->beginSheetForDirectory(folder, "Report.pdf", window, [](CSimpleSavePanel* p, int code) {
//       if (code == 1) write(p->filename());
//       p->deleteLater();
//   });
class CSimpleSavePanel : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString filename READ filename WRITE setFilename NOTIFY filenameChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY filenameChanged)
public:
    using DidEnd = std::function<void(CSimpleSavePanel*, int)>;

    // A new panel built from the window resource "SimplePanels".
    static CSimpleSavePanel* savePanel(QWidget* parent = nullptr);
    explicit CSimpleSavePanel(QWidget* parent = nullptr);

    QString filename() const { return m_filename; }
    void setFilename(const QString& filename);
    QString directory() const { return m_directory; }
    void setDirectory(const QString& directory);
    QUrl url() const { return QUrl::fromLocalFile(m_filename); }

    QString displayName() const;
    void setDisplayName(const QString& name);

    bool dontPromptForReplace() const { return m_dontPromptForReplace; }
    void setDontPromptForReplace(bool dont) { m_dontPromptForReplace = dont; }

    void setNameFieldLabel(const QString& label);

    QLineEdit* displayNameField() const { return m_nameField; }
    QPushButton* okButton() const { return m_okButton; }
    // Why the name cannot be saved under; empty when it can.
    QString problem() const;

    int runModalForDirectory(const QString& directory, const QString& file);
    int runModal();
    void beginSheetForDirectory(const QString& directory, const QString& file, QWidget* window, DidEnd didEnd);

    static void registerResources();

public slots:
    void ok();
    void cancel();

signals:
    void filenameChanged();

protected:
    void reject() override { cancel(); }
    void showEvent(QShowEvent* event) override;

private:
    void setPath(const QString& directory, const QString& file);
    void nameEdited(const QString& text);
    void updateFields();
    void end(int code);

    QString m_filename;
    QString m_directory;
    bool m_dontPromptForReplace = false;
    bool m_modal = false;
    bool m_editing = false;
    DidEnd m_didEnd;
    QLineEdit* m_nameField = nullptr;
    QLabel* m_nameFieldLabel = nullptr;
    QLabel* m_directoryLabel = nullptr;
    QLabel* m_problemLabel = nullptr;
    QPushButton* m_okButton = nullptr;
};
