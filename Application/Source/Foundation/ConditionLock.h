// A lock with a condition number, for threads that wait for a state of another thread.
#pragma once

#include <condition_variable>
#include <mutex>

// A mutex that carries an integer condition.  lockWhenCondition() waits until the
// condition has the given value and then holds the lock; unlockWithCondition() sets a new
// condition while releasing it and wakes the waiters.
//
// A job uses it with 0 (not running), 1 (running) and 2 (paused):
//   worker, at each cancel check:  lock.lockWhenConditionNot(2); lock.unlock();
//   main thread, Hold:             lock.setCondition(2);
//   main thread, Resume or Stop:   lock.setCondition(1);
class CConditionLock {
public:
    explicit CConditionLock(int condition = 0) : m_condition(condition) {}
    CConditionLock(const CConditionLock&) = delete;
    CConditionLock& operator=(const CConditionLock&) = delete;

    int condition() const;

    void lock();
    bool tryLock();
    void unlock();
    void lockWhenCondition(int condition);
    void lockWhenConditionNot(int condition);
    // Waits at most timeoutMs; answers whether the lock is held.
    bool lockWhenCondition(int condition, int timeoutMs);
    void unlockWithCondition(int condition);
    // lock() and unlockWithCondition() in one.
    void setCondition(int condition);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_condition;
    // The lock is held by one owner over separate calls; the mutex only guards m_held
    // and m_condition.
    bool m_held = false;
};
