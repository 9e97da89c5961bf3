// Observable values: Watched<T> is the base of every observable class T,
// Watcher<T> the base of every class that observes objects of class T.
//
// Links are kept on both sides so that either side may be destroyed first.  All
// link changes (add, remove, teardown) happen under one process-wide link mutex,
// so both sides always agree.  Watchers are called with no mutex held: a watcher
// may read or change the object that notifies it, add or remove watchers, or
// destroy other watchers from inside Changed().  A watcher that detaches while
// another thread is calling it waits for that call to return, so it is never
// called after its detach has returned.
//
// A class derived from Watcher<T> must call Detach() first thing in its own
// destructor when a notification could otherwise reach it while its members are
// being destroyed (a class that owns the objects it watches always must).
//
// Lock batches notifications: while any Lock of an object lives, changes only
// mark a notification as pending; the last Lock to go sends one notification.
// A Lock must not outlive its owner.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace Mirrat {

template <class T>
class Watched;
template <class T>
class Watcher;

namespace WatchDetail {

// A call of Watcher::Changed in progress (or about to start) on some thread.
struct Call {
    const void* watched;
    const void* watcher;
    std::thread::id thread;
};

// The process-wide link state.  Never destroyed, so objects with static storage
// may still be torn down at exit.
struct Links {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Call> calls;

    // Registers a call; caller holds the mutex.
    void Begin(const void* watched, const void* watcher)
    {
        calls.push_back(Call{watched, watcher, std::this_thread::get_id()});
    }
    // Unregisters a call registered by this thread; caller holds the mutex.
    void End(const void* watched, const void* watcher)
    {
        const auto self = std::this_thread::get_id();
        for (auto it = calls.end(); it != calls.begin();) {
            --it;
            if (it->watched == watched && it->watcher == watcher && it->thread == self) {
                calls.erase(it);
                break;
            }
        }
        idle.notify_all();
    }
    // Waits (releasing the mutex meanwhile) until no other thread is calling
    // this watcher, or calling watchers of this watched object.
    void WaitForWatcher(std::unique_lock<std::mutex>& lock, const void* watcher)
    {
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::none_of(calls.begin(), calls.end(),
                                [&](const Call& c) { return c.watcher == watcher && c.thread != self; });
        });
    }
    void WaitForWatched(std::unique_lock<std::mutex>& lock, const void* watched)
    {
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::none_of(calls.begin(), calls.end(),
                                [&](const Call& c) { return c.watched == watched && c.thread != self; });
        });
    }
};

Links& GetLinks();

} // namespace WatchDetail

template <class T>
class Watcher {
public:
    Watcher() = default;
    // Links are never copied.
    Watcher(const Watcher&) {}
    Watcher& operator=(const Watcher&) { return *this; }
    virtual ~Watcher() { Detach(); }

    // Called after a watched object changed, or (goingAway true) while it is
    // being destroyed; after the going-away call the object is no longer linked.
    virtual void Changed(Watched<T>* object, bool goingAway) = 0;

    // Unlinks this watcher from every object it watches.  When it returns, no
    // call of Changed() on another thread is in progress.
    void Detach()
    {
        auto& links = WatchDetail::GetLinks();
        std::unique_lock<std::mutex> lock(links.mutex);
        for (Watched<T>* object : watched_)
            object->watchers_.erase(this);
        watched_.clear();
        links.WaitForWatcher(lock, this);
    }

    // The objects this watcher is linked to (a snapshot).
    std::vector<Watched<T>*> WatchedObjects() const
    {
        std::lock_guard<std::mutex> lock(WatchDetail::GetLinks().mutex);
        return std::vector<Watched<T>*>(watched_.begin(), watched_.end());
    }

    // The suppress flag: set by a derived class while it changes objects it
    // watches in reaction to a notification.  Returns the previous value.
    bool SetSuppress(bool suppress)
    {
        std::lock_guard<std::mutex> lock(suppressMutex_);
        bool previous = suppress_;
        suppress_ = suppress;
        return previous;
    }
    bool Suppressed() const
    {
        std::lock_guard<std::mutex> lock(suppressMutex_);
        return suppress_;
    }

private:
    friend class Watched<T>;

    std::set<Watched<T>*> watched_; // guarded by the link mutex
    mutable std::mutex suppressMutex_;
    bool suppress_ = false;
};

