/*
 * The queue window's pieces: a builder for the main window (tool bar, active-jobs table, history
 * table, log pane, quit note), two table models and the controller that wires them to
 * CJobQueueController and CJobHistoryController. CActiveJobsModel mirrors the queue's list through
 * follow() on each activeJobsChanged and refreshes a row's cells from signals of that row's job.
 * CJobHistoryModel appends a row on entryAdded and reloads on entriesChanged; a sorting proxy
 * shows it latest first. The window controller is shared, made on first use and deleted when the
 * application is about to quit. The log pane follows whichever table last got a selection. The
 * password sheet at the end runs in a nested event loop over the queue window.
 */
#include "Application/Source/JobQueueWindow.h"

#include "Application/Source/AppKit/EasySheet.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/Progress.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Droplet.h"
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
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QStyleOptionProgressBar>
#include <QSplitter>
#include <QApplication>
#include <QLocale>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Identifier and label of each tool bar item; the tool bar shows the label without its
// mnemonic, the menus with it.
const char* const kToolItems[][2] = {{"Delete", QT_TRANSLATE_NOOP("CJobQueueWindowController", "&Delete")},
                                     {"Hold", QT_TRANSLATE_NOOP("CJobQueueWindowController", "&Hold")},
                                     {"Resume", QT_TRANSLATE_NOOP("CJobQueueWindowController", "&Resume")},
                                     {"ClearHistory", QT_TRANSLATE_NOOP("CJobQueueWindowController", "&Clear History")}};

// Both tables get the same setup: whole rows are selected, cells are never edited, the last column
// takes the spare width and no row numbers are shown.
QTableView* makeTable(const QString& name)
{
    auto* table = new QTableView;
    table->setObjectName(name);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(false);
    return table;
}

// The builder registered under "JobQueueController". The object names set here are the ones the
// window controller looks up with findChild, so a name changed on one side only leaves that lookup
// null. The parent argument is not used: the window is returned without a parent.
QList<QObject*> buildQueueWindow(QObject*)
{
    auto* window = new QMainWindow;
    window->setObjectName(QStringLiteral("outletWindow"));
    window->setWindowTitle(QObject::tr("Vantrim Queue"));
    window->resize(720, 520);
    auto* toolbar = window->addToolBar(QObject::tr("Queue"));
    toolbar->setObjectName(QStringLiteral("JobQueueController"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Each action's object name is its untranslated identifier, e.g. "Hold", which the controller
    // later finds by; only its text is translated.
    for (const auto& item : kToolItems) {
        QAction* action = toolbar->addAction(QCoreApplication::translate("CJobQueueWindowController", item[1]));
        action->setObjectName(QString::fromLatin1(item[0]));
    }
    // Top to bottom: the active jobs, the history, then the log of the selected job.
    auto* splitter = new QSplitter(Qt::Vertical);
    auto* active = makeTable(QStringLiteral("outletActiveJobsTable"));
    // The table and its viewport both accept drops; which drops are taken is decided by the
    // controller's event filter on the viewport.
    active->setAcceptDrops(true);
    active->viewport()->setAcceptDrops(true);
    auto* history = makeTable(QStringLiteral("outletCompletedJobsTable"));
    // One history entry at a time, since the log pane shows a single entry's log.
    history->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* log = new QPlainTextEdit;
    log->setObjectName(QStringLiteral("outletLogView"));
    log->setReadOnly(true);
    splitter->addWidget(active);
    splitter->addWidget(history);
    splitter->addWidget(log);
    // Shown once a quit waits for the queue's jobs.
    auto* quitNote = new QLabel;
    quitNote->setObjectName(QStringLiteral("outletQuitNote"));
    quitNote->setTextFormat(Qt::PlainText);
    quitNote->setWordWrap(true);
    quitNote->setMargin(6);
    // Stays hidden until showQuitNote(); updateQuitNote() writes its text only while it is shown.
    quitNote->hide();
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(quitNote);
    // The stretch factor gives all spare height to the splitter; the note takes only the height
    // its text needs.
    layout->addWidget(splitter, 1);
    window->setCentralWidget(central);
    return {window};
}

// The builder is registered first so the load can find it; of the loaded objects, the one named
// "outletWindow" is returned.
QMainWindow* loadQueueWindow()
{
    CJobQueueWindowController::registerResources();
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("JobQueueController"), nullptr);
    return CWindowResources::outlet<QMainWindow>(objects, QStringLiteral("outletWindow"));
}

// Draws the progress column as a bar.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The item's background is drawn first so a selected row's highlight shows around the bar. The
    // bar is inset by 3 pixels on each side, runs from 0 to 100 and is labelled with its value,
    // e.g. 42 gives "42%".
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, option.widget);
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(3, 3, -3, -3);
        // Only the enabled flag of the cell's state is kept, so a selected or focused row does not
        // change how the bar is drawn.
        bar.state = (option.state & QStyle::State_Enabled) | QStyle::State_Horizontal;
        bar.direction = option.direction;
        bar.fontMetrics = option.fontMetrics;
        bar.palette = option.palette;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = index.data(CActiveJobsModel::kProgressRole).toInt();
        bar.text = QStringLiteral("%1%").arg(bar.progress);
        bar.textVisible = true;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

