/*
 * Exercises the Watched/Watcher notification pair through a small Value type that calls Notify on
 * each Set, and a Recorder watcher that logs each Changed call and can run a reaction from inside
 * it. The tests check several rules. Locks from NewLock and GetLock hold changes back until the
 * last Lock goes. Links are dropped from either side on destruction, and the watched side sends
 * one goingAway call. Copies carry no watchers. Watchers may change, remove, add or destroy
 * watchers inside their call. Concurrent changes and teardown leave no watcher linked.
 */
#include "support/Watched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using Mirrat::Watched;
using Mirrat::Watcher;

namespace {

// Every Set goes through Notify, so a test triggers a notification with a plain value change, and
// reactions can read v.
struct Value : Watched<Value> {
    int v = 0;
    void Set(int n)
    {
        v = n;
        Notify();
    }
};

// Each Changed call is stored as the sender and its goingAway flag, then react runs if set, so a
// test can make a watcher act from inside its own notification.
struct Recorder : Watcher<Value> {
    std::vector<std::pair<Watched<Value>*, bool>> calls;
    std::function<void(Watched<Value>*, bool)> react;

    // Detach runs in the destructor, so a destroyed Recorder is expected to have left every
    // watched object's list.
    ~Recorder() override { Detach(); }
    void Changed(Watched<Value>* object, bool goingAway) override
    {
        calls.emplace_back(object, goingAway);
        if (react)
            react(object, goingAway);
    }
    int Count() const { return static_cast<int>(calls.size()); }
};

TEST(Watched, NotificationRules)
{
    // Each row sets how often the watcher is added and how many Locks live during the changes, and
    // gives the expected call counts before and after the Locks are released.
    struct Case {
        const char* name;
        int adds;  // how often the watcher is added
        int locks; // Locks alive while the changes are made
        int changes;
        int duringLocks; // calls before the Locks go
        int afterLocks;  // calls in total once they have gone
    };
    // For example, two Locks and three changes give no call while both live and still none after
    // the first is popped. The single call comes once the last one goes, so afterLocks is 1.
    const Case cases[] = {
        {"no watchers", 0, 0, 1, 0, 0},
        {"each change notifies", 1, 0, 2, 2, 2},
        {"added twice is called once", 2, 0, 1, 1, 1},
        {"two changes under a lock", 1, 1, 2, 0, 1},
        {"a lock without change", 1, 1, 0, 0, 0},
        {"two locks, the last one sends", 1, 2, 3, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value value;
        Recorder recorder;
        for (int i = 0; i < c.adds; ++i)
            value.AddWatcher(&recorder);
        {
            // The Locks live only in this inner block, so leaving it destroys any still held just
            // before the after-lock count is checked.
            std::vector<std::unique_ptr<Watched<Value>::Lock>> locks;
            for (int i = 0; i < c.locks; ++i)
                locks.emplace_back(value.NewLock());
            for (int i = 0; i < c.changes; ++i)
                value.Set(i + 1);
            EXPECT_EQ(recorder.Count(), c.duringLocks);
            // One Lock is released early only when there are several, to show that dropping a Lock
            // that is not the last sends nothing.
            if (c.locks > 1) {
                locks.pop_back();
                EXPECT_EQ(recorder.Count(), c.duringLocks) << "only the last Lock sends";
            }
        }
        EXPECT_EQ(recorder.Count(), c.afterLocks);
        // Each recorded call must name this value with goingAway false, since the value is still
        // alive here.
        for (const auto& call : recorder.calls) {
            EXPECT_EQ(call.first, &value);
            EXPECT_FALSE(call.second);
        }
    }
}

TEST(Watched, SharedLockIsReusedWhileAlive)
{
    Value value;
    Recorder recorder;
    value.AddWatcher(&recorder);
    // While any reference lives, GetLock gives back the same shared Lock, and the held change is
    // sent once the last reference is reset.
    auto first = value.GetLock();
    auto second = value.GetLock();
    EXPECT_EQ(first, second);
    value.Set(1);
    first.reset();
    EXPECT_EQ(recorder.Count(), 0) << "the Lock still lives through the second reference";
    Watched<Value>::Lock* old = second.get();
    second.reset();
    EXPECT_EQ(recorder.Count(), 1);
    // Once the shared Lock is gone, GetLock makes a fresh one that again holds the next change
    // until it is reset.
    auto third = value.GetLock();
    EXPECT_NE(third, nullptr);
    value.Set(2);
    EXPECT_EQ(recorder.Count(), 1);
    third.reset();
    EXPECT_EQ(recorder.Count(), 2);
    (void)old;
}

TEST(Watched, WatcherDestroyedFirstIsNotCalledAgain)
{
    Value value;
    auto recorder = std::make_unique<Recorder>();
    value.AddWatcher(recorder.get());
    value.Set(1);
    EXPECT_EQ(recorder->Count(), 1);
    recorder.reset(); // ASan reports a use after free if it were still linked
    value.Set(2);
    // A count of zero shows the destroyed Recorder unlinked itself before the second Set.
    EXPECT_EQ(value.WatcherCount(), 0u);
}

TEST(Watched, WatchedDestroyedFirstSaysGoodbyeOnce)
{
    Recorder a, b;
    {
        auto value = std::make_unique<Value>();
        // The address only, compared after the object is gone.
        const auto address = reinterpret_cast<std::uintptr_t>(static_cast<Watched<Value>*>(value.get()));
        value->AddWatcher(&a);
        value->AddWatcher(&b);
        // Destroying the value calls each watcher once with goingAway true and the value's
        // address, and empties their WatchedObjects lists checked below.
        value.reset();
        ASSERT_EQ(a.Count(), 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.calls[0].first), address);
        EXPECT_TRUE(a.calls[0].second);
        EXPECT_EQ(b.Count(), 1);
    }
    EXPECT_TRUE(a.WatchedObjects().empty());
    EXPECT_TRUE(b.WatchedObjects().empty());
    // a and b are destroyed here without touching the destroyed value.
}

TEST(Watched, CopiesCarryNoLinks)
{
    Value value;
    Recorder recorder;
    value.AddWatcher(&recorder);
    // Copy construction and assignment yield objects without the source's watchers, so their
    // changes reach nobody while the source keeps its one watcher.
    Value copy(value);
    copy.Set(5);
    EXPECT_EQ(recorder.Count(), 0);
    Value assigned;
    assigned = value;
    assigned.Set(6);
    EXPECT_EQ(recorder.Count(), 0);
    EXPECT_EQ(value.WatcherCount(), 1u);
}

TEST(Watched, WatchersMayReactInsideTheirCall)
{
    // Each reaction used to deadlock on the notifier's mutex or touch freed memory.
    {
        SCOPED_TRACE("change the notifying object again");
        Value value;
        Recorder recorder;
        // The reaction sets the value again while v is below 3, so Set(1) nests changes to 2 and
        // 3, for three calls in all.
        recorder.react = [&](Watched<Value>*, bool) {
            if (value.v < 3)
                value.Set(value.v + 1);
        };
        value.AddWatcher(&recorder);
        value.Set(1);
        EXPECT_EQ(value.v, 3);
        EXPECT_EQ(recorder.Count(), 3);
    }
    {
        SCOPED_TRACE("remove itself");
        Value value;
        Recorder recorder;
        // After the first call removes the recorder, the second Set reaches nobody.
        recorder.react = [&](Watched<Value>*, bool) { value.RemoveWatcher(&recorder); };
        value.AddWatcher(&recorder);
        value.Set(1);
        value.Set(2);
        EXPECT_EQ(recorder.Count(), 1);
    }
    {
        SCOPED_TRACE("destroy the other watcher");
        Value value;
        auto a = std::make_unique<Recorder>();
        auto b = std::make_unique<Recorder>();
        int calls = 0;
        // Whichever is called first destroys the other, which must then not be called.
        a->react = [&](Watched<Value>*, bool) {
            ++calls;
            b.reset();
        };
        b->react = [&](Watched<Value>*, bool) {
            ++calls;
            a.reset();
        };
        value.AddWatcher(a.get());
        value.AddWatcher(b.get());
        value.Set(1);
        // Only one reaction runs, and the count of one shows the destroyed watcher also left the
        // list.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(value.WatcherCount(), 1u);
    }
    {
        SCOPED_TRACE("add a watcher");
        Value value;
        Recorder added;
        Recorder adder;
        // The watcher added during the first change is not called for it. On the second change it
        // is called, and adder adds it again, which the once-only rule keeps at one link.
        adder.react = [&](Watched<Value>*, bool) { value.AddWatcher(&added); };
        value.AddWatcher(&adder);
        value.Set(1);
        value.Set(2);
        EXPECT_EQ(added.Count(), 1) << "called from the second change on";
    }
    {
        SCOPED_TRACE("destroy another watcher while the object goes away");
        auto value = std::make_unique<Value>();
        auto victim = std::make_unique<Recorder>();
        Recorder killer;
        // The killer's goodbye call destroys the victim while the value is being torn down, so the
        // victim's Detach runs during that teardown.
        killer.react = [&](Watched<Value>*, bool goingAway) {
            if (goingAway)
                victim.reset();
        };
        value->AddWatcher(&killer);
        value->AddWatcher(victim.get());
        value.reset();
        EXPECT_EQ(killer.Count(), 1);
        EXPECT_EQ(victim, nullptr);
    }
}

TEST(Watched, ConcurrentNotifyAndDetach)
{
    // One thread changes the value while others keep attaching and destroying
    // watchers: a destroyed watcher must never be called.
    Value value;
    std::atomic<bool> stop{false};
    // Set runs in a loop until stop is raised, while four threads each link and destroy 300
    // watchers. Each Recorder dies at the end of its iteration, so WatcherCount must reach zero.
    std::thread notifier([&] {
        int i = 0;
        while (!stop.load())
            value.Set(++i);
    });
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto recorder = std::make_unique<Recorder>();
                value.AddWatcher(recorder.get());
                std::this_thread::yield();
            }
        });
    }
    for (auto& thread : churners)
        thread.join();
    // Stop is raised only after every churner joins, so notifications overlap all attaches and
    // destructions.
    stop = true;
    notifier.join();
    EXPECT_EQ(value.WatcherCount(), 0u);
}

TEST(Watched, ConcurrentTeardownOfBothSides)
{
    for (int round = 0; round < 200; ++round) {
        auto value = std::make_unique<Value>();
        auto recorder = std::make_unique<Recorder>();
        value->AddWatcher(recorder.get());
        // Each round destroys the value and its watcher on two threads at once, so Detach and the
        // value's goodbye race on the same link.
        std::thread a([&] { value.reset(); });
        std::thread b([&] { recorder.reset(); });
        a.join();
        b.join();
    }
}

} // namespace
