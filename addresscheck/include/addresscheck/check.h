#pragma once

#include <addresscheck/resolver.h>
#include <common/job.h>
#include <common/operator.h>
#include <store/database.h>
#include <store/listing.h>

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

// The check of contacts' addresses before they are mailed: each address's form, its domain's mail
// servers (each domain asked once), a likely slip on a common provider's domain, role mailboxes, and
// the same address written in another letter case. What it finds is kept by address
// (CMP_EMAILS_VERIFICACAO) for the grid and the filter.
namespace addresscheck {

// The most serious finding of a contact's field; the letters are kept in the base.
enum class AddressProblem : char {
    None = 0,
    Invalid = 'I',       // not an address SMTP takes
    NoMailServer = 'N',  // the domain is confirmed to take no mail
    Typo = 'E',          // one edit from a common provider's domain, which it is not
    Role = 'F',          // postmaster@, abuse@, noreply@…
    CaseDuplicate = 'D', // the same address elsewhere in other letter case
};
AddressProblem problemFromLetter(QChar letter);

struct FieldVerdict {
    AddressProblem problem = AddressProblem::None;
    QString suggestion; // the provider's domain for Typo
    bool operator==(const FieldVerdict &) const = default;
};

// The domains the addresses of these fields name (lower case, once each), and the lower-case
// addresses written in more than one way among them.
struct FieldsSurvey {
    QStringList domains;
    QSet<QString> caseDuplicates;
};
FieldsSurvey survey(const QStringList &fields);

// A field's verdict from its text, its domains' answers (a domain without one is not known) and the
// survey's duplicates.
FieldVerdict judgeField(const QString &field, const QHash<QString, DomainAnswer> &domains,
                        const QSet<QString> &caseDuplicates);

// The kept verdicts with a problem, by the field as the contact holds it. Without the table, none.
QHash<QString, FieldVerdict> keptVerdicts(store::Database &db);

struct AddressCheckContext {
    store::Database &db;
    common::StatusText &status;
    common::ProgressBar &bar;
    common::Dialogs &dialogs;
    common::EventPump &events;
    ResolverSettings dns;
    // The listed contacts; without a listing, the contacts of `condition` (" where ..." over
    // CMP_EMAILS, a saved segment's), and every contact of the base when that is empty too.
    store::Listing *listing = nullptr;
    QString condition;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
};

// How many fields (or contacts) have each problem.
struct ProblemCounts {
    int invalid = 0;
    int noMailServer = 0;
    int typo = 0;
    int role = 0;
    int caseDuplicate = 0;
    void add(AddressProblem p, int n = 1);
    int of(AddressProblem p) const;
    bool operator==(const ProblemCounts &) const = default;
};

struct CheckCounts {
    int fields = 0;
    int domains = 0;   // distinct domains
    int asked = 0;     // of them, looked up now (the others were kept)
    int unverified = 0;
    ProblemCounts problems;
};

struct CheckOutcome {
    common::JobResult ending;
    CheckCounts counts;
};

// What the kept verdicts say of the contacts of a listing query ("select * from CMP_EMAILS where ...").
struct ListedProblems {
    bool everChecked = false; // an address check has kept a domain's answer on this base
    ProblemCounts contacts;
};
// Counted on the server as a call lent the connection (store::runBeside), the window taking its events
// meanwhile; nothing when a stop ended it.
std::optional<ListedProblems> listedProblems(store::Database &db, const QString &listingSql, common::EventPump &events);

// The job: reads the fields, looks up what the base does not know, keeps the answers and the verdicts.
CheckOutcome checkAddresses(AddressCheckContext &c);

} // namespace addresscheck
