// The queue window: the active jobs with their progress, the job history and the selected
// job's log; and the sheet that asks for a PDF file's password.
#pragma once

#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobHistoryController.h"
#include "Application/Source/JobQueueController.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTableView>

class QMainWindow;

// The active jobs as rows (file, status, progress). The rows follow the queue's list one change
// at a time: a job added or removed inserts or removes its row alone, and a job's mode or
// progress repaints its own cells, so a list of thousands of jobs costs little per change.
class CActiveJobsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { FileColumn, StatusColumn, ProgressColumn, ColumnCount };
    static constexpr int kProgressRole = Qt::UserRole + 1; // percent, 0 to 100

    explicit CActiveJobsModel(CJobQueueController& queue, QObject* parent = nullptr);
    ~CActiveJobsModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    CJobQueueController::Job jobAtRow(int row) const;
    int rowOfJob(const CZederoJob* job) const;

    // One word for each state: "Waiting", "Starting", "Scanning", "Shrinking", "Held" (the
    // running job and the waiting ones of a held queue alike), "Complete", "Failed", "Canceled".
    static QString statusText(const CZederoJob& job, bool held, bool current);

private:
    void follow();
    void watch(CZederoJob* job);
    void unwatch(CZederoJob* job);
    void removeRows(qsizetype first, qsizetype count);
    void insertJobs(qsizetype row, const QList<CJobQueueController::Job>& jobs);
    void jobChanged(const CZederoJob* job, int firstColumn, int lastColumn);
    void statusesChanged();

    CJobQueueController& m_queue;
    QList<CJobQueueController::Job> m_jobs;
};

// The job history as rows (file, status, sizes before and after, end), oldest first; sorted by
// a proxy for the view. An ended job appends its row; only clearing reads the store again. A
// row's tool tip names the input, the output and the settings.
class CJobHistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { FileColumn, StatusColumn, BeforeColumn, AfterColumn, FinishedColumn, ColumnCount };
    static constexpr int kSortRole = Qt::UserRole + 1;

    explicit CJobHistoryModel(CJobHistoryController& history, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const CLogEntry& entryAtRow(int row) const { return m_entries.at(row); }
    // Reads every entry from the store again.
    void reload();

private:
    // The tool tip of an entry's row: its input, where its output went and the settings it used.
    static QString toolTip(const CLogEntry& entry);
    static QString settingsName(const QUrl& settingsUrl);
    void append(const CLogEntry& entry);
    void follow(CJobHistoryController& history);
    QPointer<CJobHistoryController> m_history;
    QList<CLogEntry> m_entries;
};

// The window of CJobQueueController::instance(). One per process, made on first use. The log
// pane shows the log of the selected job: a waiting or running one (as it grows), or an ended
// one of the history (those that ended while the application runs).
class CJobQueueWindowController : public CBetterWindowController {
    Q_OBJECT
public:
    static CJobQueueWindowController& instance();
    // Deletes the shared controller and its window (done when the application is about to quit).
    static void releaseInstance();
    explicit CJobQueueWindowController(CJobQueueController& queue);
    ~CJobQueueWindowController() override;

    QMainWindow* mainWindow() const;
    CJobQueueController& queue() const { return m_queue; }
    QTableView* activeTable() const { return m_active; }
    QTableView* historyTable() const { return m_history; }
    QPlainTextEdit* logView() const { return m_log; }
    CActiveJobsArrayController* activeJobsController() const { return m_drops; }
    CActiveJobsModel* activeJobsModel() const { return m_activeModel; }
    CJobHistoryModel* historyModel() const { return m_historyModel; }

    QList<CJobQueueController::Job> selectedJobs() const;
    // The entry of the history row (as the table is sorted now).
    std::optional<CLogEntry> historyEntryAtRow(int row) const;

    void actionDeleteJob();
    void updateToolbar();
    // Shows the window in front with a line over the jobs saying that the application quits once
    // they have finished (and, while the queue is held, that it is on hold); the line stays and
    // follows the queue.
    void showQuitNote();
    QLabel* quitNote() const { return m_quitNote; }
    // The line's text for the jobs left in the queue.
    static QString quitNoteText(qsizetype jobs, bool held);
    static void registerResources();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activeSelectionChanged();
    void historySelectionChanged();
    void showLog(const QString& text, const QString& placeholder);
    void updateQuitNote();

    CJobQueueController& m_queue;
    QPointer<QTableView> m_active;
    QPointer<QTableView> m_history;
    QPointer<QPlainTextEdit> m_log;
    QPointer<QLabel> m_quitNote;
    CActiveJobsArrayController* m_drops = nullptr;
    CActiveJobsModel* m_activeModel = nullptr;
    CJobHistoryModel* m_historyModel = nullptr;
    QSortFilterProxyModel* m_historySorter = nullptr;
    QPointer<CZederoJob> m_loggedJob; // the selected active job whose log is shown
};

// The "AskPassword" sheet on the queue window: a masked field, OK and Cancel. It waits for the
// answer in a local event loop, as the job's question is synchronous.
class CAskPasswordSheet : public CPasswordPrompt {
public:
    std::optional<QString> askPassword(const QString& file) override;
    static void registerResources();
};