template <class T>
class Watched {
public:
    class Lock {
    public:
        explicit Lock(Watched<T>* owner) : owner_(owner) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        virtual ~Lock()
        {
            if (owner_)
                owner_->ReleaseLock();
        }
        Watched<T>* Owner() const { return owner_; }

    private:
        Watched<T>* owner_;
    };

    Watched() = default;
    // A copy starts with no watchers and no locks.
    Watched(const Watched&) {}
    Watched& operator=(const Watched&) { return *this; }

    virtual ~Watched()
    {
        auto& links = WatchDetail::GetLinks();
        std::unique_lock<std::mutex> lock(links.mutex);
        std::set<Watcher<T>*> moved;
        moved.swap(watchers_);
        links.WaitForWatched(lock, this);
        for (Watcher<T>* watcher : moved) {
            // The watcher may have detached (or been destroyed) meanwhile.
            auto it = watcher->watched_.find(this);
            if (it == watcher->watched_.end())
                continue;
            watcher->watched_.erase(it);
            links.Begin(this, watcher);
            lock.unlock();
            CallChanged(watcher, true);
            lock.lock();
            links.End(this, watcher);
        }
    }

    // Links the watcher both ways; adding it twice has no further effect.
    virtual void AddWatcher(Watcher<T>* watcher)
    {
        if (!watcher)
            return;
        std::lock_guard<std::mutex> lock(WatchDetail::GetLinks().mutex);
        watchers_.insert(watcher);
        watcher->watched_.insert(this);
    }

    // Unlinks the watcher both ways.  When it returns, no call of the watcher's
    // Changed() for this object is in progress on another thread.
    virtual void RemoveWatcher(Watcher<T>* watcher, bool fromWatcher = false)
    {
        if (!watcher)
            return;
        auto& links = WatchDetail::GetLinks();
        std::unique_lock<std::mutex> lock(links.mutex);
        watchers_.erase(watcher);
        watcher->watched_.erase(this);
        links.WaitForWatcher(lock, watcher);
    }

    // Tells every watcher that this object changed, or marks a notification as
    // pending while a Lock lives.
    virtual void Notify()
    {
        {
            std::lock_guard<std::mutex> lock(countMutex_);
            if (lockCount_ > 0) {
                pending_ = true;
                return;
            }
        }
        auto& links = WatchDetail::GetLinks();
        std::unique_lock<std::mutex> lock(links.mutex);
        const std::vector<Watcher<T>*> snapshot(watchers_.begin(), watchers_.end());
        for (Watcher<T>* watcher : snapshot) {
            // Skip watchers that were removed by an earlier call.
            if (watchers_.find(watcher) == watchers_.end())
                continue;
            links.Begin(this, watcher);
            lock.unlock();
            try {
                CallChanged(watcher, false);
            } catch (...) {
                lock.lock();
                links.End(this, watcher);
                throw;
            }
            lock.lock();
            links.End(this, watcher);
        }
    }

    // A new Lock of this object; the lock count rises until it is destroyed.
    virtual Lock* NewLock()
    {
        Lock* lock = new Lock(this);
        RaiseLockCount();
        return lock;
    }

    // The object's shared Lock: the live one when there is one, else a new one.
    boost::shared_ptr<Lock> GetLock()
    {
        std::lock_guard<std::mutex> guard(sharedLockMutex_);
        if (boost::shared_ptr<Lock> live = sharedLock_.lock())
            return live;
        boost::shared_ptr<Lock> fresh(NewLock());
        sharedLock_ = fresh;
        return fresh;
    }

    // The number of watchers (a snapshot).
    std::size_t WatcherCount() const
    {
        std::lock_guard<std::mutex> lock(WatchDetail::GetLinks().mutex);
        return watchers_.size();
    }

protected:
    void RaiseLockCount()
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        ++lockCount_;
    }

private:
    friend class Watcher<T>;

    void CallChanged(Watcher<T>* watcher, bool goingAway) { watcher->Changed(this, goingAway); }

    void ReleaseLock()
    {
        bool send = false;
        {
            std::lock_guard<std::mutex> lock(countMutex_);
            if (lockCount_ > 0)
                --lockCount_;
            if (lockCount_ == 0 && pending_) {
                pending_ = false;
                send = true;
            }
        }
        if (send)
            Notify();
    }

    std::set<Watcher<T>*> watchers_; // guarded by the link mutex
    std::mutex sharedLockMutex_;
    boost::weak_ptr<Lock> sharedLock_;
    std::mutex countMutex_;
    int lockCount_ = 0;
    bool pending_ = false;
};

} // namespace Mirrat
