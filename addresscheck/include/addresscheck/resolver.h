#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// Whether a domain takes mail, asked of DNS: its MX records, then its addresses (A, AAAA) as SMTP falls
// back to them. Many domains at once over one resolver that tells a domain that does not exist from a
// server that failed, each lookup with a time limit of its own.
namespace addresscheck {

// What a domain's lookup found. The letters are the ones kept in the base.
enum class DomainVerdict : char {
    MailServers = 'M',  // MX records naming servers
    AddressOnly = 'A',  // no MX, but an A or AAAA record: mail goes to that address
    NullMx = 'N',       // the single MX "." (RFC 7505): the domain says it takes no mail
    NoSuchDomain = 'X', // NXDOMAIN
    NoRecords = 'V',    // the domain exists with no MX, A or AAAA record
    Unverified = 'T',   // a time-out or a failed server: nothing is known
};

// A confirmed answer that the domain takes no mail.
bool acceptsNoMail(DomainVerdict verdict);
bool isConfirmed(DomainVerdict verdict);
// The verdict of a letter kept in the base; Unverified for anything else.
DomainVerdict verdictFromLetter(QChar letter);

struct DomainAnswer {
    DomainVerdict verdict = DomainVerdict::Unverified;
    // The preferred mail server for MailServers; the resolver's reason for Unverified.
    QString detail;
};

struct ResolverSettings {
    // An IP address whose port 53 answers; empty: the system's resolvers.
    QString server;
    int parallel = 50;
    std::chrono::milliseconds timeout{5000};
};

class DomainResolver {
public:
    // Throws common::Error naming DnsServidor when the server is not an IP address.
    explicit DomainResolver(const ResolverSettings &settings);
    ~DomainResolver();
    DomainResolver(const DomainResolver &) = delete;
    DomainResolver &operator=(const DomainResolver &) = delete;

    using Answered = std::function<void(const QString &domain, const DomainAnswer &answer)>;
    // Looks each domain up, at most `parallel` at a time, and tells each answer as it comes.
    // keepGoing runs between waits of at most 20 ms; false ends the lookups still open, which are not
    // told. Returns false when stopped.
    bool lookUp(const QStringList &domains, const Answered &answered, const std::function<bool()> &keepGoing);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace addresscheck
