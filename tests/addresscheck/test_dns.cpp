/*
 * Runs domain lookups and the whole address check against a DNS server on this machine that
 * answers from a JSON table. The first tests drive the resolver alone: its verdicts, its limit on
 * open questions, a bad server setting and a stop. The later ones fill a temporary database with
 * contacts, run the check, and read back the verdicts and domain answers it kept. Time in the
 * check comes from a clock the test sets, so answers can expire without waiting.
 */
#include "fake_operator.h"
#include "mail_dns_peer.h"
#include "tempdb.h"

#include <addresscheck/check.h>
#include <addresscheck/domains.h>
#include <addresscheck/resolver.h>
#include <store/filter.h>

#include <gtest/gtest.h>

#include <QMap>

using namespace Qt::StringLiterals;
using addresscheck::DomainVerdict;

namespace {

// A slow answer past the test's time limit, one well within it, a failing server, a null MX, a
// domain that does not exist, one with addresses only, and a typo.
QByteArray table(int many)
{
    // Each generated entry ends in a comma, so the fixed names can follow directly; with many = 0
    // the object simply starts at empresa.test.
    QByteArray names;
    for (int i = 0; i < many; ++i)
        names += "\"d" + QByteArray::number(i) + ".muitos.test\": {\"MX\": [[10, \"mx.muitos.test\"]]},\n";
    // lento.test takes 4 seconds against the 1.5 second limit most tests use, and devagar.test
    // 0.3. naoexiste.test is in no list, which makes it the domain that does not exist, while
    // vazio.test is listed with no records: the two must give different verdicts.
    return R"({"names": {)" + names + R"(
  "empresa.test": {"MX": [[20, "mx2.empresa.test"], [10, "mx1.empresa.test"]]},
  "nullmx.test": {"MX": [[0, "."]]},
  "soendereco.test": {"A": ["192.0.2.7"]},
  "so6.test": {"AAAA": ["2001:db8::7"]},
  "vazio.test": {},
  "lento.test": {"MX": [[10, "mx.lento.test"]]},
  "devagar.test": {"MX": [[10, "mx.devagar.test"]]},
  "hotmial.com": {"A": ["192.0.2.9"]},
  "uol.com.br": {"MX": [[10, "mx.uol.com.br"]]},
  "bol.com.br": {"MX": [[10, "mx.bol.com.br"]]}
 },
 "slow": {"lento.test": 4, "devagar.test": 0.3, "*.muitos.test": 0.2},
 "servfail": ["quebrado.test"]})";
}

// Gathers the verdicts by domain and expects the lookup to run to its end; the empty last argument
// means that nothing asks it to stop. The details of the answers are dropped here.
QMap<QString, DomainVerdict> lookUp(const QString &server, const QStringList &domains, int parallel = 50)
{
    addresscheck::DomainResolver resolver({server, parallel, std::chrono::milliseconds(1500)});
    QMap<QString, DomainVerdict> out;
    EXPECT_TRUE(resolver.lookUp(
        domains, [&](const QString &d, const addresscheck::DomainAnswer &a) { out.insert(d, a.verdict); }, {}));
    return out;
}

} // namespace

