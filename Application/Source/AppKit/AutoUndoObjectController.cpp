/*
 * Records each edit of the content as an undoable SetValueCommand on the undo stack, and sends the
 * undo and redo of adopted text fields to that same stack. setValue(), setTypedValue() and the
 * commands' own undo and redo all go through store(). store() writes the content, tells the
 * delegate before and after an undo or redo, and pushes a command only for a Do step. Typed values
 * share one command id and carry the controller's run number, so QUndoStack merges successive
 * pushes for one key path until endTyping() raises the run. The event filter ends the run on focus
 * loss and on undo or redo keys, so later typing starts a new step.
 */
#include "Application/Source/AppKit/AutoUndoObjectController.h"

#include "Application/Source/AppKit/Document.h"
#include "Application/Source/Foundation/KeyValueTree.h"

#include <QAbstractSpinBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QUndoCommand>

namespace {

// One value change of a key path: it keeps the old and new values and writes them back through the
// controller's setContentValue() on undo and redo.
class SetValueCommand : public QUndoCommand {
public:
    static constexpr int kTypingId = 0x7479; // the id of a typed value's step, which merges

    // The run number is taken when the command is built, so a command made after endTyping()
    // carries a different run and never merges with the one before it.
    SetValueCommand(CAutoUndoObjectController* controller, const QString& keyPath, const QVariant& oldValue,
                    const QVariant& newValue, bool typed)
        : m_controller(controller), m_keyPath(keyPath), m_old(oldValue), m_new(newValue), m_typed(typed),
          m_run(controller->typingRun())
    {
        // The key path becomes the command's text, as QUndoStack reports it for this step.
        setText(keyPath);
    }

    // The id -1 keeps untyped commands out of merging; all typed commands share kTypingId, so
    // mergeWith() decides by controller, key path and run.
    int id() const override { return m_typed ? kTypingId : -1; }

    // The next value typed into the same field while its run goes on.
    bool mergeWith(const QUndoCommand* other) override
    {
        // The cast takes the other command as a SetValueCommand, which the shared kTypingId stands
        // for, since QUndoStack offers mergeWith() only commands of the same id().
        const auto* next = static_cast<const SetValueCommand*>(other);
        // Example: typing "a" then "ab" into one field pushes two commands with run 5; the second
        // merges, so the first now goes from the value before "a" to "ab", and one undo restores
        // the value from before "a". After a focus loss the run is 6, and the next push stays a
        // step of its own. A command whose controller is gone never merges.
        if (!m_controller || next->m_controller != m_controller || next->m_keyPath != m_keyPath || next->m_run != m_run)
            return false;
        // Only the new value moves; m_old stays the value from before the run's first keystroke.
        m_new = next->m_new;
        return true;
    }

    void undo() override
    {
        // Undo goes through setContentValue() with Step::Undo, so store() pushes nothing and the
        // delegate is told; with the controller gone it does nothing.
        if (m_controller)
            m_controller->setContentValue(m_keyPath, m_old, CAutoUndoObjectController::Step::Undo);
    }

    // QUndoStack::push() calls redo() at once; m_pushed skips that first call because store() has
    // already written the value, and every later redo writes m_new.
    void redo() override
    {
        // The first redo is the push: the value is already stored.
        if (m_pushed && m_controller)
            m_controller->setContentValue(m_keyPath, m_new, CAutoUndoObjectController::Step::Redo);
        m_pushed = true;
    }

private:
    // A guarded pointer, so a command that outlives its controller does nothing instead of using a
    // destroyed object.
    QPointer<CAutoUndoObjectController> m_controller;
    QString m_keyPath;
    QVariant m_old;
    QVariant m_new;
    bool m_typed;
    // The controller's typing run when the command was made; mergeWith() joins only commands of
    // the same run.
    quint64 m_run;
    bool m_pushed = false;
};

} // namespace

CAutoUndoObjectController::CAutoUndoObjectController(CKeyValueTree* content, QObject* parent)
    : QObject(parent), m_content(content)
{}

QUndoStack* CAutoUndoObjectController::undoStack()
{
    // The document's stack is looked up on first use and kept; a stack given with setUndoStack()
    // comes first. Without either, null is returned and store() records no command.
    if (!m_undoStack && m_document)
        m_undoStack = m_document->undoStack();
    return m_undoStack;
}

QVariant CAutoUndoObjectController::value(const QString& keyPath) const
{
    // An invalid QVariant once the content is destroyed.
    return m_content ? m_content->value(keyPath) : QVariant();
}

void CAutoUndoObjectController::setValue(const QString& keyPath, const QVariant& value)
{
    store(keyPath, value, Step::Do, false);
}

void CAutoUndoObjectController::setTypedValue(const QString& keyPath, const QVariant& value)
{
    store(keyPath, value, Step::Do, true);
}

