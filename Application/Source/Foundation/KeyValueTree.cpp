/*
 * Keeps a nested QVariantMap and edits it by dotted key paths. setValue splits the path and lets
 * store rebuild each map on the way: it copies an inner map, changes the copy and writes it back.
 * valueChanged is emitted only when store reports a change, and affects lets observers match that
 * path against their own.
 */
#include "Application/Source/Foundation/KeyValueTree.h"

namespace {

// Stores the value at the keys from index on; answers whether anything changed.
bool store(QVariantMap& map, const QStringList& keys, qsizetype index, const QVariant& value)
{
    const QString& key = keys[index];
    // At the last key, an invalid value removes the key, and an equal value reports no change, so
    // no signal is emitted.
    if (index + 1 == keys.size()) {
        if (!value.isValid())
            return map.remove(key) > 0;
        auto it = map.find(key);
        if (it != map.end() && it.value() == value)
            return false;
        map.insert(key, value);
        return true;
    }
    auto it = map.find(key);
    // Removing below a missing key changes nothing, so no empty maps are created for it.
    if (it == map.end() && !value.isValid())
        return false;
    // A missing key, or a value on the way that is not a map, starts from an empty map, which
    // replaces the old value once the deeper store succeeds.
    QVariantMap inner = it != map.end() && it->typeId() == QMetaType::QVariantMap ? it->toMap() : QVariantMap();
    if (!store(inner, keys, index + 1, value))
        return false;
    // Reached only on a change, so an unchanged subtree is never rewritten. A removal that empties
    // an inner map leaves that empty map in place.
    map.insert(key, inner);
    return true;
}

void collectPaths(const QVariantMap& map, const QString& prefix, QStringList& paths)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString path = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        paths.append(path);
        if (it->typeId() == QMetaType::QVariantMap)
            collectPaths(it->toMap(), path, paths);
    }
}

} // namespace

CKeyValueTree::CKeyValueTree(QObject* parent) : QObject(parent) {}

CKeyValueTree::CKeyValueTree(const QVariantMap& values, QObject* parent) : QObject(parent), m_values(values) {}

void CKeyValueTree::setValues(const QVariantMap& values)
{
    if (values == m_values)
        return;
    m_values = values;
    emit valueChanged(QString());
}

QVariant CKeyValueTree::value(const QString& keyPath) const { return valueAtPath(m_values, keyPath); }

void CKeyValueTree::setValue(const QString& keyPath, const QVariant& value)
{
    // An empty path replaces the whole tree, and a value that is not a map becomes an empty tree.
    if (keyPath.isEmpty())
        return setValues(value.toMap());
    if (store(m_values, keyPath.split(QLatin1Char('.')), 0, value))
        emit valueChanged(keyPath);
}

bool CKeyValueTree::affects(const QString& changedPath, const QString& observedPath)
{
    const auto inside = [](const QString& inner, const QString& outer) {
        // inner.at(outer.size()) is in range because the case where inner equals outer is caught
        // first. Example: "settings.color" lies inside "settings", but "settingsX" does not.
        return outer.isEmpty() || inner == outer ||
               (inner.startsWith(outer) && inner.at(outer.size()) == QLatin1Char('.'));
    };
    return inside(changedPath, observedPath) || inside(observedPath, changedPath);
}

QStringList CKeyValueTree::allKeyValuePaths(const QVariantMap& map)
{
    QStringList paths;
    collectPaths(map, QString(), paths);
    return paths;
}

QVariant CKeyValueTree::valueAtPath(const QVariantMap& map, const QString& keyPath)
{
    if (keyPath.isEmpty())
        return map;
    const QStringList keys = keyPath.split(QLatin1Char('.'));
    QVariant current = map;
    for (const QString& key : keys) {
        if (current.typeId() != QMetaType::QVariantMap)
            return QVariant();
        const QVariantMap level = current.toMap();
        auto it = level.find(key);
        if (it == level.end())
            return QVariant();
        current = it.value();
    }
    return current;
}
