#include "Application/Source/AppKit/SimpleSavePanel.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/WindowResources.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QList<QObject*> buildSavePanel(QObject* owner)
{
    auto* panel = qobject_cast<CSimpleSavePanel*>(owner);
    if (!panel)
        return {};
    auto* layout = new QVBoxLayout(panel);
    auto* form = new QFormLayout;
    auto* name = new QLineEdit(panel);
    name->setObjectName(QStringLiteral("outletDisplayNameField"));
    name->setMinimumWidth(280);
    form->addRow(QStringLiteral("Save As:"), name);
    auto* folder = new QLabel(panel);
    folder->setObjectName(QStringLiteral("outletDirectory"));
    folder->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Where:"), folder);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, panel);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("outletOKButton"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, panel, &CSimpleSavePanel::ok);
    QObject::connect(buttons, &QDialogButtonBox::rejected, panel, &CSimpleSavePanel::cancel);
    layout->addWidget(buttons);
    return {name, folder, buttons};
}

} // namespace

void CSimpleSavePanel::registerResources()
{
    CWindowResources::registerBuilder(QStringLiteral("SimplePanels"), buildSavePanel);
}

CSimpleSavePanel* CSimpleSavePanel::savePanel(QWidget* parent)
{
    return new CSimpleSavePanel(parent);
}

CSimpleSavePanel::CSimpleSavePanel(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Save"));
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("SimplePanels"), this);
    m_nameField = CWindowResources::outlet<QLineEdit>(objects, QStringLiteral("outletDisplayNameField"));
    m_directoryLabel = CWindowResources::outlet<QLabel>(objects, QStringLiteral("outletDirectory"));
    m_okButton = CWindowResources::outlet<QPushButton>(objects, QStringLiteral("outletOKButton"));
    if (m_nameField)
        connect(m_nameField, &QLineEdit::textEdited, this, &CSimpleSavePanel::nameEdited);
    updateFields();
}

void CSimpleSavePanel::setFilename(const QString& filename)
{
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

QString CSimpleSavePanel::displayName() const
{
    return QFileInfo(m_filename).completeBaseName();
}

void CSimpleSavePanel::setDisplayName(const QString& name)
{
    const QFileInfo info(m_filename);
    const QString extension = info.suffix();
    QString last = name;
    last.replace(QLatin1Char('/'), QLatin1Char('-'));
    if (!extension.isEmpty())
        last += QLatin1Char('.') + extension;
    const QString folder = m_filename.isEmpty() ? m_directory : info.path();
    setFilename(folder.isEmpty() ? last : QDir(folder).filePath(last));
}

void CSimpleSavePanel::nameEdited(const QString& text)
{
    QString name = text;
    if (name.contains(QLatin1Char('/'))) {
        const int cursor = m_nameField->cursorPosition();
        name.replace(QLatin1Char('/'), QLatin1Char('-'));
        m_nameField->setText(name);
        m_nameField->setCursorPosition(cursor);
    }
    setDisplayName(name);
}

void CSimpleSavePanel::updateFields()
{
    if (m_nameField && m_nameField->text() != displayName())
        m_nameField->setText(displayName());
    if (m_directoryLabel)
        m_directoryLabel->setText(QDir::toNativeSeparators(m_directory));
    if (m_okButton)
        m_okButton->setEnabled(nameAcceptable());
}

bool CSimpleSavePanel::nameAcceptable() const
{
    return !m_filename.isEmpty() && !displayName().isEmpty();
}

void CSimpleSavePanel::setPath(const QString& directory, const QString& file)
{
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
    if (window)
        setParent(window->window(), windowFlags() | Qt::Sheet);
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    open();
}

bool CSimpleSavePanel::confirmReplace()
{
    if (m_dontPromptForReplace || !QFileInfo::exists(m_filename))
        return true;
    if (m_replaceQuestion)
        return m_replaceQuestion(this) == CAlert::kFirstButtonReturn;
    CAlert alert(this);
    alert.setMessageText(QStringLiteral("\"%1\" already exists. Do you want to replace it?").arg(displayName()));
    alert.setInformativeText(
        QStringLiteral("An item with the same name already exists. Replacing it will overwrite its current contents."));
    alert.addButtonWithTitle(QStringLiteral("Replace"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    return alert.runModal() == CAlert::kFirstButtonReturn;
}

void CSimpleSavePanel::ok()
{
    if (!nameAcceptable() || !confirmReplace())
        return;
    end(1);
}

void CSimpleSavePanel::cancel()
{
    end(0);
}

void CSimpleSavePanel::end(int code)
{
    if (m_modal) {
        done(code);
        return;
    }
    hide();
    setResult(code);
    DidEnd didEnd = std::exchange(m_didEnd, nullptr);
    if (didEnd)
        didEnd(this, code);
    emit finished(code);
}
