// The address check over 1,000,000 contacts spread over 20,000 domains, against a DNS server on a
// loopback address (tests/peers/mail_dns_server.py, port 53, so run as root): the lookups alone, 50 at
// once (lookups/s), then the whole check with nothing kept, then again with every answer kept; last, the
// checklist's count of the findings among every listed contact, beside a bare count of the listing.
#include "fake_operator.h"
#include "mail_dns_peer.h"
#include "tempdb.h"

#include <addresscheck/check.h>
#include <addresscheck/resolver.h>
#include <store/filter.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Prepares a local DNS server and a temporary database, then times the domain lookups, two whole
// checks and a count of findings, printing a line for each. The order matters: the second check
// runs on what the first left in the database, and the findings are inserted only after both, so
// they can't affect the checks. The DNS server object lives until main ends because the checks ask
// it too.
constexpr int kContacts = 1000000;
// Contacts are dealt out by remainder, so each domain gets 1,000,000 / 20,000 = 50 of them.
constexpr int kDomains = 20000;

QString domain(int i)
{
    return u"d%1.bench.test"_s.arg(i);
}

QByteArray table()
{
    // Builds the server's JSON by hand, with a comma before each entry but the first: {"names":
    // {"d0.bench.test": {"MX": [[10, "mx.bench.test"]]}, ...}}.
    QByteArray names;
    for (int i = 0; i < kDomains; ++i)
        names += (i ? ",\n\"" : "\"") + domain(i).toLatin1() + "\": {\"MX\": [[10, \"mx.bench.test\"]]}";
    return "{\"names\": {" + names + "}}";
}

double seconds(const QElapsedTimer &t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString why;
    const std::optional<QString> address = fixtures::MailDnsPeer::freeAddress(why);
    if (!address) {
        std::fprintf(stderr, "cannot bind port 53 on a loopback address: %s\n", qPrintable(why));
        return 1;
    }
    fixtures::MailDnsPeer dns(*address, table());
    std::printf("DNS server on %s:53 with %d domains\n", qPrintable(*address), kDomains);

    QStringList domains;
    for (int i = 0; i < kDomains; ++i)
        domains << domain(i);
    {
        // Has its own block, so the resolver is gone before the database work starts.
        addresscheck::DomainResolver resolver({*address, 50});
        int answered = 0;
        QElapsedTimer t;
        t.start();
        resolver.lookUp(domains, [&](const QString &, const addresscheck::DomainAnswer &) { ++answered; }, {});
        std::printf("lookups alone, 50 at once: %d in %.2f s = %.0f lookups/s (peak open at the server: %d)\n", answered,
                    seconds(t), answered / seconds(t), dns.peakOpen());
    }

    TempDatabase temp;
    QElapsedTimer fill;
    fill.start();
    // The loop runs inside the database server as one statement, which avoids a round trip per
    // contact. LPAD makes the keys 14 characters wide, so 7 becomes 00000000000007.
    temp.exec({u"EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %1) DO BEGIN "
               "INSERT INTO CMP_EMAILS (CNPJ, EMAIL) VALUES (LPAD(:I, 14, '0'), 'c' || :I || '@d' || MOD(:I, %2) || "
               "'.bench.test'); I = I + 1; END END"_s.arg(kContacts).arg(kDomains)});
    std::printf("base of %d contacts made in %.1f s\n", kContacts, seconds(fill));

    store::Database db;
    db.setParams(temp.params());
    FakeStatus status;
    FakeBar bar;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    // The context is rebuilt for each pass but refers to the same database, which carries the
    // first pass's answers over to the second.
    for (const char *pass : {"nothing kept", "every answer kept"}) {
        addresscheck::AddressCheckContext c{db, status, bar, dialogs, events, {*address, 50}};
        QElapsedTimer t;
        t.start();
        const addresscheck::CheckOutcome o = addresscheck::checkAddresses(c);
        std::printf("whole check, %s: %d contacts, %d domains (%d looked up) in %.2f s = %.0f contacts/s\n", pass,
                    o.counts.fields, o.counts.domains, o.counts.asked, seconds(t), o.counts.fields / seconds(t));
    }
    // One contact in ten with a finding, as a base kept for years might hold.
    db.execute(u"EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %1) DO BEGIN "
               "INSERT INTO CMP_EMAILS_VERIFICACAO (EMAIL, PROBLEMA, VERIFICADO_EM) VALUES ('c' || :I || '@d' || "
               "MOD(:I, %2) || '.bench.test', 'F', CURRENT_TIMESTAMP); I = I + 10; END END"_s.arg(kContacts).arg(kDomains));
    // The loop above steps by 10, so 100,000 findings are committed here.
    db.commitRetaining();
    // Both timings below use this one query, so they cover the same rows.
    const QString listing = store::listingQuery(u" where EMAIL is not null "_s);
    QElapsedTimer bare;
    bare.start();
    const int listed = db.queryValue(u"select count(*) from (%1) L"_s.arg(listing)).toInt();
    // Read at once, because the timer keeps running during the measurement that follows.
    const double bareSeconds = seconds(bare);
    QElapsedTimer t;
    t.start();
    // If no result comes back, the line below prints -1 in place of the count.
    const std::optional<addresscheck::ListedProblems> found = addresscheck::listedProblems(db, listing, events);
    std::printf("checklist's count of findings among %d listed: %d role addresses in %.2f s (a bare count of the "
                "listing: %.2f s)\n",
                listed, found ? found->contacts.role : -1, seconds(t), bareSeconds);
    return 0;
}
