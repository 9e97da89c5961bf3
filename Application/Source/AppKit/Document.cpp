/*
 * Keeps a document's file URL, a count of changes and an undo stack, and moves its bytes through
 * the subclass's readFromData() and dataOfType(). The count follows the undo stack's index through
 * undoIndexChanged(), so pushes, undos and redos count themselves; updateChangeCount() covers
 * other changes. setChangeCount() emits documentEditedChanged only when the count moves to or from
 * zero. Reading, saving and reverting each end with a count of zero.
 */
#include "Application/Source/AppKit/Document.h"

#include "Application/Source/PropertyList/SafeFile.h"

#include <QFileInfo>

CDocument::CDocument(QObject* parent) : QObject(parent)
{
    connect(&m_undoStack, &QUndoStack::indexChanged, this, &CDocument::undoIndexChanged);
}

CDocument::~CDocument()
{
    // The stack's commands may refer to the document; drop them while it is whole.
    disconnect(&m_undoStack, nullptr, this, nullptr);
    m_undoStack.clear();
}

void CDocument::setFileURL(const QUrl& url)
{
    // An equal URL emits nothing.
    if (url == m_url)
        return;
    m_url = url;
    emit fileURLChanged(url);
}

QString CDocument::displayName() const
{
    if (m_url.isEmpty())
        return tr("Untitled");
    return QFileInfo(m_url.toLocalFile()).completeBaseName();
}

void CDocument::updateChangeCount(ChangeType change)
{
    switch (change) {
    case ChangeDone:
    case ChangeRedone:
        return setChangeCount(m_changeCount + 1);
    case ChangeUndone:
        return setChangeCount(m_changeCount - 1);
    case ChangeCleared:
        return setChangeCount(0);
    }
}

void CDocument::setChangeCount(int count)
{
    // Example: 2 to 1 emits nothing; 1 to 0 emits false; 0 to -1 emits true, because an undo past
    // the saved state counts as edited.
    const bool wasEdited = isDocumentEdited();
    m_changeCount = count;
    if (wasEdited != isDocumentEdited())
        emit documentEditedChanged(isDocumentEdited());
}

void CDocument::undoIndexChanged(int index)
{
    // A push or redo moves the index up, an undo down; a push after undos also drops
    // the commands above, which the index already shows.
    setChangeCount(m_changeCount + (index - m_undoIndex));
    // The index is kept so the next signal is counted as a difference from it; pushing at index 2
    // gives 3 and adds 1, undoing from 3 to 1 subtracts 2.
    m_undoIndex = index;
}

bool CDocument::readFromURL(const QUrl& url, CError* error)
{
    QByteArray data;
    QString reason;
    // A file that is not local, or one that readFileCapped() refuses, fails; its reason is used
    // when it gives one.
    if (!url.isLocalFile() || !readFileCapped(url.toLocalFile(), maxFileSize(), &data, &reason))
        return CError::set(error, kApplicationErrorDomain, 0,
                           reason.isEmpty() ? tr("%1 is not a local file.").arg(url.toString()) : reason);
    // On failure neither the URL nor the count changes.
    if (!readFromData(data, m_fileType, error))
        return false;
    setFileURL(url);
    setChangeCount(0);
    return true;
}

bool CDocument::writeToURL(const QUrl& url, CError* error) const
{
    if (!url.isLocalFile())
        return CError::set(error, kApplicationErrorDomain, 0, tr("%1 is not a local file.").arg(url.toString()));
    CError dataError;
    const QByteArray data = dataOfType(m_fileType, &dataError);
    // The error that dataOfType() sets, not the bytes, signals failure, since empty data may be
    // valid.
    if (dataError.isError()) {
        if (error)
            *error = dataError;
        return false;
    }
    QString reason;
    if (!writeFileSafely(url.toLocalFile(), data, &reason))
        return CError::set(error, kApplicationErrorDomain, 0, reason);
    return true;
}

bool CDocument::save(CError* error) { return saveToURL(m_url, error); }

bool CDocument::saveToURL(const QUrl& url, CError* error)
{
    if (!writeToURL(url, error))
        return false;
    setFileURL(url);
    // The clean state marks where the saved file stands; the count is then reset to zero whatever
    // the index is.
    m_undoStack.setClean();
    setChangeCount(0);
    emit documentSaved();
    return true;
}

bool CDocument::revert(CError* error)
{
    if (!readFromURL(m_url, error))
        return false;
    // clear() moves the index to 0, which would otherwise shift the count, so the signal is off
    // while clearing and m_undoIndex is reset by hand.
    disconnect(&m_undoStack, &QUndoStack::indexChanged, this, &CDocument::undoIndexChanged);
    m_undoStack.clear();
    m_undoIndex = 0;
    connect(&m_undoStack, &QUndoStack::indexChanged, this, &CDocument::undoIndexChanged);
    setChangeCount(0);
    return true;
}
