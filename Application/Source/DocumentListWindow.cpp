/*
 * Shows the settings documents in a table and acts on them. The rows model copies the shared
 * document list, sorts it for display, and answers text, icon, font and tool tip for each row.
 * Dropping PDF files or folders onto a row queues one job per file with that row's settings. The
 * window controller loads the window from a registered builder, and binds one set of actions to
 * the tool bar, the Settings menu and the rows' context menu. It reloads the rows on each
 * documentsChanged. A debounced watcher on the settings folder drops the list when what it shows
 * really changes, which makes the list be rebuilt and reloaded.
 */
#include "Application/Source/DocumentListWindow.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/MainMenu.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/AppKit/SpecialTableView.h"
#include "Application/Source/AppKit/TitleSubtitleTextFieldCell.h"
#include "Application/Source/AppKit/WindowResources.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueController.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileSystemWatcher>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QDateTime>
#include <QScrollBar>
#include <QSet>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

using Ref = CDocumentListController::Ref;

// ---- rows ----

void CZederoOptionsDocumentsArrayController::setDocuments(const QList<Ref>& documents)
{
    // Rows are arranged by name, wherever the list put a document (a copy at its end, a new
    // document at its top).
    QList<Ref> arranged = documents;
    // Sorts a copy, so the shared list keeps its own order while the rows follow names.
    CDocumentListController::sortForDisplay(arranged);
    QVariantList objects;
    for (const Ref& ref : arranged)
        objects.append(QVariant::fromValue(ref));
    setArrangedObjects(objects);
}

Ref CZederoOptionsDocumentsArrayController::documentAt(int row) const
{
    // A row outside the rows, such as -1 from an invalid index, answers null rather than failing.
    return row >= 0 && row < arrangedObjects().size() ? arrangedObjects().at(row).value<Ref>() : nullptr;
}

QList<Ref> CZederoOptionsDocumentsArrayController::selectedDocuments() const
{
    QList<Ref> refs;
    for (int row : selectedRows())
        if (Ref ref = documentAt(row))
            refs.append(ref);
    return refs;
}

QStringList CZederoOptionsDocumentsArrayController::draggedInTypes() const
{
    // Adds the file list type so files from outside can be dropped on rows. canDropMimeData turns
    // away data that carries any of the base class's types.
    return CDraggableArrayController::draggedInTypes() << QStringLiteral("text/uri-list");
}

QVariant CZederoOptionsDocumentsArrayController::data(const QModelIndex& index, int role) const
{
    const Ref ref = documentAt(index.row());
    if (!ref)
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        // Carriage returns become newlines so the cell can split the text into lines. " (Default)"
        // is inserted at the length of the display name, which is right after the name when the
        // text starts with it: "Email\nSmall" becomes "Email (Default)\nSmall".
        QString text = ref->displayNameAndDescription().replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (ref->isDefaultDocument())
            text.insert(ref->displayName().size(), tr(" (Default)"));
        return text;
    }
    case Qt::DecorationRole: {
        const QImage icon = ref->tintedIcon();
        if (icon.isNull())
            return ref->icon();
        // Scaled to the table's 40 by 40 icon size, keeping its proportions; when there is no
        // tinted icon, the plain one is shown as it is.
        return icon.scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    case Qt::FontRole: {
        QFont font;
        font.setBold(ref->isDefaultDocument());
        return font;
    }
    case Qt::ToolTipRole:
        return ref->path();
    default:
        return {};
    }
}

Qt::ItemFlags CZederoOptionsDocumentsArrayController::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags; // drops only on a row
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
}