// The running job's address, null when none runs; data() compares rows against it by address.
const CZederoJob* currentJobOf(const CJobQueueController& queue) { return queue.currentJob().get(); }

} // namespace

// ---- CActiveJobsModel ----

CActiveJobsModel::CActiveJobsModel(CJobQueueController& queue, QObject* parent)
    : QAbstractTableModel(parent), m_queue(queue)
{
    // Any change to the list reconciles the rows; a hold, a resume or a new current job only
    // changes the Status texts.
    connect(&queue, &CJobQueueController::activeJobsChanged, this, &CActiveJobsModel::follow);
    connect(&queue, &CJobQueueController::runningChanged, this, &CActiveJobsModel::statusesChanged);
    connect(&queue, &CJobQueueController::currentJobChanged, this, &CActiveJobsModel::statusesChanged);
    // The rows start as the queue's list as it is now.
    follow();
}

// Each remaining job and its progress are disconnected, so none of the lambdas capturing this
// model runs after it is gone.
CActiveJobsModel::~CActiveJobsModel()
{
    for (const CJobQueueController::Job& job : std::as_const(m_jobs))
        unwatch(job.get());
}

int CActiveJobsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_jobs.size()); }

int CActiveJobsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// A null job for a row outside the list; selectedJobs() skips those.
CJobQueueController::Job CActiveJobsModel::jobAtRow(int row) const
{
    return row >= 0 && row < m_jobs.size() ? m_jobs.at(row) : CJobQueueController::Job();
}

// The running job is the first row: a search from the start finds the job of a progress report
// at once.
int CActiveJobsModel::rowOfJob(const CZederoJob* job) const
{
    for (qsizetype row = 0; row < m_jobs.size(); ++row) {
        if (m_jobs.at(row).get() == job)
            return int(row);
    }
    return -1;
}

// Ended modes come first: a cancelled running job that stays in the list until its end shows
// "Canceled" even while the queue is held. Otherwise a held queue or a paused job shows "Held",
// then the job's activity or mode; e.g. a Shrinking job in a held queue shows "Held".
QString CActiveJobsModel::statusText(const CZederoJob& job, bool held, bool current)
{
    switch (job.mode()) {
    case CZederoJob::Complete:
        return tr("Complete");
    case CZederoJob::Failed:
        return tr("Failed");
    case CZederoJob::Cancelled:
        return tr("Canceled");
    default:
        break;
    }
    if (held || job.condition() == CZederoJob::Paused)
        return tr("Held");
    switch (job.mode()) {
    case CZederoJob::Scanning:
        return job.activity().isEmpty() ? tr("Scanning") : job.activity();
    case CZederoJob::Shrinking:
        return job.activity().isEmpty() ? tr("Shrinking") : job.activity();
    default:
        // A job in no other mode is "Starting" when it is the queue's current job and "Waiting"
        // otherwise.
        return current ? tr("Starting") : tr("Waiting");
    }
}

QVariant CActiveJobsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_jobs.size())
        return {};
    const CZederoJob& job = *m_jobs.at(index.row());
    // A job without a progress object shows 0%.
    const int percent = job.progress() ? job.progress()->percentileValue() : 0;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case FileColumn:
            return job.filename();
        case StatusColumn:
            // The queue counts as held whenever it is not running.
            return statusText(job, !m_queue.isRunning(), &job == currentJobOf(m_queue));
        case ProgressColumn:
            return QStringLiteral("%1%").arg(percent);
        }
        break;
    case Qt::ToolTipRole:
        if (index.column() == FileColumn)
            return job.inputUrl().toLocalFile();
        break;
    // The number the progress delegate draws its bar from.
    case kProgressRole:
        return percent;
    }
    return {};
}

