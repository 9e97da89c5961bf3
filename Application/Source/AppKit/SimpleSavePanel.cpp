/*
 * Builds a small save dialog from the "SimplePanels" window resource and keeps its fields in step
 * with one path, m_filename. Typing goes nameEdited, setDisplayName, setFilename, then
 * updateFields, which refreshes the field, the folder label, the problem text and the OK state. OK
 * and Cancel both lead to end(), which either finishes exec() for runModal or, for a sheet opened
 * with beginSheetForDirectory, hides the panel and calls the stored DidEnd callback.
 */
#include "Application/Source/AppKit/SimpleSavePanel.h"

#include "Application/Source/AppKit/SaveNameRules.h"
#include "Application/Source/AppKit/WindowResources.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QVBoxLayout>

namespace {

QList<QObject*> buildSavePanel(QObject* owner)
{
    auto* panel = qobject_cast<CSimpleSavePanel*>(owner);
    // Any other owner gets no widgets; the object names set below are the ones the constructor
    // looks the outlets up by.
    if (!panel)
        return {};
    auto* layout = new QVBoxLayout(panel);
    auto* form = new QFormLayout;
    auto* name = new QLineEdit(panel);
    name->setObjectName(QStringLiteral("outletDisplayNameField"));
    name->setMinimumWidth(280);
    auto* nameLabel = new QLabel(QStringLiteral("Save As:"), panel);
    nameLabel->setObjectName(QStringLiteral("outletNameFieldLabel"));
    form->addRow(nameLabel, name);
    auto* folder = new QLabel(panel);
    folder->setObjectName(QStringLiteral("outletDirectory"));
    folder->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Where:"), folder);
    layout->addLayout(form);
    auto* problem = new QLabel(panel);
    problem->setObjectName(QStringLiteral("outletProblem"));
    problem->setTextFormat(Qt::PlainText);
    problem->setEnabled(false);
    layout->addWidget(problem);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, panel);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("outletOKButton"));
    // OK goes to ok(), not accept(), so the name check and the replace question run before the
    // panel closes.
    QObject::connect(buttons, &QDialogButtonBox::accepted, panel, &CSimpleSavePanel::ok);
    QObject::connect(buttons, &QDialogButtonBox::rejected, panel, &CSimpleSavePanel::cancel);
    layout->addWidget(buttons);
    return {name, nameLabel, folder, problem, buttons};
}

} // namespace

void CSimpleSavePanel::registerResources()
{
    CWindowResources::registerBuilder(QStringLiteral("SimplePanels"), buildSavePanel);
}

CSimpleSavePanel* CSimpleSavePanel::savePanel(QWidget* parent) { return new CSimpleSavePanel(parent); }

CSimpleSavePanel::CSimpleSavePanel(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Save"));
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("SimplePanels"), this);
    m_nameField = CWindowResources::outlet<QLineEdit>(objects, QStringLiteral("outletDisplayNameField"));
    m_nameFieldLabel = CWindowResources::outlet<QLabel>(objects, QStringLiteral("outletNameFieldLabel"));
    m_directoryLabel = CWindowResources::outlet<QLabel>(objects, QStringLiteral("outletDirectory"));
    m_okButton = CWindowResources::outlet<QPushButton>(objects, QStringLiteral("outletOKButton"));
    m_problemLabel = CWindowResources::outlet<QLabel>(objects, QStringLiteral("outletProblem"));
    if (m_nameField)
        connect(m_nameField, &QLineEdit::textEdited, this, &CSimpleSavePanel::nameEdited);
    // With no filename yet, this leaves OK disabled and shows "Please enter a name.".
    updateFields();
}

void CSimpleSavePanel::setFilename(const QString& filename)
{
    // Setting the same path again emits nothing; filenameChanged notifies both the filename and
    // displayName properties.
    if (filename == m_filename)
        return;
    m_filename = filename;
    updateFields();
    emit filenameChanged();
}

void CSimpleSavePanel::setDirectory(const QString& directory)
{
    m_directory = directory;
    updateFields();
}

void CSimpleSavePanel::setNameFieldLabel(const QString& label)
{
    if (m_nameFieldLabel)
        m_nameFieldLabel->setText(label);
}

