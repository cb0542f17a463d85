#include "dispatch.h"

#include <algorithm>
#include <deque>
#include <vector>

using namespace Qt::StringLiterals;

namespace campaign::sending {

namespace {

// Contacts go out in listing order, one to each session with room, and each session chains its next
// envelope behind its message's end, so a round of replies costs one round trip whatever the number
// of sessions. The records of a round share one commit, each made before its message's end goes out.
// An address on its way is handed to no other session until it is settled. A session lost reconnects
// once for that loss; one whose reconnect fails leaves the run, which fails when none is left.
class ManySessions {
public:
    ManySessions(Dispatch &d, int wanted)
        : m_d(d), m_wanted(wanted), m_sessions(d.connections.sessions(wanted))
    {
        m_sessions.front().opened = 1;
    }
    SendEnd run();

private:
    SendEnd rounds();
    // A session opened, or opened again: false when it cannot be, and it leaves the run.
    bool open(SendSession &s);
    // Every session with room takes its next contact: its record now, its envelope behind the end
    // already out. True when a record was written.
    bool fill(SendSession &s);
    enum class Take { Taken, Skip, None };
    Take takeNext(SendSession &s, std::optional<Outgoing> &next, bool &recorded);
    // Nothing is owed: the contact of several recipients goes alone, or the pace is waited for.
    std::optional<SendEnd> whenNothingOwed();
    std::optional<SendEnd> sendAlone();
    std::optional<SendEnd> waitForPace();
    // The chained envelopes' replies, and then their messages: their records are committed.
    void sendChained();
    void sendChainedOn(SendSession &s);
    // The replies to the ends that are out, and the failed renderings, in listing order.
    void settleRound();
    void settleTurn(SendSession &s);
    [[noreturn]] void failAllLost();
    // Whatever has not had its end sent goes back, its record taken back with it.
    void dropUnsent();
    qsizetype owed() const;
    QSet<QString> onTheirWay() const;
    void checkLimit();
    void endFromVerdict(Verdict v);

