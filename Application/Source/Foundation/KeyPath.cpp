/*
 * Reads values along dotted key paths, stepping through QObject properties and QVariantMap keys;
 * objectInVariant tells the two kinds of step apart.
 */
#include "Application/Source/Foundation/KeyPath.h"

#include <QMetaProperty>
#include <QStringList>

QObject* objectInVariant(const QVariant& value)
{
    // The PointerToQObject flag holds for a pointer to any QObject subclass, and the stored data
    // is then that pointer itself.
    if (!(value.metaType().flags() & QMetaType::PointerToQObject))
        return nullptr;
    return *static_cast<QObject* const*>(value.constData());
}

QVariant valueForKeyPath(const QVariant& root, const QString& keyPath)
{
    QVariant current = root;
    for (const QString& key : keyPath.split(QLatin1Char('.'))) {
        if (QObject* object = objectInVariant(current)) {
            const int index = object->metaObject()->indexOfProperty(key.toUtf8().constData());
            if (index < 0)
                return QVariant();
            current = object->metaObject()->property(index).read(object);
        } else if (current.typeId() == QMetaType::QVariantMap) {
            const QVariantMap map = current.toMap();
            auto it = map.find(key);
            if (it == map.end())
                return QVariant();
            current = it.value();
        } else {
            // Any other value type met on the way, such as a list or a string, ends the walk with
            // an invalid result.
            return QVariant();
        }
    }
    return current;
}

QVariant valueForKeyPath(QObject* root, const QString& keyPath)
{
    if (!root)
        return QVariant();
    // Wrapping the pointer in a QVariant lets the walk detect it through objectInVariant.
    return valueForKeyPath(QVariant::fromValue(root), keyPath);
}
