// A tree of values (nested QVariantMaps) addressed by dotted key paths, with change signals.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// The values of a settings document and similar nested dictionaries.
//
//   CKeyValueTree tree;
//   tree.setValue("settings.color.red", 0.5);      // makes "settings" and "color" maps
//   tree.value("settings.color").toMap();          // {"red": 0.5}
//   connect(&tree, &CKeyValueTree::valueChanged, [](const QString& path) {
//       if (CKeyValueTree::affects(path, "settings.icon")) ...
//   });
//
// A key path is keys joined with ".".  value() answers an invalid QVariant when a key on
// the way is missing or its value is not a map.  setValue() replaces a non-map value on
// the way with a map; setting an invalid QVariant removes the key.  Every change emits
// valueChanged(path) once with the path that was set (and nothing when the value stays
// equal); observers of a deeper or shallower path use affects().
class CKeyValueTree : public QObject {
    Q_OBJECT
public:
    explicit CKeyValueTree(QObject* parent = nullptr);
    explicit CKeyValueTree(const QVariantMap& values, QObject* parent = nullptr);

    const QVariantMap& values() const { return m_values; }
    // Replaces the whole tree; emits valueChanged("") when it differs.
    void setValues(const QVariantMap& values);

    QVariant value(const QString& keyPath) const;
    void setValue(const QString& keyPath, const QVariant& value);
    void removeValue(const QString& keyPath) { setValue(keyPath, QVariant()); }

    // Whether a change at changedPath can change the value at observedPath: one path is
    // the other or lies inside it ("" is the whole tree).
    static bool affects(const QString& changedPath, const QString& observedPath);

    // Every key path of the map: each key and, for a value that is itself a map, the key
    // joined with "." to each path inside it, in the map's key order.
    static QStringList allKeyValuePaths(const QVariantMap& map);
    static QVariant valueAtPath(const QVariantMap& map, const QString& keyPath);

signals:
    void valueChanged(const QString& keyPath);

private:
    QVariantMap m_values;
};