// What each kind of answer means, a server that fails or is not there never meaning "no mail", and
// never more than 50 questions open at once.
TEST(DomainLookups, VerdictsFromALoopbackServer)
{
    REQUIRE_DNS_ADDRESS(address);
    fixtures::MailDnsPeer dns(*address, table(120));
    // First, while no question given up on (lento.test) still sleeps in the server.
    QStringList many;
    for (int i = 0; i < 120; ++i)
        many << u"d%1.muitos.test"_s.arg(i);
    // 120 questions with room for 50 need at least three rounds, and each answer is held back 0.2
    // seconds, so questions really do overlap and the peak says something about the limit.
    const QMap<QString, DomainVerdict> all = lookUp(dns.address(), many);
    EXPECT_EQ(all.size(), 120);
    EXPECT_EQ(all.values().count(DomainVerdict::MailServers), 120);
    EXPECT_LE(dns.peakOpen(), 50);

    const QMap<QString, DomainVerdict> got =
        lookUp(dns.address(), {u"empresa.test"_s, u"nullmx.test"_s, u"naoexiste.test"_s, u"soendereco.test"_s,
                               u"so6.test"_s, u"vazio.test"_s, u"lento.test"_s, u"devagar.test"_s, u"quebrado.test"_s});
    // lento.test runs out of time and quebrado.test gets a server failure; both are Unverified,
    // since neither answer tells whether the domain takes mail. Comparing whole maps also catches
    // a domain that was never reported.
    const QMap<QString, DomainVerdict> expected{
        {u"empresa.test"_s, DomainVerdict::MailServers},   {u"nullmx.test"_s, DomainVerdict::NullMx},
        {u"naoexiste.test"_s, DomainVerdict::NoSuchDomain}, {u"soendereco.test"_s, DomainVerdict::AddressOnly},
        {u"so6.test"_s, DomainVerdict::AddressOnly},       {u"vazio.test"_s, DomainVerdict::NoRecords},
        {u"lento.test"_s, DomainVerdict::Unverified},      {u"devagar.test"_s, DomainVerdict::MailServers},
        {u"quebrado.test"_s, DomainVerdict::Unverified}};
    EXPECT_EQ(got, expected);

    // A resolver of its own, because the helper keeps the verdict only and the name of the mail
    // server is in the detail.
    addresscheck::DomainResolver resolver({dns.address(), 50, std::chrono::milliseconds(1500)});
    QString mx;
    resolver.lookUp({u"empresa.test"_s}, [&](const QString &, const addresscheck::DomainAnswer &a) { mx = a.detail; }, {});
    // The table lists mx2 first with preference 20 and mx1 second with 10; the lower number is
    // preferred in MX records, so the order of the list must not decide.
    EXPECT_EQ(mx, u"mx1.empresa.test"_s);


    // Nobody on the address: nothing is known.
    QString otherWhy;
    const std::optional<QString> nobody = fixtures::MailDnsPeer::freeAddress(otherWhy);
    ASSERT_TRUE(nobody);
    EXPECT_EQ(lookUp(*nobody, {u"empresa.test"_s}), (QMap<QString, DomainVerdict>{{u"empresa.test"_s, DomainVerdict::Unverified}}));
}

// The constructor itself must refuse a host name, before any lookup, and its message must begin
// with the setting's name so that the user knows which value to correct.
TEST(DomainLookups, AServerThatIsNotAnAddressNamesTheSetting)
{
    try {
        addresscheck::DomainResolver resolver({u"dns.example"_s});
        FAIL() << "no error";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().startsWith(u"DnsServidor: "_s)) << e.message().toStdString();
    }
}

TEST(DomainLookups, AStopEndsTheOpenLookups)
{
    REQUIRE_DNS_ADDRESS(address);
    fixtures::MailDnsPeer dns(*address, table(0));
    // The limit of 5 seconds is longer than the 4 that lento.test takes, so a timeout cannot end
    // the lookup before the stop does.
    addresscheck::DomainResolver resolver({dns.address(), 50, std::chrono::milliseconds(5000)});
    int told = 0;
    // Counts calls of the keep-going function only once an answer is in, as told == 0
    // short-circuits the test before it. The first two calls after that return true and the third
    // returns false, which is the stop.
    int passes = 0;
    // The stop comes after the quick answer is in, while the slow one is still out.
    const bool done = resolver.lookUp(
        {u"empresa.test"_s, u"lento.test"_s}, [&](const QString &, const addresscheck::DomainAnswer &) { ++told; },
        [&] { return told == 0 || ++passes < 3; });
    EXPECT_FALSE(done);
    // Only empresa.test was told: a lookup cut off by the stop is not reported, not even as
    // Unverified.
    EXPECT_EQ(told, 1);
}

namespace {

// A temporary database with 13 contacts and what the check needs around it. temp is declared
// before db, so it is built first and destroyed last, after the connection that uses it.
struct CheckedBase {
    TempDatabase temp;
    store::Database db;
    FakeStatus status;
    FakeBar bar;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    // The time the check sees. Tests move it by assignment.
    QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(10, 0));