QVariant CActiveJobsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case FileColumn:
        return tr("File");
    case StatusColumn:
        return tr("Status");
    case ProgressColumn:
        return tr("Progress");
    }
    return {};
}

// The lambdas capture the raw job pointer and look its row up again on each signal, so a job that
// has left the list changes nothing. A mode change refreshes the cells from Status through
// Progress, an activity change the Status only, a progress change the Progress only.
void CActiveJobsModel::watch(CZederoJob* job)
{
    connect(job, &CZederoJob::modeChanged, this, [this, job] { jobChanged(job, StatusColumn, ProgressColumn); });
    connect(job, &CZederoJob::activityChanged, this, [this, job] { jobChanged(job, StatusColumn, StatusColumn); });
    if (CProgress* progress = job->progress())
        connect(progress, &CProgress::percentileValueChanged, this,
                [this, job] { jobChanged(job, ProgressColumn, ProgressColumn); });
}

// Every connection from the job and from its progress to this model goes, whichever method made
// it.
void CActiveJobsModel::unwatch(CZederoJob* job)
{
    disconnect(job, nullptr, this, nullptr);
    if (CProgress* progress = job->progress())
        disconnect(progress, nullptr, this, nullptr);
}

void CActiveJobsModel::jobChanged(const CZederoJob* job, int firstColumn, int lastColumn)
{
    // A job no longer in the rows gives -1 and no signal.
    const int row = rowOfJob(job);
    if (row >= 0)
        emit dataChanged(index(row, firstColumn), index(row, lastColumn));
}

// Every row's status text depends on the queue's hold and current job, so the whole Status column
// is refreshed.
void CActiveJobsModel::statusesChanged()
{
    if (!m_jobs.isEmpty())
        emit dataChanged(index(0, StatusColumn), index(int(m_jobs.size()) - 1, StatusColumn));
}

// Each job is unwatched before its row goes; count 0 or less does nothing.
void CActiveJobsModel::removeRows(qsizetype first, qsizetype count)
{
    if (count <= 0)
        return;
    beginRemoveRows(QModelIndex(), int(first), int(first + count - 1));
    for (qsizetype i = first; i < first + count; ++i)
        unwatch(m_jobs.at(i).get());
    m_jobs.remove(first, count);
    endRemoveRows();
}

// The jobs become rows row through row + n - 1, in the given order, each watched as it comes.
void CActiveJobsModel::insertJobs(qsizetype row, const QList<CJobQueueController::Job>& jobs)
{
    if (jobs.isEmpty())
        return;
    beginInsertRows(QModelIndex(), int(row), int(row + jobs.size() - 1));
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        m_jobs.insert(row + i, jobs.at(i));
        watch(jobs.at(i).get());
    }
    endInsertRows();
}