// Commands call this with Undo or Redo; called with Do, it pushes an untyped command.
void CAutoUndoObjectController::setContentValue(const QString& keyPath, const QVariant& value, Step step)
{
    store(keyPath, value, step, false);
}

void CAutoUndoObjectController::store(const QString& keyPath, const QVariant& value, Step step, bool typed)
{
    // Without content nothing is stored or pushed, and the delegate hears nothing.
    if (!m_content)
        return;
    // Any other step ends the typing run: typing after it is a step of its own.
    if (!typed)
        endTyping();
    // The old value is read before the write, because the command needs it for undo.
    const QVariant old = m_content->value(keyPath);
    // The delegate is told only about undo and redo steps; a Do step is not announced.
    if (m_delegate && step == Step::Undo)
        m_delegate->willUndoValueForKeyPath(keyPath);
    else if (m_delegate && step == Step::Redo)
        m_delegate->willRedoValueForKeyPath(keyPath);
    m_content->setValue(keyPath, value);
    // Only a Do step pushes: undo and redo replay a command already on the stack, and pushing then
    // would add the replay itself to the history.
    if (step == Step::Do) {
        // Without a stack the value is still stored, but it cannot be undone.
        if (QUndoStack* stack = undoStack())
            stack->push(new SetValueCommand(this, keyPath, old, value, typed));
    }
    if (m_delegate && step == Step::Undo)
        m_delegate->didUndoValueForKeyPath(keyPath);
    else if (m_delegate && step == Step::Redo)
        m_delegate->didRedoValueForKeyPath(keyPath);
}

bool CAutoUndoObjectController::adoptTextField(QObject* widget)
{
    // A spin box edits through its inner QLineEdit, so that child gets the filter; the spin box is
    // filtered as well, so events reaching either one are seen.
    auto* spinBox = qobject_cast<QAbstractSpinBox*>(widget);
    auto* field = spinBox ? spinBox->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(widget);
    // Any other widget is left alone, and false tells the binding that its changes are not typing.
    if (!field)
        return false;
    field->installEventFilter(this);
    if (spinBox)
        spinBox->installEventFilter(this);
    return true;
}

bool CAutoUndoObjectController::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusOut:
        // Focus lost to a popup, such as the field's own context menu, keeps the run going; any
        // other focus loss ends it.
        if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
            endTyping();
        break;
    // Accepting ShortcutOverride keeps the window's Undo and Redo shortcuts from taking the key;
    // the stack acts only on the KeyPress that follows.
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool undo = key->matches(QKeySequence::Undo);
        // Other keys, or no stack, pass on to the field unchanged.
        if ((!undo && !key->matches(QKeySequence::Redo)) || !undoStack())
            break;
        // The key is the field's (no shortcut of the window takes it), and it works on the stack.
        event->accept();
        if (event->type() == QEvent::KeyPress) {
            // The run ends first, so the undone step is complete and later typing does not merge
            // into it.
            endTyping();
            undo ? undoStack()->undo() : undoStack()->redo();
        }
        // Returning true keeps the QLineEdit from running its own undo.
        return true;
    }
    case QEvent::ContextMenu:
        // Only a line edit gets the replaced menu; with no stack, the field shows its standard
        // menu.
        if (auto* field = qobject_cast<QLineEdit*>(watched); field && undoStack()) {
            showContextMenu(field, static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CAutoUndoObjectController::showContextMenu(QWidget* widget, const QPoint& globalPosition)
{
    auto* field = static_cast<QLineEdit*>(widget);
    // The standard menu keeps Cut, Copy and Paste; popup() does not block, so WA_DeleteOnClose
    // frees the menu when it closes.
    QMenu* menu = field->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The guarded self makes a click that comes after the controller is gone do nothing.
    QPointer<CAutoUndoObjectController> self(this);
    // The field's items, by their names where Qt gives them, else by the titles it gives them.
    const auto isItem = [](const QAction* action, const char* name, const char* title) {
        // The object name is tried first; otherwise the text before any tab (the shortcut part) is
        // compared with Qt's translated title.
        return action->objectName() == QLatin1String(name) ||
               action->text().section(QLatin1Char('\t'), 0, 0) == QCoreApplication::translate("QLineEdit", title);
    };
    for (QAction* action : menu->actions()) {
        const bool undo = isItem(action, "edit-undo", "&Undo");
        if (!undo && !isItem(action, "edit-redo", "&Redo"))
            continue;
        // disconnect() cuts the action's link to the field's own undo, so only the stack handles
        // it.
        action->disconnect();
        // Enabled by the stack's state, not by the field's own undo buffer.
        action->setEnabled(undo ? undoStack()->canUndo() : undoStack()->canRedo());
        connect(action, &QAction::triggered, this, [self, undo] {
            if (!self || !self->undoStack())
                return;
            self->endTyping();
            undo ? self->undoStack()->undo() : self->undoStack()->redo();
        });
    }
    menu->popup(globalPosition);
}
