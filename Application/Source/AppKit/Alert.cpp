/*
 * Builds the alert dialog from a registered window resource. buildAlert lays out widgets with
 * object names, the constructor finds them by those names, and each setter writes into its widget
 * only when it was found. Buttons go into a CButtonRowView. Pressing one ends the dialog with 1000
 * plus its index, and Return, Escape and Ctrl+D are mapped onto buttons by position or title. The
 * alert runs either with runModal or as a sheet with beginSheetModalForWindow; both call
 * prepareToShow first. The icon label always shows badgedIcon, recomputed when the icon or the
 * style changes.
 */
#include "Application/Source/AppKit/Alert.h"

#include "Application/Source/AppKit/ButtonRowView.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Interaction/Interaction.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>

namespace {

constexpr int kIconSize = 64;

// The layout shared by both alerts: the icon at the left, the message and the
// informative text beside it, the help button and the button row underneath.  The plain
// alert shows its text in a label, the HTML alert in a text browser that the alert makes.
QList<QObject*> buildAlert(QObject* owner, bool hypertext)
{
    // For an owner that is not a dialog no widgets are made; the setters' null checks and the
    // constructor's fallback button row cover that case.
    auto* dialog = qobject_cast<QDialog*>(owner);
    if (!dialog)
        return {};
    auto* layout = new QGridLayout(dialog);
    // The dialog takes its layout's size hint and cannot be resized, so it grows or shrinks with
    // the text.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* icon = new QLabel(dialog);
    icon->setObjectName(QStringLiteral("outletIcon"));
    icon->setFixedSize(kIconSize, kIconSize);
    // The icon spans rows 0 and 1, beside both texts; the bottom row at 2 spans both columns.
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);

    auto* message = new QLabel(dialog);
    message->setObjectName(QStringLiteral("outletMessageText"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message, 0, 1);

    QList<QObject*> objects{icon, message};
    if (!hypertext) {
        auto* text = new QLabel(dialog);
        text->setObjectName(QStringLiteral("outletInformativeText"));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Under the fixed-size constraint this keeps wrapped informative text from collapsing into
        // a narrow column.
        text->setMinimumWidth(360);
        layout->addWidget(text, 1, 1);
        objects.append(text);
    } else {
        // The owner puts its browser here.
        auto* slot = new QWidget(dialog);
        // Zero margins keep the browser placed here aligned with the message label above it.
        slot->setObjectName(QStringLiteral("outletWebViewSlot"));
        auto* slotLayout = new QVBoxLayout(slot);
        slotLayout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(slot, 1, 1);
        objects.append(slot);
    }

    auto* bottom = new QHBoxLayout;
    auto* help = new QPushButton(QStringLiteral("?"), dialog);
    help->setObjectName(QStringLiteral("outletHelpButton"));
    help->setAutoDefault(false);
    // As wide as it is tall, so the button is square; it stays hidden until setShowsHelp(true).
    help->setFixedWidth(help->sizeHint().height());
    help->hide();
    bottom->addWidget(help);
    auto* row = new CButtonRowView(dialog);
    row->setObjectName(QStringLiteral("outletButtonRow"));
    // Stretch 1 gives the row the remaining width and keeps the help button at the left.
    bottom->addWidget(row, 1);
    layout->addLayout(bottom, 2, 0, 1, 2);
    objects << help << row;
    return objects;
}

} // namespace

void CAlert::registerResources()
{
    // These names are the resource names the constructors pass to CWindowResources::load: "Alert"
    // here, "HyperAlert" for the HTML alert.
    CWindowResources::registerBuilder(QStringLiteral("Alert"), [](QObject* owner) { return buildAlert(owner, false); });
    CWindowResources::registerBuilder(QStringLiteral("HyperAlert"),
                                      [](QObject* owner) { return buildAlert(owner, true); });
}

CAlert::CAlert(QWidget* parent) : CAlert(QStringLiteral("Alert"), parent) {}

