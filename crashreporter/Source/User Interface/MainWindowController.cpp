/*
 * Builds the crash report window from the reporter's gatherers and senders. Each form field and
 * check box writes its edits straight into a gatherer, the radio buttons pick the root sender's
 * current sender, and Send asks the reporter to send. The Send button's enabled state is
 * recomputed from the current sender wherever that sender or its state may change. The preview
 * sheet is created on first use and refreshed, at most once per event-loop turn, when the reporter
 * signals a report change while the sheet is open.
 */
#include "crashreporter/Source/User Interface/MainWindowController.h"

#include "crashreporter/Source/CrashReporter.h"
#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/Senders/MailtoReportSender.h"
#include "crashreporter/Source/Senders/RootReportSender.h"
#include "crashreporter/Source/User Interface/EasySheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Holds the first controller constructed. Later ones leave it as it is, and only that first
// controller's destructor clears it.
CMainWindowController *g_instance = nullptr;

// The first gatherer of the class, or none.
template <class Gatherer>
Gatherer *findGatherer(CCrashReporter *reporter)
{
    // qobject_cast matches subclasses too, so this returns the first gatherer in the root's list
    // that is a Gatherer or derives from one.
    for (CInformationGatherer *gatherer : reporter->rootGatherer()->gatherers()) {
        if (auto *found = qobject_cast<Gatherer *>(gatherer))
            return found;
    }
    return nullptr;
}

// What a check box says its gatherer adds to the report.
QString gathererTitle(const CInformationGatherer *gatherer)
{
    static const QMap<QString, QString> titles{
        {QStringLiteral("CBasicInformationGatherer"), QStringLiteral("The date and a number for this report")},
        {QStringLiteral("CContactInformationGatherer"), QStringLiteral("Your name and e-mail address")},
        {QStringLiteral("CCrashLogGatherer"), QStringLiteral("The crash log")},
        {QStringLiteral("CPreferencesGatherer"), QStringLiteral("The program's settings")},
        {QStringLiteral("CSystemProfilerGatherer"),
         QStringLiteral("A description of this computer (no host name, serial numbers or addresses)")},
        {QStringLiteral("CUserInformationGatherer"), QStringLiteral("Your description of the problem")},
    };
    // Looked up by the gatherer's class name; a class not in the table shows the gatherer's own
    // name.
    return titles.value(QString::fromLatin1(gatherer->metaObject()->className()), gatherer->name());
}

