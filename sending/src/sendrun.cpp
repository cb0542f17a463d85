#include <sending/sendrun.h>

#include "dispatch.h"

#include <addresscheck/domains.h>
#include <delivery/ledger.h>
#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <mailer/recipients.h>
#include <store/blockaddress.h>
#include <store/loggedaddresses.h>

#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace campaign {

QString longTimeText(const QTime &time, const QLocale &locale)
{
    // The long form without its time zone, which the operator's own clock does not show.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

QString limitReplyText()
{
    return QStringLiteral("Voce excedeu o limite de 300 e-mails");
}

std::optional<int> parseSendLimit(const QString &text)
{
    bool ok = false;
    const int limit = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return limit;
}

std::unique_ptr<CampaignMessage> composeMessage(const SendSettings &settings, const std::optional<Campaign> &campaign,
                                                const QString &pictureDir)
{
    auto message = campaign ? std::make_unique<CampaignMessage>(settings.smtp.userName, settings.senderName, *campaign)
                            : std::make_unique<CampaignMessage>(settings.smtp.userName, settings.senderName, pictureDir);
    message->setUnsubscribe(settings.unsubscribeAddress, settings.unsubscribeUrl);
    return message;
}

std::unique_ptr<CampaignMessage> composeMessage(const RunPlan &plan)
{
    return composeMessage(plan.settings, plan.campaign, plan.pictureDir);
}

namespace sending {

namespace {

// A message that cannot be built (its picture missing) fails the run before its first contact,
// instead of failing every contact.
void requireBuildable(const CampaignMessage &message, int campaign)
{
    try {
        message.checkPicture();
    } catch (const common::Error &e) {
        throw common::Error(u"A mensagem da campanha %1 não pode ser montada; nenhum contato foi tentado.\n"_s.arg(campaign) +
                            e.message());
    }
}

// One run from its plan: what it reads before the first contact, its connections, and the loop that
// fits the server.
class SendRun {
public:
    SendRun(SendRunContext &c, RunState &run)
        : m_c(c), m_plan(c.plan), m_run(run), m_connections(c, c.plan), m_end(c, c.plan, run, m_connections)
    {
    }
    SendResult run();

private:
    void begin();
    void readWhatTheRunSkips();
    void startLedger();
    // Contacts already sent are passed over without a question to the server each.
    void readLogged();
    // The POP3 log-in and the first session; an ending when the run ends before its first contact.
    std::optional<SendResult> connect();
    SendResult dispatch();

    SendRunContext &m_c;
    const RunPlan &m_plan;
    RunState &m_run;
    std::unique_ptr<CampaignMessage> m_message;
    std::optional<ReturnKey> m_returnKey;
    QSet<QString> m_blockList;
    QSet<QString> m_noMail;
    Connections m_connections;
    store::LoggedAddresses m_logged;
    std::optional<SendPace> m_pace;
    RunEnd m_end;
};

// Each step before the first contact takes a while on a large campaign (composing one of thousands of
// pictures, the run's row waiting for the server's disk): the pacer is asked between them, so the
// window's gaps stay those of one step.
SendResult SendRun::run()
{
    begin();
    m_c.events.keepGoing();
    readWhatTheRunSkips();
    m_c.events.keepGoing();
    startLedger();
    m_c.events.keepGoing();
    readLogged();
    if (m_plan.pace.limitsSends()) {
        m_pace.emplace(m_plan.pace);
        m_pace->load(m_c.store.db, m_plan.settings.smtp.userName, m_c.clock());
    }
    if (std::optional<SendResult> early = connect())
        return *early;
    m_run.progress.emplace(m_c.events, QStringLiteral("Envio"), m_c.bar.maximum());
    return dispatch();
}

void SendRun::begin()
{
    m_c.log.clear();
    m_c.status.setText(QStringLiteral("...Enviando emails"));
    m_run.campaign = m_plan.checkedCampaignNumber();
    m_c.store.listing.setCampaign(m_run.campaign);
    m_c.store.listing.first();
    m_c.events.repaint();
}

void SendRun::readWhatTheRunSkips()
{
    store::ContactStore &s = m_c.store;
    m_message = composeMessage(m_plan);
    m_c.events.keepGoing();
    if (!m_plan.returnKeyPath.isEmpty())
        m_returnKey = ReturnKeyRing::open(s.db, m_plan.returnKeyPath).signingKey();
    m_c.events.keepGoing();
    // The block list in any letter case: an address listed as "contato@mixed.example" blocks the
    // contact "Contato@Mixed.example" too.
    m_blockList = store::blockListLowerCase(s.db, &m_c.events);
    // Domains the address check confirmed take no mail: their contacts are recorded, not sent.
    m_noMail = addresscheck::domainsTakingNoMail(s.db, QDateTime::currentDateTime());
}

// The run's row says, even if the process dies, that this run was under way and what it did.
void SendRun::startLedger()
{
    store::ContactStore &s = m_c.store;
    requireLedgerTables(s.db);
    closeDeadRuns(s.db);
    m_c.events.keepGoing();
    m_run.listed = m_c.bar.maximum();
    m_run.ledger.emplace(s.db, startRun(s.db, {m_run.campaign, m_plan.runType, m_plan.server(), m_plan.sender(),
                                               m_plan.revision()},
                                        &m_c.events));
    m_run.messages.emplace(s.db, m_run.ledger->id(), m_run.campaign);
    requireBuildable(*m_message, m_run.campaign);
}

// Reading the log costs far less a row than asking for a listed contact, so no more of it is read
// than could pay. The server reads it on a connection of its own, which sees all the program wrote
// before now, as the run's row was committed; meanwhile it reads the listing ahead on this one.
void SendRun::readLogged()
{
    store::ContactStore &s = m_c.store;
    store::Listing &listing = s.listing;
    if (listing.isEmpty())
        return;
    // On a large base this takes a while before the first contact moves.
    m_c.events.showProgress(u"Envio: lendo quem já recebeu a campanha %1…"_s.arg(m_run.campaign));
    m_logged.start(s.db.params(), m_run.campaign, 16 * qint64(std::max(m_c.bar.maximum(), listing.recordCount())));
    while (m_c.events.keepGoing()) {
        if (listing.allFetched() ? m_logged.waitFor(std::chrono::milliseconds(10)) : m_logged.hasEnded())
            break;
        listing.fetchMore(1024);
    }
    if (m_c.events.stopRequested())
        m_logged.stop();
    m_logged.finish();
}

// A stop while nothing of a message is out cuts the wait at once: the run then ends as stopped.
std::optional<SendResult> SendRun::connect()
{
    try {
        if (!m_connections.logInToPop3()) {
            m_run.close(m_c.store.db, u"ERRO"_s);
            m_c.store.db.commitRetaining();
            return m_run.result;
        }
        m_connections.open(m_connections.first());
    } catch (const mailer::NetworkError &) {
        if (!m_c.events.stopRequested())
            throw;
        return m_end.finish(SendEnd::Stopped);
    }
    return std::nullopt;
}

SendResult SendRun::dispatch()
{
    ContactSource contacts(m_c, m_run, *m_message, m_returnKey, {m_blockList, m_noMail, m_logged}, m_pace);
    Settlement settlement(m_c, m_plan, m_run, m_pace);
    StopPoints stops(m_c, m_plan, m_pace, m_end);
    Dispatch d{m_c, m_plan, m_run, m_connections, contacts, settlement, stops, m_end};
    if (m_plan.settings.connections > 1) {
        if (m_connections.first().smtp().isPipelining())
            return m_end.finish(sendOverSessions(d, std::clamp(m_plan.settings.connections, 1, 16)));
        m_c.log.append(u"O servidor SMTP %1 não oferece PIPELINING: o envio segue por uma só conexão"_s.arg(m_plan.server()));
    }
    return m_end.finish(sendOverOneSession(d));
}

} // namespace

} // namespace sending

SendResult runSend(SendRunContext &c)
{
    sending::RunState run;
    run.clock.start();
    try {
        return sending::SendRun(c, run).run();
    } catch (const ServerLostError &) {
        throw;
    } catch (const common::Error &e) {
        run.progress.reset();
        run.result.end = SendEnd::Failed;
        run.result.elapsedMs = run.clock.elapsed();
        // The run's row says it failed, when the database still takes it; otherwise the next run
        // finds it unfinished.
        try {
            run.close(c.store.db, u"ERRO"_s);
            c.store.db.commitRetaining();
        } catch (const common::Error &) {
        }
        const QString headline = e.message().section(u'\n', 0, 0);
        const sending::RunFailure failure{headline, headline + u" - "_s, false};
        throw common::JobFailed(e.message(), sending::runEnding(run.result, c.status, {}, &failure));
    }
}

} // namespace campaign
