// Edits of a key-value tree that are recorded for undo.
#pragma once

#include "Application/Source/AppKit/Document.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUndoStack>
#include <QVariant>

class CKeyValueTree;

// Told before and after a value is undone or redone (a settings page updates its other
// controls).  Every function has an empty default.
class CAutoUndoDelegate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void willUndoValueForKeyPath(const QString& keyPath) {}
    virtual void didUndoValueForKeyPath(const QString& keyPath) {}
    virtual void willRedoValueForKeyPath(const QString& keyPath) {}
    virtual void didRedoValueForKeyPath(const QString& keyPath) {}
};

// The controller of a key-value tree (the content) whose every setValue() can be undone:
// it stores the value and pushes a command that sets the old value back, so undo and redo
// go the same way.  The undo stack is the one given, or else the document's (taken on
// first use).  Content, stack and delegate may go before the commands do: a command whose
// controller or content is gone does nothing.
class CAutoUndoObjectController : public QObject {
    Q_OBJECT
public:
    explicit CAutoUndoObjectController(CKeyValueTree* content, QObject* parent = nullptr);

    CKeyValueTree* content() const { return m_content; }
    void setUndoStack(QUndoStack* stack) { m_undoStack = stack; }
    void setDocument(CDocument* document) { m_document = document; }
    QUndoStack* undoStack();
    void setDelegate(CAutoUndoDelegate* delegate) { m_delegate = delegate; }

    QVariant value(const QString& keyPath) const;
    void setValue(const QString& keyPath, const QVariant& value);

    enum class Step { Do, Undo, Redo };
    // Stores the value as the given step of the history (commands call it with Undo and
    // Redo); a Do step records a new command.
    void setContentValue(const QString& keyPath, const QVariant& value, Step step);

private:
    QPointer<CKeyValueTree> m_content;
    QPointer<QUndoStack> m_undoStack;
    QPointer<CDocument> m_document;
    QPointer<CAutoUndoDelegate> m_delegate;
};