void CSimpleSavePanel::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The proposed name is selected: what the user types replaces it.
    if (m_nameField) {
        m_nameField->setFocus(Qt::OtherFocusReason);
        m_nameField->selectAll();
    }
}

QString CSimpleSavePanel::displayName() const { return CSaveNameRules::displayName(m_filename); }

void CSimpleSavePanel::setDisplayName(const QString& name)
{
    // With no filename yet, a placeholder file "x" in the panel's folder supplies the folder and
    // no extension, so naming it "Notes" with the folder "/tmp" gives "/tmp/Notes".
    const QString base = m_filename.isEmpty() ? QDir(m_directory).filePath(QStringLiteral("x")) : m_filename;
    setFilename(CSaveNameRules::pathWithDisplayName(base, name));
}

void CSimpleSavePanel::nameEdited(const QString& text)
{
    const QString typed = CSaveNameRules::typedText(text);
    // Swapping "/" for "-" keeps the length, so the cursor position saved before setText, which
    // moves the cursor to the end, still fits the new text.
    if (typed != text) {
        const int cursor = m_nameField->cursorPosition();
        m_nameField->setText(typed);
        m_nameField->setCursorPosition(cursor);
    }
    // The field keeps what the user typed, even where the path reads it differently.
    const QScopedValueRollback editing(m_editing, true);
    setDisplayName(typed);
}

void CSimpleSavePanel::updateFields()
{
    if (m_nameField && !m_editing && m_nameField->text() != displayName())
        m_nameField->setText(displayName());
    if (m_directoryLabel)
        m_directoryLabel->setText(QDir::toNativeSeparators(m_directory));
    const QString why = problem();
    if (m_okButton)
        m_okButton->setEnabled(why.isEmpty());
    if (m_problemLabel)
        m_problemLabel->setText(why);
}

QString CSimpleSavePanel::problem() const
{
    QString reason;
    // An empty m_filename skips isAcceptable through the short-circuit, leaving reason empty, so
    // the fallback message is used.
    if (displayName().isEmpty() || !CSaveNameRules::isAcceptable(QFileInfo(m_filename).fileName(), &reason))
        return reason.isEmpty() ? QStringLiteral("Please enter a name.") : reason;
    return QString();
}

void CSimpleSavePanel::setPath(const QString& directory, const QString& file)
{
    // An empty directory makes the whole call do nothing, file included, and the panel keeps its
    // current path.
    if (directory.isEmpty())
        return;
    setDirectory(directory);
    setFilename(QDir(directory).filePath(file));
}

int CSimpleSavePanel::runModalForDirectory(const QString& directory, const QString& file)
{
    setPath(directory, file);
    return runModal();
}

int CSimpleSavePanel::runModal()
{
    m_modal = true;
    // Clearing m_didEnd keeps a callback left from an earlier sheet from running when this modal
    // run ends.
    m_didEnd = nullptr;
    setWindowModality(Qt::ApplicationModal);
    const int code = exec();
    hide();
    return code;
}

void CSimpleSavePanel::beginSheetForDirectory(const QString& directory, const QString& file, QWidget* window,
                                              DidEnd didEnd)
{
    setPath(directory, file);
    m_modal = false;
    m_didEnd = std::move(didEnd);
    // Reparenting onto the window's top-level window hides the panel, which open() then shows
    // again as a sheet.
    if (window)
        setParent(window->window(), windowFlags() | Qt::Sheet);
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    open();
}

void CSimpleSavePanel::ok()
{
    // A declined replace returns here without calling end(), so the panel stays open with its
    // name.
    if (!problem().isEmpty() ||
        !CSaveNameRules::confirmReplace(m_filename, m_dontPromptForReplace, CInteraction::asker()))
        return;
    end(1);
}

void CSimpleSavePanel::cancel() { end(0); }

void CSimpleSavePanel::end(int code)
{
    // A modal run only needs done(), which ends the exec() loop in runModal.
    if (m_modal) {
        done(code);
        return;
    }
    hide();
    setResult(code);
    // m_didEnd is cleared before the call, so the callback runs at most once even if it begins
    // another sheet on this panel; finished is emitted after it.
    DidEnd didEnd = std::exchange(m_didEnd, nullptr);
    if (didEnd)
        didEnd(this, code);
    emit finished(code);
}
