#include <sending/testsend.h>

#include <delivery/ledger.h>
#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <mailer/recipients.h>

using namespace Qt::StringLiterals;

namespace campaign {

QStringList testAddresses(const QString &text)
{
    QStringList out;
    for (const QString &part : text.split(u';')) {
        const QString to = part.trimmed();
        if (to.isEmpty())
            continue;
        if (!mailer::isPlainAddress(to))
            throw common::Error(u"\"%1\" não é um endereço simples como nome@dominio"_s.arg(to));
        out << to;
    }
    if (out.isEmpty())
        throw common::Error(u"Nenhum endereço para o teste: informe um ou mais, separados por \";\""_s);
    return out;
}

namespace {

// One address's message: its own To and Message-ID.
struct Test {
    QString to;
    mailer::MailAddressList recipients;
    QByteArray wire;
    QByteArray messageId;
};

std::unique_ptr<CampaignMessage> testMessage(const TestSendContext &c)
{
    std::unique_ptr<CampaignMessage> message = composeMessage(c.plan);
    message->setSubjectPrefix(testSubjectPrefix());
    message->setContact(c.contact);
    message->checkPicture();
    return message;
}

// All rendered before anything is sent.
QList<Test> renderTests(CampaignMessage &message, const std::optional<ReturnKey> &returnKey, int number,
                        const QStringList &all)
{
    QList<Test> tests;
    for (const QString &to : all) {
        message.setRecipients(mailer::parseAddressList(to));
        if (returnKey)
            message.setReturnTags(returnKey->tagsFor(number, {to}));
        const QByteArray wire = message.render();
        tests.append({to, message.recipients(), wire, message.lastMessageId()});
    }
    return tests;
}

// The test send kept as a run of its own (T), so the report shows what the server said; it logs no
// send. Without a database nothing is kept.
class TestLedger {
public:
    TestLedger(store::Database *db, const RunPlan &plan, int number) : m_db(db)
    {
        if (!m_db)
            return;
        requireLedgerTables(*m_db);
        m_run = startRun(*m_db, {number, plan.runType, plan.server(), plan.settings.smtp.userName.trimmed(),
                                 plan.revision()});
        m_ledger.emplace(*m_db, m_run, number);
    }
    // The test's row in flight, counted as listed.
    qint64 inFlight(const Test &t)
    {
        ++m_counts.listed;
        return m_ledger ? m_ledger->inFlight({QString(), QString(), t.to, t.to, t.messageId}) : 0;
    }
    void commit()
    {
        if (m_ledger)
            m_db->commitRetaining();
    }
    void keep(qint64 row, const MessageOutcome &o)
    {
        RunCounts &n = m_counts;
        ++(o.result == 'A' ? n.accepted : o.result == 'D' ? n.deferred : o.result == 'R' ? n.refused
                                      : o.result == 'U' ? n.unconfirmed : n.cancelled);
        if (!m_ledger)
            return;
        m_ledger->settle(row, o);
        m_db->commitRetaining();
    }
    void finish()
    {
        if (!m_ledger)
            return;
        finishRun(*m_db, m_run, m_counts.accepted == m_counts.listed ? u"CONCLUIDO"_s : u"ERRO"_s, m_counts);
        m_db->commitRetaining();
    }
    int accepted() const { return m_counts.accepted; }

private:
    store::Database *m_db;
    qint64 m_run = 0;
    std::optional<MessageLedger> m_ledger;
    RunCounts m_counts;
};

// What the report says of each address when the log-in failed: nobody got it.
MessageOutcome logInFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const mailer::NetworkError &) {
    } catch (const common::Error &e) {
        return refusalOutcome(e);
    } catch (...) {
    }
    return {'C'};
}

// The test's connections, as the plan names them: the POP3 log-in first when it has one, then SMTP.
class TestSession {
public:
    explicit TestSession(TestSendContext &c) : m_c(c) {}

