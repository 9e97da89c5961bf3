/*
 * Implements the settings document and the two controllers that hold it. A document reads and
 * writes through its model, and it refuses to write settings the engine would reject. Saving goes
 * to the current file or through a save panel, and a save through the panel closes the document
 * once it is written. CBetterDocumentController keeps open documents in a list, reuses one whose
 * absolute path matches, and asks about edited documents one at a time. CVantrimDocumentController
 * first checks that a settings file from outside the settings folder reads, moves it into that
 * folder, and then hands it to the base class.
 */
#include "Application/Source/SettingsDocument.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/DocumentListController.h"
#include "Application/Source/DocumentRef.h"
#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/SettingsMapping.h"
#include "Application/Source/SettingsWindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

// ---- CZederoOptionsDocument ----

CZederoOptionsDocument::CZederoOptionsDocument(QObject* parent) : CDocument(parent)
{
    setFileType(kType);
    // The model gets no back reference: edits reach the change count through the undo stack
    // alone, which counts each step once and takes it back on undo.
    m_model = std::make_unique<CZederoDocumentModel>();
    // Each change to a non-empty file URL adds that URL to the document list controller. An empty
    // URL, as for an untitled document, is ignored.
    connect(this, &CDocument::fileURLChanged, this, [](const QUrl& url) {
        if (!url.isEmpty())
            CDocumentListController::instance().addDocumentURL(url);
    });
}

CZederoOptionsDocument::~CZederoOptionsDocument()
{
    // The window's pages refer to the settings; they go first.
    m_windowController.reset();
}

bool CZederoOptionsDocument::readFromData(const QByteArray& data, const QString& type, CError* error)
{
    // A failed read returns false with the model's error. A successful read of settings that need
    // updating is updated at once, so the document holds the current form.
    if (!m_model->readFromData(data, type, error))
        return false;
    if (m_model->needsUpdate())
        m_model->update();
    return true;
}

// Settings the engine would refuse are not written: every job run with them would fail.
QByteArray CZederoOptionsDocument::dataOfType(const QString& type, CError* error) const
{
    QString problem;
    try {
        const QVariantMap settings = m_model->settings().values();
        // Only in basic mode is the template's "advanced" map passed as the second argument to
        // engineProblem. Every other mode passes an empty map.
        const bool basic = settings.value(QStringLiteral("mode")).toString() == QLatin1String("basic");
        problem = SettingsMapping::engineProblem(
            settings, basic ? CZederoDocumentModel::templateSettings().value("advanced").toMap() : QVariantMap());
    } catch (const CException& e) {
        problem = e.reason();
    }
    // Any non-empty problem fails the write with code 0 and the problem text, and the model is
    // never asked for data.
    if (!problem.isEmpty()) {
        CError::set(error, kApplicationErrorDomain, 0, problem);
        return {};
    }
    return m_model->dataOfType(type, error);
}

void CZederoOptionsDocument::makeWindowControllers()
{
    if (!m_windowController)
        m_windowController = std::make_unique<CZederoOptionsDocumentWindowController>(this);
}

QWidget* CZederoOptionsDocument::window() const { return m_windowController ? m_windowController->window() : nullptr; }

void CZederoOptionsDocument::saveDocument(Done done)
{
    // An untitled document has no file to write, so Save becomes the save panel.
    if (fileURL().isEmpty())
        return runSavePanel(std::move(done));
    // A save to the existing file does not close the document; only a save through the panel does.
    saveToChosenURL(fileURL(), done);
}

void CZederoOptionsDocument::saveDocumentAs(Done done) { runSavePanel(std::move(done)); }

void CZederoOptionsDocument::runSavePanel(Done done)
{
    // The panel opens in the settings folder and proposes the current file name, or
    // "Untitled.vantrim4" for an untitled document.
    const QString name =
        fileURL().isEmpty() ? QStringLiteral("Untitled.vantrim4") : QFileInfo(fileURL().toLocalFile()).fileName();
    CSimpleSavePanel* panel = CSimpleSavePanel::savePanel(window());
    // The document may be deleted while the sheet is up, so the callback holds a guarded pointer
    // and checks it before use.
    QPointer<CZederoOptionsDocument> self(this);
    panel->beginSheetForDirectory(CFolders::settingsFolder(), name, window(),
                                  [self, done](CSimpleSavePanel* panel, int code) {
                                      const QUrl url = panel->url();
                                      panel->deleteLater();
                                      // A cancelled panel saves nothing and says so.
                                      if (code != 1 || !self) {
                                          if (done)
                                              done(false);
                                          return;
                                      }
                                      // A save through the panel ends the editing: the window
                                      // closes once the save is told. A failed save keeps it
                                      // open, or the edits would be lost.
                                      self->saveToChosenURL(url, [self, done](bool saved) {
                                          if (done)
                                              done(saved);
                                          // done is told first while the document still exists;
                                          // close() then deletes it later.
                                          if (saved && self)
                                              self->close();
                                      });
                                  });
}

