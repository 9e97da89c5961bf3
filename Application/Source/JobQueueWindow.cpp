#include "Application/Source/JobQueueWindow.h"

#include "Application/Source/AppKit/EasySheet.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/JobHistoryController.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

const char* const kToolItems[] = {"Delete", "Hold", "Resume", "ClearHistory"};
constexpr int kEntryRole = Qt::UserRole + 1;

QTableWidget* makeTable(const QString& name, const QStringList& headers)
{
    auto* table = new QTableWidget(0, int(headers.size()));
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

QList<QObject*> buildQueueWindow(QObject*)
{
    auto* window = new QMainWindow;
    window->setObjectName(QStringLiteral("outletWindow"));
    window->setWindowTitle(QObject::tr("Vantrim Queue"));
    window->resize(720, 520);
    auto* toolbar = window->addToolBar(QObject::tr("Queue"));
    toolbar->setObjectName(QStringLiteral("JobQueueController"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const char* identifier : kToolItems) {
        QAction* action = toolbar->addAction(QObject::tr(identifier));
        action->setObjectName(QString::fromLatin1(identifier));
    }
    auto* splitter = new QSplitter(Qt::Vertical);
    auto* active = makeTable(QStringLiteral("outletActiveJobsTable"),
                             {QObject::tr("File"), QObject::tr("Status"), QObject::tr("Progress")});
    active->setAcceptDrops(true);
    active->viewport()->setAcceptDrops(true);
    active->horizontalHeader()->resizeSection(0, 220);
    active->horizontalHeader()->resizeSection(1, 220);
    auto* history = makeTable(QStringLiteral("outletCompletedJobsTable"),
                              {QObject::tr("File"), QObject::tr("Status"), QObject::tr("Before"), QObject::tr("After"),
                               QObject::tr("Finished")});
    history->setSortingEnabled(true);
    history->sortByColumn(4, Qt::DescendingOrder); // the latest first
    history->horizontalHeader()->resizeSection(0, 220);
    history->horizontalHeader()->resizeSection(1, 140);
    auto* log = new QPlainTextEdit;
    log->setObjectName(QStringLiteral("outletLogView"));
    log->setReadOnly(true);
    log->setPlaceholderText(QObject::tr("The selected job's log"));
    splitter->addWidget(active);
    splitter->addWidget(history);
    splitter->addWidget(log);
    window->setCentralWidget(splitter);
    return {window};
}

// The job's state; a waiting job of a held queue is on hold.
QString statusText(const CZederoJob& job, bool queueRunning)
{
    if (job.condition() == CZederoJob::Paused)
        return QObject::tr("Held");
    switch (job.mode()) {
    case CZederoJob::Scanning:
        return QObject::tr("Scanning");
    case CZederoJob::Shrinking:
        return QObject::tr("Shrinking");
    case CZederoJob::Complete:
        return QObject::tr("Complete");
    case CZederoJob::Failed:
        return QObject::tr("Failed");
    case CZederoJob::Cancelled:
        return QObject::tr("Canceled");
    default:
        return queueRunning ? QObject::tr("Waiting") : QObject::tr("On Hold");
    }
}

QMainWindow* loadQueueWindow()
{
    CJobQueueWindowController::registerResources();
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("JobQueueController"), nullptr);
    return CWindowResources::outlet<QMainWindow>(objects, QStringLiteral("outletWindow"));
}

// A table item that sorts by a number rather than by its text.
class NumberItem : public QTableWidgetItem {
public:
    NumberItem(const QString& text, double number) : QTableWidgetItem(text), m_number(number) {}
    bool operator<(const QTableWidgetItem& other) const override
    {
        if (auto* number = dynamic_cast<const NumberItem*>(&other))
            return m_number < number->m_number;
        return QTableWidgetItem::operator<(other);
    }

private:
    double m_number;
};

} // namespace

void CJobQueueWindowController::registerResources()
{
    if (!CWindowResources::contains(QStringLiteral("JobQueueController")))
        CWindowResources::registerBuilder(QStringLiteral("JobQueueController"), buildQueueWindow);
    CAskPasswordSheet::registerResources();
}

namespace {
QPointer<CJobQueueWindowController>& sharedController()
{
    static QPointer<CJobQueueWindowController> shared;
    return shared;
}
} // namespace

CJobQueueWindowController& CJobQueueWindowController::instance()
{
    QPointer<CJobQueueWindowController>& shared = sharedController();
    if (!shared) {
        shared = new CJobQueueWindowController(CJobQueueController::instance());
        // Windows go while the application is whole.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, shared,
                &CJobQueueWindowController::releaseInstance);
    }
    return *shared;
}

void CJobQueueWindowController::releaseInstance() { delete sharedController().data(); }

