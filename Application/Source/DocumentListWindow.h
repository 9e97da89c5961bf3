// The document list window: every settings document, the default one marked, and the commands
// that make, edit, rename, delete, duplicate, export and run them.
#pragma once

#include <QAbstractItemView>
#include <QTableView>

#include "Application/Source/AppKit/DraggableArrayController.h"
#include "Application/Source/AppKit/WindowControllers.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/Foundation/Error.h"

#include <QPointer>

class QFileSystemWatcher;
class QMainWindow;

// The rows of the list: one CDocumentRef each (icon, name and description, the default in bold
// and marked). PDF files and folders dropped on a row become jobs with that row's settings;
// rows are never dragged.
class CZederoOptionsDocumentsArrayController : public CDraggableArrayController {
    Q_OBJECT
public:
    using CDraggableArrayController::CDraggableArrayController;
    void setDocuments(const QList<CDocumentListController::Ref>& documents);
    CDocumentListController::Ref documentAt(int row) const;
    QList<CDocumentListController::Ref> selectedDocuments() const;

    QStringList draggedInTypes() const override;
    QStringList draggedOutTypes() const override { return {}; }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // The files that dropped paths stand for: a folder's PDF files (searched recursively), a
    // file itself; paths that do not exist are left out.
    static QStringList filesForDroppedPaths(const QStringList& paths);
    static constexpr int kMaxFilesPerDrop = 10000;
};

// The document list's window. One per process, made on first use.
class CDocumentListWindowController : public CBetterWindowController {
    Q_OBJECT
public:
    static CDocumentListWindowController& instance();
    // Deletes the shared controller and its window (done when the application is about to quit).
    static void releaseInstance();
    CDocumentListWindowController();
    ~CDocumentListWindowController() override;

    QMainWindow* mainWindow() const;
    QTableView* table() const { return m_table; }
    CZederoOptionsDocumentsArrayController* documentsController() const { return m_rows; }
    CDocumentListController& list() const { return CDocumentListController::instance(); }

    void actionNew();
    void actionOpen();
    void actionRename();
    void actionDelete();
    void actionDuplicate();
    void actionRun();
    void actionMakeDefault();
    void actionSaveDroplet();
    void actionSavePDFService();

    // Moves the refs' files to the Trash and takes their rows away; a file that cannot be moved
    // keeps its row, and the errors are shown. Answers the errors.
    QList<CError> deleteURLs(const QList<CDocumentListController::Ref>& refs);
    // Writes the PDF Service script for ref into path (executable), making its folder when
    // missing; false with *error.
    static bool writePDFService(const CDocumentListController::Ref& ref, const QString& path, CError* error);
    // The folder the next PDF Service goes into: the user default "PDFServicesFolder" (below the
    // home folder when relative), or its subfolder "Vantrim" once it holds a service. Neither is
    // made here.
    static QString pdfServicesFolder();
    // A text as one word of a POSIX shell command line.
    static QString shellQuoted(const QString& text);

    void reload();
    void updateToolbar();
    static void registerResources();

private slots:
    // The rows show again (names, descriptions and the default may have changed).
    void refreshRows();

private:
    void watchSettingsFolder();
    void presentErrors(const QList<CError>& errors);

    QPointer<QTableView> m_table;
    CZederoOptionsDocumentsArrayController* m_rows = nullptr;
    QFileSystemWatcher* m_watcher = nullptr;
};
