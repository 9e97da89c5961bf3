#include "Application/Source/Foundation/DependentKeys.h"

#include "Application/Source/Foundation/KeyPath.h"

#include <QMetaProperty>

namespace {

// The object name that marks the observers of one (key paths, dependent key) triple.
QString observerTag(const QStringList& keyPaths, const QString& dependentKey)
{
    return QStringLiteral("CDependentKeys:") + dependentKey + QLatin1Char(':') + keyPaths.join(QLatin1Char(','));
}

} // namespace

CKeyPathObserver::CKeyPathObserver(QObject* root, const QString& keyPath, std::function<void()> changed)
    : QObject(root), m_keyPath(keyPath), m_changed(std::move(changed))
{
    follow();
}

void CKeyPathObserver::unfollow()
{
    for (const QMetaObject::Connection& connection : m_connections)
        disconnect(connection);
    m_connections.clear();
}

// Connects to the NOTIFY signal of every step from the root (our parent) on, and to the
// destruction of every object reached on the way.  The walk stops before stopAt, an
// object being destroyed, which must not be touched.
void CKeyPathObserver::follow(const QObject* stopAt)
{
    unfollow();
    QObject* object = parent();
    const QStringList keys = m_keyPath.split(QLatin1Char('.'));
    const QMetaMethod onChange = staticMetaObject.method(staticMetaObject.indexOfSlot("stepChanged()"));
    for (qsizetype i = 0; object && object != stopAt && i < keys.size(); ++i) {
        const QMetaObject* meta = object->metaObject();
        const int index = meta->indexOfProperty(keys[i].toUtf8().constData());
        if (index < 0)
            return;
        const QMetaProperty property = meta->property(index);
        if (property.hasNotifySignal())
            m_connections << connect(object, property.notifySignal(), this, onChange);
        if (i + 1 == keys.size())
            return;
        object = objectInVariant(property.read(object));
        if (object && object != stopAt)
            m_connections << connect(object, &QObject::destroyed, this, &CKeyPathObserver::stepDestroyed);
    }
}

void CKeyPathObserver::stepChanged()
{
    follow(); // an object on the way may have been replaced
    m_changed();
}

void CKeyPathObserver::stepDestroyed()
{
    // The path ends at the object that goes, until an earlier step announces a change.
    follow(sender());
    m_changed();
}

void CDependentKeys::setKeyPaths(QObject* object, const QStringList& keyPaths, const QString& dependentKey)
{
    if (!object)
        return;
    const QString tag = observerTag(keyPaths, dependentKey);
    QPointer<QObject> guard(object);
    for (const QString& keyPath : keyPaths) {
        auto* observer = new CKeyPathObserver(object, keyPath, [guard, dependentKey] {
            if (guard)
                CDependentKeys::changeValueForKey(guard, dependentKey);
        });
        observer->setObjectName(tag);
    }
}

void CDependentKeys::removeKeyPaths(QObject* object, const QStringList& keyPaths, const QString& dependentKey)
{
    if (!object)
        return;
    const QString tag = observerTag(keyPaths, dependentKey);
    for (CKeyPathObserver* observer : object->findChildren<CKeyPathObserver*>(tag, Qt::FindDirectChildrenOnly))
        delete observer;
}

bool CDependentKeys::changeValueForKey(QObject* object, const QString& key)
{
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfProperty(key.toUtf8().constData());
    if (index < 0)
        return false;
    const QMetaProperty property = meta->property(index);
    if (!property.hasNotifySignal())
        return false;
    const QMetaMethod signal = property.notifySignal();
    if (signal.parameterCount() == 0)
        return signal.invoke(object, Qt::DirectConnection);
    QVariant value = property.read(object);
    return signal.invoke(object, Qt::DirectConnection, QGenericArgument(value.metaType().name(), value.constData()));
}