    CheckedBase()
    {
        db.setParams(temp.params());
        QStringList rows;
        int n = 0;
        // The 13 contacts share 9 domains: empresa.test serves four of them, and "sem arroba" has
        // none. Counts and maps in the tests below depend on this list, so a new address here
        // changes them.
        for (const char *email : {"fulano@empresa.test", "a@nullmx.test", "b@naoexiste.test", "c@lento.test",
                                  "d@quebrado.test", "e@gmial.com", "f@uol.com.br", "g@bol.com.br", "postmaster@empresa.test",
                                  "Joao@empresa.test", "joao@empresa.test", "sem arroba", "h@hotmial.com"})
            rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', '%2')"_s.arg(++n, 14, 10, QLatin1Char('0')).arg(
                        QString::fromLatin1(email));
        temp.exec(rows);
    }

    addresscheck::CheckOutcome check(const QString &server)
    {
        addresscheck::AddressCheckContext c{db, status, bar, dialogs, events, {server, 50, std::chrono::milliseconds(1500)}};
        // Reads now at each call and not once, so a later check on the same object sees the time
        // the test has set since.
        c.clock = [this] { return now; };
        return addresscheck::checkAddresses(c);
    }

    // Returns the first two columns as key and value, trimmed so that padding does not enter the
    // comparison. Rows with the same key would collapse into the last one, so the query should
    // give a key that is unique.
    QMap<QString, QString> kept(const QString &sql)
    {
        QMap<QString, QString> out;
        for (const store::Row &r : db.queryAll(sql))
            out.insert(r.value(0).toString().trimmed(), r.value(1).toString().trimmed());
        return out;
    }
};

} // namespace

// The whole check over every contact through the server the setting names: the verdicts kept by
// address, the answers kept by domain, and those answers asked again only once they have expired.
TEST(AddressCheckJob, KeepsVerdictsAndAnswersForTheirTimes)
{
    REQUIRE_DNS_ADDRESS(address);
    CheckedBase base;
    {
        // The server lives only inside this block; the checks after it must manage with the kept
        // answers.
        fixtures::MailDnsPeer dns(*address, table(0));
        const addresscheck::CheckOutcome first = base.check(dns.address());
        EXPECT_EQ(first.ending.end, common::JobEnd::Completed);
        EXPECT_EQ(first.counts.fields, 13);
        // One question for each domain, not for each field: 13 fields, 9 domains. The two
        // unverified are lento.test and quebrado.test.
        EXPECT_EQ(first.counts.asked, 9);
        EXPECT_EQ(first.counts.unverified, 2);
    }
    // A null SUGESTAO makes the joined text null, which coalesce turns into nothing, so a row
    // reads "N" or "E gmail.com". The five contacts missing here have no problem and so no row:
    // fulano, the two with unverified domains, and those at uol.com.br and bol.com.br.
    EXPECT_EQ(base.kept(u"select EMAIL, PROBLEMA || coalesce(' ' || SUGESTAO, '') from CMP_EMAILS_VERIFICACAO"_s),
              (QMap<QString, QString>{{u"a@nullmx.test"_s, u"N"_s},
                                      {u"b@naoexiste.test"_s, u"N"_s},
                                      {u"e@gmial.com"_s, u"E gmail.com"_s},
                                      {u"h@hotmial.com"_s, u"E hotmail.com"_s},
                                      {u"postmaster@empresa.test"_s, u"F"_s},
                                      {u"Joao@empresa.test"_s, u"D"_s},
                                      {u"joao@empresa.test"_s, u"D"_s},
                                      {u"sem arroba"_s, u"I"_s}}));
    // Unverified answers are kept too, as T, so that a check soon afterwards does not ask again.
    EXPECT_EQ(base.kept(u"select DOMINIO, RESULTADO from CMP_DOMINIOS"_s),
              (QMap<QString, QString>{{u"empresa.test"_s, u"M"_s}, {u"nullmx.test"_s, u"N"_s},
                                      {u"naoexiste.test"_s, u"X"_s}, {u"lento.test"_s, u"T"_s},
                                      {u"quebrado.test"_s, u"T"_s}, {u"gmial.com"_s, u"X"_s},
                                      {u"uol.com.br"_s, u"M"_s}, {u"bol.com.br"_s, u"M"_s},
                                      {u"hotmial.com"_s, u"A"_s}}));
    // Only the answers N and X count as taking no mail. hotmial.com has an address (A) and the T
    // domains are unknown, so mail to them is not ruled out.
    EXPECT_EQ(addresscheck::domainsTakingNoMail(base.db, base.now),
              (QSet<QString>{u"nullmx.test"_s, u"naoexiste.test"_s, u"gmial.com"_s}));

    // No server now: what is kept serves, and only what expired is asked (and not known again).
    QString why;
    const QString nobody = fixtures::MailDnsPeer::freeAddress(why).value_or(QString());
    // Seconds after the first check, and how many domains must be asked again. At once, none;
    // after 3601 seconds, the two unverified ones; after 31 days, all nine. An unknown answer thus
    // expires much sooner than a definite one.
    struct {
        qint64 later;
        int asked;
    } const steps[] = {{0, 0}, {3601, 2}, {31LL * 24 * 3600, 9}};
    const QDateTime start = base.now;
    for (const auto &s : steps) {
        // Each step counts from the same start, so the offsets do not add up.
        base.now = start.addSecs(s.later);
        EXPECT_EQ(base.check(nobody).counts.asked, s.asked) << s.later;
    }
    // Not known any more, nothing is said against them; the others' verdicts stay.
    EXPECT_EQ(base.kept(u"select EMAIL, PROBLEMA from CMP_EMAILS_VERIFICACAO where PROBLEMA = 'N'"_s),
              (QMap<QString, QString>{}));
    // The last step asked all nine domains with nobody answering, so the earlier N and X results
    // have given way to unknown ones and block no domain.
    EXPECT_TRUE(addresscheck::domainsTakingNoMail(base.db, base.now).isEmpty());
}

