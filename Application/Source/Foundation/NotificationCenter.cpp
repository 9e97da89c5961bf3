/*
 * Delivers named notifications to registered handlers. Observations are shared pointers kept in
 * one list guarded by m_mutex. post copies the matching ones under the lock and calls their
 * handlers after releasing it, so a handler can add or remove observers.
 */
#include "Application/Source/Foundation/NotificationCenter.h"

#include <algorithm>

CNotificationCenter& CNotificationCenter::defaultCenter()
{
    static CNotificationCenter center;
    return center;
}

void CNotificationCenter::prune()
{
    // Drops observations whose observer reads as null, and those tied to a specific sender that
    // now reads as null; observations for any sender stay.
    std::erase_if(m_observations,
                  [](const std::shared_ptr<Observation>& o) { return !o->observer || (!o->anySender && !o->sender); });
}

void CNotificationCenter::addObserver(QObject* observer, const QString& name, QObject* sender, Handler handler)
{
    if (!observer || !handler)
        return;
    auto observation = std::make_shared<Observation>();
    observation->observer = observer;
    observation->name = name;
    observation->sender = sender;
    observation->anySender = sender == nullptr;
    observation->handler = std::move(handler);
    std::lock_guard lock(m_mutex);
    prune();
    m_observations.push_back(std::move(observation));
}

void CNotificationCenter::removeObserver(QObject* observer, const QString& name)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observations, [&](const std::shared_ptr<Observation>& o) {
        return o->observer == observer && (name.isEmpty() || o->name == name);
    });
    prune();
}

void CNotificationCenter::post(const QString& name, QObject* sender, const QVariantMap& userInfo)
{
    const CNotification notification{name, sender, userInfo};
    std::vector<std::shared_ptr<Observation>> matching;
    {
        std::lock_guard lock(m_mutex);
        prune();
        for (const std::shared_ptr<Observation>& o : m_observations) {
            // An empty observation name matches every notification, and a specific sender matches
            // only a post from that same non-null sender.
            if ((o->name.isEmpty() || o->name == name) && (o->anySender || (sender && o->sender == sender)))
                matching.push_back(o);
        }
    }
    for (const std::shared_ptr<Observation>& o : matching) {
        // An earlier handler of this post may have removed or destroyed this observer.
        if (!o->observer)
            continue;
        {
            std::lock_guard lock(m_mutex);
            // Membership is checked under the lock, but the handler itself runs without it, so it
            // may post or register again.
            if (std::find(m_observations.begin(), m_observations.end(), o) == m_observations.end())
                continue;
        }
        o->handler(notification);
    }
}