CAlert::CAlert(const QString& resourceName, QWidget* parent) : QDialog(parent)
{
    // The alert's help goes through its own help button, not the title bar's context help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_topLevelObjects = CWindowResources::load(resourceName, this);
    m_iconLabel = CWindowResources::outlet<QLabel>(m_topLevelObjects, QStringLiteral("outletIcon"));
    m_messageLabel = CWindowResources::outlet<QLabel>(m_topLevelObjects, QStringLiteral("outletMessageText"));
    m_informativeLabel = CWindowResources::outlet<QLabel>(m_topLevelObjects, QStringLiteral("outletInformativeText"));
    m_buttonRow = CWindowResources::outlet<CButtonRowView>(m_topLevelObjects, QStringLiteral("outletButtonRow"));
    m_helpButton = CWindowResources::outlet<QPushButton>(m_topLevelObjects, QStringLiteral("outletHelpButton"));
    if (!m_buttonRow) // a resource without buttons still gets a row to hold them
        m_buttonRow = new CButtonRowView(this);
    if (m_helpButton)
        connect(m_helpButton, &QPushButton::clicked, this, &CAlert::showHelp);
    // An empty message hides the heading label and sets the window title; updateIcon shows the
    // application icon until setIcon is called.
    setMessageText(QString());
    updateIcon();
}

CAlert::~CAlert() = default;

QString CAlert::messageText() const { return m_messageText.isEmpty() ? QStringLiteral("Alert") : m_messageText; }

void CAlert::setMessageText(const QString& text)
{
    m_messageText = text;
    // messageText() reads "Alert" while none was given, but the alert shows no such heading: its
    // informative text stands alone then.
    if (m_messageLabel) {
        m_messageLabel->setText(m_messageText);
        m_messageLabel->setVisible(!m_messageText.isEmpty());
    }
    // The message is in the alert; its title bar names only the application, so that a long
    // question is not repeated there cut off.
    QString title = CBundle::mainBundle().infoValue(QStringLiteral("CFBundleName")).toString();
    // Without a CFBundleName in the bundle, the application's display name is used.
    setWindowTitle(title.isEmpty() ? QGuiApplication::applicationDisplayName() : title);
}

void CAlert::setInformativeText(const QString& text)
{
    m_informativeText = text;
    if (m_informativeLabel)
        m_informativeLabel->setText(text);
}

QIcon CAlert::icon() const { return m_icon.isNull() ? QApplication::windowIcon() : m_icon; }

void CAlert::setIcon(const QIcon& icon)
{
    m_icon = icon;
    updateIcon();
}

void CAlert::setAlertStyle(int style)
{
    m_style = style;
    updateIcon();
}

QPixmap CAlert::badgedIcon() const
{
    if (m_style != CriticalStyle)
        return icon().pixmap(kIconSize, kIconSize);
    // Critical style: the icon is drawn over the style's warning sign.
    const QPixmap caution = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kIconSize, kIconSize);
    QPixmap badged(caution.size());
    // Copying the ratio keeps the painter working in logical pixels, like caution.
    badged.setDevicePixelRatio(caution.devicePixelRatio());
    badged.fill(Qt::transparent);
    QPainter painter(&badged);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(0, 0, caution);
    // Example: for a 64×64 caution sign, half is 32×32 and the icon is drawn at (32,32), filling
    // the lower right quarter. The logical size keeps this right when the pixmap has twice as many
    // device pixels.
    const QSize size = caution.deviceIndependentSize().toSize();
    const QSize half(size.width() / 2, size.height() / 2);
    painter.drawPixmap(QRect(QPoint(size.width() - half.width(), size.height() - half.height()), half),
                       icon().pixmap(half));
    return badged;
}

void CAlert::updateIcon()
{
    if (m_iconLabel)
        m_iconLabel->setPixmap(badgedIcon());
    // Emitted even without an icon label, so listeners learn of every icon or style change.
    emit badgedIconChanged();
}

void CAlert::setShowsHelp(bool shows)
{
    m_showsHelp = shows;
    if (m_helpButton)
        m_helpButton->setVisible(shows);
}

