#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace unsubscribe {

// Requests allowed per client (a bucket of perMinute that refills evenly over a minute) and over all
// clients (one of perSecond that refills over a second). The clients remembered are bounded: when
// the table is full, those whose bucket has filled again are forgotten, and if none has, the newcomer
// is refused.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    RateLimit(int perClientPerMinute, int globalPerSecond, std::size_t maxClients = 100000);

    // Takes one request for the client; false when it or everyone is over the rate.
    bool allow(const std::string &client, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    static void refill(Bucket &b, double capacity, double perSecond, Clock::time_point now);
    void forgetFull(Clock::time_point now);

    double m_clientCapacity;
    double m_globalCapacity;
    std::size_t m_maxClients;
    Bucket m_global;
    std::unordered_map<std::string, Bucket> m_clients;
    std::mutex m_lock;
};

} // namespace unsubscribe
