// Ties a property of a widget both ways to a value of a key-value tree or of the user
// defaults.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>

class CAutoUndoObjectController;
class CKeyValueTree;
class CUserDefaults;

// The property must have a notify signal (checked, text, value, currentIndex...).  The
// widget shows the stored value at once and whenever it changes; a change the user makes
// is stored.  An optional transformer, named as in CValueTransformer's table, converts
// the stored value for the widget and back (a transformer without reverse makes the
// binding show-only); "NSNegateBoolean" shows the opposite of a boolean.  Bound to a
// CAutoUndoObjectController, every change the user makes is one undo step; in a text field
// or spin box, a run of typing is one step.  The binding
// is a child of the widget and ends with it.
//
//   new CBinding(checkBox, "checked", &CUserDefaults::standard(), "DeactivateCrashReporter",
//                "NSNegateBoolean");
//   new CBinding(nameField, "text", settingsController, "settings.title");
class CBinding : public QObject {
    Q_OBJECT
public:
    struct Transformer {
        std::function<QVariant(const QVariant&)> forward; // stored value -> widget
        std::function<QVariant(const QVariant&)> reverse; // widget -> stored value
    };
    // The transformer registered under the name; none for an unknown name.
    static Transformer transformerNamed(const QString& name);

    CBinding(QObject* widget, const char* property, CKeyValueTree* tree, const QString& keyPath,
             const QString& transformerName = QString());
    CBinding(QObject* widget, const char* property, CAutoUndoObjectController* controller, const QString& keyPath,
             const QString& transformerName = QString());
    CBinding(QObject* widget, const char* property, CUserDefaults* defaults, const QString& key,
             const QString& transformerName = QString());

    QString keyPath() const { return m_keyPath; }

private slots:
    void widgetChanged();

private:
    CBinding(QObject* widget, const char* property, const QString& keyPath, const QString& transformerName);
    void connectWidget();
    void showStoredValue();
    QVariant storedValue() const;
    void store(const QVariant& value);

    QPointer<QObject> m_widget;
    QByteArray m_property;
    QString m_keyPath;
    QPointer<CKeyValueTree> m_tree;
    QPointer<CUserDefaults> m_defaults;
    Transformer m_transformer;
    QPointer<CAutoUndoObjectController> m_controller;
    bool m_updating = false;
    bool m_typed = false; // a text field's changes are typing
};