void CZederoOptionsDocument::saveToChosenURL(const QUrl& url, const Done& done)
{
    CError error;
    // A failed write leaves the file URL and the edits as they were and shows the error.
    const bool saved = saveToURL(url, &error);
    if (!saved)
        presentError(error);
    // The title is refreshed on failure too; after a successful save to a new URL it shows the new
    // name.
    if (m_windowController)
        m_windowController->updateTitle();
    if (done)
        done(saved);
}

bool CZederoOptionsDocument::revertDocumentToSaved()
{
    CError error;
    // An untitled document cannot revert: it answers false without any sheet. Only a failed read
    // of an existing file shows its error.
    if (fileURL().isEmpty() || !revert(&error)) {
        if (!fileURL().isEmpty())
            presentError(error);
        return false;
    }
    // After the file is read back, the window shows the group that belongs to the mode of the
    // settings read.
    if (m_windowController)
        m_windowController->showGroupOfMode();
    return true;
}

void CZederoOptionsDocument::presentError(const CError& error)
{
    QWidget* host = window();
    // Without a visible window there is nothing to attach a sheet to, so the application-wide
    // error presenter shows the error.
    if (!host || !host->isVisible())
        return CInteraction::errorPresenter().presentError(error);
    auto* alert = new CAlert;
    alert->setMessageText(tr("The document \"%1\" could not be saved.").arg(displayName()));
    alert->setInformativeText(error.localizedDescription());
    alert->addButtonWithTitle(tr("OK"));
    // The alert deletes itself once its sheet ends.
    alert->beginSheetModalForWindow(host, [alert](int) { alert->deleteLater(); });
}

void CZederoOptionsDocument::canCloseDocument(std::function<void(bool)> done)
{
    // An unedited document may close without a question.
    if (!isDocumentEdited())
        return done(true);
    auto* alert = new CAlert;
    alert->setMessageText(tr("Do you want to save the changes made to the document \"%1\"?").arg(displayName()));
    alert->setInformativeText(tr("Your changes will be lost if you don't save them."));
    alert->addButtonWithTitle(tr("Save"));
    alert->addButtonWithTitle(tr("Cancel"));
    alert->addButtonWithTitle(tr("Don't Save"));
    QPointer<CZederoOptionsDocument> self(this);
    auto answer = [self, alert, done](int code) {
        alert->deleteLater();
        // A document deleted before the answer came answers false.
        if (!self)
            return done(false);
        // The button order is Save (first), Cancel (second) and Don't Save (first + 2). Save hands
        // done to saveDocument, so the answer is the save's result, and an untitled document gets
        // the panel first. Don't Save answers true and Cancel false.
        if (code == CAlert::kFirstButtonReturn)
            return self->saveDocument(done);
        done(code == CAlert::kFirstButtonReturn + 2);
    };
    // A visible window is restored and raised, then gets a sheet. Otherwise the alert runs modally
    // and is answered at once.
    if (QWidget* host = window(); host && host->isVisible()) {
        if (host->isMinimized())
            host->showNormal();
        host->raise();
        alert->beginSheetModalForWindow(host, answer);
    } else {
        answer(alert->runModal());
    }
}

void CZederoOptionsDocument::close()
{
    // m_closing makes any further call, including one made while closed() is handled, do nothing,
    // so the document is hidden, removed and deleted once.
    if (m_closing)
        return;
    m_closing = true;
    if (QWidget* host = window())
        host->hide();
    // The document leaves the shared controller's list before closed() is emitted, so listeners
    // see the list without it.
    if (auto* controller = CBetterDocumentController::sharedDocumentController())
        controller->removeDocument(this);
    emit closed();
    deleteLater();
}

// ---- CBetterDocumentController ----

namespace {
// A guarded pointer, so sharedDocumentController() answers null once the shared controller is
// destroyed.
QPointer<CBetterDocumentController> g_sharedController;
}

CBetterDocumentController* CBetterDocumentController::sharedDocumentController() { return g_sharedController; }