// The function returns the domain to name as the reason, or an empty string if the field can still
// be mailed. The match ignores case, and with two dead domains the first in the field is named;
// one usable domain is enough to clear the field.
TEST(AddressCheckJob, AFieldIsMailedNowhereOnlyWhenEveryDomainTakesNoMail)
{
    const QSet<QString> noMail{u"nullmx.test"_s, u"sumiu.test"_s};
    EXPECT_EQ(addresscheck::noMailDomainOfField(u"a@NullMx.test"_s, noMail), u"nullmx.test"_s);
    EXPECT_EQ(addresscheck::noMailDomainOfField(u"a@nullmx.test; b@sumiu.test"_s, noMail), u"nullmx.test"_s);
    EXPECT_EQ(addresscheck::noMailDomainOfField(u"a@nullmx.test; b@empresa.test"_s, noMail), QString());
    EXPECT_EQ(addresscheck::noMailDomainOfField(u"a@empresa.test"_s, noMail), QString());
}

// The checklist's counts come from the kept verdicts of the listed contacts only, one per contact
// (two contacts sharing a field count twice), and a base never checked says so.
TEST(AddressCheckJob, ListedContactsCountedByProblemOnTheServer)
{
    CheckedBase base;
    base.temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, ESTADO) values ('99', 'e@gmial.com', 'RS')"_s,
                    u"update CMP_EMAILS set ESTADO = 'SC' where EMAIL in ('a@nullmx.test', 'postmaster@empresa.test')"_s});
    const QString everyone = store::listingQuery(u" where EMAIL is not null "_s);
    // Nothing has used this connection yet: the constructor only set its parameters and filled the
    // tables through temp.
    base.db.ensureConnection();
    std::optional<addresscheck::ListedProblems> listed = addresscheck::listedProblems(base.db, everyone, base.events);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->everChecked);

    // Writes an answer and the verdicts directly, in place of a run of the check, so this test
    // needs no DNS server.
    addresscheck::keepAnswer(base.db, u"nullmx.test"_s, {DomainVerdict::NullMx, {}}, base.now);
    for (const auto &[email, letter] : {std::pair{"a@nullmx.test", "N"}, std::pair{"e@gmial.com", "E"},
                                        std::pair{"postmaster@empresa.test", "F"}, std::pair{"Joao@empresa.test", "D"},
                                        std::pair{"joao@empresa.test", "D"}, std::pair{"sem arroba", "I"}})
        base.db.prepare(u"insert into CMP_EMAILS_VERIFICACAO (EMAIL, PROBLEMA, VERIFICADO_EM) values (?, ?, ?)"_s)
            .execute({QString::fromLatin1(email), QString::fromLatin1(letter), base.now});
    const struct {
        const char *condition;
        addresscheck::ProblemCounts expected;
    } cases[] = {
        {" where EMAIL is not null ", {1, 1, 2, 1, 2}},
        {" where EMAIL is not null  and ESTADO = 'SC'", {0, 1, 0, 1, 0}},
        {" where EMAIL is not null  and ESTADO = 'RS'", {0, 0, 1, 0, 0}},
        {" where EMAIL is not null  and ESTADO = 'AM'", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        listed = addresscheck::listedProblems(base.db, store::listingQuery(QString::fromLatin1(c.condition)), base.events);
        ASSERT_TRUE(listed);
        // Holds for AM as well, where no contact is listed: having been checked is a matter of the
        // whole base, so all zeros there mean no problems and not that no check was made.
        EXPECT_TRUE(listed->everChecked);
        EXPECT_EQ(listed->contacts, c.expected);
    }
}
