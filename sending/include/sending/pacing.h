#pragma once

#include <store/database.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

// The provider's pace: how many messages an SMTP account may send per minute, hour and day, and per
// receiving domain, counted over rolling windows from the ledger, so a restart keeps the counts. The
// minute's messages go one every 60/limit seconds, the first at once; a full hour or day ends the run.
namespace campaign {

struct DomainLimit {
    QString domain; // lower case
    int count = 0;
    qint64 windowSecs = 3600;
    QString text; // as typed: "gmail.com=500/h"
};

struct PaceProfile {
    int perMinute = 0; // 0: no limit
    int perHour = 0;
    int perDay = 0;
    QList<DomainLimit> domains;
    int pauseMinutes = 0; // a burst of deferrals pauses the account this long; 0: never

    bool limitsSends() const { return perMinute > 0 || perHour > 0 || perDay > 0 || !domains.isEmpty(); }
};

// "gmail.com=500/h; hotmail.com=300/h" (per "min", "h" or "dia"); an entry that is not one is a
// common::Error naming the key LimitesPorDominio and the entry.
QList<DomainLimit> parseDomainLimits(const QString &text);
// "sem limites", or "60/min, 1000/h, 5000/dia; gmail.com=500/h".
QString paceProfileText(const PaceProfile &profile);

// The account's sends over the windows of its profile. A message counts from the moment it is in
// flight (E) and stops counting when it is settled as deferred, refused or cancelled, as the ledger's
// A, U and E rows do.
class SendPace {
public:
    explicit SendPace(PaceProfile profile) : m_profile(std::move(profile)) {}

    // The account's messages of every campaign that still count at `now`.
    void load(store::Database &db, const QString &account, const QDateTime &now);

    enum class Verdict {
        Go,
        Wait,    // the minute's spacing: the next message waits until `until`
        HourCap, // the hour is full: the run ends; the next window opens at `until`
        DayCap,
    };
    struct Check {
        Verdict verdict = Verdict::Go;
        QDateTime until;
    };
    Check check(const QDateTime &now) const;
    // The first of the addresses' domains that is at its cap, or nothing.
    std::optional<DomainLimit> fullDomain(const QStringList &addresses, const QDateTime &now) const;

    void count(const QStringList &addresses, const QDateTime &at);
    void uncount(const QStringList &addresses, const QDateTime &at);

private:
    struct Window {
        std::deque<qint64> times; // msecs since the epoch, in order
        int inside(qint64 from) const;
        void add(qint64 t);
        void remove(qint64 t);
        void forgetBefore(qint64 t);
    };
    PaceProfile m_profile;
    Window m_account;
    QHash<QString, Window> m_domains;
    qint64 longestWindowSecs() const;
};

// Until when a burst of deferrals paused the account: the end of its last run that ended with PAUSA
// plus `pauseMinutes`, when that is after `now`; with how many messages that run had deferred.
struct PauseInForce {
    QDateTime until;
    int deferred = 0;
};
std::optional<PauseInForce> pauseInForce(store::Database &db, const QString &account, int pauseMinutes,
                                         const QDateTime &now);

// Watches the replies for a burst of deferrals: a 421 reply, or 3 of the last 10 replies with the
// extended status 4.7.x or 4.2.x.
class DeferralBurst {
public:
    // True when this reply completes a burst.
    bool reply(int code, const QString &extendedStatus);

private:
    std::deque<bool> m_last; // the last 10 replies: true for a 4.7.x or 4.2.x
};

} // namespace campaign