CJobQueueWindowController::CJobQueueWindowController(CJobQueueController& queue)
    : CBetterWindowController(loadQueueWindow(), &queue), m_queue(queue)
{
    QMainWindow* window = mainWindow();
    m_active = window->findChild<QTableWidget*>(QStringLiteral("outletActiveJobsTable"));
    m_history = window->findChild<QTableWidget*>(QStringLiteral("outletCompletedJobsTable"));
    m_log = window->findChild<QPlainTextEdit*>(QStringLiteral("outletLogView"));
    m_drops = new CActiveJobsArrayController(queue, this);

    const auto action = [window](const char* name) { return window->findChild<QAction*>(QLatin1String(name)); };
    connect(action("Delete"), &QAction::triggered, this, &CJobQueueWindowController::actionDeleteJob);
    connect(action("Hold"), &QAction::triggered, &queue, &CJobQueueController::actionPauseJobs);
    connect(action("Resume"), &QAction::triggered, &queue, &CJobQueueController::actionResumeJobs);
    connect(action("ClearHistory"), &QAction::triggered, &queue, &CJobQueueController::actionClearHistory);

    connect(&queue, &CJobQueueController::activeJobsChanged, this, &CJobQueueWindowController::reloadActiveJobs);
    connect(&queue, &CJobQueueController::runningChanged, this, &CJobQueueWindowController::updateToolbar);
    connect(&queue, &CJobQueueController::runningChanged, this, &CJobQueueWindowController::reloadActiveJobs);
    connect(&CJobHistoryController::instance(), &CJobHistoryController::entriesChanged, this,
            &CJobQueueWindowController::reloadHistory);
    connect(m_active->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateToolbar();
        showLogOfSelection();
    });
    connect(m_history, &QTableWidget::cellDoubleClicked, this, [this](int row) {
        if (std::optional<CLogEntry> entry = historyEntryAtRow(row))
            m_queue.actionOpenCompletedJob(*entry);
    });
    m_active->viewport()->installEventFilter(this);
    m_active->installEventFilter(this);
    reloadActiveJobs();
    reloadHistory();
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &CBetterWindowController::saveFrame);
    setAutosaveName(QStringLiteral("JobQueueController"));
}

CJobQueueWindowController::~CJobQueueWindowController()
{
    // At the end of the process the user defaults may be gone already: the frame was saved
    // when the application was about to quit.
    if (!QCoreApplication::closingDown())
        saveFrame();
    // The window and its tables go without telling this controller.
    if (window())
        window()->removeEventFilter(this);
    if (m_active) {
        m_active->removeEventFilter(this);
        m_active->viewport()->removeEventFilter(this);
    }
    delete window();
}

QMainWindow* CJobQueueWindowController::mainWindow() const { return qobject_cast<QMainWindow*>(window()); }

QList<CJobQueueController::Job> CJobQueueWindowController::selectedJobs() const
{
    QList<CJobQueueController::Job> jobs;
    if (!m_active)
        return jobs;
    for (const QModelIndex& index : m_active->selectionModel()->selectedRows())
        if (index.row() < m_queue.countOfActiveJobs())
            jobs.append(m_queue.objectInActiveJobsAtIndex(index.row()));
    return jobs;
}

std::optional<CLogEntry> CJobQueueWindowController::historyEntryAtRow(int row) const
{
    QTableWidgetItem* item = m_history->item(row, 0);
    if (!item)
        return std::nullopt;
    const int index = item->data(kEntryRole).toInt();
    return index >= 0 && index < m_entries.size() ? std::optional(m_entries.at(index)) : std::nullopt;
}

void CJobQueueWindowController::actionDeleteJob() { m_queue.actionDeleteJob(selectedJobs()); }

void CJobQueueWindowController::reloadActiveJobs()
{
    if (!m_active)
        return;
    const QList<CJobQueueController::Job> selected = selectedJobs();
    m_active->setRowCount(0);
    const QList<CJobQueueController::Job>& jobs = m_queue.activeJobs();
    m_active->setRowCount(int(jobs.size()));
    for (int row = 0; row < jobs.size(); ++row) {
        CZederoJob* job = jobs.at(row).get();
        m_active->setItem(row, 0, new QTableWidgetItem(job->filename()));
        auto* status = new QTableWidgetItem(statusText(*job, m_queue.isRunning()));
        m_active->setItem(row, 1, status);
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(job->progress() ? int(job->progress()->doubleValue() * 100) : 0);
        m_active->setCellWidget(row, 2, bar);
        QPointer<QTableWidget> table = m_active;
        if (CProgress* progress = job->progress()) {
            connect(progress, &CProgress::percentileValueChanged, bar, &QProgressBar::setValue);
            connect(progress, &CProgress::statusChanged, bar, [this, table, row, job](const QString& text) {
                if (QTableWidgetItem* item = table ? table->item(row, 1) : nullptr)
                    item->setText(text.isEmpty() ? statusText(*job, m_queue.isRunning()) : text);
            });
        }
        connect(job, &CZederoJob::modeChanged, bar, [this, table, row, job] {
            if (QTableWidgetItem* item = table ? table->item(row, 1) : nullptr)
                item->setText(statusText(*job, m_queue.isRunning()));
        });
        connect(job, &CZederoJob::logChanged, bar, [this] { showLogOfSelection(); });
        if (selected.contains(jobs.at(row)))
            m_active->selectRow(row);
    }
    updateToolbar();
}

