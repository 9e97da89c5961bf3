/*
 * A lock that carries an integer condition. The held flag and the condition are guarded by one
 * mutex, and every waiter sleeps on one condition variable until the flag is clear and, for the
 * conditional forms, the condition matches.
 */
#include "Application/Source/Foundation/ConditionLock.h"

#include <chrono>

int CConditionLock::condition() const
{
    std::lock_guard guard(m_mutex);
    return m_condition;
}

void CConditionLock::lock()
{
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return !m_held; });
    m_held = true;
}

bool CConditionLock::tryLock()
{
    std::lock_guard guard(m_mutex);
    if (m_held)
        return false;
    m_held = true;
    return true;
}

void CConditionLock::unlock()
{
    std::lock_guard guard(m_mutex);
    m_held = false;
    // notify_all is used because waiters wait for different conditions, and a single woken thread
    // might not be one that can proceed.
    m_changed.notify_all();
}

void CConditionLock::lockWhenCondition(int condition)
{
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return !m_held && m_condition == condition; });
    m_held = true;
}

void CConditionLock::lockWhenConditionNot(int condition)
{
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return !m_held && m_condition != condition; });
    m_held = true;
}

bool CConditionLock::lockWhenCondition(int condition, int timeoutMs)
{
    std::unique_lock guard(m_mutex);
    // With a predicate, wait_for answers false only when the predicate still fails at the timeout.
    if (!m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return !m_held && m_condition == condition; }))
        return false;
    m_held = true;
    return true;
}

void CConditionLock::unlockWithCondition(int condition)
{
    std::lock_guard guard(m_mutex);
    m_condition = condition;
    m_held = false;
    m_changed.notify_all();
}

void CConditionLock::setCondition(int condition)
{
    // Taking the lock first waits out any holder, so the condition never changes while another
    // thread holds the lock.
    lock();
    unlockWithCondition(condition);
}
