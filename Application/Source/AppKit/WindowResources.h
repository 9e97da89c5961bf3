// Window resources: functions that build a window's objects, registered by name.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// A resource builds its objects for an owner and answers the top-level ones; the owner
// finds its outlets among them by object name and keeps them for its own lifetime.
//
//   CWindowResources::registerBuilder("Debug", [](QObject* owner) {
//       auto* menu = new QMenu(QStringLiteral("Debug"));
//       menu->setObjectName("outletDebugMenu");
//       ...
//       return QList<QObject*>{menu};
//   });
//   QList<QObject*> top = CWindowResources::load("Debug", this);
//   QMenu* menu = CWindowResources::outlet<QMenu>(top, "outletDebugMenu");
//
// load() of an unknown name builds nothing and answers an empty list.  Top-level objects
// without a parent are tied to the owner: objects become its children, windows are
// deleted with it.
class CWindowResources {
public:
    using Builder = std::function<QList<QObject*>(QObject* owner)>;

    static void registerBuilder(const QString& name, Builder builder);
    static bool contains(const QString& name);
    static QList<QObject*> load(const QString& name, QObject* owner);

    // The object called name among the top-level objects and their children.
    template <class T>
    static T* outlet(const QList<QObject*>& objects, const QString& name)
    {
        for (QObject* object : objects) {
            if (object->objectName() == name) {
                if (T* found = qobject_cast<T*>(object))
                    return found;
            }
            if (T* found = object->findChild<T*>(name))
                return found;
        }
        return nullptr;
    }
};