namespace {

bool isPDFName(const QString& path)
{
    // Only the exact suffixes "pdf" and "PDF" count, taken after the last dot: "a.Pdf" and
    // "a.pdf.gz" do not.
    const QString suffix = QFileInfo(path).suffix();
    return suffix == QLatin1String("pdf") || suffix == QLatin1String("PDF");
}

QStringList localPaths(const QMimeData* data)
{
    QStringList paths;
    // URLs that are not local files are left out.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    return paths;
}

bool carriesRows(const QMimeData* data, const QStringList& rowTypes)
{
    // The file list type is skipped because this class adds it to draggedInTypes itself; the
    // presence of any other of those formats refuses the drop.
    for (const QString& type : rowTypes)
        if (type != QLatin1String("text/uri-list") && data->hasFormat(type))
            return true;
    return false;
}

} // namespace

// A valid parent with row -1 is a drop onto that row; a drop between rows comes with a row number
// and is refused.
bool CZederoOptionsDocumentsArrayController::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                                             const QModelIndex& parent) const
{
    // Only files, and only onto a row (not between rows).
    if (!data || carriesRows(data, draggedInTypes()) || !parent.isValid() || row != -1)
        return false;
    const QStringList paths = localPaths(data);
    // A PDF name is enough, without checking that the file exists; folders must exist to be seen
    // as folders.
    if (std::any_of(paths.begin(), paths.end(), isPDFName))
        return true;
    return std::any_of(paths.begin(), paths.end(), [](const QString& path) { return QFileInfo(path).isDir(); });
}

bool CZederoOptionsDocumentsArrayController::dropMimeData(const QMimeData* data, Qt::DropAction action, int row,
                                                          int column, const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    // parent.row() counts arranged rows, which is the same order documentAt reads.
    const Ref target = documentAt(parent.row());
    if (!target)
        return false;
    // Each file found becomes its own job, run with the row's settings document.
    for (const QString& file : filesForDroppedPaths(localPaths(data)))
        CJobQueueController::instance().runJob(CZederoJob::create(QUrl::fromLocalFile(file), target->url()));
    return true;
}

QStringList CZederoOptionsDocumentsArrayController::filesForDroppedPaths(const QStringList& paths)
{
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            QDirIterator walk(path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            // kMaxFilesPerDrop caps all files of the drop together, so files from earlier paths
            // leave less room. The walk skips hidden files, which QDir::Files alone does not list.
            while (walk.hasNext() && files.size() < kMaxFilesPerDrop) {
                const QString file = walk.next();
                if (isPDFName(file))
                    files.append(file);
            }
        } else if (info.exists() && files.size() < kMaxFilesPerDrop) {
            // A plain dropped file is queued whatever its name, so a text file dropped along with
            // PDFs goes in too; paths that no longer exist are left out.
            files.append(path);
        }
    }
    return files;
}

// ---- the window ----