// Brings the rows in line with the queue's list: the rows both share at the start and at the
// end stay; in between, jobs that left are removed and jobs that came are inserted, each run of
// rows at once. Only a reordering replaces the rows between.
void CActiveJobsModel::follow()
{
    const QList<CJobQueueController::Job>& now = m_queue.activeJobs();
    const qsizetype oldSize = m_jobs.size(), newSize = now.size();
    // The common head: e.g. old [A,B,C,D] against new [A,C,D] gives prefix 1.
    qsizetype prefix = 0;
    while (prefix < oldSize && prefix < newSize && m_jobs.at(prefix) == now.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    // The common tail, bounded so it never overlaps the head: in the same example C and D match,
    // so suffix is 2, leaving old rows 1..1 and no new ones between.
    while (suffix < oldSize - prefix && suffix < newSize - prefix &&
           m_jobs.at(oldSize - 1 - suffix) == now.at(newSize - 1 - suffix))
        ++suffix;
    const qsizetype oldEnd = oldSize - suffix, newEnd = newSize - suffix;
    // Equal lists change nothing and emit nothing.
    if (prefix == oldEnd && prefix == newEnd)
        return;

    // Jobs only left: the new rows between are the old ones in order, less some.
    qsizetype match = prefix;
    // Checks whether the new middle is the old middle in order with some rows left out; in the
    // example the new middle is empty, so match reaches newEnd.
    for (qsizetype i = prefix; i < oldEnd && match < newEnd; ++i) {
        if (m_jobs.at(i) == now.at(match))
            ++match;
    }
    if (match == newEnd) {
        qsizetype row = prefix;
        qsizetype next = prefix;
        // The end bound is recomputed on each turn because removeRows() shrinks m_jobs while the
        // tail keeps its count. In the example row 1 (B) differs and there is no next new job, so
        // a run of 1 is removed and the list becomes [A,C,D].
        while (next < newEnd || row < m_jobs.size() - suffix) {
            if (next < newEnd && m_jobs.at(row) == now.at(next)) {
                ++row;
                ++next;
                continue;
            }
            qsizetype run = 0;
            // The run of old rows up to the next row that is kept, removed with one signal pair.
            while (row + run < m_jobs.size() - suffix && (next >= newEnd || m_jobs.at(row + run) != now.at(next)))
                ++run;
            removeRows(row, run);
        }
        return;
    }

    // Jobs only came: the old rows between are the new ones in order, less some.
    match = prefix;
    // The mirror check: whether the old middle is the new middle in order with some left out. E.g.
    // old [A,C] against new [A,B,C] has prefix 1, suffix 1, an empty old middle, so match equals
    // oldEnd.
    for (qsizetype i = prefix; i < newEnd && match < oldEnd; ++i) {
        if (now.at(i) == m_jobs.at(match))
            ++match;
    }
    if (match == oldEnd) {
        qsizetype row = prefix;
        for (qsizetype next = prefix; next < newEnd;) {
            if (row < m_jobs.size() - suffix && m_jobs.at(row) == now.at(next)) {
                ++row;
                ++next;
                continue;
            }
            qsizetype run = 0;
            const bool hasOld = row < m_jobs.size() - suffix;
            // The run of new jobs up to the next old row (or to the end of the middle when no old
            // row is left); in the example B alone is inserted at row 1.
            while (next + run < newEnd && (!hasOld || now.at(next + run) != m_jobs.at(row)))
                ++run;
            insertJobs(row, now.mid(next, run));
            row += run;
            next += run;
        }
        return;
    }

    // Anything else, such as old [A,B] against new [B,A], removes the whole middle and inserts it
    // again, which drops the selection on those rows.
    removeRows(prefix, oldEnd - prefix);
    insertJobs(prefix, now.mid(prefix, newEnd - prefix));
}

// ---- CJobHistoryModel ----

CJobHistoryModel::CJobHistoryModel(CJobHistoryController& history, QObject* parent) : QAbstractTableModel(parent)
{
    // The signals are connected before the first load.
    follow(history);
    reload();
}

// Connects to the given controller's signals; reload() calls it again with the shared controller
// once m_history has become null.
void CJobHistoryModel::follow(CJobHistoryController& history)
{
    m_history = &history;
    connect(&history, &CJobHistoryController::entryAdded, this, &CJobHistoryModel::append);
    connect(&history, &CJobHistoryController::entriesChanged, this, &CJobHistoryModel::reload);
}

int CJobHistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

int CJobHistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// A history controller that went (its store belonged to another home) is followed by the
// shared one of now.
void CJobHistoryModel::reload()
{
    if (!m_history)
        follow(CJobHistoryController::instance());
    // The entries are replaced as a whole, so the view resets and loses its selection; the window
    // controller refreshes the log on modelReset for that.
    beginResetModel();
    m_entries = m_history->entries();
    endResetModel();
}

// A new entry goes to the end of the source rows, as entries() lists oldest first; the sorting
// proxy places it in the view.
void CJobHistoryModel::append(const CLogEntry& entry)
{
    const int row = int(m_entries.size());
    beginInsertRows(QModelIndex(), row, row);
    m_entries.append(entry);
    endInsertRows();
}

// The settings document's name; a droplet's settings are named by the droplet (its folder).
QString CJobHistoryModel::settingsName(const QUrl& settingsUrl)
{
    // A path ending in "/" followed by CDroplet::kSettings loses that tail and its slash, and the
    // folder left names the droplet. Otherwise the file name without its last suffix is used, e.g.
    // "Print.v2.x" gives "Print.v2"; an empty URL gives an empty name, shown as "Settings: none".
    const QString path = settingsUrl.toLocalFile();
    if (path.endsWith(QLatin1Char('/') + CDroplet::kSettings))
        return tr("the droplet %1").arg(QFileInfo(path.chopped(CDroplet::kSettings.size() + 1)).fileName());
    return QFileInfo(path).completeBaseName();
}

// Where the job's output went (only a completed job has one) and with which settings. File names
// are plain text, whatever they hold.
QString CJobHistoryModel::toolTip(const CLogEntry& entry)
{
    // Only an entry whose status is exactly "Completed" shows an output path.
    const QString output = entry.status == QLatin1String("Completed") ? entry.outputUrl().toLocalFile() : QString();
    const QString settings = settingsName(entry.settingsUrl());
    const QStringList lines{tr("Input: %1").arg(entry.inputUrl().toLocalFile()),
                            output.isEmpty() ? tr("Output: none") : tr("Output: %1").arg(output),
                            settings.isEmpty() ? tr("Settings: none") : tr("Settings: %1").arg(settings)};
    // Each line whole, however long its path.
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(lines.join(QLatin1Char('\n')).toHtmlEscaped());
}

QVariant CJobHistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const CLogEntry& entry = m_entries.at(index.row());
    // A size not stored shows as an empty cell; stored sizes are formatted for the current locale.
    const auto size = [](const std::optional<qint64>& bytes) -> QVariant {
        return bytes ? QLocale().formattedDataSize(*bytes) : QString();
    };
    const QDateTime finished = entry.finishDate.value_or(QDateTime());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case FileColumn:
            return QFileInfo(entry.inputUrl().toLocalFile()).fileName();
        case StatusColumn:
            return entry.status;
        case BeforeColumn:
            return size(entry.inputSize);
        case AfterColumn:
            return size(entry.outputSize);
        case FinishedColumn:
            // The finish time is shown in local time in the locale's short format, or blank when
            // none was stored.
            return finished.isValid() ? QLocale().toString(finished.toLocalTime(), QLocale::ShortFormat) : QString();
        }
    } else if (role == kSortRole) {
        switch (index.column()) {
        case FileColumn:
            return QFileInfo(entry.inputUrl().toLocalFile()).fileName();
        case StatusColumn:
            return entry.status;
        case BeforeColumn:
            // Missing sizes sort as -1, below every stored size, 0 included.
            return entry.inputSize.value_or(-1);
        case AfterColumn:
            return entry.outputSize.value_or(-1);
        // E.g. two jobs finishing at the same millisecond 1700 with ids 41 and 42 sort as 1700041
        // and 1700042, in the order they ended.
        case FinishedColumn:
            // Equal ends keep the order in which the jobs ended.
            return finished.isValid() ? finished.toMSecsSinceEpoch() * 1000 + (entry.id % 1000) : qint64(-1);
        }
    } else if (role == Qt::ToolTipRole) {
        // The same tool tip for every column of the entry.
        return toolTip(entry);
    }
    return {};
}

