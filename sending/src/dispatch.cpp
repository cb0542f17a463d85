/*
 * Picks the next contact for the sending loops and decides when they may go on, wait or end.
 * ContactSource walks the shared listing, gives passed-over rows their outcome and turns the first
 * row left into an Outgoing with its message rendered; it does not move past that row, so the
 * caller advances the listing. StopPoints reads the pace, the clock and the iEnviados counter, and
 * writes the reason for a pace ending into the RunEnd it shares with the loop.
 */
#include "dispatch.h"

#include <addresscheck/domains.h>

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace campaign::sending {

namespace {

void stepBar(common::ProgressBar &bar)
{
    if (bar.position() < bar.maximum())
        bar.step();
}

} // namespace

ContactSource::Found ContactSource::next(const QSet<QString> &onTheirWay)
{
    store::Listing &listing = m_c.store.listing;
    while (!listing.eof()) {
        // Passing over many contacts already sent takes a while too.
        if (!m_c.events.keepGoing())
            return {};
        const QString email = listing.text(QStringLiteral("EMAIL"));
        // Tested before the bar moves or anything is counted, because the same row is met again on
        // a later call.
        if (onTheirWay.contains(store::trimmed(email).toLower()))
            return {std::nullopt, true};
        stepBar(m_c.bar);
        if (passOver(email)) {
            m_run.progress->skip();
            listing.next();
            continue;
        }
        m_run.progress->add();
        m_c.events.repaint();
        return {take(email), false};
    }
    return {};
}

bool ContactSource::passOver(const QString &email)
{
    store::ContactStore &s = m_c.store;
    const QString trimmedEmail = store::trimmed(email);
    // The first match decides, so a contact already sent and since blocked counts only as skipped.
    if (m_sets.logged.contains(email) || store::trimmed(s.campaignLog.text(QStringLiteral("EMAIL"))) == trimmedEmail) {
        ++m_run.result.skipped;
        return true;
    }
    if (m_sets.blockList.contains(trimmedEmail.toLower())) {
        s.markBlocked(1);
        ++m_run.result.blocked;
        return true;
    }
    if (const QString domain = addresscheck::noMailDomainOfField(email, m_sets.noMail); !domain.isEmpty()) {
        m_run.messages->noMailServer({s.listing.text(QStringLiteral("CNPJ")), s.listing.text(QStringLiteral("NOME")), email,
                                      recipientList(mailer::parseAddressList(email)), {}},
                                     domain);
        ++m_run.result.noMailServer;
        return true;
    }
    return atDomainCap(email);
}

// A domain at its cap: its contacts are left for a later run.
bool ContactSource::atDomainCap(const QString &email)
{
    if (!m_pace)
        return false;
    // The contact's addresses are judged together: one full domain holds back the whole contact.
    const std::optional<DomainLimit> full = m_pace->fullDomain(addressesOf(mailer::parseAddressList(email)), m_c.clock());
    if (!full)
        return false;
    if (!m_domainsAtCap.contains(full->domain)) {
        m_domainsAtCap.insert(full->domain);
        m_c.log.append(u"Limite do domínio atingido (%1): seus contatos ficam para a próxima execução"_s.arg(full->text));
    }
    // Counted for each contact, though the log line comes once per domain: three contacts of a
    // full domain give one line and add 3.
    ++m_run.result.notTried;
    return true;
}

Outgoing ContactSource::take(const QString &email)
{
    const store::Listing &listing = m_c.store.listing;
    Outgoing o;
    o.cnpj = listing.text(QStringLiteral("CNPJ"));
    const QString nome = listing.text(QStringLiteral("NOME"));
    o.email = email;
    o.nome = nome;
    m_c.status.setText(QStringLiteral("...Enviando email - ") + QString::number(listing.recNo()) + QStringLiteral(" de ") +
                       QString::number(m_c.bar.maximum()) + QStringLiteral(" + *** ") + o.cnpj + QStringLiteral(" - ") +
                       nome + QStringLiteral(" - ") + mailer::visibleText(email));
    o.who = o.cnpj + QStringLiteral(" - ") + nome + QStringLiteral("-") + mailer::visibleText(email);
    if (!takeValidAddresses(o))
        return o;
    // m_message is reused for every contact, so recipients, contact fields and return tags must
    // all be set before render(). The id is taken first because the tags are made from it.
    m_message.setRecipients(o.recipients);
    m_message.setContact({nome, listing.text(QStringLiteral("FANTASIA")), o.cnpj, listing.text(QStringLiteral("CIDADE")),
                          listing.text(QStringLiteral("ESTADO")), email});
    if (m_returnKey) {
        o.takenId = m_run.messages->takeId();
        m_message.setReturnTags(m_returnKey->tagsFor(m_run.campaign, addressesOf(o.recipients), o.takenId));
    }
    render(o);
    return o;
}

bool ContactSource::takeValidAddresses(Outgoing &o)
{
    const mailer::CheckedAddressList to = mailer::parseCheckedAddressList(o.email);
    o.recipients = to.addresses;
    // Only a contact with no good address fails. With one good and one bad, the message goes to
    // the good one and the bad one is just logged.
    if (to.addresses.isEmpty() && !to.invalid.isEmpty()) {
        o.failure = u"Endereço de e-mail inválido: \"%1\""_s.arg(mailer::visibleText(to.invalid.join(u"; "_s)));
        o.invalid = true;
        return false;
    }
    for (const QString &bad : to.invalid)
        m_c.log.append(u"Endereço de e-mail inválido deixado de fora: "_s + o.who + u" - \""_s + mailer::visibleText(bad) +
                       u"\""_s);
    return true;
}

// Rendering reads the picture before the transaction starts, so a missing file fails this send alone
// and leaves the connection usable.
void ContactSource::render(Outgoing &o)
{
    try {
        QElapsedTimer clock;
        clock.start();
        o.wire = m_message.render();
        o.messageId = m_message.lastMessageId();
        // An exception skips this, so the timings cover successful renderings only.
        if (m_c.timings) {
            m_c.timings->renderNs += clock.nsecsElapsed();
            ++m_c.timings->messages;
        }
    } catch (const common::Error &e) {
        o.failure = e.message();
    }
}

bool StopPoints::room(qsizetype owed) const
{
    if (m_pace && m_pace->check(m_c.clock()).verdict != SendPace::Verdict::Go)
        return false;
    if (owed == 0)
        return true;
    try {
        // With a limit of 100 and 97 sent, 2 owed leave room (99 < 100) but 3 do not. An error
        // reading the limit merely holds the next message back; atRunLimit() lets it through to
        // the caller.
        return m_c.iEnviados + owed < m_plan.perRunLimitNow();
    } catch (const common::Error &) {
        return false;
    }
}

bool StopPoints::capReached(const SendPace::Check &due)
{
    if (due.verdict != SendPace::Verdict::HourCap && due.verdict != SendPace::Verdict::DayCap)
        return false;
    PaceEnding &p = m_end.pace;
    p.window = due.verdict == SendPace::Verdict::HourCap ? u"hora"_s : u"dia"_s;
    p.at = due.until.toString(u"HH:mm"_s);
    p.line = u"Limite de envios por %1 atingido; próxima janela às %2"_s.arg(p.window, p.at);
    m_c.log.append(p.line);
    return true;
}

bool StopPoints::waitForPace(const QDateTime &until)
{
    // The time left is taken from the clock again on each turn, in pauses of at most one second,
    // so the text stays current. Seconds are rounded up: 1500 ms shows 2 s.
    for (qint64 left = m_c.clock().msecsTo(until); left > 0; left = m_c.clock().msecsTo(until)) {
        m_c.events.showProgress(u"aguardando o ritmo: %1 s"_s.arg((left + 999) / 1000));
        if (!m_c.events.pause(std::chrono::milliseconds(std::min<qint64>(left, 1000))))
            return false;
    }
    return true;
}

void StopPoints::endAtRunLimit()
{
    m_c.log.append(QStringLiteral("Em uma hora inicie novamente! *** ") + longTimeText(m_c.now(), QLocale::system()));
    // After this reset atRunLimit() no longer reports the limit, so the caller must remember the
    // ending itself.
    m_c.iEnviados = 0;
}

void StopPoints::pauseForBurst()
{
    PaceEnding &p = m_end.pace;
    // Does not wait: it only records when the pause ends. With pauseMinutes at 30, a burst at
    // 14:10 gives 14:40.
    p.at = m_c.clock().addSecs(qint64(m_plan.pace.pauseMinutes) * 60).toString(u"HH:mm"_s);
    p.line = u"Envio pausado até %1"_s.arg(p.at);
    m_c.log.append(p.line + u": o provedor adiou mensagens demais em seguida"_s);
}

} // namespace campaign::sending
