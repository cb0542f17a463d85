#include "sendsession.h"

using namespace Qt::StringLiterals;

namespace campaign::sending {

Connections::Connections(SendRunContext &c, const RunPlan &plan) : m_c(c), m_plan(plan)
{
    m_sessions.emplace_back();
}

Connections::~Connections()
{
    try {
        close();
    } catch (...) {
    }
}

bool Connections::logInToPop3()
{
    if (!m_plan.logsInToPop3First())
        return true;
    m_pop3Transport = m_c.makeTransport(m_plan.settings.tls);
    m_pop3Transport->setStopToken(m_c.events.stopToken());
    m_pop3Transport->setStopGrace(mailer::milliseconds(0));
    m_pop3 = std::make_unique<mailer::Pop3Client>(*m_pop3Transport, m_c.pop3Timeout);
    m_pop3->open(m_plan.pop3Account());
    return m_pop3->isOpen();
}

void Connections::open(SendSession &session)
{
    session.client.reset();
    session.transport = m_c.makeTransport(m_plan.settings.tls);
    session.transport->setStopToken(m_c.events.stopToken());
    session.client = std::make_unique<mailer::SmtpClient>(*session.transport, m_c.smtpTimeouts);
    session.client->setEndAwaitedNotice([&c = m_c, &awaited = session.awaited] {
        c.events.showProgress(u"Aguardando a resposta do servidor à mensagem de %1…"_s.arg(awaited));
    });
    session.client->open(m_plan.smtpAccount(), m_c.localHostName);
    if (!session.client->isOpen())
        throw common::Error(QStringLiteral("Erro de conexão"));
}

Connections::Reopened Connections::reopen(SendSession &session, QString &why)
{
    try {
        open(session);
    } catch (const mailer::NetworkError &e) {
        if (m_c.events.stopRequested())
            return Reopened::Stopped;
        why = e.message();
        return Reopened::Refused;
    } catch (const common::Error &e) {
        // A refused greeting or log-in: the server answers, but will not take the run's messages.
        why = e.message();
        return Reopened::Refused;
    }
    return Reopened::Open;
}

std::deque<SendSession> &Connections::sessions(int total)
{
    while (int(m_sessions.size()) < total) {
        m_sessions.emplace_back();
        m_sessions.back().number = int(m_sessions.size());
    }
    return m_sessions;
}

void Connections::close()
{
    if (m_pop3)
        m_pop3->quit();
    for (SendSession &session : m_sessions) {
        if (session.client)
            session.client->quit();
    }
}

} // namespace campaign::sending