CBetterDocumentController::CBetterDocumentController(QObject* parent) : QObject(parent)
{
    // Only a controller made while there is no living shared one becomes shared; later ones are
    // not registered.
    if (!g_sharedController)
        g_sharedController = this;
}

CBetterDocumentController::~CBetterDocumentController()
{
    // The list is emptied before any delete, so a call back into the controller during a delete
    // finds no pointer to a document being destroyed.
    for (CZederoOptionsDocument* document : std::exchange(m_documents, {}))
        delete document;
}

CZederoOptionsDocument* CBetterDocumentController::documentForURL(const QUrl& url) const
{
    // Paths are compared as absolute paths without resolving links, and untitled documents never
    // match.
    const QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
    for (CZederoOptionsDocument* document : m_documents) {
        if (!document->fileURL().isEmpty() && QFileInfo(document->fileURL().toLocalFile()).absoluteFilePath() == path)
            return document;
    }
    return nullptr;
}

void CBetterDocumentController::addDocument(CZederoOptionsDocument* document)
{
    // Adding a document that is already listed changes nothing and emits nothing.
    if (m_documents.contains(document))
        return;
    m_documents.append(document);
    emit documentsChanged();
}

void CBetterDocumentController::removeDocument(CZederoOptionsDocument* document)
{
    // removeAll returns how many entries it removed, so documentsChanged is emitted only when the
    // document was listed.
    if (m_documents.removeAll(document))
        emit documentsChanged();
}

CZederoOptionsDocument* CBetterDocumentController::newDocument()
{
    auto* document = new CZederoOptionsDocument;
    document->settings(); // the template's settings
    addDocument(document);
    document->makeWindowControllers();
    document->mainWindowController()->showWindow();
    return document;
}

CZederoOptionsDocument* CBetterDocumentController::openDocumentWithContentsOfURL(const QUrl& url, bool display,
                                                                                 CError* error)
{
    // An open document of the same path is reused, not read again. display only decides whether
    // its window is shown.
    CZederoOptionsDocument* document = documentForURL(url);
    if (!document) {
        // Owned until the read succeeds, so a failed read deletes the new document and the list
        // stays unchanged.
        auto owned = std::make_unique<CZederoOptionsDocument>();
        // A file that does not read opens nothing: an empty window saved later would wipe it.
        if (!owned->readFromURL(url, error))
            return nullptr;
        document = owned.release();
        addDocument(document);
        document->makeWindowControllers();
    }
    // With display false a newly read document gets its window controller, but the window stays
    // hidden.
    if (display)
        document->mainWindowController()->showWindow();
    return document;
}

void CBetterDocumentController::reviewUnsavedDocuments(std::function<void(bool)> done)
{
    QList<QPointer<CZederoOptionsDocument>> pending;
    for (CZederoOptionsDocument* document : m_documents) {
        if (document->isDocumentEdited())
            pending.append(document);
    }
    reviewFrom(pending, std::move(done));
}

void CBetterDocumentController::reviewFrom(QList<QPointer<CZederoOptionsDocument>> pending,
                                           std::function<void(bool)> done)
{
    // Documents deleted during an earlier question are skipped.
    while (!pending.isEmpty() && !pending.first())
        pending.removeFirst();
    if (pending.isEmpty())
        return done(true);
    // Each step copies the rest of the list into its callback. The next document is asked only
    // when the answer arrives, which may be after a sheet ends.
    CZederoOptionsDocument* document = pending.takeFirst();
    QPointer<CBetterDocumentController> self(this);
    document->canCloseDocument([self, pending, done](bool mayClose) {
        // The first Cancel or failed save, or a controller that is gone, ends the review with
        // false, and the remaining documents are not asked.
        if (!mayClose || !self)
            return done(false);
        self->reviewFrom(pending, done);
    });
}

// ---- CVantrimDocumentController ----

QString CVantrimDocumentController::typeForContentsOfURL(const QUrl& url)
{
    const QString path = url.toLocalFile();
    // The settings test comes first, then a case-insensitive "pdf" extension, then the first five
    // bytes. A file that cannot be read and has no .pdf extension answers an empty type.
    if (CDocumentRef::isSettingsFile(path))
        return CZederoOptionsDocument::kType;
    if (QFileInfo(path).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("pdf");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(5) == "%PDF-")
        return QStringLiteral("pdf");
    return QString();
}