    Dispatch &m_d;
    const int m_wanted;
    std::deque<SendSession> &m_sessions;
    int m_opened = 1;                  // sessions the run has opened
    std::deque<Outgoing> m_retry;      // lost before their end went out: still recorded, sent again
    std::vector<Outgoing> m_unsendable; // rendering failed: logged in their turn
    std::optional<Outgoing> m_alone;    // several recipients: sent once nothing else is on its way
    std::optional<SendEnd> m_ending;
    bool m_listingDone = false;
    bool m_neverConfirms = false; // a session lost LossesAfterTheEnd::kLimit messages in a row
    qint64 m_order = 0;
};

SendEnd ManySessions::run()
{
    for (auto s = std::next(m_sessions.begin()); s != m_sessions.end(); ++s)
        open(*s); // a stop cuts each connect at once
    try {
        return rounds();
    } catch (...) {
        try {
            dropUnsent();
        } catch (...) {
        }
        throw;
    }
}

SendEnd ManySessions::rounds()
{
    for (;;) {
        bool recorded = false;
        for (SendSession &s : m_sessions)
            recorded = fill(s) || recorded;
        if (recorded)
            m_d.settlement.commitRound();

        if (std::all_of(m_sessions.begin(), m_sessions.end(), [](const SendSession &s) { return s.ended; }))
            failAllLost();
        if (owed() == 0 && m_unsendable.empty() && !m_ending) {
            if (const std::optional<SendEnd> end = whenNothingOwed())
                return *end;
            continue;
        }

        settleRound();
        if (m_neverConfirms) {
            dropUnsent();
            m_d.end.failUnconfirmed(m_d.settlement.lossText);
        }
        if (!m_ending && m_d.stops.stopRequested())
            m_ending = SendEnd::Stopped;
        if (m_ending) {
            dropUnsent();
            return *m_ending;
        }
        sendChained();
    }
}

bool ManySessions::open(SendSession &s)
{
    try {
        m_d.connections.open(s);
        s.opened = ++m_opened;
        return true;
    } catch (const common::Error &e) {
        if (!m_d.stops.stopRequested()) {
            m_d.c.log.append(u"Conexão %1 de %2 com o servidor SMTP %3 recusada: %4 - o envio segue sem ela"_s.arg(s.number)
                                 .arg(m_wanted)
                                 .arg(m_d.plan.server(), e.message()));
            s.ended = true;
        }
        return false;
    }
}

bool ManySessions::fill(SendSession &s)
{
    bool recorded = false;
    while (!m_ending && !s.ended && !s.chained && !m_d.stops.stopRequested()) {
        if (!s.isOpen()) {
            if (s.current)
                break; // its end's reply fails first, as unconfirmed
            m_d.c.log.append(u"Conexão %1 com o servidor SMTP %2 perdida: %3 - reconectando"_s.arg(s.number).arg(
                m_d.plan.server(), s.lossText.isEmpty() ? Settlement::closedByServer() : s.lossText));
            s.lossText.clear();
            if (!open(s))
                break;
        }
        std::optional<Outgoing> next;
        const Take took = takeNext(s, next, recorded);
        if (took == Take::None)
            break;
        if (took == Take::Skip)
            continue;
        try {
            s.smtp().writeEnvelope(m_d.plan.sender(), next->recipients);
            s.chained = std::move(next);
        } catch (const mailer::NetworkError &e) {
            s.lossText = e.message();
            m_retry.push_front(std::move(*next));
        }
    }
    return recorded;
}

ManySessions::Take ManySessions::takeNext(SendSession &s, std::optional<Outgoing> &next, bool &recorded)
{
    if (!m_retry.empty()) {
        next = std::move(m_retry.front());
        m_retry.pop_front();
        return Take::Taken;
    }
    if (m_alone || m_listingDone || !m_d.stops.room(owed()))
        return Take::None;
    ContactSource::Found f = m_d.contacts.next(onTheirWay());
    if (!f.contact) {
        m_listingDone = !f.deferred && !m_d.stops.stopRequested();
        return Take::None;
    }
    f.contact->order = m_order++;
    if (!f.contact->failure.isEmpty()) {
        m_unsendable.push_back(std::move(*f.contact));
        m_d.c.store.listing.next();
        return Take::Skip;
    }
    if (!s.smtp().canChain(f.contact->recipients)) {
        m_alone = std::move(f.contact);
        return Take::None;
    }
    m_d.settlement.recordChained(*f.contact);
    recorded = true;
    m_d.c.store.listing.next();
    next = std::move(f.contact);
    return Take::Taken;
}

std::optional<SendEnd> ManySessions::whenNothingOwed()
{
    if (m_d.stops.stopRequested())
        return SendEnd::Stopped;
    if (m_alone)
        return sendAlone();
    if (m_d.stops.paced())
        return waitForPace();
    if (m_listingDone)
        return SendEnd::Completed;
    return std::nullopt;
}

// Nothing else is on its way: it goes by itself, on a session of its own.
std::optional<SendEnd> ManySessions::sendAlone()
{
    SendSession &s = *std::find_if(m_sessions.begin(), m_sessions.end(), [](const SendSession &x) { return !x.ended; });
    if (!s.isOpen() && !open(s))
        return std::nullopt;
    Outgoing &o = *m_alone;
    std::exception_ptr failure;
    s.awaited = store::trimmed(o.email);
    try {
        s.smtp().send(m_d.plan.sender(), o.recipients, o.wire, [&] { m_d.settlement.storeRecord(o); });
    } catch (const common::Error &) {
        failure = std::current_exception();
    }
    const Verdict v = m_d.settlement.settle(o, failure, s.smtp());
    if (v == Verdict::Lost) {
        if (m_d.stops.stopRequested())
            return SendEnd::Stopped;
        if (s.losesAgain(o))
            m_d.end.failLostAgain(m_d.settlement.lossText);
        o.lostAfter = m_opened;
        s.lossText = m_d.settlement.lossText;
        return std::nullopt;
    }
    if (s.losses.after(v == Verdict::Unconfirmed))
        m_d.end.failUnconfirmed(m_d.settlement.lossText);
    m_alone.reset();
    m_d.c.store.listing.next();
    endFromVerdict(v);
    checkLimit();
    return std::nullopt;
}

std::optional<SendEnd> ManySessions::waitForPace()
{
    const SendPace::Check due = m_d.stops.paceNow();
    if (m_d.stops.capReached(due))
        return SendEnd::PaceCap;
    if (due.verdict != SendPace::Verdict::Wait)
        return m_listingDone ? std::optional<SendEnd>(SendEnd::Completed) : std::nullopt;
    const bool quit = m_d.stops.quitsBefore(due.until);
    for (SendSession &s : m_sessions) {
        if (quit)
            s.smtp().quit();
    }
    if (!m_d.stops.waitForPace(due.until))
        return SendEnd::Stopped;
    if (quit) {
        m_d.c.log.append(u"Espera do ritmo de envio terminada: reconectando a %1"_s.arg(m_d.plan.server()));
        for (SendSession &s : m_sessions) {
            if (!s.ended)
                open(s);
        }
    }
    return std::nullopt;
}

void ManySessions::sendChained()
{
    std::vector<SendSession *> chained;
    for (SendSession &s : m_sessions) {
        if (s.chained)
            chained.push_back(&s);
    }
    std::sort(chained.begin(), chained.end(),
              [](const SendSession *a, const SendSession *b) { return a->chained->order < b->chained->order; });
    for (SendSession *s : chained)
        sendChainedOn(*s);
}

void ManySessions::sendChainedOn(SendSession &s)
{
    Outgoing &o = *s.chained;
    try {
        s.smtp().readEnvelopeReplies();
        s.awaited = store::trimmed(o.email);
        s.smtp().writeMessage(o.wire);
        s.current = std::move(o);
    } catch (const mailer::NetworkError &e) {
        // Not the contact's failure: it goes out again on a session that works.
        if (s.lossText.isEmpty())
            s.lossText = e.message();
        m_d.settlement.lossText = s.lossText;
        if (s.losesAgain(o) && !m_d.stops.stopRequested()) {
            m_retry.push_back(std::move(o));
            s.chained.reset();
            settleRound();
            dropUnsent();
            m_d.end.failLostAgain(m_d.settlement.lossText);
        }
        o.lostAfter = m_opened;
        m_retry.push_back(std::move(o));
    } catch (const common::Error &) {
        endFromVerdict(m_d.settlement.settle(o, std::current_exception(), s.smtp()));
    }
    s.chained.reset();
}

void ManySessions::settleRound()
{
    std::vector<std::pair<qint64, SendSession *>> turns;
    for (SendSession &s : m_sessions) {
        if (s.current)
            turns.emplace_back(s.current->order, &s);
    }
    for (const Outgoing &o : m_unsendable)
        turns.emplace_back(o.order, nullptr);
    std::sort(turns.begin(), turns.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    size_t failedRendering = 0;
    for (const auto &[at, session] : turns) {
        if (session)
            settleTurn(*session);
        else
            m_d.settlement.settleUnsent(m_unsendable[failedRendering++]);
        checkLimit();
    }
    m_unsendable.clear();
}

void ManySessions::settleTurn(SendSession &s)
{
    std::exception_ptr failure;
    try {
        s.smtp().readEndReply();
    } catch (const common::Error &) {
        failure = std::current_exception();
    }
    Outgoing o = std::move(*s.current);
    s.current.reset();
    const Verdict v = m_d.settlement.settle(o, failure, s.smtp());
    m_neverConfirms = s.losses.after(v == Verdict::Unconfirmed) || m_neverConfirms;
    endFromVerdict(v);
    if (failure && !s.smtp().isOpen())
        s.lossText = m_d.settlement.lossText;
}

void ManySessions::failAllLost()
{
    settleRound();
    dropUnsent();
    m_d.end.failLost(u"As conexões com o servidor SMTP %1 foram perdidas e a reconexão falhou"_s.arg(m_d.plan.server()),
                     m_d.settlement.lossText);
}

void ManySessions::dropUnsent()
{
    for (SendSession &s : m_sessions) {
        if (!s.chained)
            continue;
        s.smtp().abandon();
        m_d.settlement.cancel(*s.chained);
        s.chained.reset();
    }
    for (Outgoing &o : m_retry)
        m_d.settlement.cancel(o);
    m_retry.clear();
}

qsizetype ManySessions::owed() const
{
    qsizetype n = qsizetype(m_retry.size());
    for (const SendSession &s : m_sessions)
        n += s.current.has_value() + s.chained.has_value();
    return n;
}

QSet<QString> ManySessions::onTheirWay() const
{
    QSet<QString> addresses;
    for (const SendSession &s : m_sessions) {
        if (s.current)
            addresses.insert(s.current->key());
        if (s.chained)
            addresses.insert(s.chained->key());
    }
    for (const Outgoing &o : m_retry)
        addresses.insert(o.key());
    return addresses;
}

void ManySessions::checkLimit()
{
    if (m_ending || !m_d.stops.atRunLimit())
        return;
    m_d.stops.endAtRunLimit();
    m_ending = SendEnd::RunLimit;
}

void ManySessions::endFromVerdict(Verdict v)
{
    if (!m_ending && v == Verdict::LimitReply)
        m_ending = SendEnd::ProviderLimit;
    if (!m_ending && v == Verdict::Burst) {
        m_d.stops.pauseForBurst();
        m_ending = SendEnd::Paused;
    }
}

} // namespace

SendEnd sendOverSessions(Dispatch &d, int wanted)
{
    return ManySessions(d, wanted).run();
}

} // namespace campaign::sending
