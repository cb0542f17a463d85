#include "dispatch.h"

using namespace Qt::StringLiterals;

namespace campaign::sending {

namespace {

// The loop over one session. Each contact's attempt may look ahead: with PIPELINING the following
// contact's envelope and record go out while this message's reply is on its way, but only when this
// one's success cannot end the run (the limit end leaves the listing on the contact just handled, and
// marks no contact beyond it).
class OneSession {
public:
    explicit OneSession(Dispatch &d) : m_d(d), m_session(d.connections.first()) {}
    SendEnd run();

private:
    // What follows a step of the loop: the contact goes on, the same contact is tried again, or the run
    // ends.
    struct Then {
        enum What { Go, Again, End } what = Go;
        SendEnd end = SendEnd::Completed;
        static Then ending(SendEnd e) { return {End, e}; }
    };
    Then waitForPace(const Outgoing &o);
    // One reconnect, with log-in, for each loss of the connection; false when a stop cut it.
    bool reconnect(const QString &logLine);
    bool reconnectLost();
    Verdict attempt(Outgoing &o);
    Verdict sendAlone(Outgoing &o);
    Verdict sendPipelined(Outgoing &o);
    void lookAhead(const Outgoing &o);
    // Whatever of the next contact is already on its way, when it is not sent behind this one.
    void dropFollowing();
    void endWithRunError();
    // After the attempt: Go on with the next contact, Again for this one, or the run's end.
    Then afterAttempt(const Outgoing &o, Verdict verdict);
    void advance();