namespace {

// One command. Its identifier is the action's object name, which findChild uses to find it again;
// needsSelection decides in updateToolbar whether it is enabled without a selected row.
struct ToolItem {
    const char* identifier;
    const char* label; // the tool bar shows it without its mnemonic, the menus with it
    void (CDocumentListWindowController::*action)();
    bool needsSelection;
};

// The order here is the order of the tool bar buttons and of the Settings and context menu items.
// Labels are only marked for translation in the controller's context and are translated when the
// buttons are made.
const ToolItem kToolItems[] = {
    {"New", QT_TRANSLATE_NOOP("CDocumentListWindowController", "&New"), &CDocumentListWindowController::actionNew,
     false},
    {"Edit", QT_TRANSLATE_NOOP("CDocumentListWindowController", "&Edit"), &CDocumentListWindowController::actionOpen,
     true},
    {"Rename", QT_TRANSLATE_NOOP("CDocumentListWindowController", "Rena&me"),
     &CDocumentListWindowController::actionRename, true},
    {"Delete", QT_TRANSLATE_NOOP("CDocumentListWindowController", "&Delete"),
     &CDocumentListWindowController::actionDelete, true},
    {"Duplicate", QT_TRANSLATE_NOOP("CDocumentListWindowController", "D&uplicate"),
     &CDocumentListWindowController::actionDuplicate, true},
    {"Run", QT_TRANSLATE_NOOP("CDocumentListWindowController", "&Run"), &CDocumentListWindowController::actionRun,
     true},
    {"Make Default", QT_TRANSLATE_NOOP("CDocumentListWindowController", "Make De&fault"),
     &CDocumentListWindowController::actionMakeDefault, true},
    {"Save Droplet", QT_TRANSLATE_NOOP("CDocumentListWindowController", "Save Dro&plet"),
     &CDocumentListWindowController::actionSaveDroplet, true},
    {"Save PDF Service", QT_TRANSLATE_NOOP("CDocumentListWindowController", "Save PDF &Service"),
     &CDocumentListWindowController::actionSavePDFService, true},
};

// The owner is not used; the window is made without a parent.
QList<QObject*> buildDocumentList(QObject*)
{
    auto* window = new QMainWindow;
    window->setObjectName(QStringLiteral("outletWindow"));
    window->setWindowTitle(QObject::tr("Vantrim Settings"));
    window->resize(820, 420);
    auto* toolbar = window->addToolBar(QObject::tr("Document List"));
    toolbar->setObjectName(QStringLiteral("DocumentList"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const ToolItem& item : kToolItems) {
        // Translated under the same context as the marks in kToolItems, so that the lookup finds
        // them.
        QAction* action = toolbar->addAction(QCoreApplication::translate("CDocumentListWindowController", item.label));
        action->setObjectName(QString::fromLatin1(item.identifier));
    }
    // Rows show the name over the description (CTitleSubtitleTextFieldCell); a drop onto a row
    // shows that row selected (CSpecialTableView).
    auto* table = new CSpecialTableView;
    table->setObjectName(QStringLiteral("outletTable"));
    table->setItemDelegate(new CTitleSubtitleTextFieldCell(table));
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    // 40 by 40 icons in 48-pixel rows, matching the size data() scales tinted icons to.
    table->setIconSize(QSize(40, 40));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setDefaultSectionSize(48);
    window->setCentralWidget(table);
    return {window};
}

} // namespace

void CDocumentListWindowController::registerResources()
{
    // loadList calls this each time a window is made, so the builder is registered only once.
    if (!CWindowResources::contains(QStringLiteral("DocumentList")))
        CWindowResources::registerBuilder(QStringLiteral("DocumentList"), buildDocumentList);
}

namespace {
QPointer<CDocumentListWindowController>& sharedController()
{
    static QPointer<CDocumentListWindowController> shared;
    return shared;
}
} // namespace

CDocumentListWindowController& CDocumentListWindowController::instance()
{
    QPointer<CDocumentListWindowController>& shared = sharedController();
    // A new controller is deleted when the application is about to quit, and the QPointer then
    // reads null, so a later instance() call makes another.
    if (!shared) {
        shared = new CDocumentListWindowController;
        // Windows go while the application is whole.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, shared,
                &CDocumentListWindowController::releaseInstance);
    }
    return *shared;
}

void CDocumentListWindowController::releaseInstance() { delete sharedController().data(); }

namespace {
QMainWindow* loadList()
{
    CDocumentListWindowController::registerResources();
    // Loaded with no owner; the controller finds the window by its object name.
    const QList<QObject*> objects = CWindowResources::load(QStringLiteral("DocumentList"), nullptr);
    return CWindowResources::outlet<QMainWindow>(objects, QStringLiteral("outletWindow"));
}

// With no row selected, Down selects the first row. The table makes its first row current
// without selecting it when it gets the focus, and would move on from there to the second.
class FirstRowOnDown : public QObject {
public:
    explicit FirstRowOnDown(QTableView* table) : QObject(table), m_table(table) { table->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_table || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        QItemSelectionModel* selection = m_table->selectionModel();
        // Only a bare Down, with at most the keypad modifier, is taken, and only when nothing is
        // selected in a non-empty table; every other key goes on to the table.
        if (key->key() != Qt::Key_Down || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !selection ||
            selection->hasSelection() || !m_table->model() || m_table->model()->rowCount() == 0)
            return false;
        const QModelIndex first = m_table->model()->index(0, 0);
        // Selects the whole first row and makes it current; returning true keeps the table from
        // moving on to the second row.
        selection->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_table->scrollTo(first);
        return true;
    }

private:
    QTableView* m_table;
};
} // namespace