QVariant CJobHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The titles follow the column order; a section outside it has no title.
    static const char* const kTitles[] = {"File", "Status", "Before", "After", "Finished"};
    return section >= 0 && section < ColumnCount ? tr(kTitles[section]) : QVariant();
}

// ---- CJobQueueWindowController ----

void CJobQueueWindowController::registerResources()
{
    // The contains check lets this run any number of times; the password sheet's builder is
    // registered along with the window's.
    if (!CWindowResources::contains(QStringLiteral("JobQueueController")))
        CWindowResources::registerBuilder(QStringLiteral("JobQueueController"), buildQueueWindow);
    CAskPasswordSheet::registerResources();
}

namespace {
// A guarded pointer, so it reads null once the controller is deleted and instance() then makes a
// new one.
QPointer<CJobQueueWindowController>& sharedController()
{
    static QPointer<CJobQueueWindowController> shared;
    return shared;
}

// Placeholders for an empty log pane: nothing selected, or a history entry whose log is no longer
// kept.
const QString kNoLogPlaceholder = QStringLiteral("The selected job's log");
const QString kOldJobPlaceholder =
    QStringLiteral("Vantrim keeps the logs of the latest jobs that ended while it runs; this job's is not among them.");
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

// Deleting through the guarded pointer is a no-op when the controller is already gone and leaves
// the pointer null.
void CJobQueueWindowController::releaseInstance() { delete sharedController().data(); }

CJobQueueWindowController::CJobQueueWindowController(CJobQueueController& queue)
    : CBetterWindowController(loadQueueWindow(), &queue), m_queue(queue)
{
    // The lookups use the object names set by buildQueueWindow().
    QMainWindow* window = mainWindow();
    m_active = window->findChild<QTableView*>(QStringLiteral("outletActiveJobsTable"));
    m_history = window->findChild<QTableView*>(QStringLiteral("outletCompletedJobsTable"));
    m_log = window->findChild<QPlainTextEdit*>(QStringLiteral("outletLogView"));
    m_quitNote = window->findChild<QLabel*>(QStringLiteral("outletQuitNote"));
    m_drops = new CActiveJobsArrayController(queue, this);

    m_activeModel = new CActiveJobsModel(queue, this);
    m_active->setModel(m_activeModel);
    // The progress delegate is owned by the table and draws only the Progress column.
    m_active->setItemDelegateForColumn(CActiveJobsModel::ProgressColumn, new ProgressDelegate(m_active));
    m_active->horizontalHeader()->resizeSection(CActiveJobsModel::FileColumn, 260);
    m_active->horizontalHeader()->resizeSection(CActiveJobsModel::StatusColumn, 140);

    // The proxy sorts by kSortRole, so sizes and finish times sort by their numbers rather than by
    // their shown text.
    m_historyModel = new CJobHistoryModel(CJobHistoryController::instance(), this);
    m_historySorter = new QSortFilterProxyModel(this);
    m_historySorter->setSourceModel(m_historyModel);
    m_historySorter->setSortRole(CJobHistoryModel::kSortRole);
    m_history->setModel(m_historySorter);
    m_history->setSortingEnabled(true);
    m_history->sortByColumn(CJobHistoryModel::FinishedColumn, Qt::DescendingOrder); // the latest first
    m_history->horizontalHeader()->resizeSection(CJobHistoryModel::FileColumn, 260);
    m_history->horizontalHeader()->resizeSection(CJobHistoryModel::StatusColumn, 100);
    // The pane starts empty, showing its placeholder.
    showLog(QString(), kNoLogPlaceholder);

    // Finds an action by the identifier buildQueueWindow() gave it as object name.
    const auto action = [window](const char* name) { return window->findChild<QAction*>(QLatin1String(name)); };
    connect(action("Delete"), &QAction::triggered, this, &CJobQueueWindowController::actionDeleteJob);
    // Hold, Resume and Clear History go straight to the queue; Delete goes through this controller
    // because it needs the selected rows.
    connect(action("Hold"), &QAction::triggered, &queue, &CJobQueueController::actionPauseJobs);
    connect(action("Resume"), &QAction::triggered, &queue, &CJobQueueController::actionResumeJobs);
    connect(action("ClearHistory"), &QAction::triggered, &queue, &CJobQueueController::actionClearHistory);

    connect(&queue, &CJobQueueController::runningChanged, this, &CJobQueueWindowController::updateToolbar);
    connect(&queue, &CJobQueueController::runningChanged, this, &CJobQueueWindowController::updateQuitNote);
    connect(&queue, &CJobQueueController::activeJobsChanged, this, &CJobQueueWindowController::updateQuitNote);
    connect(m_active->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CJobQueueWindowController::activeSelectionChanged);
    // Rows that go take their selection with them.
    connect(m_activeModel, &QAbstractItemModel::rowsRemoved, this, &CJobQueueWindowController::activeSelectionChanged);
    connect(m_history->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CJobQueueWindowController::historySelectionChanged);
    // A reset of the history (after it is cleared) empties its selection, so the log pane is
    // refreshed.
    connect(m_historyModel, &QAbstractItemModel::modelReset, this, &CJobQueueWindowController::historySelectionChanged);
    // The clicked row is the proxy's row; historyEntryAtRow() maps it to the model's entry.
    connect(m_history, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (std::optional<CLogEntry> entry = historyEntryAtRow(index.row()))
            m_queue.actionOpenCompletedJob(*entry);
    });
    // The viewport gets drags and drops, the table itself gets key presses; both are filtered
    // here.
    m_active->viewport()->installEventFilter(this);
    m_active->installEventFilter(this);