    Dispatch &m_d;
    SendSession &m_session;
    ContactSource::Found m_found;
    LossesAfterTheEnd m_losses;
    bool m_chained = false;  // the contact's envelope is written and its record stored
    bool m_retrying = false; // the contact's last attempt lost the connection, which was then made again
    // The attempt's look ahead.
    ContactSource::Found m_following;
    bool m_followingChained = false;
    std::exception_ptr m_runError; // met while looking ahead; ends the run once the contact is settled
    bool m_lookedAhead = false;    // the listing already stands on the following contact
};

SendEnd OneSession::run()
{
    m_found = m_d.contacts.next({});
    SendEnd end = SendEnd::Completed;
    while (m_found.contact) {
        Outgoing &o = *m_found.contact;
        const Then paced = waitForPace(o);
        if (paced.what == Then::Again)
            continue;
        if (paced.what == Then::End) {
            end = paced.end;
            break;
        }
        if (!m_chained && o.failure.isEmpty() && !m_session.isOpen()) {
            // Lost after the last message's end, or closed by the server after a refusal.
            if (!reconnectLost()) {
                end = SendEnd::Stopped;
                break;
            }
        }
        m_following = {};
        m_followingChained = false;
        m_runError = nullptr;
        m_lookedAhead = false;
        const Verdict verdict = attempt(o);
        if (m_runError)
            endWithRunError();
        const Then after = afterAttempt(o, verdict);
        if (after.what == Then::Again)
            continue;
        if (after.what == Then::End) {
            end = after.end;
            break;
        }
        advance();
    }
    if (end == SendEnd::Completed && m_d.stops.stopRequested())
        end = SendEnd::Stopped;
    return end;
}

OneSession::Then OneSession::waitForPace(const Outgoing &o)
{
    // Nothing is owed by the server here: the last message is settled.
    if (!m_d.stops.paced() || m_chained || !o.failure.isEmpty())
        return {};
    const SendPace::Check due = m_d.stops.paceNow();
    if (m_d.stops.capReached(due))
        return Then::ending(SendEnd::PaceCap);
    if (due.verdict != SendPace::Verdict::Wait)
        return {};
    const bool quit = m_session.isOpen() && m_d.stops.quitsBefore(due.until);
    if (quit)
        m_session.smtp().quit();
    if (!m_d.stops.waitForPace(due.until) ||
        (quit && !reconnect(u"Espera do ritmo de envio terminada: reconectando a %1"_s.arg(m_d.plan.server()))))
        return Then::ending(SendEnd::Stopped);
    return {Then::Again};
}

bool OneSession::reconnect(const QString &logLine)
{
    m_d.c.log.append(logLine);
    m_d.settlement.lossText = Settlement::closedByServer();
    QString why;
    switch (m_d.connections.reopen(m_session, why)) {
    case Connections::Reopened::Open: return true;
    case Connections::Reopened::Stopped: return false;
    case Connections::Reopened::Refused: break;
    }
    m_d.end.failLost(u"A conexão com o servidor SMTP %1 foi perdida e a reconexão falhou"_s.arg(m_d.plan.server()), why);
}

bool OneSession::reconnectLost()
{
    return reconnect(u"Conexão com o servidor SMTP %1 perdida: %2 - reconectando"_s.arg(m_d.plan.server(),
                                                                                        m_d.settlement.lossText));
}

Verdict OneSession::attempt(Outgoing &o)
{
    if (!o.failure.isEmpty()) {
        m_d.settlement.settleUnsent(o);
        return Verdict::Next;
    }
    if (!m_chained && !m_session.smtp().canChain(o.recipients))
        return sendAlone(o);
    return sendPipelined(o);
}

Verdict OneSession::sendAlone(Outgoing &o)
{
    mailer::SmtpClient &client = m_session.smtp();
    std::exception_ptr failure;
    m_session.awaited = store::trimmed(o.email);
    try {
        client.send(m_d.plan.sender(), o.recipients, o.wire, [&] { m_d.settlement.storeRecord(o); });
    } catch (const common::Error &) {
        failure = std::current_exception();
    }
    return m_d.settlement.settle(o, failure, client);
}

// With PIPELINING: the envelope, the record while its replies are on their way, the message, and then
// the next contact's envelope and record while this message's reply is on its way.
Verdict OneSession::sendPipelined(Outgoing &o)
{
    mailer::SmtpClient &client = m_session.smtp();
    std::exception_ptr failure;
    try {
        if (!m_chained) {
            client.writeEnvelope(m_d.plan.sender(), o.recipients);
            try {
                m_d.settlement.storeRecord(o);
            } catch (...) {
                client.abandon();
                throw;
            }
        }
        client.readEnvelopeReplies();
        m_session.awaited = store::trimmed(o.email);
        client.writeMessage(o.wire);
    } catch (const common::Error &) {
        failure = std::current_exception();
    }
    if (!failure && m_d.stops.room(1) && !m_d.stops.stopRequested())
        lookAhead(o);
    if (!failure) {
        try {
            client.readEndReply();
        } catch (const common::Error &) {
            failure = std::current_exception();
        }
    }
    try {
        return m_d.settlement.settle(o, failure, client);
    } catch (...) {
        try {
            dropFollowing();
        } catch (...) {
        }
        throw;
    }
}

void OneSession::lookAhead(const Outgoing &o)
{
    mailer::SmtpClient &client = m_session.smtp();
    m_lookedAhead = true;
    try {
        m_d.c.store.listing.next();
        m_following = m_d.contacts.next({o.key()});
        Outgoing *f = m_following.contact ? &*m_following.contact : nullptr;
        if (f && f->failure.isEmpty() && client.canChain(f->recipients)) {
            try {
                client.writeEnvelope(m_d.plan.sender(), f->recipients);
                m_followingChained = true;
            } catch (const common::Error &) {
                // Tried again on its own once this contact is settled.
            }
            if (m_followingChained)
                m_d.settlement.storeRecord(*f);
        }
    } catch (...) {
        m_runError = std::current_exception();
    }
}

void OneSession::dropFollowing()
{
    if (!m_followingChained)
        return;
    m_followingChained = false;
    m_session.smtp().abandon();
    m_d.settlement.cancel(*m_following.contact);
}

void OneSession::endWithRunError()
{
    // A chained contact without its record: the record is what failed.
    if (m_followingChained && !m_following.contact->record) {
        try {
            std::rethrow_exception(m_runError);
        } catch (const common::Error &e) {
            m_d.settlement.logFailure(*m_following.contact, e.message());
        } catch (...) {
        }
    }
    try {
        dropFollowing();
    } catch (...) {
    }
    std::rethrow_exception(m_runError);
}

OneSession::Then OneSession::afterAttempt(const Outgoing &o, Verdict verdict)
{
    if (o.failure.isEmpty() && verdict != Verdict::Lost && m_losses.after(verdict == Verdict::Unconfirmed)) {
        dropFollowing();
        m_d.end.failUnconfirmed(m_d.settlement.lossText);
    }
    if (verdict == Verdict::Lost) {
        // The same contact again on a new connection; losing that one too before its end means the
        // server cannot take the run's messages.
        if (m_d.stops.stopRequested())
            return Then::ending(SendEnd::Stopped);
        if (m_retrying)
            m_d.end.failLostAgain(m_d.settlement.lossText);
        if (!reconnectLost())
            return Then::ending(SendEnd::Stopped);
        m_retrying = true;
        m_chained = false;
        return {Then::Again};
    }
    m_retrying = false;
    if (verdict == Verdict::LimitReply) {
        dropFollowing();
        return Then::ending(SendEnd::ProviderLimit);
    }
    if (verdict == Verdict::Burst) {
        dropFollowing();
        m_d.stops.pauseForBurst();
        return Then::ending(SendEnd::Paused);
    }
    bool atLimit = false;
    try {
        atLimit = m_d.stops.atRunLimit();
    } catch (...) {
        dropFollowing();
        throw;
    }
    if (atLimit) {
        dropFollowing();
        m_d.stops.endAtRunLimit();
        return Then::ending(SendEnd::RunLimit);
    }
    // The stop point: this contact's dialogue is over; a next envelope already out is taken back.
    if (m_d.stops.stopRequested()) {
        dropFollowing();
        return Then::ending(SendEnd::Stopped);
    }
    return {};
}

void OneSession::advance()
{
    // A chained envelope on a connection lost since is sent afresh after the reconnect.
    if (m_followingChained && !m_session.isOpen())
        dropFollowing();
    if (m_lookedAhead) {
        m_chained = m_followingChained;
        m_found = m_following.deferred ? m_d.contacts.next({}) : std::move(m_following);
    } else {
        m_d.c.store.listing.next();
        m_found = m_d.contacts.next({});
        m_chained = false;
    }
}

} // namespace

SendEnd sendOverOneSession(Dispatch &d)
{
    return OneSession(d).run();
}

} // namespace campaign::sending
