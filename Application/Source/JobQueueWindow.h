// The queue window: the active jobs with their progress, the job history and the selected
// job's log; and the sheet that asks for a PDF file's password.
#pragma once

#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueController.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTableWidget>

class QMainWindow;

// The window of CJobQueueController::instance(). One per process, made on first use.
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
    QTableWidget* activeTable() const { return m_active; }
    QTableWidget* historyTable() const { return m_history; }
    QPlainTextEdit* logView() const { return m_log; }
    CActiveJobsArrayController* activeJobsController() const { return m_drops; }

    QList<CJobQueueController::Job> selectedJobs() const;
    // The entry of the history row (as the table is sorted now).
    std::optional<CLogEntry> historyEntryAtRow(int row) const;

    void actionDeleteJob();
    void reloadActiveJobs();
    void reloadHistory();
    void updateToolbar();
    static void registerResources();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showLogOfSelection();

    CJobQueueController& m_queue;
    QPointer<QTableWidget> m_active;
    QPointer<QTableWidget> m_history;
    QPointer<QPlainTextEdit> m_log;
    CActiveJobsArrayController* m_drops = nullptr;
    QList<CLogEntry> m_entries;
};

// The "AskPassword" sheet on the queue window: a masked field, OK and Cancel. It waits for the
// answer in a local event loop, as the job's question is synchronous.
class CAskPasswordSheet : public CPasswordPrompt {
public:
    std::optional<QString> askPassword(const QString& file) override;
    static void registerResources();
};