    // The tool bar's commands are also the items of the window's Jobs menu and of the rows'
    // context menus: the same actions, so each is enabled exactly when its button is.
    QList<QAction*> commands;
    for (const auto& item : kToolItems)
        commands.append(action(item[0]));
    auto* menu = new QMenu(tr("&Jobs"), window);
    menu->setObjectName(QStringLiteral("JobsMenu"));
    menu->addActions(commands);
    CMainMenu::instance().addWindowMenu(window, menu);
    for (QTableView* table : {m_active.data(), m_history.data()}) {
        table->addActions(commands);
        table->setContextMenuPolicy(Qt::ActionsContextMenu);
    }
    // The actions start enabled to match the queue's state and the empty selection.
    updateToolbar();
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
    // The filters and selection connections go before the window and its tables are deleted below,
    // so no event or selection change reaches a controller that is being destroyed.
    if (m_active) {
        m_active->removeEventFilter(this);
        m_active->viewport()->removeEventFilter(this);
        m_active->selectionModel()->disconnect(this);
    }
    if (m_history)
        m_history->selectionModel()->disconnect(this);
    // The window is deleted last, after nothing of it refers back here.
    delete window();
}

QMainWindow* CJobQueueWindowController::mainWindow() const { return qobject_cast<QMainWindow*>(window()); }