// The window is loaded before the base class is built, and the controller is owned by the
// application object.
CDocumentListWindowController::CDocumentListWindowController()
    : CBetterWindowController(loadList(), QCoreApplication::instance())
{
    QMainWindow* window = mainWindow();
    m_table = window->findChild<QTableView*>(QStringLiteral("outletTable"));
    m_rows = new CZederoOptionsDocumentsArrayController(this);
    m_rows->setTableView(m_table);
    for (const ToolItem& item : kToolItems) {
        QAction* action = window->findChild<QAction*>(QString::fromLatin1(item.identifier));
        // Each tool bar action triggers its member function on this controller.
        connect(action, &QAction::triggered, this, item.action);
    }
    connect(m_table, &QAbstractItemView::doubleClicked, this, &CDocumentListWindowController::actionOpen);
    // Parented to the table, so the filter is deleted along with it.
    new FirstRowOnDown(m_table);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CDocumentListWindowController::updateToolbar);
    // When setDocuments replaces the rows and resets the model, the enabled commands follow the
    // new selection.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &CDocumentListWindowController::updateToolbar);
    // The shortcuts live on the window, so they work wherever the focus is inside it.
    const auto shortcut = [this, window](const QKeySequence& keys, void (CDocumentListWindowController::*action)()) {
        auto* s = new QShortcut(keys, window);
        connect(s, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::Key_Return), &CDocumentListWindowController::actionOpen);
    shortcut(QKeySequence(Qt::Key_Enter), &CDocumentListWindowController::actionOpen);
    shortcut(QKeySequence(Qt::Key_Delete), &CDocumentListWindowController::actionDelete);
    shortcut(QKeySequence(Qt::Key_Backspace), &CDocumentListWindowController::actionDelete);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_D), &CDocumentListWindowController::actionDuplicate);
    window->setContextMenuPolicy(Qt::DefaultContextMenu); // the tool bar's own menu shows or hides it

    // The tool bar's commands are also the items of the window's Settings menu and of the rows'
    // context menu: the same actions, so each is enabled exactly when its button is.
    QList<QAction*> commands;
    for (const ToolItem& item : kToolItems)
        commands.append(window->findChild<QAction*>(QString::fromLatin1(item.identifier)));
    auto* menu = new QMenu(tr("&Settings"), window);
    menu->setObjectName(QStringLiteral("SettingsMenu"));
    menu->addActions(commands);
    CMainMenu::instance().addWindowMenu(window, menu);
    m_table->addActions(commands);
    // The table's context menu shows exactly the actions added to it above.
    m_table->setContextMenuPolicy(Qt::ActionsContextMenu);

    // Every documentsChanged from list() reloads the rows.
    connect(&list(), &CDocumentListController::documentsChanged, this, &CDocumentListWindowController::reload);
    // The watcher starts from the folder as it is now, before the first reload.
    watchSettingsFolder();
    reload();
    // An empty list resets no rows: the commands that need a selection start disabled here.
    updateToolbar();
    // The frame is saved while the user defaults still exist; the destructor skips saving once the
    // application is closing down.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &CBetterWindowController::saveFrame);
    setAutosaveName(QStringLiteral("DocumentList"));
}

CDocumentListWindowController::~CDocumentListWindowController()
{
    // At the end of the process the user defaults may be gone already: the frame was saved
    // when the application was about to quit.
    if (!QCoreApplication::closingDown())
        saveFrame();
    // The window and its tables go without telling this controller.
    if (window())
        window()->removeEventFilter(this);
    // Deleting the window takes the table, its filter, the shortcuts and the Settings menu with
    // it, since they are its children.
    delete window();
}

// Null when the window is gone or is not a main window; updateToolbar checks for that.
QMainWindow* CDocumentListWindowController::mainWindow() const { return qobject_cast<QMainWindow*>(window()); }

