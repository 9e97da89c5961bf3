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
//
// Typing is recorded by the run: the values typed into one field, one after the other, are
// one step (setTypedValue()), which ends when the field loses the focus, when another value is
// set and at every undo or redo.  A text field adopted with adoptTextField() keeps no history
// of its own: its undo and redo keys and the Undo and Redo of its context menu work on the
// undo stack, so they take back the same steps as the Edit menu.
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
    // Stores the value as part of the typing run on the key path: while the run goes on, the
    // step it makes takes the new value instead of a step of its own.
    void setTypedValue(const QString& keyPath, const QVariant& value);
    // The next typed value starts a step of its own.
    void endTyping() { ++m_typingRun; }
    quint64 typingRun() const { return m_typingRun; }
    // Routes the field's undo to the undo stack and ends its typing run when it loses the
    // focus; true when the widget is a text field (a QLineEdit or a spin box), whose values
    // are then typed values.
    bool adoptTextField(QObject* widget);

    enum class Step { Do, Undo, Redo };
    // Stores the value as the given step of the history (commands call it with Undo and
    // Redo); a Do step records a new command.
    void setContentValue(const QString& keyPath, const QVariant& value, Step step);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void store(const QString& keyPath, const QVariant& value, Step step, bool typed);
    // The field's own context menu with its Undo and Redo taken over by the undo stack.
    void showContextMenu(QWidget* field, const QPoint& globalPosition);

    QPointer<CKeyValueTree> m_content;
    QPointer<QUndoStack> m_undoStack;
    QPointer<CDocument> m_document;
    QPointer<CAutoUndoDelegate> m_delegate;
    quint64 m_typingRun = 0;
};