bool CVantrimDocumentController::isInSettingsFolder(const QString& path)
{
    // canonicalFilePath is empty for a path that does not exist, so a missing folder answers
    // false. The added slashes stop a sibling from matching: for a folder /a/S, the file /a/S/x
    // gives "/a/S/", which matches, but /a/S2/x gives "/a/S2/", which does not.
    QString folder = QFileInfo(CFolders::settingsFolder()).canonicalFilePath();
    QString file = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || file.isEmpty())
        return false;
    folder += QLatin1Char('/');
    file += QLatin1Char('/');
    return file.startsWith(folder);
}

QString CVantrimDocumentController::moveIntoSettingsFolder(const QString& path, CError* error)
{
    // The file keeps its name inside the settings folder.
    const QString destination = QDir(CFolders::settingsFolder()).filePath(QFileInfo(path).fileName());
    if (QFileInfo::exists(destination)) {
        const QString question =
            tr("Are you sure you wish to replace the item \"%1\"?").arg(QFileInfo(destination).fileName());
        // A declined replacement answers an empty path without setting *error.
        if (CInteraction::asker().ask({QString(), question, {tr("OK"), tr("Cancel")}}) != CAsker::kFirstButton)
            return QString();
    }
    // Copied beside the destination and renamed over it: the old file stays until the new one
    // is whole, and the source goes only when the destination is in place.
    const QString temporary = destination + QStringLiteral(".moving");
    // A leftover ".moving" file is removed first, because QFile::copy does not overwrite an
    // existing file.
    QFile::remove(temporary);
    if (!QFile::copy(path, temporary)) {
        CError::set(error, kApplicationErrorDomain, 0, tr("Could not remove file."));
        return QString();
    }
    // rename replaces the destination in one step, so a file already there stays whole until the
    // new one takes its place.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) != 0) {
        QFile::remove(temporary);
        CError::set(error, kApplicationErrorDomain, 0, tr("Could not remove file."));
        return QString();
    }
    // A failure to remove the source is not reported; the destination path is still answered.
    QFile::remove(path);
    return destination;
}

namespace {

// The error of a settings file that did not open: which file, and why.
bool settingsFileNotOpened(CError* error, const QString& path, const QString& reason)
{
    // The error always has code -1 and carries the path under kFilePathErrorKey.
    return CError::set(
        error, kApplicationErrorDomain, -1,
        QCoreApplication::translate("CVantrimDocumentController", "The settings file \"%1\" cannot be opened: %2")
            .arg(path, reason),
        {{kFilePathErrorKey, path}});
}

} // namespace

CZederoOptionsDocument* CVantrimDocumentController::openDocumentWithContentsOfURL(const QUrl& url, bool display,
                                                                                  CError* error)
{
    QUrl target = url;
    // Only local settings files outside the settings folder take this route. Other URLs go
    // straight to the base class.
    if (url.isLocalFile() && typeForContentsOfURL(url) == CZederoOptionsDocument::kType &&
        !isInSettingsFolder(url.toLocalFile())) {
        // Only a file that reads as a settings document moves into the settings folder; one that
        // does not stays where it is (in the list it would be a row that opens nothing).
        const QString path = url.toLocalFile();
        QByteArray data;
        QString reason;
        CError readError;
        // The file is read, capped at kMaxFileSize, and parsed by a throwaway model before
        // anything moves. The reason from reading is used first, else the parse error.
        if (!readFileCapped(path, CDocumentRef::kMaxFileSize, &data, &reason) ||
            !CZederoDocumentModel().readFromData(data, CZederoOptionsDocument::kType, &readError)) {
            settingsFileNotOpened(error, path, reason.isEmpty() ? readError.localizedDescription() : reason);
            return nullptr;
        }
        // An empty destination means the user declined, leaving *error unset, or the move failed
        // with *error set. Either way nothing opens.
        const QString destination = moveIntoSettingsFolder(path, error);
        if (destination.isEmpty())
            return nullptr;
        target = QUrl::fromLocalFile(destination);
    }
    CError openError;
    CZederoOptionsDocument* document =
        CBetterDocumentController::openDocumentWithContentsOfURL(target, display, &openError);
    // Only an actual error is passed on. For a local file it is rewritten to name the file,
    // keeping the base reason; for other URLs it passes through unchanged.
    if (!document && openError.isError()) {
        if (target.isLocalFile()) {
            const QString reason = openError.localizedDescription();
            settingsFileNotOpened(&openError, target.toLocalFile(), reason);
        }
        if (error)
            *error = openError;
    }
    return document;
}