void CDocumentListWindowController::reload()
{
    if (!m_table)
        return;
    QList<Ref> documents = list().documents();
    CDocumentListController::sortForDisplay(documents);
    // The same refs in the same rows need only a repaint, for instance when the default moved, and
    // the selection is left alone.
    if (m_rows->rowCount() == documents.size()) {
        bool same = true;
        for (int i = 0; i < documents.size() && same; ++i)
            same = m_rows->documentAt(i) == documents.at(i);
        if (same)
            return refreshRows();
    }
    // The new rows keep the selection (by document), the current row and the scroll position.
    QSet<QUrl> selected;
    for (const Ref& ref : m_rows->selectedDocuments())
        selected.insert(ref->url());
    const Ref current = m_rows->documentAt(m_table->currentIndex().row());
    const QUrl currentURL = current ? current->url() : QUrl();
    const int scroll = m_table->verticalScrollBar()->value();

    // setDocuments sorts again and replaces the rows, so the selection is put back below from the
    // saved URLs.
    m_rows->setDocuments(documents);
    // UniqueConnection keeps repeated reloads from connecting the same ref more than once.
    for (const Ref& ref : documents)
        connect(ref.get(), &CDocumentRef::defaultDocumentChanged, this, &CDocumentListWindowController::refreshRows,
                Qt::UniqueConnection);

    QItemSelection selection;
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        // Rows are matched by URL, so a ref rebuilt for the same file keeps its selection and
        // current row.
        const QUrl url = m_rows->documentAt(row)->url();
        if (selected.contains(url))
            selection.select(m_rows->index(row), m_rows->index(row));
        // NoUpdate moves the current row without touching the selection, which is set next.
        if (url == currentURL)
            m_table->selectionModel()->setCurrentIndex(m_rows->index(row), QItemSelectionModel::NoUpdate);
    }
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // A scroll bar clamps the value to its range, so a shorter list ends at its bottom.
    m_table->verticalScrollBar()->setValue(scroll);
}

void CDocumentListWindowController::refreshRows()
{
    // Repaints every row, and does nothing for an empty model.
    if (m_rows->rowCount())
        emit m_rows->dataChanged(m_rows->index(0), m_rows->index(m_rows->rowCount() - 1));
}

namespace {

// What the list shows of the settings folder: its settings files (names, sizes and times of
// change) and the folders below it. Anything else that happens in the folder (its mode set
// again, a file read, another kind of file) changes nothing here.
struct FolderContents {
    // Always starts with the settings folder itself, so the folder is watched even while it is
    // empty.
    QStringList folders;
    // One text per settings file, made of its path, size and milliseconds of its last change, so a
    // file rewritten in place under the same name still counts as a change.
    QStringList files;
    bool operator==(const FolderContents&) const = default;
};

FolderContents readFolderContents(const QString& folder)
{
    // The walk stops after this many entries, the root included; changes beyond them are not seen.
    constexpr qsizetype kMaxEntries = 10000;
    FolderContents contents;
    contents.folders.append(folder);
    // Hidden entries are listed too, so folders with dotted names are watched as well.
    QDirIterator walk(folder, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext() && contents.folders.size() + contents.files.size() < kMaxEntries) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isDir()) {
            contents.folders.append(path);
        } else if (CDocumentRef::isSettingsFile(path)) {
            contents.files.append(
                QStringLiteral("%1 %2 %3").arg(path).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()));
        }
    }
    // Sorting keeps the comparison from depending on the order in which the file system lists
    // entries.
    contents.folders.sort();
    contents.files.sort();
    return contents;
}

} // namespace

