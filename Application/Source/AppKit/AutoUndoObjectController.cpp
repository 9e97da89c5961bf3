#include "Application/Source/AppKit/AutoUndoObjectController.h"

#include "Application/Source/AppKit/Document.h"
#include "Application/Source/Foundation/KeyValueTree.h"

#include <QUndoCommand>

namespace {

class SetValueCommand : public QUndoCommand {
public:
    SetValueCommand(CAutoUndoObjectController* controller, const QString& keyPath, const QVariant& oldValue,
                    const QVariant& newValue)
        : m_controller(controller), m_keyPath(keyPath), m_old(oldValue), m_new(newValue)
    {
        setText(keyPath);
    }

    void undo() override
    {
        if (m_controller)
            m_controller->setContentValue(m_keyPath, m_old, CAutoUndoObjectController::Step::Undo);
    }

    void redo() override
    {
        // The first redo is the push: the value is already stored.
        if (m_pushed && m_controller)
            m_controller->setContentValue(m_keyPath, m_new, CAutoUndoObjectController::Step::Redo);
        m_pushed = true;
    }

private:
    QPointer<CAutoUndoObjectController> m_controller;
    QString m_keyPath;
    QVariant m_old;
    QVariant m_new;
    bool m_pushed = false;
};

} // namespace

CAutoUndoObjectController::CAutoUndoObjectController(CKeyValueTree* content, QObject* parent)
    : QObject(parent), m_content(content)
{}

QUndoStack* CAutoUndoObjectController::undoStack()
{
    if (!m_undoStack && m_document)
        m_undoStack = m_document->undoStack();
    return m_undoStack;
}

QVariant CAutoUndoObjectController::value(const QString& keyPath) const
{
    return m_content ? m_content->value(keyPath) : QVariant();
}

void CAutoUndoObjectController::setValue(const QString& keyPath, const QVariant& value)
{
    setContentValue(keyPath, value, Step::Do);
}

void CAutoUndoObjectController::setContentValue(const QString& keyPath, const QVariant& value, Step step)
{
    if (!m_content)
        return;
    const QVariant old = m_content->value(keyPath);
    if (m_delegate && step == Step::Undo)
        m_delegate->willUndoValueForKeyPath(keyPath);
    else if (m_delegate && step == Step::Redo)
        m_delegate->willRedoValueForKeyPath(keyPath);
    m_content->setValue(keyPath, value);
    if (step == Step::Do) {
        if (QUndoStack* stack = undoStack())
            stack->push(new SetValueCommand(this, keyPath, old, value));
    }
    if (m_delegate && step == Step::Undo)
        m_delegate->didUndoValueForKeyPath(keyPath);
    else if (m_delegate && step == Step::Redo)
        m_delegate->didRedoValueForKeyPath(keyPath);
}