    void logInToPop3()
    {
        if (!m_c.plan.logsInToPop3First())
            return;
        m_pop3Transport = m_c.makeTransport(m_c.plan.settings.tls);
        m_pop3Transport->setStopToken(m_c.events.stopToken());
        m_pop3 = std::make_unique<mailer::Pop3Client>(*m_pop3Transport, m_c.pop3Timeout);
        m_pop3->open(m_c.plan.pop3Account());
    }
    // A failed log-in is kept for every address, and then rethrown.
    void openSmtp(TestLedger &ledger, const QList<Test> &tests)
    {
        m_transport = m_c.makeTransport(m_c.plan.settings.tls);
        m_transport->setStopToken(m_c.events.stopToken());
        m_smtp = std::make_unique<mailer::SmtpClient>(*m_transport, m_c.smtpTimeouts);
        try {
            m_smtp->open(m_c.plan.smtpAccount(), m_c.localHostName);
        } catch (...) {
            try {
                const MessageOutcome outcome = logInFailure(std::current_exception());
                for (const Test &t : tests)
                    ledger.keep(ledger.inFlight(t), outcome);
                ledger.finish();
            } catch (...) {
                // The log-in's own failure is what the operator must see.
            }
            quit();
            throw;
        }
    }
    mailer::SmtpClient &smtp() { return *m_smtp; }
    void quit()
    {
        m_smtp->quit();
        if (m_pop3)
            m_pop3->quit();
    }

private:
    TestSendContext &m_c;
    std::unique_ptr<mailer::LineTransport> m_pop3Transport;
    std::unique_ptr<mailer::Pop3Client> m_pop3;
    std::unique_ptr<mailer::LineTransport> m_transport;
    std::unique_ptr<mailer::SmtpClient> m_smtp;
};

struct Refusals {
    QStringList addresses;
    std::exception_ptr first;
};

// Each message in turn; a lost connection ends the test with the rest not tried. Returns the size on
// the wire of the last message.
qsizetype sendEach(TestSession &session, TestLedger &ledger, const QList<Test> &tests, const QString &from,
                   Refusals &refusals)
{
    qsizetype size = 0;
    for (const Test &t : tests) {
        size = t.wire.size();
        const qint64 row = ledger.inFlight(t);
        ledger.commit();
        try {
            session.smtp().send(from, t.recipients, t.wire);
        } catch (const mailer::NetworkError &e) {
            try {
                ledger.keep(row, dynamic_cast<const mailer::UnconfirmedDeliveryError *>(&e)
                                     ? MessageOutcome{'U', u"."_s, 0, e.message()}
                                     : MessageOutcome{'C'});
                ledger.finish();
            } catch (...) {
                // The send's own failure is what the operator must see.
            }
            session.quit();
            throw;
        } catch (const common::Error &e) {
            ledger.keep(row, refusalOutcome(e));
            refusals.addresses << t.to;
            if (!refusals.first)
                refusals.first = std::current_exception();
            continue;
        }
        ledger.keep(row, {'A', u"."_s, session.smtp().endReply().code, session.smtp().endReply().text()});
    }
    return size;
}

void throwRefusals(const Refusals &refusals, qsizetype addresses, int accepted)
{
    if (!refusals.first)
        return;
    if (addresses == 1)
        std::rethrow_exception(refusals.first);
    try {
        std::rethrow_exception(refusals.first);
    } catch (const common::Error &e) {
        throw common::Error(u"Mensagem de teste aceita para %1 de %2; recusada para %3\n%4"_s
                                .arg(accepted)
                                .arg(common::plural(addresses, u"endereço"_s, u"endereços"_s),
                                     refusals.addresses.join(u", "_s), e.message()));
    }
}

} // namespace

qsizetype sendTestMessage(TestSendContext &c, const QString &addresses)
{
    const QStringList all = testAddresses(addresses);
    const RunPlan &plan = c.plan;
    const std::unique_ptr<CampaignMessage> message = testMessage(c);
    const int number = plan.campaignNumber();
    std::optional<ReturnKey> returnKey;
    if (c.db)
        returnKey = ReturnKeyRing::open(*c.db, plan.returnKeyPath).signingKey();
    const QList<Test> tests = renderTests(*message, returnKey, number, all);

    TestSession session(c);
    session.logInToPop3();
    TestLedger ledger(c.db, plan, number);
    session.openSmtp(ledger, tests);
    Refusals refusals;
    const qsizetype size = sendEach(session, ledger, tests, message->sender().address, refusals);
    ledger.finish();
    session.quit();
    throwRefusals(refusals, all.size(), ledger.accepted());
    return size;
}

} // namespace campaign