void CDocumentListWindowController::watchSettingsFolder()
{
    m_watcher = new QFileSystemWatcher(this);
    auto* debounce = new QTimer(this);
    debounce->setSingleShot(true);
    // Every directoryChanged restarts the single-shot timer, so a burst of changes leads to one
    // reading, 300 ms after the last one.
    debounce->setInterval(300);
    // The contents last seen, shared by the timer's handler across its calls.
    auto seen = std::make_shared<FolderContents>(readFolderContents(CFolders::settingsFolder()));
    const auto watch = [this](const QStringList& folders) {
        // All watched folders are replaced; removePaths is called only with a non-empty list,
        // since Qt warns on an empty one.
        if (!m_watcher->directories().isEmpty())
            m_watcher->removePaths(m_watcher->directories());
        m_watcher->addPaths(folders);
    };
    watch(seen->folders);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, debounce, qOverload<>(&QTimer::start));
    connect(debounce, &QTimer::timeout, this, [this, watch, seen] {
        FolderContents now = readFolderContents(CFolders::settingsFolder());
        if (now == *seen)
            return;
        // New or removed subfolders change what is watched.
        if (now.folders != seen->folders)
            watch(now.folders);
        *seen = std::move(now);
        // Dropping the list sends documentsChanged, and the resulting reload reads documents() and
        // so walks the folder again.
        list().setDocuments(std::nullopt);
    });
}

void CDocumentListWindowController::updateToolbar()
{
    if (!mainWindow())
        return;
    // Commands with needsSelection are enabled only while a row is selected; the others always
    // are.
    const bool selected = !m_rows->selectedRows().isEmpty();
    for (const ToolItem& item : kToolItems)
        if (QAction* action = mainWindow()->findChild<QAction*>(QString::fromLatin1(item.identifier)))
            action->setEnabled(!item.needsSelection || selected);
}

void CDocumentListWindowController::actionNew()
{
    if (auto* controller = CBetterDocumentController::sharedDocumentController())
        controller->newDocument();
}

void CDocumentListWindowController::actionOpen()
{
    auto* controller = CBetterDocumentController::sharedDocumentController();
    QList<CError> errors;
    for (const Ref& ref : m_rows->selectedDocuments()) {
        CError error;
        // A failed open with no error set is not reported.
        if (controller && !controller->openDocumentWithContentsOfURL(ref->url(), true, &error) && error.isError())
            errors.append(error);
    }
    presentErrors(errors);
}

void CDocumentListWindowController::actionRename()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    // Only the first selected document is renamed.
    const Ref ref = selected.first();
    CSimpleSavePanel* panel = CSimpleSavePanel::savePanel(window());
    panel->setWindowTitle(tr("Rename"));
    panel->setNameFieldLabel(tr("New Name:"));
    panel->setDontPromptForReplace(true);
    // The sheet may answer after the controller is deleted; the QPointer then reads null and
    // nothing happens.
    QPointer<CDocumentListWindowController> self(this);
    panel->beginSheetForDirectory(QFileInfo(ref->path()).absolutePath(), ref->filename(), window(),
                                  [self, ref](CSimpleSavePanel* panel, int code) {
                                      // The panel is released whatever the answer.
                                      panel->deleteLater();
                                      if (code != 1 || !self)
                                          return;
                                      const QString chosen = panel->filename();
                                      if (chosen != ref->path()) {
                                          // defaultDocument looks the default up by URL, so after
                                          // setPath the default is recorded again for the file
                                          // under its new path.
                                          const bool wasDefault = ref->isDefaultDocument();
                                          try {
                                              ref->setPath(chosen); // asks before it replaces another file
                                          } catch (const CException& exception) {
                                              self->presentErrors({exception.toError()});
                                              return;
                                          }
                                          // The default follows its document to the new name.
                                          if (wasDefault)
                                              ref->setDefaultDocument(true);
                                      }
                                      // The list is rebuilt even when the name did not change, so
                                      // the rows show the files as they now are.
                                      self->list().setDocuments(std::nullopt);
                                  });
}

