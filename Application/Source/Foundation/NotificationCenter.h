// Process-wide notifications by name.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A posted notification: its name, the object it is about (may be null) and details.
struct CNotification {
    QString name;
    QPointer<QObject> object;
    QVariantMap userInfo;
};

// Delivers named notifications to the observers that registered for them.
//
//   CNotificationCenter::defaultCenter().addObserver(this, "CDocumentModelDidSaveNotification",
//       nullptr, [this](const CNotification&) { dropCachedModel(); });
//   CNotificationCenter::defaultCenter().post("CDocumentModelDidSaveNotification", model);
//
// - An observation lives as long as its observer object: when the observer is destroyed
//   it is removed, so no call ever reaches a dead observer.
// - An observation of one sender (not null) matches only notifications of that very
//   object; when the sender is destroyed the observation ends, so a new object that
//   happens to get the old one's address is not observed by mistake.
// - An empty name observes every notification (of the sender, when one is given).
// - Observers and senders are main-thread objects, and posting happens on the main thread
//   (a worker hops there with CMainThread::run), so that no object dies during a check.
// - post() delivers synchronously, in the order of registration.
//   An observer removed during a delivery is not called any more; one added during a
//   delivery hears from the next post on.
class CNotificationCenter {
public:
    using Handler = std::function<void(const CNotification&)>;

    static CNotificationCenter& defaultCenter();

    void addObserver(QObject* observer, const QString& name, QObject* sender, Handler handler);
    // Removes the observer's observations (of this name, when one is given).
    void removeObserver(QObject* observer, const QString& name = QString());

    void post(const QString& name, QObject* sender = nullptr, const QVariantMap& userInfo = {});

private:
    struct Observation {
        QPointer<QObject> observer;
        QString name;
        QPointer<QObject> sender;
        bool anySender = true;
        Handler handler;
    };
    void prune(); // drops observations whose observer or sender died; m_mutex held

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Observation>> m_observations;
};
