#include "settlement.h"

#include <delivery/returnrecords.h>
#include <store/blockaddress.h>

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace campaign::sending {

QString Settlement::closedByServer()
{
    return u"o servidor encerrou a conexão"_s;
}

// The message's ledger row in flight: written, or put back in flight when the same message is tried
// again after a lost connection.
void Settlement::ledgerRow(Outgoing &o)
{
    if (o.ledgerId) {
        m_run.messages->reopen(o.ledgerId);
        --m_run.cancelled;
        return;
    }
    const MessageRow row{o.cnpj, o.nome, o.email, recipientList(o.recipients), o.messageId};
    o.ledgerId = o.takenId ? m_run.messages->inFlight(row, o.takenId) : m_run.messages->inFlight(row);
}

store::ContactStore::SendRecord Settlement::writeRecord(Outgoing &o)
{
    const store::ContactStore::SendRecord r = m_c.store.recordSend(m_c.today());
    try {
        ledgerRow(o);
    } catch (const common::Error &) {
        try {
            m_c.store.undoSend(r);
        } catch (const common::Error &) {
        }
        throw;
    }
    return r;
}

void Settlement::countPace(Outgoing &o)
{
    if (m_pace) {
        o.pacedAt = m_c.clock();
        m_pace->count(addressesOf(o.recipients), o.pacedAt);
    }
}

void Settlement::recordChained(Outgoing &o)
{
    QElapsedTimer clock;
    clock.start();
    o.record = writeRecord(o);
    if (m_c.timings)
        m_c.timings->recordNs += clock.nsecsElapsed();
    countPace(o);
}

// A crash can then cost a message, never send one twice.
void Settlement::storeRecord(Outgoing &o)
{
    QElapsedTimer clock;
    clock.start();
    const bool wasInLedger = o.ledgerId != 0;
    const store::ContactStore::SendRecord r = writeRecord(o);
    if (m_c.timings) {
        m_c.timings->recordNs += clock.nsecsElapsed();
        clock.start();
    }
    try {
        m_run.ledger->touch(m_run.counts());
        m_c.store.db.commitRetaining();
    } catch (const common::Error &) {
        try {
            m_c.store.undoSend(r);
            if (wasInLedger) {
                m_run.messages->settle(o.ledgerId, {'C'});
                ++m_run.cancelled;
            } else {
                m_run.messages->forget(o.ledgerId);
                o.ledgerId = 0;
            }
        } catch (const common::Error &) {
        }
        throw;
    }
    o.record = r;
    countPace(o);
    if (m_c.timings)
        m_c.timings->commitNs += clock.nsecsElapsed();
}

void Settlement::commitRound()
{
    QElapsedTimer clock;
    clock.start();
    m_run.ledger->touch(m_run.counts());
    m_c.store.db.commitRetaining();
    if (m_c.timings)
        m_c.timings->commitNs += clock.nsecsElapsed();
}

// The record is taken back and the ledger row settled with it, in one transaction.
void Settlement::takeBack(Outgoing &o, const MessageOutcome &outcome)
{
    if (!o.record) {
        // Refused before its record was due (an envelope refused command by command): the ledger
        // still says what the server answered.
        if (outcome.result == 'R' || outcome.result == 'D') {
            ledgerRow(o);
            m_run.messages->settle(o.ledgerId, outcome);
        }
        return;
    }
    m_c.store.undoSend(*o.record);
    o.record.reset();
    m_run.messages->settle(o.ledgerId, outcome);
    if (m_pace)
        m_pace->uncount(addressesOf(o.recipients), o.pacedAt);
    if (outcome.result == 'C')
        ++m_run.cancelled;
}

void Settlement::logFailure(const Outgoing &o, const QString &text)
{
    m_c.log.append(QStringLiteral("Erro ao enviar email: ") + o.who + QStringLiteral(" - ") + text);
}

void Settlement::settleUnsent(const Outgoing &o)
{
    logFailure(o, o.failure);
    if (!o.invalid) {
        ++m_run.result.refused;
        return;
    }
    m_run.messages->invalid({o.cnpj, o.nome, o.email, {}, {}});
    ++m_run.result.invalid;
}

void Settlement::reportUnstamped(const Outgoing &o)
{
    if (o.record && !o.record->stamped)
        m_c.log.append(QStringLiteral("Contato não encontrado, envio registrado sem data: ") + o.cnpj +
                       QStringLiteral(" - ") + o.email);
}

bool Settlement::burstAfter(int code, const QString &text)
{
    return m_plan.pace.pauseMinutes > 0 && code > 0 && m_burst.reply(code, extendedStatus(text));
}

Verdict Settlement::settle(Outgoing &o, const std::exception_ptr &failure, const mailer::SmtpClient &client)
{
    if (!failure) {
        reportUnstamped(o);
        const mailer::SmtpReply &reply = client.endReply();
        m_run.messages->settle(o.ledgerId, {'A', u"."_s, reply.code, reply.text()});
        ++m_c.iEnviados;
        ++m_run.result.accepted;
        return burstAfter(reply.code, reply.text()) ? Verdict::Burst : Verdict::Next;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const mailer::UnconfirmedDeliveryError &e) {
        // The server may have the message: it stays recorded, so it is never sent again.
        lossText = e.message();
        m_c.log.append(QStringLiteral("Entrega não confirmada: ") + o.who + QStringLiteral(" - ") + e.message() +
                       QStringLiteral(" - registrado como enviado, não será reenviado"));
        reportUnstamped(o);
        m_run.messages->settle(o.ledgerId, {'U', u"."_s, 0, e.message()});
        ++m_run.result.unconfirmed;
        return Verdict::Unconfirmed;
    } catch (const store::DbError &e) {
        // The record could not be stored: the message's end was not sent, and the run ends.
        logFailure(o, e.message());
        throw;
    } catch (const mailer::NetworkError &e) {
        // Not the contact's failure: it is tried again once the connection is back.
        lossText = e.message();
        cancel(o);
        return Verdict::Lost;
    } catch (const common::Error &e) {
        return refused(o, e);
    }
}

namespace {

// The enhanced statuses that say the address itself does not exist: mailing it again only harms the
// sender, so it goes on the block list at once. Rate and reputation replies are about the sender.
bool addressIsGone(const QString &status)
{
    static const QStringList codes{u"5.1.1"_s, u"5.1.2"_s, u"5.1.10"_s, u"5.1.3"_s};
    return codes.contains(status);
}

} // namespace

void Settlement::suppressIfGone(const Outgoing &o, const MessageOutcome &outcome)
{
    const QString status = extendedStatus(outcome.text);
    if (outcome.result != 'R' || !addressIsGone(status))
        return;
    const QString reply = QString::number(outcome.code) + u' ' + outcome.text;
    store::blockRefused(m_c.store.db, o.cnpj, o.email, kBounceReason, {reply, status, QDateTime::currentDateTime(), o.ledgerId});
    m_c.log.append(u"Endereço bloqueado (recusado como inexistente, %1): %2"_s.arg(status, store::trimmed(o.email)));
}

// Refused before its end was taken: the message was not delivered, so the next run must send it.
Verdict Settlement::refused(Outgoing &o, const common::Error &e)
{
    logFailure(o, e.message());
    const auto *refusal = dynamic_cast<const mailer::SmtpReplyError *>(&e);
    const MessageOutcome outcome = refusalOutcome(e);
    takeBack(o, outcome);
    suppressIfGone(o, outcome);
    if (outcome.result == 'D')
        ++m_run.result.deferred;
    else
        ++m_run.result.refused;
    if (refusal && refusal->message().contains(limitReplyText())) {
        m_c.log.append(limitReplyText());
        return Verdict::LimitReply;
    }
    if (burstAfter(outcome.code, outcome.text))
        return Verdict::Burst;
    return Verdict::Next;
}

} // namespace campaign::sending
