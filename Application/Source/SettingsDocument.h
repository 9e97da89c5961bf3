// Settings documents in windows: the document, and the controllers that open and keep them.
#pragma once

#include "Application/Source/AppKit/Document.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class CZederoOptionsDocumentWindowController;
class QWidget;

// One settings file (".vantrim4") being edited. Its settings live in its model; every edit made
// in its window is a step of the undo stack, so the change count (edited or not) moves with
// undo and redo and is 0 again when every edit is undone.
//
//   auto* document = new CZederoOptionsDocument;
//   if (document->readFromURL(url, &error)) document->makeWindowControllers();
class CZederoOptionsDocument : public CDocument {
    Q_OBJECT
public:
    static inline const QString kType = QStringLiteral("vantrim4");
    using Done = std::function<void(bool saved)>;

    explicit CZederoOptionsDocument(QObject* parent = nullptr);
    ~CZederoOptionsDocument() override;

    CZederoDocumentModel& model() { return *m_model; }
    CKeyValueTree& settings() { return m_model->settings(); }

    // "Foo" for Foo.vantrim4, with the modified marker of window titles ("[*]").
    QString windowTitle() const { return displayName() + QStringLiteral("[*]"); }

    void makeWindowControllers();
    CZederoOptionsDocumentWindowController* mainWindowController() const { return m_windowController.get(); }
    QWidget* window() const;

    // Save: to the file, or through the save panel when there is none yet. Save As: always
    // through the panel. done(true) once the file was written; after a save through the panel
    // the document then closes with its window. A failed write keeps the document open and
    // edited and shows the error in a sheet; a cancelled panel answers false.
    void saveDocument(Done done = {});
    void saveDocumentAs(Done done = {});
    // Reads the file again, dropping the edits and the undo history; false (and a sheet with the
    // error) when it cannot be read.
    bool revertDocumentToSaved();
    // Asks Save, Don't Save, Cancel when edited; done(true) when the document may close.
    void canCloseDocument(std::function<void(bool)> done);
    // Closes the window and leaves the document controller (the document is deleted later).
    void close();

    // The save panel's sheet of the last save that needed one (for tests and the window).
    void runSavePanel(Done done);

signals:
    void closed();

protected:
    bool readFromData(const QByteArray& data, const QString& type, CError* error) override;
    QByteArray dataOfType(const QString& type, CError* error) const override;

private:
    void saveToChosenURL(const QUrl& url, const Done& done);
    void presentError(const CError& error);

    std::unique_ptr<CZederoDocumentModel> m_model;
    std::unique_ptr<CZederoOptionsDocumentWindowController> m_windowController;
    bool m_closing = false;
};

// The open documents: one per file. Subclasses say how a document of a file is made.
class CBetterDocumentController : public QObject {
    Q_OBJECT
public:
    // The shared controller: the first one made (install() makes one of the class asked for).
    static CBetterDocumentController* sharedDocumentController();
    // Makes the application's document controller (of the class asked for), which becomes the
    // shared one when there is none yet; it lives as long as the application.
    template <class Controller>
    static Controller* install()
    {
        return new Controller(QCoreApplication::instance());
    }

    explicit CBetterDocumentController(QObject* parent = nullptr);
    ~CBetterDocumentController() override;

    const QList<CZederoOptionsDocument*>& documents() const { return m_documents; }
    CZederoOptionsDocument* documentForURL(const QUrl& url) const;
    void addDocument(CZederoOptionsDocument* document);
    void removeDocument(CZederoOptionsDocument* document);

    // A new untitled document in its window.
    CZederoOptionsDocument* newDocument();
    // The document of the file, in its window (the open one when there is one already);
    // nothing, with *error, when the file cannot be read.
    virtual CZederoOptionsDocument* openDocumentWithContentsOfURL(const QUrl& url, bool display, CError* error);
    // Asks about every edited document in turn (Save, Don't Save, Cancel); done(true) when
    // all may close, false at the first Cancel or failed save.
    void reviewUnsavedDocuments(std::function<void(bool)> done);

signals:
    void documentsChanged();

private:
    void reviewFrom(QList<QPointer<CZederoOptionsDocument>> pending, std::function<void(bool)> done);
    QList<CZederoOptionsDocument*> m_documents;
};

// The application's document controller: settings files from elsewhere move into the settings
// folder before they open, so that the document list shows every document being edited. A file
// that does not read as settings stays where it is; the error of a file that does not open names
// the file (also under kFilePathErrorKey) and the reason.
class CVantrimDocumentController : public CBetterDocumentController {
    Q_OBJECT
public:
    using CBetterDocumentController::CBetterDocumentController;
    // "vantrim4" for a settings file (CDocumentRef::isSettingsFile), "pdf" for a PDF file (by its extension
    // or its first bytes "%PDF-"), else nothing.
    static QString typeForContentsOfURL(const QUrl& url);
    // Whether the path lies in the settings folder or a folder below it (canonical paths).
    static bool isInSettingsFolder(const QString& path);
    // Moves a settings file from outside into the settings folder (asking before it replaces a
    // file there): the destination path, or nothing when the user declined or the move failed
    // (*error). The file is copied beside the destination and renamed over it, then the source
    // is removed, so a failure leaves both files as they were.
    static QString moveIntoSettingsFolder(const QString& path, CError* error);

    CZederoOptionsDocument* openDocumentWithContentsOfURL(const QUrl& url, bool display, CError* error) override;
};
