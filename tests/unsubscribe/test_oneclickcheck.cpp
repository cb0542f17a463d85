/*
 * Tests the checklist's one-click line first as a pure verdict and then with real sockets.
 * oneClickLine() gets the addresses, the journal's last reading, the present time and the answer
 * so far, so the table of cases needs neither network nor clock. The second test lets
 * QtHealthProbe ask a live service and three addresses that fail; OneClickChecks holds the checks
 * and waitFinished() turns the event loop until the answer or the time limit arrives.
 */
#include "scripted_dns.h"
#include "service_fixture.h"

#include <sending/checklist.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using campaign::CheckLine;
using campaign::OneClickInput;

namespace {

// A fixed present, so the dates in the expected texts are exact: two hours earlier reads as
// 17/12/2026 13:00.
const QDateTime kNow(QDate(2026, 12, 17), QTime(15, 0));
const QString kService = u"https://sair.torvel-exemplo.com.br"_s;
const QString kPage = kService + u"/d/{token}"_s;

// Takes events until every line has its answer; a test that hangs here fails instead.
bool waitFinished(const common::CheckFeed &checks, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    // The answer and the probe's time limit both arrive as events, so a plain sleep here would
    // never see the checks finish.
    while (!checks.finished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked again rather than inferred from the deadline: an answer taken in the last turn still
    // counts.
    return checks.finished();
}

// The checks with the one-click line alone after the DNS lines of a sender that is no address,
// which have their verdict at once.
struct OneClickChecks {
    campaign::PreSendChecks checks{{}, std::make_unique<fixtures::ScriptedDnsResolver>(), u"vendas"_s, QString()};
    int changes = 0;
    OneClickChecks(const OneClickInput &in, std::chrono::milliseconds limit)
    {
        // Set before the line is added, so that no change is missed. The lambda holds this
        // object's address, so the object must stay where it was built.
        checks.changed = [this] { ++changes; };
        checks.addOneClickCheck(in, std::make_unique<campaign::QtHealthProbe>(limit));
    }
    // The one-click line was added after the DNS lines, so it is the last one.
    CheckLine line() const { return checks.lines().constLast(); }
};

} // namespace

// The verdict from the page's address, the service's answer and the journal's last reading: OK only
// for the service's own page, answering, with its journal read within a day.
TEST(OneClickCheck, VerdictFromTheAddressTheAnswerAndTheJournal)
{
    const QDateTime recent = kNow.addSecs(-2 * 3600);
    // One hour beyond the day allowed: 16/12/2026 14:00 against a present of 17/12/2026 15:00.
    const QDateTime stale = kNow.addSecs(-25 * 3600);
    struct Case {
        const char *name;
        QString page;
        QString service;
        QDateTime read;
        // Empty while the service has not answered yet, false when it failed to, true when it
        // answered.
        std::optional<bool> answered;
        CheckLine::Verdict verdict;
        // Parts the line's text must contain; an empty list leaves the wording unchecked.
        QStringList says;
    };
    const Case cases[] = {
        {"the service's page, answering, read lately", kPage, kService, recent, true, CheckLine::Ok,
         {u"responde em https://sair.torvel-exemplo.com.br/saude"_s, u"lido em 17/12/2026 13:00"_s}},
        {"a service under a path, its address typed with a slash and capitals",
         u"https://Sair.Torvel-Exemplo.com.br:443/avisora/d/{token}"_s, u"https://sair.torvel-exemplo.com.br/avisora/"_s,
         recent, true, CheckLine::Ok, {u"/avisora/saude"_s}},
        {"the window through a tunnel to this machine", kPage, u"http://127.0.0.1:8480"_s, recent, true, CheckLine::Ok,
         {u"http://127.0.0.1:8480/saude"_s}},
        {"still asking", kPage, kService, recent, std::nullopt, CheckLine::Pendente, {}},
        {"the journal read more than a day ago", kPage, kService, stale, true, CheckLine::Falha,
         {u"lido pela última vez em 16/12/2026 14:00"_s, u"\"Ler Retornos\""_s}},
        {"the journal never read", kPage, kService, QDateTime(), true, CheckLine::Falha, {u"nunca foi lido"_s}},
        {"the service silent", kPage, kService, recent, false, CheckLine::Falha,
         {u"não respondeu em https://sair.torvel-exemplo.com.br/saude"_s}},
        {"silent and never read", kPage, kService, QDateTime(), false, CheckLine::Falha,
         {u"não respondeu"_s, u"nunca foi lido"_s}},
        {"a page of another host", u"https://www.torvel-exemplo.com.br/d/{token}"_s, kService, recent, true,
         CheckLine::Atencao, {u"não é https://sair.torvel-exemplo.com.br/d/{token}"_s}},
        {"another port", u"https://sair.torvel-exemplo.com.br:8443/d/{token}"_s, kService, recent, true,
         CheckLine::Atencao, {u"UnsubscribeServiceUrl"_s}},
        {"another path", u"https://sair.torvel-exemplo.com.br/sair/d/{token}"_s, kService, recent, true,
         CheckLine::Atencao, {u"UnsubscribeServiceUrl"_s}},
        {"the address in the page's address", kService + u"/d/{email}"_s, kService, recent, true, CheckLine::Atencao,
         {u"UnsubscribeServiceUrl"_s}},
        {"a query after the token", kPage + u"?x=1"_s, kService, recent, true, CheckLine::Atencao, {}},
        {"a tunnel, but not the service's page", u"https://www.torvel-exemplo.com.br/sair?t={token}"_s,
         u"http://127.0.0.1:8480"_s, recent, true, CheckLine::Atencao, {}},
        {"no service", kPage, QString(), recent, true, CheckLine::Atencao,
         {u"instale avisora-descadastro e informe UnsubscribeServiceUrl"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OneClickInput in{c.page, c.service, c.read, kNow};
        const CheckLine line = campaign::oneClickLine(in, c.answered);
        EXPECT_EQ(line.title, u"Descadastro com um clique"_s);
        EXPECT_EQ(common::verdictText(line.verdict), common::verdictText(c.verdict)) << line.text.toStdString();
        for (const QString &part : c.says)
            EXPECT_TRUE(line.text.contains(part)) << line.text.toStdString() << " lacks " << part.toStdString();
        // The expected Atencao cases are settled by the addresses alone, so there the service need
        // not be asked; the other verdicts depend on its answer.
        EXPECT_EQ(campaign::needsHealthProbe(in), c.verdict != CheckLine::Atencao);
        if (c.verdict != CheckLine::Ok && c.verdict != CheckLine::Pendente) {
            EXPECT_FALSE(line.text.isEmpty()) << "says what to do";
        }
    }
}

// The service is asked through the event loop: the line is pending when the checks are handed to the
// window, and has its verdict from the service's /saude after. No answer within the time limit, a
// refused connection, or another status than 200 fail the line.
TEST(OneClickCheck, AsksTheServiceThroughTheEventLoop)
{
    unsubscribe_test::Service service;
    ASSERT_TRUE(service.start());
    const QString base = u"http://127.0.0.1:%1"_s.arg(service.port());
    {
        // The closing slash must not end up doubled in the address asked, or the service would not
        // recognise the path.
        OneClickChecks c({kPage, base + u'/', kNow.addSecs(-60), kNow}, std::chrono::milliseconds(20000));
        // No events have been taken since the constructor, so the answer cannot have arrived yet.
        EXPECT_EQ(c.line().verdict, CheckLine::Pendente) << "the lines are shown before the service answers";
        EXPECT_FALSE(c.checks.finished());
        ASSERT_TRUE(waitFinished(c.checks));
        EXPECT_EQ(c.line().verdict, CheckLine::Ok) << c.line().text.toStdString();
        // One call in all, covering both the adding of the line and its verdict.
        EXPECT_EQ(c.changes, 1);
    }

    // A server that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> held;
    // Taking the connection without writing to it leaves the probe waiting until its own limit.
    // The sockets are children of the server, which deletes them.
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held << silent.nextPendingConnection(); });
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // Read before close(), after which the server no longer reports a port. Nothing of this test
    // listens there any more, so a connection is refused.
    const quint16 nobody = closed.serverPort();
    closed.close();
    const struct {
        const char *name;
        QString service;
    } failing[] = {
        {"no answer in time", u"http://127.0.0.1:%1"_s.arg(silent.serverPort())},
        {"nothing listening", u"http://127.0.0.1:%1"_s.arg(nobody)},
        {"404: not the service's root", base + u"/outro"_s},
    };
    for (const auto &f : failing) {
        SCOPED_TRACE(f.name);
        // The probe's 500 ms are far below the 20 seconds waitFinished() allows, so the silent
        // server ends as a verdict and not as a test that ran out of time.
        OneClickChecks c({kPage, f.service, kNow.addSecs(-60), kNow}, std::chrono::milliseconds(500));
        EXPECT_EQ(c.line().verdict, CheckLine::Pendente);
        ASSERT_TRUE(waitFinished(c.checks));
        EXPECT_EQ(c.line().verdict, CheckLine::Falha) << c.line().text.toStdString();
        EXPECT_TRUE(c.line().text.contains(u"não respondeu em %1/saude"_s.arg(f.service))) << c.line().text.toStdString();
    }
    // Shows that the first case failed by silence after a connection, not by a refused one.
    EXPECT_FALSE(held.isEmpty()) << "the silent server was asked";

    // Without UnsubscribeUrl there is no line: the header line asks for it.
    campaign::PreSendChecks none({}, std::make_unique<fixtures::ScriptedDnsResolver>(), u"vendas"_s, QString());
    // The DNS lines are there already, so the count is compared with itself and not with zero.
    const qsizetype before = none.lines().size();
    none.addOneClickCheck({QString(), base, kNow, kNow}, std::make_unique<campaign::QtHealthProbe>());
    EXPECT_EQ(none.lines().size(), before);
}