QList<CJobQueueController::Job> CJobQueueWindowController::selectedJobs() const
{
    QList<CJobQueueController::Job> jobs;
    if (!m_active)
        return jobs;
    // Selected rows are sorted so the jobs come in queue order; rows without a job are skipped.
    QModelIndexList rows = m_active->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end());
    for (const QModelIndex& index : rows)
        if (CJobQueueController::Job job = m_activeModel->jobAtRow(index.row()))
            jobs.append(job);
    return jobs;
}

std::optional<CLogEntry> CJobQueueWindowController::historyEntryAtRow(int row) const
{
    // The row is one of the sorted view; column 0 only serves to make an index to map to the
    // source. A row outside the view gives no entry.
    const QModelIndex index = m_historySorter->mapToSource(m_historySorter->index(row, 0));
    if (!index.isValid())
        return std::nullopt;
    return m_historyModel->entryAtRow(index.row());
}

void CJobQueueWindowController::actionDeleteJob() { m_queue.actionDeleteJob(selectedJobs()); }

void CJobQueueWindowController::updateToolbar()
{
    QMainWindow* window = mainWindow();
    if (!window || !m_active)
        return;
    // Delete is enabled while any row is selected; exactly one of Hold and Resume is enabled, as
    // canHold() and canResume() are opposites.
    window->findChild<QAction*>(QStringLiteral("Delete"))->setEnabled(m_queue.canDelete(selectedJobs()));
    window->findChild<QAction*>(QStringLiteral("Hold"))->setEnabled(m_queue.canHold());
    window->findChild<QAction*>(QStringLiteral("Resume"))->setEnabled(m_queue.canResume());
}

QString CJobQueueWindowController::quitNoteText(qsizetype jobs, bool held)
{
    // The quit comes when the queue has run empty: every job in it counts. Once none is left the
    // window may still be seen for a moment while Vantrim quits.
    if (jobs == 0)
        return tr("Every job in the queue has finished: Vantrim quits.");
    // E.g. 3 jobs in a held queue give "Vantrim quits when the 3 jobs in the queue have finished.
    // The queue is on hold: Resume runs the jobs."
    QString text = jobs == 1 ? tr("Vantrim quits when the job in the queue has finished.")
                             : tr("Vantrim quits when the %1 jobs in the queue have finished.").arg(jobs);
    if (held)
        text += QLatin1Char(' ') + tr("The queue is on hold: Resume runs the jobs.");
    return text;
}

void CJobQueueWindowController::showQuitNote()
{
    // The note is shown before its text is set, since updateQuitNote() writes only to a visible
    // note.
    if (m_quitNote)
        m_quitNote->show();
    updateQuitNote();
    showWindow();
    if (QMainWindow* window = mainWindow())
        window->activateWindow();
}

void CJobQueueWindowController::updateQuitNote()
{
    // Runs on every list and hold change, but does nothing until showQuitNote() has shown the
    // note.
    if (m_quitNote && m_quitNote->isVisibleTo(mainWindow()))
        m_quitNote->setText(quitNoteText(m_queue.countOfActiveJobs(), !m_queue.isRunning()));
}

void CJobQueueWindowController::showLog(const QString& text, const QString& placeholder)
{
    if (!m_log)
        return;
    m_log->setPlaceholderText(placeholder);
    // The text is replaced only when it differs, so a log that did not change is not reset (its
    // scroll position and text selection stay).
    if (m_log->toPlainText() != text)
        m_log->setPlainText(text);
}

