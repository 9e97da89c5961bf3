/*
 * Keeps a mutex-guarded table of named builders and runs one on load, tying the parentless
 * top-level objects it returns to the owner. The built-in resources register once, on the first
 * contains() or load(), through std::call_once.
 */
#include "Application/Source/AppKit/WindowResources.h"

#include "Application/Source/AppKit/Alert.h"
#include "Application/Source/AppKit/SimpleSavePanel.h"
#include "Application/Source/DebugController.h"
#include "Application/Source/ZederoPreferencesController.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    QHash<QString, CWindowResources::Builder> builders;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// The resources of this library; their builders live beside the classes that own them.
void registerBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CAlert::registerResources();
        CSimpleSavePanel::registerResources();
        CDebugController::registerResources();
        CZederoPreferencesController::registerResources();
    });
}

void tieToOwner(QObject* object, QObject* owner)
{
    // Objects that already have a parent, or loads without an owner, are left as they are.
    if (object->parent() || !owner)
        return;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) {
        object->setParent(owner);
        return;
    }
    if (auto* ownerWidget = qobject_cast<QWidget*>(owner); ownerWidget && widget->isWindow()) {
        // The owner becomes the window's parent while the window keeps its own flags, so it stays
        // a separate window but is deleted with the owner.
        widget->setParent(ownerWidget, widget->windowFlags());
        return;
    }
    QPointer<QWidget> guarded(widget);
    // A plain widget, or a window whose owner is not a widget, is deleted when the owner is
    // destroyed; the QPointer makes this a no-op if the widget was deleted first.
    QObject::connect(owner, &QObject::destroyed, [guarded] { delete guarded.data(); });
}

} // namespace

void CWindowResources::registerBuilder(const QString& name, Builder builder)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.builders.insert(name, std::move(builder));
}

bool CWindowResources::contains(const QString& name)
{
    registerBuiltIns();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.builders.contains(name);
}

QList<QObject*> CWindowResources::load(const QString& name, QObject* owner)
{
    registerBuiltIns();
    Builder builder;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // The builder is copied out under the lock and run without it, so a builder may itself
        // call registerBuilder, contains or load without deadlocking.
        builder = r.builders.value(name);
    }
    if (!builder)
        return {};
    QList<QObject*> objects = builder(owner);
    for (QObject* object : objects)
        tieToOwner(object, owner);
    return objects;
}