// What a sender choice says: the way and where it sends to.
QString senderTitle(const CReportSender *sender)
{
    static const QMap<QString, QString> ways{
        {QStringLiteral("CHTTPPostReportSender"), QStringLiteral("Upload")},
        {QStringLiteral("CMailtoReportSender"), QStringLiteral("E-mail")},
    };
    const QString way = ways.value(QString::fromLatin1(sender->metaObject()->className()), sender->name());
    // The checks run in order: an unavailable sender says so even when it has a destination, and
    // an available one with no destination leaves the address to the mail program. For example, an
    // available CHTTPPostReportSender with destination D reads "Upload to D".
    if (!sender->isAvailable())
        return QStringLiteral("%1 (no address is set up)").arg(way);
    if (sender->destination().isEmpty())
        return QStringLiteral("%1 (you enter the address in your mail program)").arg(way);
    return QStringLiteral("%1 to %2").arg(way, sender->destination());
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Plain text, so a name taken from the bundle's Info.plist is shown as written and never read
    // as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

CMainWindowController::CMainWindowController(CCrashReporter *reporter, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), m_reporter(reporter)
{
    if (!g_instance)
        g_instance = this;
    windowNibName(reporter);
    buildForm();
    // Connected after the form exists; schedulePreviewUpdate does nothing until the preview sheet
    // has been opened.
    connect(reporter, &CCrashReporter::reportChanged, this, &CMainWindowController::schedulePreviewUpdate);
}

CMainWindowController::~CMainWindowController()
{
    if (g_instance == this)
        g_instance = nullptr;
}

CMainWindowController *CMainWindowController::instance() { return g_instance; }

QString CMainWindowController::windowNibName(CCrashReporter *reporter)
{
    // A missing configuration dictionary reads as an empty map, so the key is invalid and the
    // first warning is logged. Every path returns kMainWindowForm.
    const QVariant name =
        reporter->configuration()->defaults().value_or(QVariantMap()).value(QStringLiteral("MainWindowNibName"));
    if (!name.isValid())
        qWarning().noquote() << "The configuration names no main window; using" << kMainWindowForm;
    else if (name.toString() != kMainWindowForm)
        qWarning().noquote() << "There is no main window" << name.toString() << "; using" << kMainWindowForm;
    return kMainWindowForm;
}

void CMainWindowController::buildForm()
{
    setWindowTitle(QStringLiteral("Problem Report for %1").arg(m_reporter->targetBundle().displayName()));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(buildHeader());
    // The description area takes the window's spare height (stretch 1); the other rows keep their
    // natural size.
    layout->addWidget(buildDescription(), 1);
    layout->addWidget(buildContents());
    layout->addWidget(buildSenders());
    layout->addWidget(buildButtons());
    // Needs m_send, which buildButtons has just made.
    updateSendButton();
}

QWidget *CMainWindowController::buildHeader()
{
    auto *header = new QWidget(this);
    auto *icon = new QLabel(header);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(QPixmap::fromImage(m_reporter->badgedParentAppIcon()));
    QLabel *title =
        plainLabel(QStringLiteral("%1 quit unexpectedly.").arg(m_reporter->targetBundle().displayName()), header);
    title->setObjectName(QStringLiteral("title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    QLabel *explanation = plainLabel(QStringLiteral("A report helps to find the cause. Please describe what you were "
                                                    "doing, check what the report includes, and send it."),
                                     header);
    explanation->setWordWrap(true);
    auto *texts = new QVBoxLayout;
    texts->addWidget(title);
    texts->addWidget(explanation);
    texts->addStretch();
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    // The icon sits at the top of the row and the texts take the remaining width.
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    return header;
}

QWidget *CMainWindowController::buildDescription()
{
    auto *box = new QWidget(this);
    auto *form = new QFormLayout(box);
    form->setContentsMargins(0, 0, 0, 0);
    auto *subject = new QLineEdit(box);
    subject->setObjectName(QStringLiteral("subject"));
    auto *problemType = new QComboBox(box);
    problemType->setObjectName(QStringLiteral("problemType"));
    // Editable, so the problem type can be any text, not only one of the four items.
    problemType->setEditable(true);
    problemType->addItems(
        {QStringLiteral("Crash"), QStringLiteral("Hang"), QStringLiteral("Wrong result"), QStringLiteral("Other")});
    auto *details = new QPlainTextEdit(box);
    details->setObjectName(QStringLiteral("details"));
    details->setPlaceholderText(QStringLiteral("What were you doing when the program quit?"));
    auto *fullName = new QLineEdit(box);
    fullName->setObjectName(QStringLiteral("fullName"));
    auto *email = new QLineEdit(box);
    email->setObjectName(QStringLiteral("email"));
    form->addRow(QStringLiteral("Subject:"), subject);
    form->addRow(QStringLiteral("Problem type:"), problemType);
    form->addRow(QStringLiteral("What happened:"), details);
    form->addRow(QStringLiteral("Your name:"), fullName);
    form->addRow(QStringLiteral("Your e-mail:"), email);

    // Each field shows its setting and writes every edit back into it.
    if (auto *user = findGatherer<CUserInformationGatherer>(m_reporter)) {
        subject->setText(user->subject());
        // The list has no current item unless the setting is one of its items: an item shown as
        // current while the field reads otherwise would not be taken when clicked, since
        // clicking the current item changes nothing.
        problemType->setCurrentIndex(problemType->findText(user->problemType()));
        // Comes after setCurrentIndex because setting index -1 on an editable box clears its text.
        problemType->setEditText(user->problemType());
        details->setPlainText(user->details());
        // textEdited fires only for user edits, and these connections are made after the fields
        // are filled, so loading the settings writes nothing back.
        connect(subject, &QLineEdit::textEdited, user, &CUserInformationGatherer::setSubject);
        connect(problemType, &QComboBox::currentTextChanged, user, &CUserInformationGatherer::setProblemType);
        // An item chosen from the list is the setting, also when the field showed it already.
        connect(problemType, &QComboBox::textActivated, user, &CUserInformationGatherer::setProblemType);
        // QPlainTextEdit::textChanged carries no text, so the lambda reads the whole text on each
        // change.
        connect(details, &QPlainTextEdit::textChanged, user,
                [user, details] { user->setDetails(details->toPlainText()); });
    } else {
        // Without a user-information gatherer these fields have no setting to write to, so they
        // are disabled.
        for (QWidget *field : std::initializer_list<QWidget *>{subject, problemType, details})
            field->setEnabled(false);
    }
    if (auto *contact = findGatherer<CContactInformationGatherer>(m_reporter)) {
        fullName->setText(contact->fullName());
        email->setText(contact->email());
        connect(fullName, &QLineEdit::textEdited, contact, &CContactInformationGatherer::setFullName);
        connect(email, &QLineEdit::textEdited, contact, &CContactInformationGatherer::setEmail);
    } else {
        fullName->setEnabled(false);
        email->setEnabled(false);
    }
    return box;
}

QWidget *CMainWindowController::buildContents()
{
    auto *box = new QGroupBox(QStringLiteral("The report includes"), this);
    auto *column = new QVBoxLayout(box);
    for (CInformationGatherer *gatherer : m_reporter->rootGatherer()->gatherers()) {
        auto *check = new QCheckBox(gathererTitle(gatherer), box);
        check->setObjectName(QStringLiteral("gatherer:") + gatherer->name());
        check->setChecked(gatherer->enabled());
        // Each toggle turns the gatherer on or off at once; the box starts from the gatherer's
        // current state.
        connect(check, &QCheckBox::toggled, gatherer, &CHelperObject::setEnabled);
        column->addWidget(check);
    }
    return box;
}

QWidget *CMainWindowController::buildSenders()
{
    auto *box = new QGroupBox(QStringLiteral("Send the report by"), this);
    auto *column = new QVBoxLayout(box);
    auto *choices = new QButtonGroup(box);
    CRootReportSender *root = m_reporter->rootSender();
    CReportSender *current = root->currentSender();
    const QList<CReportSender *> senders = root->allSenders();
    // The note appears only when a mail sender is offered and every sender, mail or not, has an
    // empty destination.
    const bool offersMail = std::any_of(senders.begin(), senders.end(), [](const CReportSender *sender) {
        return qobject_cast<const CMailtoReportSender *>(sender);
    });
    const bool noAddress = std::all_of(senders.begin(), senders.end(),
                                       [](const CReportSender *sender) { return sender->destination().isEmpty(); });
    if (offersMail && noAddress) {
        QLabel *note = plainLabel(QStringLiteral("This copy of %1 was built without an address for crash reports. "
                                                 "The e-mail way opens your mail program with the report and no "
                                                 "recipient; fill in the address to send it to.")
                                      .arg(m_reporter->targetBundle().displayName()),
                                  box);
        note->setObjectName(QStringLiteral("noAddressNote"));
        note->setWordWrap(true);
        column->addWidget(note);
    }
    for (CReportSender *sender : senders) {
        auto *choice = new QRadioButton(senderTitle(sender), box);
        choice->setObjectName(QStringLiteral("sender:") + sender->name());
        // An unavailable sender is shown but cannot be chosen; the button checked at start is the
        // root's current sender.
        choice->setEnabled(sender->isAvailable());
        choice->setChecked(sender == current);
        // The button group is exclusive, so checking one button also emits toggled(false) on the
        // previous one; only the newly checked button chooses its sender. The initial setChecked
        // runs before this connection and chooses nothing.
        connect(choice, &QRadioButton::toggled, this, [this, sender](bool on) {
            if (on)
                chooseSender(sender);
        });
        choices->addButton(choice);
        column->addWidget(choice);
    }
    return box;
}

QWidget *CMainWindowController::buildButtons()
{
    auto *buttons = new QWidget(this);
    m_preview = new QPushButton(QStringLiteral("Preview…"), buttons);
    m_send = new QPushButton(QStringLiteral("Send"), buttons);
    // Default button, so Return in the window presses Send.
    m_send->setDefault(true);
    connect(m_preview, &QPushButton::clicked, this, &CMainWindowController::preview);
    connect(m_send, &QPushButton::clicked, this, &CMainWindowController::send);
    auto *row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    row->addWidget(m_preview);
    row->addWidget(m_send);
    return buttons;
}

void CMainWindowController::chooseSender(CReportSender *sender)
{
    m_reporter->rootSender()->setCurrentSender(sender);
    // The new sender may be unavailable or already sending, so the button is recomputed.
    updateSendButton();
}

void CMainWindowController::updateSendButton()
{
    const CReportSender *current = m_reporter->rootSender()->currentSender();
    m_send->setEnabled(current && current->isAvailable() && !current->isSending());
}

void CMainWindowController::showWindow()
{
    // The sender's state may have changed while the window was hidden.
    updateSendButton();
    show();
    raise();
    activateWindow();
    // Asks the desktop to draw the user's attention to the window.
    QApplication::alert(this);
}

void CMainWindowController::send()
{
    // Recomputed before acting, since the sender's state may have changed after the button was
    // last updated.
    updateSendButton();
    if (!m_send->isEnabled())
        return;
    // Disabled while sendReport runs, so a second click cannot start another send; afterwards the
    // button follows the current sender's state again.
    m_send->setEnabled(false);
    m_reporter->sendReport();
    updateSendButton();
}

void CMainWindowController::preview()
{
    // The sheet is made on first use and kept; its text is refreshed before each showing.
    if (!m_previewSheet)
        makePreviewSheet();
    updatePreview();
    m_previewSheet->open();
}

void CMainWindowController::makePreviewSheet()
{
    m_previewSheet = new CEasySheet(this);
    m_previewSheet->setWindowTitle(QStringLiteral("Report Preview"));
    m_previewText = new QPlainTextEdit(m_previewSheet);
    m_previewText->setObjectName(QStringLiteral("report"));
    m_previewText->setReadOnly(true);
    m_previewText->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_previewText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Tab stops are four spaces wide in the fixed-width font.
    m_previewText->setTabStopDistance(m_previewText->fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 4);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, m_previewSheet);
    // OK ends the sheet through ok(); finished then clears isRunning, so later report changes no
    // longer refresh the text.
    connect(buttons, &QDialogButtonBox::accepted, m_previewSheet, &CEasySheet::ok);
    auto *layout = new QVBoxLayout(m_previewSheet);
    layout->addWidget(plainLabel(QStringLiteral("This is the report exactly as it will be sent:"), m_previewSheet));
    layout->addWidget(m_previewText, 1);
    layout->addWidget(buttons);
    m_previewSheet->resize(640, 480);
}

// The report changes on every edit; the preview gathers it again once the edits are done.
void CMainWindowController::schedulePreviewUpdate()
{
    // There is nothing to refresh while the sheet is closed, and one queued update covers any
    // number of changes made before it runs.
    if (!m_previewSheet || !m_previewSheet->isRunning() || m_previewUpdatePending)
        return;
    m_previewUpdatePending = true;
    // A zero timer runs after the current event is handled, so a burst of edits in one turn causes
    // one refresh. The sheet may close before the timer fires, hence the second check.
    QTimer::singleShot(0, this, [this] {
        m_previewUpdatePending = false;
        if (m_previewSheet->isRunning())
            updatePreview();
    });
}

// Replaces the whole preview text with the reporter's transformedReport on each call.
void CMainWindowController::updatePreview() { m_previewText->setPlainText(m_reporter->transformedReport()); }