void CDocumentListWindowController::actionDelete()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    // With the Alt key held, the documents go to the Trash without asking.
    if (QApplication::queryKeyboardModifiers() & Qt::AltModifier) {
        deleteURLs(selected);
        return;
    }
    auto* alert = new CAlert;
    alert->setMessageText(tr("Delete settings"));
    alert->setInformativeText(
        selected.size() == 1
            ? tr("Are you sure you wish to delete the item \"%1\"?").arg(selected.first()->displayName())
            : tr("Are you sure you wish to delete %1 items?").arg(selected.size()));
    alert->addButtonWithTitle(tr("OK"));
    alert->addButtonWithTitle(tr("Cancel"));
    QPointer<CDocumentListWindowController> self(this);
    // The callback keeps the alert and the selected refs until it answers; the first button, OK,
    // deletes.
    alert->beginSheetModalForWindow(window(), [self, alert, selected](int code) {
        alert->deleteLater();
        if (self && (code == CAlert::kFirstButtonReturn || code == 1))
            self->deleteURLs(selected);
    });
}

QList<CError> CDocumentListWindowController::deleteURLs(const QList<Ref>& refs)
{
    QList<CError> errors;
    auto* documents = CBetterDocumentController::sharedDocumentController();
    for (const Ref& ref : refs) {
        // A document open in an editor is closed before its file is moved.
        if (CZederoOptionsDocument* open = documents ? documents->documentForURL(ref->url()) : nullptr)
            open->close();
        const QString path = ref->path();
        QString inTrash;
        bool moved = QFile::moveToTrash(path, &inTrash);
        // Without a usable Trash folder Qt may rename the file to a relative "./files/..." path
        // and still answer true: that is no Trash, so the file goes back where it was.
        if (moved && QFileInfo(inTrash).isRelative()) {
            // The file is moved back only when the relative name exists and the original path is
            // free, so nothing is overwritten.
            if (QFileInfo::exists(inTrash) && !QFileInfo::exists(path))
                std::rename(QFile::encodeName(inTrash).constData(), QFile::encodeName(path).constData());
            moved = false;
        }
        if (!moved) {
            errors.append(CError(kApplicationErrorDomain, 0,
                                 tr("\"%1\" could not be moved to the Trash.").arg(ref->displayName())));
            continue;
        }
        // Found by the same shared ref; removing it emits documentsChanged and reloads the rows at
        // once.
        const qsizetype index = list().documents().indexOf(ref);
        if (index >= 0)
            list().removeObjectFromDocumentsAtIndex(index);
    }
    presentErrors(errors);
    // Errors are shown here and also returned to the caller.
    return errors;
}

void CDocumentListWindowController::actionDuplicate()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    const QString copy = CFileNaming::pathForDuplicatedFile(selected.first()->path());
    // QFile::copy does not overwrite, so an existing file at the copy path makes this fail with a
    // message.
    if (!QFile::copy(selected.first()->path(), copy))
        return presentErrors({CError(kApplicationErrorDomain, 0, tr("Could not duplicate file."))});
    const Ref ref = CDocumentRef::documentRefWithURL(QUrl::fromLocalFile(copy));
    // Appended at the end of the list; the rows, sorted by name, put it where its name belongs.
    list().insertObjectInDocumentsAtIndex(ref, list().countOfDocuments());
    // The copy is the selected row, where its name puts it.
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        // The reload that documentsChanged runs has already finished here, so the copy's row can
        // be looked up directly.
        if (m_rows->documentAt(row) != ref)
            continue;
        const QModelIndex index = m_rows->index(row);
        m_table->selectionModel()->setCurrentIndex(index,
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_table->scrollTo(index);
        break;
    }
}

void CDocumentListWindowController::actionRun()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    CFileChoice choice;
    choice.title = tr("Choose PDF file to process");
    choice.nameFilters = {tr("PDF files (*.pdf *.PDF)")};
    // Only the first chosen file is queued, with the first selected document's settings.
    const QStringList chosen = CInteraction::fileChooser().choose(choice);
    if (!chosen.isEmpty())
        CJobQueueController::instance().runJob(
            CZederoJob::create(QUrl::fromLocalFile(chosen.first()), selected.first()->url()));
}

