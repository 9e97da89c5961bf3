/*
 * Keeps a widget property and a stored value equal in both directions; the value comes from a
 * key-value tree, an undoable controller or the user defaults. Each public constructor records the
 * source and listens for its change signal to call showStoredValue(). It also wires the property's
 * notify signal to widgetChanged() and shows the stored value at once. A change in the widget goes
 * through the reverse transformer and store(), which picks the controller, tree or defaults in
 * that order. The m_updating flag stops a write in one direction from echoing back in the other.
 */
#include "Application/Source/AppKit/Binding.h"

#include "Application/Source/AppKit/AutoUndoObjectController.h"
#include "Application/Source/AppKit/Document.h"
#include "Application/Source/AppKit/ValueTransformers.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/Foundation/UserDefaults.h"

#include <QMetaProperty>
#include <QScopedValueRollback>
#include <QUndoStack>

CBinding::Transformer CBinding::transformerNamed(const QString& name)
{
    // NSNegateBoolean is built here as a function that is its own reverse.
    if (name == QLatin1String("NSNegateBoolean")) {
        const auto negate = [](const QVariant& value) { return QVariant(!value.toBool()); };
        return {negate, negate};
    }
    const std::shared_ptr<CValueTransformer> transformer = CValueTransformer::valueTransformer(name);
    // An unknown name gives an empty Transformer, so values pass through unchanged.
    if (!transformer)
        return {};
    Transformer result;
    result.forward = [transformer](const QVariant& value) { return transformer->transformedValue(value); };
    // Without reverse transformation, reverse stays empty and widgetChanged() stores nothing,
    // which makes the binding show-only.
    if (transformer->allowsReverseTransformation())
        result.reverse = [transformer](const QVariant& value) { return transformer->reverseTransformedValue(value); };
    return result;
}

// The shared constructor makes the binding a child of the widget, so it is destroyed with it; by
// itself it connects nothing.
CBinding::CBinding(QObject* widget, const char* property, const QString& keyPath, const QString& transformerName)
    : QObject(widget), m_widget(widget), m_property(property), m_keyPath(keyPath),
      m_transformer(transformerNamed(transformerName))
{}

CBinding::CBinding(QObject* widget, const char* property, CKeyValueTree* tree, const QString& keyPath,
                   const QString& transformerName)
    : CBinding(widget, property, keyPath, transformerName)
{
    m_tree = tree;
    // A change the tree reports refreshes the widget only when CKeyValueTree::affects() relates it
    // to this key path.
    connect(tree, &CKeyValueTree::valueChanged, this, [this](const QString& changed) {
        if (CKeyValueTree::affects(changed, m_keyPath))
            showStoredValue();
    });
    connectWidget();
    showStoredValue();
}

CBinding::CBinding(QObject* widget, const char* property, CAutoUndoObjectController* controller, const QString& keyPath,
                   const QString& transformerName)
    : CBinding(widget, property, controller->content(), keyPath, transformerName)
{
    // The tree constructor has already connected and shown the value; only then is the widget
    // adopted, and m_typed decides whether store() calls setTypedValue().
    m_controller = controller;
    m_typed = controller->adoptTextField(widget);
}

CBinding::CBinding(QObject* widget, const char* property, CUserDefaults* defaults, const QString& key,
                   const QString& transformerName)
    : CBinding(widget, property, key, transformerName)
{
    m_defaults = defaults;
    connect(defaults, &CUserDefaults::valueChanged, this, [this](const QString& changed) {
        // The defaults report plain keys, so only an exact match refreshes.
        if (changed == m_keyPath)
            showStoredValue();
    });
    connectWidget();
    showStoredValue();
}

void CBinding::connectWidget()
{
    const QMetaObject* meta = m_widget->metaObject();
    const int index = meta->indexOfProperty(m_property.constData());
    const QMetaProperty property = index < 0 ? QMetaProperty() : meta->property(index);
    // A missing or non-notifying property only logs a warning: the widget still shows the stored
    // value, but user changes are never stored.
    if (!property.hasNotifySignal()) {
        qWarning("binding: %s has no notifying property %s", meta->className(), m_property.constData());
        return;
    }
    // The notify signal is known only at run time from the property name, so the connection is
    // made by index to the widgetChanged() slot.
    const int slot = metaObject()->indexOfSlot("widgetChanged()");
    QMetaObject::connect(m_widget, property.notifySignalIndex(), this, slot);
}

QVariant CBinding::storedValue() const
{
    if (m_tree)
        return m_tree->value(m_keyPath);
    if (m_defaults)
        return m_defaults->value(m_keyPath);
    return {};
}

void CBinding::showStoredValue()
{
    if (!m_widget || m_updating)
        return;
    // While the widget is written, its notify signal comes back into widgetChanged(), which sees
    // m_updating and drops it.
    const QScopedValueRollback updating(m_updating, true);
    QVariant value = storedValue();
    if (m_transformer.forward)
        value = m_transformer.forward(value);
    const QVariant shown = m_widget->property(m_property.constData());
    // Example: the text "true" from the defaults shown in a checkbox's bool property is converted
    // to true; a missing value becomes the default value of the property's type, such as false or
    // an empty string.
    if (!value.isValid()) // a missing value shows the property's empty value
        value = QVariant(shown.metaType());
    else if (value.metaType() != shown.metaType() && value.canConvert(shown.metaType()))
        value.convert(shown.metaType()); // the defaults keep texts ("true")
    // Writing only on a difference avoids firing the notify signal for nothing.
    if (shown != value)
        m_widget->setProperty(m_property.constData(), value);
}

void CBinding::widgetChanged()
{
    if (!m_widget || m_updating)
        return;
    if (m_transformer.forward && !m_transformer.reverse)
        return; // a one-way transformer only shows
    const QScopedValueRollback updating(m_updating, true);
    QVariant value = m_widget->property(m_property.constData());
    if (m_transformer.reverse)
        value = m_transformer.reverse(value);
    // A value equal to the stored one is not stored, so a notify without a real change pushes no
    // undo step.
    if (value == storedValue())
        return;
    store(value);
}

void CBinding::store(const QVariant& value)
{
    // The controller comes before the tree: it wraps the same tree (controller->content()) but
    // also records undo.
    if (m_controller && m_typed)
        m_controller->setTypedValue(m_keyPath, value);
    else if (m_controller)
        m_controller->setValue(m_keyPath, value);
    else if (m_tree)
        m_tree->setValue(m_keyPath, value);
    else if (m_defaults)
        m_defaults->setValue(m_keyPath, value);
}
