#pragma once

#include <addresscheck/check.h>
#include <sending/oneclickcheck.h>
#include <common/checklist.h>

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace store {
class Database;
}

// What is checked before a campaign goes out: what the program knows itself (the message, the
// database, the pacing) at once, and what the sender domain publishes in the DNS as it answers.
namespace campaign {

class CampaignMessage;
using CheckLine = common::CheckLine;

struct OfflineCheckInput {
    int campaign = 1;       // the number the run records
    int toSend = -1;        // the contacts the send would reach; below 0: nothing listed
    QString pacingText;     // the pacing in force, e.g. "sem limites" or "60/min, 1000/h"
    QDateTime pausedUntil;  // invalid: no pause in force
    // What the address check found among the listed contacts; nothing listed, or not counted: no line.
    std::optional<addresscheck::ListedProblems> addresses;
    QDateTime now = QDateTime::currentDateTime();
};

// The lines that need no network: the unsubscribe headers of the rendered message, its pictures, the
// return key ring, a recent test send, the contacts to send and what the address check found among
// them, the block list, the last reading of returns, the pacing, a pause, and the indexes the base
// lacks. The message is rendered here (its recipients as set). Reads only; a table the database lacks
// counts as empty.
QList<CheckLine> offlineChecks(store::Database &db, const CampaignMessage &message, const OfflineCheckInput &in);

// The address check's lines: one Atenção for each kind of problem among the listed contacts, saying
// what to do; one line when there is none, or when no check ever ran.
QList<CheckLine> addressLines(const addresscheck::ListedProblems &listed);

// TXT and MX lookups, answered through the event loop.
class DnsResolver {
public:
    enum class Type { Txt, Mx };
    struct Answer {
        enum Status {
            Found,       // the name has records of the type (records holds them)
            NotFound,    // the name or its records of the type do not exist
            Unreachable, // no answer: no DNS, a server failure, or the time limit
        };
        Status status = Unreachable;
        QStringList records; // TXT: each record's strings joined; MX: the mail exchangers
    };
    using Done = std::function<void(const Answer &)>;

    virtual ~DnsResolver() = default;
    // Calls done once, at once or later from the event loop; never after the resolver is gone.
    virtual void lookup(Type type, const QString &name, Done done) = 0;
};

// QDnsLookup with a time limit per lookup; a nameserver given replaces the system's (port 53).
class QtDnsResolver : public DnsResolver {
public:
    static constexpr std::chrono::milliseconds kLimit{3000};
    explicit QtDnsResolver(const QHostAddress &nameserver = QHostAddress(), std::chrono::milliseconds limit = kLimit);
    ~QtDnsResolver() override;
    void lookup(Type type, const QString &name, Done done) override;

private:
    QHostAddress m_nameserver;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<QObject> m_lookups; // owns the lookups under way: they die with the resolver
};

// The domain of the sender address (SmtpUserName); empty when it is not an address.
QString senderDomain(const QString &senderAddress);

// The verdicts of one answer each.
CheckLine spfCheck(const QString &domain, const DnsResolver::Answer &txt);
CheckLine dmarcCheck(const QString &domain, const DnsResolver::Answer &txt);
// selector empty: not checked.
CheckLine dkimCheck(const QString &domain, const QString &selector, const DnsResolver::Answer &txt);
CheckLine mxCheck(const QString &domain, const DnsResolver::Answer &mx);

// The whole list: the offline lines as given, then SPF, DMARC, DKIM and MX of the sender domain, each
// pending until its answer comes. The lookups start when it is made.
class PreSendChecks : public common::CheckFeed {
public:
    PreSendChecks(QList<CheckLine> offline, std::unique_ptr<DnsResolver> resolver, const QString &senderAddress,
                  const QString &dkimSelector);
    QList<CheckLine> lines() const override { return m_lines; }
    bool finished() const override;
    // Adds the one-click unsubscribe line last (none without UnsubscribeUrl), pending while the
    // service is asked.
    void addOneClickCheck(const OneClickInput &in, std::unique_ptr<HealthProbe> probe);

private:
    void set(qsizetype index, const CheckLine &line);

    QList<CheckLine> m_lines;
    std::unique_ptr<DnsResolver> m_resolver;
    std::unique_ptr<HealthProbe> m_probe;
};

} // namespace campaign
