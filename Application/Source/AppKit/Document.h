// A document: a file's contents in memory, its change count and its undo stack.
#pragma once

#include "Application/Source/Foundation/Error.h"

#include <QObject>
#include <QUndoStack>
#include <QUrl>

// The base of the application's documents.  A subclass reads and writes its contents
// (readFromData(), dataOfType()); CDocument keeps the file URL, counts the changes since
// the last save and owns the undo stack.
//
//   class CSettingsDocument : public CDocument {
//       bool readFromData(const QByteArray& data, const QString& type, CError* error) override;
//       QByteArray dataOfType(const QString& type, CError* error) const override;
//   };
//   doc.readFromURL(url, &error);  ...  doc.undoStack()->push(command);  ...  doc.save(&error);
//
// The change count goes up by one for each change done or redone and down by one for
// each undone; pushing, undoing and redoing on undoStack() counts by itself, other
// changes call updateChangeCount().  A saved or reverted document has count 0.
class CDocument : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl fileURL READ fileURL WRITE setFileURL NOTIFY fileURLChanged)
    Q_PROPERTY(bool documentEdited READ isDocumentEdited NOTIFY documentEditedChanged)
public:
    enum ChangeType { ChangeDone, ChangeUndone, ChangeRedone, ChangeCleared };

    explicit CDocument(QObject* parent = nullptr);
    ~CDocument() override;

    const QUrl& fileURL() const { return m_url; }
    void setFileURL(const QUrl& url);
    // The file's name without its extension, or "Untitled" for a document without file.
    QString displayName() const;
    QString fileType() const { return m_fileType; }
    void setFileType(const QString& type) { m_fileType = type; }

    int changeCount() const { return m_changeCount; }
    bool isDocumentEdited() const { return m_changeCount != 0; }
    void updateChangeCount(ChangeType change);

    QUndoStack* undoStack() { return &m_undoStack; }

    // Reads the file (at most maxFileSize() bytes) and hands its bytes to readFromData();
    // on success the document takes the URL and a change count of 0.
    bool readFromURL(const QUrl& url, CError* error);
    // Writes dataOfType() to the URL through a temporary file and a rename.
    bool writeToURL(const QUrl& url, CError* error) const;
    // Writes to fileURL() (or to url, which becomes the file URL); the count becomes 0
    // and the undo stack's current state becomes its clean state.
    bool save(CError* error);
    bool saveToURL(const QUrl& url, CError* error);
    // Reads fileURL() again, dropping the changes and the undo history.
    bool revert(CError* error);

    virtual qint64 maxFileSize() const { return 64 * 1024 * 1024; }

signals:
    void fileURLChanged(const QUrl& url);
    void documentEditedChanged(bool edited);
    void documentSaved();

protected:
    virtual bool readFromData(const QByteArray& data, const QString& type, CError* error) = 0;
    virtual QByteArray dataOfType(const QString& type, CError* error) const = 0;

private:
    void setChangeCount(int count);
    void undoIndexChanged(int index);

    QUrl m_url;
    QString m_fileType;
    int m_changeCount = 0;
    int m_undoIndex = 0; // the undo stack's index at the last look
    QUndoStack m_undoStack;
};