// The log of the first selected active job, kept up to date while it grows; a selection there
// takes over from the history's.
void CJobQueueWindowController::activeSelectionChanged()
{
    updateToolbar();
    const QList<CJobQueueController::Job> jobs = selectedJobs();
    CZederoJob* job = jobs.isEmpty() ? nullptr : jobs.first().get();
    // Only the logged job's logChanged is connected; switching jobs disconnects the previous one
    // first.
    if (job != m_loggedJob) {
        if (m_loggedJob)
            disconnect(m_loggedJob, &CZederoJob::logChanged, this, nullptr);
        m_loggedJob = job;
        if (job) {
            connect(job, &CZederoJob::logChanged, this, [this] {
                if (m_loggedJob)
                    showLog(m_loggedJob->log().join(QLatin1Char('\n')), kNoLogPlaceholder);
            });
        }
    }
    if (job) {
        // Clearing the history's selection runs historySelectionChanged(), which leaves the pane
        // alone because an active job is selected; the job's log is shown next.
        if (m_history && m_history->selectionModel()->hasSelection())
            m_history->selectionModel()->clearSelection();
        showLog(job->log().join(QLatin1Char('\n')), kNoLogPlaceholder);
    } else if (!m_history || !m_history->selectionModel()->hasSelection()) {
        // With no active selection the pane is blanked only when the history has none either, so a
        // history selection that just cleared this one keeps its log.
        showLog(QString(), kNoLogPlaceholder);
    }
}

// The log of the selected history entry, for jobs that ended while the application runs.
void CJobQueueWindowController::historySelectionChanged()
{
    if (!m_history)
        return;
    // Single selection, so at most one row; an empty selection blanks the pane only when no active
    // job is selected.
    const QModelIndexList rows = m_history->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        if (selectedJobs().isEmpty())
            showLog(QString(), kNoLogPlaceholder);
        return;
    }
    if (m_active && m_active->selectionModel()->hasSelection())
        m_active->selectionModel()->clearSelection();
    // An entry whose log is no longer kept gets the old-job placeholder; an entry kept with no
    // lines gets "The job left no log."
    const std::optional<CLogEntry> entry = historyEntryAtRow(rows.first().row());
    const std::optional<QStringList> log =
        entry ? CJobHistoryController::instance().logOfEntry(entry->id) : std::nullopt;
    if (log)
        showLog(log->join(QLatin1Char('\n')), tr("The job left no log."));
    else
        showLog(QString(), kOldJobPlaceholder);
}

bool CJobQueueWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Only drags and keys are looked at: the tables are not touched while they are being
    // destroyed (and send other events).
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::KeyPress:
        break;
    default:
        return CBetterWindowController::eventFilter(watched, event);
    }
    if (!m_active) // the window is going
        return CBetterWindowController::eventFilter(watched, event);
    // Drags over the viewport are accepted only when validateDrop() approves; every drag and drop
    // event is consumed, so the table's own drop handling never runs.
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
            // The drop is checked again before jobs are made from it.
            if (m_drops->validateDrop(drop->mimeData()) && m_drops->acceptDrop(drop->mimeData()))
                drop->acceptProposedAction();
            return true;
        }
        default:
            break;
        }
    }
    // Delete or Backspace on the active table deletes the selected jobs; other keys go on to the
    // table.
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

// The builder registered under "AskPassword": a message, a masked field and OK/Cancel buttons
// wired to the sheet's ok and cancel. askPassword() looks these up by the object names set here.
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

// Returns the password typed, or nothing when the sheet cannot be loaded or is closed with any
// code other than 1. The loaded objects are parented to the local owner and the sheet is held by
// the guard, so they go when the call returns.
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
    // The sheet is attached to the queue window, which is made and shown first if needed.
    CJobQueueWindowController& queueWindow = CJobQueueWindowController::instance();
    queueWindow.showWindow();
    QEventLoop loop;
    int result = 0;
    sheet->beginForWindow(queueWindow.window(), [&loop, &result](CEasySheet*, int code) {
        result = code;
        loop.quit();
    });
    // The nested loop handles other events, queue work included, while this call stays on the
    // stack until the sheet's callback quits it.
    loop.exec();
    if (result != 1)
        return std::nullopt;
    // The field is read before the guard deletes the sheet on return.
    return field->text();
}