void CDocumentListWindowController::actionMakeDefault()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (!selected.isEmpty())
        list().setDefaultDocument(selected.first());
}

void CDocumentListWindowController::actionSaveDroplet()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    CFileChoice choice;
    choice.mode = CFileChoice::Mode::Save;
    choice.title = tr("Save Droplet");
    choice.suggestedName = selected.first()->displayName();
    const QStringList chosen = CInteraction::fileChooser().choose(choice);
    if (chosen.isEmpty())
        return;
    CError error;
    // Loading the model can fail with its own error, which is shown in the same way as a failed
    // save.
    CZederoDocumentModel* model = selected.first()->model(&error);
    // The droplet is built beside the chosen path and replaces what is there only when whole.
    if (!model || !model->saveAsDropletToPath(chosen.first(), &error))
        presentErrors({error});
}

QString CDocumentListWindowController::shellQuoted(const QString& text)
{
    // Each single quote ends the quoting, adds an escaped quote and opens the quoting again: it's
    // becomes 'it'\''s'. Inside single quotes the shell expands nothing.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString CDocumentListWindowController::pdfServicesFolder()
{
    QString folder = CUserDefaults::standard().stringValue(QStringLiteral("PDFServicesFolder"));
    if (folder.isEmpty())
        folder = QStringLiteral("PDF Services");
    // A leading "~/" means the home folder, and any other relative path is taken from home, so the
    // default is "PDF Services" in the home folder.
    if (folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    else if (QDir::isRelativePath(folder))
        folder = QDir::home().filePath(folder);
    // Nothing is made here: the folder comes with the first service saved into it.
    if (QFileInfo(folder).isDir() && !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        folder += QStringLiteral("/Vantrim");
    return folder;
}

bool CDocumentListWindowController::writePDFService(const Ref& ref, const QString& path, CError* error)
{
    QFile templateFile(
        CBundle::mainBundle().pathForResource(QStringLiteral("PDF Service Template"), QStringLiteral("sh")));
    if (!templateFile.open(QIODevice::ReadOnly))
        return CError::set(error, kApplicationErrorDomain, 0, tr("Could not save PDF Service"));
    // At most 64 KiB of the template is read.
    QString script = QString::fromUtf8(templateFile.read(64 * 1024));
    const QString program = CBundle::mainBundle().executablesPath() + QStringLiteral("/vantrim");
    // Every occurrence of the placeholder is replaced with the program path as one quoted word.
    script.replace(QStringLiteral("<VANTRIM>"), shellQuoted(program));
    // The name is one quoted word: a name holding quotes or "$(...)" runs nothing.
    script.replace(QStringLiteral("<NAME>"), shellQuoted(QFileInfo(ref->path()).completeBaseName()));
    QString reason;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !writeFileSafely(path, script.toUtf8(), &reason))
        return CError::set(error, kApplicationErrorDomain, 0, tr("Could not save PDF Service"));
    // Readable and runnable by all, writable only by the owner (mode 755).
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther))
        return CError::set(error, kApplicationErrorDomain, 0, tr("Could not set file attributes"));
    return true;
}

void CDocumentListWindowController::actionSavePDFService()
{
    const QList<Ref> selected = m_rows->selectedDocuments();
    if (selected.isEmpty())
        return;
    CSimpleSavePanel* panel = CSimpleSavePanel::savePanel(window());
    // Runs modally here; the chosen name is read before the panel is released.
    const int code = panel->runModalForDirectory(pdfServicesFolder(), selected.first()->displayName());
    const QString path = panel->filename();
    panel->deleteLater();
    if (code != 1)
        return;
    CError error;
    if (!writePDFService(selected.first(), path, &error))
        presentErrors({error});
}

void CDocumentListWindowController::presentErrors(const QList<CError>& errors)
{
    // Each error is presented separately; an empty list shows nothing.
    for (const CError& error : errors)
        CInteraction::errorPresenter().presentError(error);
}
