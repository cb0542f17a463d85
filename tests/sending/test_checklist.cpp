/*
 * Exercises the checklist a sender sees before a campaign goes out, which has two kinds of line.
 * Offline lines are computed in one call from a temporary database, a message and an input struct;
 * DNS lines start unanswered and fill in as a resolver replies through the Qt event loop. The
 * tests therefore run that loop until the checks report themselves finished, and only then compare
 * results. Most comparisons flatten the lines to "title: verdict" strings, so titles, verdicts,
 * order and count are checked together. The DNS side runs first against a scripted answer table
 * and at the end against a real responder process on the loopback network.
 */
#include "peer_process.h"
#include "scripted_dns.h"
#include "tempdb.h"

#include <sending/checklist.h>
#include <campaign/message.h>
#include <campaign/campaigns.h>
#include <mailer/recipients.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using campaign::CheckLine;
using fixtures::ScriptedDnsResolver;

namespace {

QStringList verdicts(const QList<CheckLine> &lines)
{
    // Comparing the flattened list also catches a line that is missing, extra or out of place, and
    // a failure prints readable text instead of structs.
    QStringList out;
    for (const CheckLine &l : lines)
        out << l.title + u": "_s + common::verdictText(l.verdict);
    return out;
}

// Takes events until every line has its answer; a test that hangs here fails instead.
bool waitFinished(const common::CheckFeed &checks, int ms = 10000)
{
    // The answers arrive as events, so sleeping here would never finish the checks. The 20 ms
    // passed to processEvents caps one pass, and the deadline is looked at between passes.
    QDeadlineTimer deadline(ms);
    while (!checks.finished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked again instead of returning false on expiry, so an answer delivered in the very last
    // pass still counts.
    return checks.finished();
}

const QString kDomain = u"torvel-exemplo.com.br"_s;
// Built from kDomain, which must stay above it: globals in one source file are initialised in the
// order they are written.
const QString kSender = u"vendas@"_s + kDomain;

} // namespace

// The DNS lines of the sender domain against an answer table: each verdict, and "não verificado"
// whenever the DNS does not answer.
TEST(PreSendChecks, DnsVerdictsFromTheAnswers)
{
    // Keys are the record type, a space and the name asked for; values are that name's records.
    // The SPF record sits second, behind an unrelated TXT record, so the check has to pick it out
    // instead of taking the first.
    const ScriptedDnsResolver::Table present{
        {u"TXT "_s + kDomain, {u"google-site-verification=abc"_s, u"v=spf1 include:_spf.provedor.test ~all"_s}},
        {u"TXT _dmarc."_s + kDomain, {u"v=DMARC1; p=reject; rua=mailto:dmarc@"_s + kDomain}},
        {u"TXT s1._domainkey."_s + kDomain, {u"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"_s}},
        {u"MX "_s + kDomain, {u"mx1.provedor.test"_s, u"mx2.provedor.test"_s}},
    };
    // Each entry is wrong in its own way: two SPF records at once, a DMARC policy of none, a TXT
    // record under the DKIM name that holds SPF text, and an MX entry with an empty list. Two SPF
    // records rate Falha, while having none at all, as in "nothing published", rates only Atenção.
    const ScriptedDnsResolver::Table doubtful{
        {u"TXT "_s + kDomain, {u"v=spf1 include:a.test -all"_s, u"v=spf1 include:b.test -all"_s}},
        {u"TXT _dmarc."_s + kDomain, {u"v=DMARC1; p=none"_s}},
        {u"TXT s1._domainkey."_s + kDomain, {u"v=spf1 -all"_s}},
        {u"MX "_s + kDomain, {}},
    };
    // A title carries the name that was looked up. Without a usable sender domain or selector
    // there is no such name, and the expected titles shrink to plain "SPF" or "DKIM".
    const QString spf = u"SPF de "_s + kDomain;
    const QString dmarc = u"DMARC de "_s + kDomain;
    const QString dkim = u"DKIM (s1._domainkey."_s + kDomain + u")"_s;
    const QString mx = u"MX de "_s + kDomain;
    struct Case {
        const char *name;
        ScriptedDnsResolver::Table table;
        bool reachable;
        QString selector;
        QString sender;
        QStringList expected;
    };
    // "no DNS" reuses the complete table with reachable set to false, so its verdicts can only
    // come from the failed lookups and not from absent records.
    const Case cases[] = {
        {"every record present", present, true, u"s1"_s, kSender,
         {spf + u": OK"_s, dmarc + u": OK"_s, dkim + u": OK"_s, mx + u": OK"_s}},
        {"nothing published", {}, true, u"s1"_s, kSender,
         {spf + u": Atenção"_s, dmarc + u": Atenção"_s, dkim + u": Falha"_s, mx + u": Falha"_s}},
        {"two SPF records, p=none, a key that is no key, no MX", doubtful, true, u"s1"_s, kSender,
         {spf + u": Falha"_s, dmarc + u": Atenção"_s, dkim + u": Falha"_s, mx + u": Falha"_s}},
        {"no DNS", present, false, u"s1"_s, kSender,
         {spf + u": não verificado"_s, dmarc + u": não verificado"_s, dkim + u": não verificado"_s,
          mx + u": não verificado"_s}},
        {"no DKIM selector", present, true, QString(), kSender,
         {spf + u": OK"_s, dmarc + u": OK"_s, u"DKIM: não verificado"_s, mx + u": OK"_s}},
        {"a sender that is no address", present, true, u"s1"_s, u"vendas"_s,
         {u"SPF: não verificado"_s, u"DMARC: não verificado"_s, u"DKIM: não verificado"_s, u"MX: não verificado"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto resolver = std::make_unique<ScriptedDnsResolver>(c.table, c.reachable);
        // Taken before the move, which leaves the unique_ptr empty. The resolver object itself
        // stays where it is, so its list of questions can still be read while checks is in scope.
        ScriptedDnsResolver &asked = *resolver;
        const QList<CheckLine> offline{{u"Ritmo"_s, CheckLine::Ok, u"sem limites"_s}};
        campaign::PreSendChecks checks(offline, std::move(resolver), c.sender, c.selector);
        int changes = 0;
        // Attached after construction, so the count below matches only if no answer is reported
        // from inside the constructor.
        checks.changed = [&] { ++changes; };
        EXPECT_EQ(checks.lines().first(), offline.first()) << "the offline lines come first, as given";
        // An ASSERT leaves the whole test, so the cases after a hanging one do not run.
        ASSERT_TRUE(waitFinished(checks));
        // mid(1) drops the one offline line handed in, leaving just the DNS lines.
        EXPECT_EQ(verdicts(checks.lines().mid(1)), c.expected);
        EXPECT_EQ(changes, asked.asked.size()) << "each answer is shown when it comes";
        // With no selector there is no DKIM name to build, so the line must settle as "não
        // verificado" without a question being sent.
        if (c.selector.isEmpty()) {
            EXPECT_FALSE(asked.asked.join(u' ').contains(u"_domainkey"_s));
        }
    }
}

// The lines that need no network, on a small database: what is there reads OK, what is missing or
// stale says what to do.
TEST(PreSendChecks, OfflineLinesFromTheDatabaseAndTheMessage)
{
    // A fixed clock, handed over in the input, against which the seeded dates are judged. The
    // results then do not depend on the day the test runs.
    const QDateTime now(QDate(2026, 12, 17), QTime(15, 0));
    struct Case {
        const char *name;
        QStringList seed;
        bool picture;
        QString unsubscribeUrl;
        int toSend;
        QDateTime pausedUntil;
        QStringList expected;
    };
    // In the second case each seeded run misses one condition for a valid test: run 1 started 30
    // hours before now, run 2 had nothing accepted, run 3 belongs to campaign 2, and run 4 is not
    // of type 'T'. The returns were last seen on the 10th, seven days back, against seven hours in
    // the first case. The second and third cases both lack an unsubscribe address, yet the header
    // line is Atenção where the picture exists and "não verificado" where it does not.
    const Case cases[] = {
        {"a base ready to send",
         {u"insert into CMP_CHAVES_RETORNO (ID, CHAVE, CRIADA_EM) values (1, 'k', '2026-01-01 10:00')"_s,
          u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, ACEITOS) values (1, 1, 'T', '2026-12-17 09:30', 1)"_s,
          u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('saiu@cliente.test')"_s,
          u"insert into CMP_ENVIOS_RETORNOS (ID, EMAIL, TIPO, LIDO_EM, CHAVE) values (1, 'x@cliente.test', 'B', "
          "'2026-12-17 08:00', 'c1')"_s},
         true, u"https://torvel-exemplo.com.br/sair?t={token}"_s, 12, QDateTime(),
         {u"Descadastro no cabeçalho: OK"_s, u"Imagens da campanha: OK"_s, u"Chave de retornos: OK"_s,
          u"Envio de teste: OK"_s, u"Contatos a enviar: OK"_s, u"Lista de bloqueio: OK"_s, u"Retornos: OK"_s,
          u"Ritmo: OK"_s}},
        {"a new base: no key, tests only refused, old or of another campaign, returns stale, paused",
         {u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, ACEITOS) values (1, 1, 'T', '2026-12-16 09:00', 1)"_s,
          u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, ACEITOS) values (2, 1, 'T', '2026-12-17 14:00', 0)"_s,
          u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, ACEITOS) values (3, 2, 'T', '2026-12-17 14:00', 1)"_s,
          u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, ACEITOS) values (4, 1, 'N', '2026-12-17 14:00', 9)"_s,
          u"insert into CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, VISTO_EM) values ('a@b', 'u1', 'O', '2026-12-10 08:00')"_s},
         true, QString(), 0, now.addSecs(5400),
         {u"Descadastro no cabeçalho: Atenção"_s, u"Imagens da campanha: OK"_s, u"Chave de retornos: Atenção"_s,
          u"Envio de teste: Atenção"_s, u"Contatos a enviar: Atenção"_s, u"Lista de bloqueio: Atenção"_s,
          u"Retornos: Atenção"_s, u"Ritmo: OK"_s, u"Pausa: Atenção"_s}},
        {"no picture, nothing listed, returns never read", {}, false, QString(), -1, QDateTime(),
         {u"Descadastro no cabeçalho: não verificado"_s, u"Imagens da campanha: Falha"_s,
          u"Chave de retornos: Atenção"_s, u"Envio de teste: Atenção"_s, u"Contatos a enviar: Atenção"_s,
          u"Lista de bloqueio: Atenção"_s, u"Retornos: Atenção"_s, u"Ritmo: OK"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase temp;
        temp.exec(c.seed);
        // Declared after temp, so it is destroyed first and the connection is gone before the
        // temporary database is.
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        QTemporaryDir pictures;
        if (c.picture) {
            // The QFile closes at the end of this block, which flushes the bytes before the checks
            // look for the picture. The content is no decodable image and the line is still
            // expected to read OK.
            QFile file(QDir(pictures.path()).filePath(campaign::campaignPictureFileName()));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("\xFF\xD8\xFF\xE0 not much of a picture");
        }
        campaign::CampaignMessage message(kSender, u"Torvel"_s, pictures.path());
        message.setUnsubscribe(QString(), c.unsubscribeUrl);
        message.setRecipients(mailer::parseAddressList(kSender));
        campaign::OfflineCheckInput in;
        in.toSend = c.toSend;
        in.pacingText = u"sem limites"_s;
        in.pausedUntil = c.pausedUntil;
        in.now = now;
        const QList<CheckLine> lines = campaign::offlineChecks(db, message, in);
        EXPECT_EQ(verdicts(lines), c.expected);
        // Index 7 is "Ritmo", the eighth expected title. value() returns a default line when the
        // list is too short, so the test fails there instead of reading out of range.
        EXPECT_EQ(lines.value(7).text, u"sem limites"_s);
        // The pause adds a ninth line, index 8. Its time is now plus 5400 seconds: 15:00 plus an
        // hour and a half gives the 16:30 in the text.
        if (c.pausedUntil.isValid()) {
            EXPECT_TRUE(lines.value(8).text.startsWith(u"Envio pausado até 16:30"_s)) << lines.value(8).text.toStdString();
        }
        for (const CheckLine &l : lines) {
            if (l.verdict != CheckLine::Ok) {
                EXPECT_FALSE(l.text.isEmpty()) << l.title.toStdString() << " says what to do";
            }
        }
    }
}