void CJobQueueWindowController::reloadHistory()
{
    if (!m_history)
        return;
    m_entries = CJobHistoryController::instance().entries();
    m_history->setSortingEnabled(false);
    m_history->setRowCount(int(m_entries.size()));
    const QLocale locale;
    for (int row = 0; row < m_entries.size(); ++row) {
        const CLogEntry& entry = m_entries.at(row);
        auto* name = new QTableWidgetItem(QFileInfo(entry.inputUrl().toLocalFile()).fileName());
        name->setData(kEntryRole, row);
        m_history->setItem(row, 0, name);
        m_history->setItem(row, 1, new QTableWidgetItem(entry.status));
        const auto size = [&locale](const std::optional<qint64>& bytes) {
            return new NumberItem(bytes ? locale.formattedDataSize(*bytes) : QString(), bytes ? double(*bytes) : -1.0);
        };
        m_history->setItem(row, 2, size(entry.inputSize));
        m_history->setItem(row, 3, size(entry.outputSize));
        const QDateTime finished = entry.finishDate.value_or(QDateTime());
        m_history->setItem(row, 4,
                           new NumberItem(locale.toString(finished.toLocalTime(), QLocale::ShortFormat),
                                          finished.isValid() ? double(finished.toSecsSinceEpoch()) : -1.0));
    }
    m_history->setSortingEnabled(true);
}

void CJobQueueWindowController::updateToolbar()
{
    QMainWindow* window = mainWindow();
    if (!window || !m_active)
        return;
    window->findChild<QAction*>(QStringLiteral("Delete"))->setEnabled(m_queue.canDelete(selectedJobs()));
    window->findChild<QAction*>(QStringLiteral("Hold"))->setEnabled(m_queue.canHold());
    window->findChild<QAction*>(QStringLiteral("Resume"))->setEnabled(m_queue.canResume());
}

void CJobQueueWindowController::showLogOfSelection()
{
    const QList<CJobQueueController::Job> jobs = selectedJobs();
    const QString text = jobs.isEmpty() ? QString() : jobs.first()->log().join(QLatin1Char('\n'));
    if (m_log && m_log->toPlainText() != text)
        m_log->setPlainText(text);
}

bool CJobQueueWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_active) // the window is going
        return CBetterWindowController::eventFilter(watched, event);
    if (watched == m_active->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (m_drops->validateDrop(drag->mimeData()))
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (m_drops->validateDrop(drop->mimeData()) && m_drops->acceptDrop(drop->mimeData()))
                drop->acceptProposedAction();
            return true;
        }
        default:
            break;
        }
    }
    if (watched == m_active && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            actionDeleteJob();
            return true;
        }
    }
    return CBetterWindowController::eventFilter(watched, event);
}

// ---- the password sheet ----

namespace {

QList<QObject*> buildAskPassword(QObject*)
{
    auto* sheet = new CEasySheet;
    sheet->setObjectName(QStringLiteral("passwordPanel"));
    sheet->setWindowTitle(QObject::tr("Password"));
    auto* layout = new QVBoxLayout(sheet);
    auto* message = new QLabel;
    message->setObjectName(QStringLiteral("outletMessage"));
    message->setWordWrap(true);
    layout->addWidget(message);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("outletPasswordField"));
    field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, sheet, &CEasySheet::ok);
    QObject::connect(buttons, &QDialogButtonBox::rejected, sheet, &CEasySheet::cancel);
    layout->addWidget(buttons);
    return {sheet};
}

} // namespace

void CAskPasswordSheet::registerResources()
{
    if (!CWindowResources::contains(QStringLiteral("AskPassword")))
        CWindowResources::registerBuilder(QStringLiteral("AskPassword"), buildAskPassword);
}

std::optional<QString> CAskPasswordSheet::askPassword(const QString& file)
{
    registerResources();
    QObject owner;
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("AskPassword"), &owner);
    auto* sheet = CWindowResources::outlet<CEasySheet>(objects, QStringLiteral("passwordPanel"));
    if (!sheet)
        return std::nullopt;
    std::unique_ptr<CEasySheet> guard(sheet);
    CWindowResources::outlet<QLabel>(objects, QStringLiteral("outletMessage"))
        ->setText(
            QObject::tr("The file \"%1\" is protected by a password. Enter the password to shrink it.").arg(file));
    auto* field = CWindowResources::outlet<QLineEdit>(objects, QStringLiteral("outletPasswordField"));
    CJobQueueWindowController& queueWindow = CJobQueueWindowController::instance();
    queueWindow.showWindow();
    QEventLoop loop;
    int result = 0;
    sheet->beginForWindow(queueWindow.window(), [&loop, &result](CEasySheet*, int code) {
        result = code;
        loop.quit();
    });
    loop.exec();
    if (result != 1)
        return std::nullopt;
    return field->text();
}