QPushButton* CAlert::addButtonWithTitle(const QString& title)
{
    // "Don't Save" is also reached with Alt+D (and Ctrl+D, see keyPressEvent()).
    QPushButton* button =
        m_buttonRow->addButtonWithTitle(title == kDontSaveTitle ? QStringLiteral("&Don't Save") : title);
    // Only the first button is the default, matching Return in keyPressEvent.
    if (m_buttonRow->buttons().size() == 1)
        button->setDefault(true);
    connect(button, &QPushButton::clicked, this, [this, button] { buttonPressed(button); });
    return button;
}

const QList<QPushButton*>& CAlert::buttons() const { return m_buttonRow->buttons(); }

void CAlert::buttonPressed(QPushButton* button)
{
    // A button not found in the row gives -1 and nothing happens. Otherwise the third button
    // added, for example, ends the dialog with 1002.
    const int index = static_cast<int>(buttons().indexOf(button));
    if (index >= 0)
        done(kFirstButtonReturn + index);
}

QPushButton* CAlert::laterButtonTitled(const QString& title) const
{
    const QList<QPushButton*>& all = buttons();
    // The search starts at 1, so Escape and Ctrl+D never press the first button. The '&' is
    // stripped so that "&Don't Save" matches kDontSaveTitle.
    for (qsizetype i = 1; i < all.size(); ++i) {
        if (QString(all[i]->text()).remove(QLatin1Char('&')) == title)
            return all[i];
    }
    return nullptr;
}

void CAlert::keyPressEvent(QKeyEvent* event)
{
    // KeypadModifier is ignored so keypad Enter counts as plain; Shift+Return and similar keys
    // fall through to QDialog.
    const bool plain = (event->modifiers() & ~(Qt::KeypadModifier)) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (!buttons().isEmpty())
            buttons().first()->click();
        // Accepted even without buttons, so QDialog's own Return handling never runs.
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_D && event->modifiers() == Qt::ControlModifier) {
        if (QPushButton* dontSave = laterButtonTitled(kDontSaveTitle))
            dontSave->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event); // Escape reaches reject()
}

void CAlert::reject()
{
    // Without a later "Cancel" button the dialog stays open: Escape and the window's close button
    // do nothing.
    if (QPushButton* cancel = laterButtonTitled(QStringLiteral("Cancel")))
        cancel->click();
}

void CAlert::prepareToShow()
{
    // Focus goes to the help button when it shows, otherwise to the last button added.
    QWidget* first = m_showsHelp && m_helpButton ? m_helpButton : (buttons().isEmpty() ? nullptr : buttons().last());
    if (first)
        first->setFocus(Qt::OtherFocusReason);
    // Sizing happens after the texts are set, so the fixed-size layout fits them.
    adjustSize();
}

int CAlert::runModal()
{
    setWindowModality(Qt::ApplicationModal);
    prepareToShow();
    return exec();
}

void CAlert::beginSheetModalForWindow(QWidget* window, std::function<void(int)> didEnd)
{
    // setParent resets the window flags, so the current flags are passed back with Qt::Sheet
    // added.
    if (window)
        setParent(window->window(), windowFlags() | Qt::Sheet);
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    m_sheetDidEnd = std::move(didEnd);
    // The single-shot connection fires once and is then dropped, so repeated sheets do not pile up
    // callbacks.
    connect(
        this, &QDialog::finished, this,
        [this](int code) {
            // The member is cleared before the call, so a didEnd that begins another sheet keeps
            // the callback it sets.
            std::function<void(int)> didEnd = std::exchange(m_sheetDidEnd, nullptr);
            if (didEnd)
                didEnd(code);
        },
        Qt::SingleShotConnection);
    prepareToShow();
    // open() returns at once; the result arrives through finished, unlike exec() in runModal.
    open();
}

void CAlert::showHelp()
{
    // A handler that answers true ends here. Otherwise, or without a handler, the help book opens;
    // when its path is empty nothing happens.
    if (m_helpHandler && m_helpHandler(this))
        return;
    const QString guide = CBundle::mainBundle().helpBookPath();
    if (!guide.isEmpty())
        CInteraction::urlOpener().openFile(guide);
}