// A base without an index on its contacts gets a line of its own naming them and the command that
// makes them; a base with them all gets none (the cases above).
TEST(PreSendChecks, MissingIndexesOnTheContactsAreNamed)
{
    TempDatabase temp;
    // The temporary database comes with its indexes in place, so dropping two leaves exactly these
    // to be reported.
    temp.exec({u"drop index IX_CMP_EMAILS_EMAIL"_s, u"drop index IX_CMP_EMAILS_CIDADE"_s});
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    QTemporaryDir pictures;
    campaign::CampaignMessage message(kSender, u"Torvel"_s, pictures.path());
    message.setRecipients(mailer::parseAddressList(kSender));
    campaign::OfflineCheckInput in;
    in.pacingText = u"sem limites"_s;
    const QList<CheckLine> lines = campaign::offlineChecks(db, message, in);
    // constLast() on an empty list is undefined, hence the ASSERT before it.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(verdicts({lines.constLast()}), QStringList{u"Índices da base: Atenção"_s});
    // The prefix fixes the order of the names too: EMAIL comes before CIDADE, so the list is not
    // alphabetical.
    EXPECT_TRUE(lines.constLast().text.startsWith(u"faltam IX_CMP_EMAILS_EMAIL, IX_CMP_EMAILS_CIDADE:"_s))
        << lines.constLast().text.toStdString();
    EXPECT_TRUE(lines.constLast().text.contains(u"avisora --atualizar-base"_s));
}

