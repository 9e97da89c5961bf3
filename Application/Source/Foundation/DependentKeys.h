// Dependent keys: a property that changes whenever one of some key paths changes.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

// Follows one key path of Qt properties ("group.currentPage") from a root object and
// calls back whenever a value along it changes: each step's NOTIFY signal is watched, and
// when an object on the way is replaced the path is followed afresh through the new one.
// An object on the way that is destroyed counts as a change and ends the path there.
// The observer is a child of the root, so it ends with the root.
class CKeyPathObserver : public QObject {
    Q_OBJECT
public:
    CKeyPathObserver(QObject* root, const QString& keyPath, std::function<void()> changed);

    const QString& keyPath() const { return m_keyPath; }

private slots:
    void stepChanged();
    void stepDestroyed();

private:
    void follow(const QObject* stopAt = nullptr);
    void unfollow();

    QString m_keyPath;
    std::function<void()> m_changed;
    QList<QMetaObject::Connection> m_connections;
};

// setKeyPaths(object, {"group.currentPage"}, "currentPage") makes the object emit the
// NOTIFY signal of its property "currentPage" whenever "group.currentPage" changes (the
// signal takes no argument or the property's value).  The observers are children of the
// object, so they end with it; removeKeyPaths() with the same three values ends them before.
class CDependentKeys {
public:
    static void setKeyPaths(QObject* object, const QStringList& keyPaths, const QString& dependentKey);
    static void removeKeyPaths(QObject* object, const QStringList& keyPaths, const QString& dependentKey);
    // Emits the NOTIFY signal of the object's property; false when it has none.
    static bool changeValueForKey(QObject* object, const QString& key);
};
