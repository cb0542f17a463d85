/*
 * Limits requests with token buckets, refilled from the time elapsed whenever they are looked at,
 * so no timer runs; one mutex covers the table and the global bucket.
 */
#include "ratelimit.h"

#include <algorithm>

namespace unsubscribe {

RateLimit::RateLimit(int perClientPerMinute, int globalPerSecond, std::size_t maxClients)
    : m_clientCapacity(perClientPerMinute), m_globalCapacity(globalPerSecond), m_maxClients(maxClients),
      m_global{static_cast<double>(globalPerSecond), Clock::now()}
{
}

// At 30 per minute a bucket gains 0.5 a second: empty, it holds 5 after 10 seconds and stops at
// 30. A time not later than the last changes nothing.
void RateLimit::refill(Bucket &b, double capacity, double perSecond, Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    if (seconds > 0) {
        b.tokens = std::min(capacity, b.tokens + seconds * perSecond);
        b.at = now;
    }
}

// A full bucket equals a newcomer's, so dropping it forgives nobody.
void RateLimit::forgetFull(Clock::time_point now)
{
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        refill(it->second, m_clientCapacity, m_clientCapacity / 60.0, now);
        it = it->second.tokens >= m_clientCapacity ? m_clients.erase(it) : std::next(it);
    }
}

bool RateLimit::allow(const std::string &client, Clock::time_point now)
{
    std::lock_guard guard(m_lock);
    refill(m_global, m_globalCapacity, m_globalCapacity, now);
    auto it = m_clients.find(client);
    if (it == m_clients.end()) {
        if (m_clients.size() >= m_maxClients)
            forgetFull(now);
        if (m_clients.size() >= m_maxClients)
            return false;
        it = m_clients.emplace(client, Bucket{m_clientCapacity, now}).first;
    } else {
        refill(it->second, m_clientCapacity, m_clientCapacity / 60.0, now);
    }
    // Both are checked before either is charged, so a refusal costs no token.
    if (it->second.tokens < 1 || m_global.tokens < 1)
        return false;
    it->second.tokens -= 1;
    m_global.tokens -= 1;
    return true;
}

} // namespace unsubscribe