// The address check's findings among the listed contacts: an Atenção for each kind found, with its
// count and what to do, in the order they cost the sender; one line for a clean listing or a base
// never checked. They follow "Contatos a enviar" in the offline lines.
TEST(PreSendChecks, AddressFindingsOfTheListedContacts)
{
    using addresscheck::ListedProblems;
    struct Case {
        const char *name;
        ListedProblems listed;
        QStringList expected;
        QStringList says; // in the texts, line by line
    };
    // The flag says whether the addresses were ever checked; the five counts follow the order of
    // the expected titles. {1, 2, 3, 1, 4} gives five lines, with "1 contato listado" in the
    // singular and "2 contatos listados" in the plural. A count of zero gives no line, so {0, 0,
    // 5, 0, 0} leaves just the typing-error one.
    const Case cases[] = {
        {"never checked", {false, {}}, {u"Endereços: Atenção"_s}, {u"\"Verificar endereços\""_s}},
        {"nothing found", {true, {}}, {u"Endereços: OK"_s}, {u"não achou problema"_s}},
        {"every kind",
         {true, {1, 2, 3, 1, 4}},
         {u"Endereços inválidos: Atenção"_s, u"Domínio sem servidor de e-mail: Atenção"_s,
          u"Possível erro de digitação: Atenção"_s, u"Endereços de função: Atenção"_s,
          u"Repetidos em outra caixa: Atenção"_s},
         {u"1 contato listado com um endereço que o SMTP não aceita"_s, u"2 contatos listados com um domínio que não"_s,
          u"3 contatos listados com um domínio a uma letra"_s, u"1 contato listado com postmaster@"_s,
          u"4 contatos listados com um endereço que outro contato tem"_s}},
        {"typos only", {true, {0, 0, 5, 0, 0}}, {u"Possível erro de digitação: Atenção"_s}, {u"\"Editar email\""_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<CheckLine> lines = campaign::addressLines(c.listed);
        EXPECT_EQ(verdicts(lines), c.expected);
        // Bounded by both lists, so a result of the wrong length is reported by the comparison
        // above and not by an index out of range.
        for (qsizetype i = 0; i < lines.size() && i < c.says.size(); ++i)
            EXPECT_TRUE(lines[i].text.contains(c.says[i])) << lines[i].text.toStdString();
    }

    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    QTemporaryDir pictures;
    campaign::CampaignMessage message(kSender, u"Torvel"_s, pictures.path());
    message.setRecipients(mailer::parseAddressList(kSender));
    campaign::OfflineCheckInput in;
    in.toSend = 3;
    // Setting this is what brings address lines into the offline list; the earlier offline cases
    // leave it alone and expect none.
    in.addresses = ListedProblems{true, {0, 1, 0, 0, 0}};
    QStringList titles;
    for (const CheckLine &l : campaign::offlineChecks(db, message, in))
        titles << l.title;
    // indexOf gives -1 for a missing title. A missing finding therefore cannot pass, since the
    // right side is never below 0.
    EXPECT_EQ(titles.indexOf(u"Domínio sem servidor de e-mail"_s), titles.indexOf(u"Contatos a enviar"_s) + 1)
        << titles.join(u", "_s).toStdString();
}

// End to end through QDnsLookup: a responder on 127.0.0.2 port 53 answers from a table; a name it
// never answers ends at the time limit as "não verificado".
TEST(PreSendChecks, LooksTheSenderDomainUpThroughADnsServer)
{
    {
        // Binding port 53 usually takes extra privileges. The inner block closes the probe again,
        // so that the responder can take the same address and port.
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(u"127.0.0.2"_s), 53)) {
            // Under CI a skip could go unnoticed, so there the missing privilege counts as a
            // failure.
            if (!qEnvironmentVariableIsEmpty("CI"))
                FAIL() << "cannot bind 127.0.0.2:53 under CI: " << probe.errorString().toStdString();
            GTEST_SKIP() << "cannot bind 127.0.0.2:53 (not root?): " << probe.errorString().toStdString();
        }
    }
    QTemporaryDir dir;
    const QString tablePath = dir.filePath(u"table.json"_s);
    {
        // An MX entry is a preference and a host. Names under "silent" get no reply at all, which
        // is different from a name that is simply absent, such as _dmarc.duplo.test.
        const QByteArray table = R"({
  "names": {
    "torvel-exemplo.com.br": {"TXT": ["v=spf1 include:_spf.provedor.test ~all", "outro=1"],
                              "MX": [[10, "mx1.provedor.test"]], "NS": ["ns1.provedor.test"]},
    "_dmarc.torvel-exemplo.com.br": {"TXT": ["v=DMARC1; p=quarantine"]},
    "duplo.test": {"TXT": ["v=spf1 a -all", "v=spf1 mx -all"], "NS": ["ns1.provedor.test"]},
    "semnada.test": {"NS": ["ns1.provedor.test"]}
  },
  "silent": ["s1._domainkey.torvel-exemplo.com.br"]
})";
        // The block closes the file, so the table is fully on disk before the responder is started
        // with its path.
        QFile f(tablePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(table);
    }
    const fixtures::PeerProcess peer = fixtures::startPeer(
        {u"/usr/bin/python3"_s, QString::fromUtf8(AVISORA_PEERS_DIR "/dns_server.py"), u"--address"_s, u"127.0.0.2"_s,
         u"--port"_s, u"53"_s, u"--table"_s, tablePath},
        "dns_server.py");
    // Stops the responder on every way out, including the early return of a failed ASSERT. Being
    // declared after dir, it runs before the table's directory is removed.
    struct Stop {
        pid_t pid;
        ~Stop() { fixtures::stopPeer(pid); }
    } stop{peer.pid};

    // Each set of checks takes ownership of its resolver, so a new one is made every time. The
    // 1500 ms limit has to stay well under the 10 seconds waitFinished allows, or the silent name
    // would look like a hang.
    const auto resolver = [] {
        return std::make_unique<campaign::QtDnsResolver>(QHostAddress(u"127.0.0.2"_s), std::chrono::milliseconds(1500));
    };
    campaign::PreSendChecks checks({}, resolver(), kSender, u"s1"_s);
    ASSERT_TRUE(waitFinished(checks));
    EXPECT_EQ(verdicts(checks.lines()),
              (QStringList{u"SPF de "_s + kDomain + u": OK"_s, u"DMARC de "_s + kDomain + u": OK"_s,
                           u"DKIM (s1._domainkey."_s + kDomain + u"): não verificado"_s, u"MX de "_s + kDomain + u": OK"_s}));
    // With no offline lines given, SPF is index 0 and MX index 3. The text shows the SPF record
    // alone, without "outro=1", and the mail host without its preference of 10.
    EXPECT_EQ(checks.lines().value(0).text, u"v=spf1 include:_spf.provedor.test ~all"_s);
    EXPECT_EQ(checks.lines().value(3).text, u"mx1.provedor.test"_s);

    campaign::PreSendChecks other({}, resolver(), u"a@duplo.test"_s, QString());
    ASSERT_TRUE(waitFinished(other));
    EXPECT_EQ(verdicts(other.lines()),
              (QStringList{u"SPF de duplo.test: Falha"_s, u"DMARC de duplo.test: Atenção"_s, u"DKIM: não verificado"_s,
                           u"MX de duplo.test: Falha"_s}));

    // A name without records of the type, and a server that is not there: QDnsLookup reports both
    // alike, and only the first is a missing record.
    campaign::PreSendChecks empty({}, resolver(), u"a@semnada.test"_s, QString());
    ASSERT_TRUE(waitFinished(empty));
    EXPECT_EQ(verdicts(empty.lines()),
              (QStringList{u"SPF de semnada.test: Atenção"_s, u"DMARC de semnada.test: Atenção"_s,
                           u"DKIM: não verificado"_s, u"MX de semnada.test: Falha"_s}));
    campaign::PreSendChecks nobody(
        {}, std::make_unique<campaign::QtDnsResolver>(QHostAddress(u"127.0.0.3"_s), std::chrono::milliseconds(1500)),
        kSender, u"s1"_s);
    ASSERT_TRUE(waitFinished(nobody));
    for (const CheckLine &l : nobody.lines())
        EXPECT_EQ(l.verdict, CheckLine::NaoVerificado) << l.title.toStdString();
}
