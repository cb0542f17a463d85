#include <returns/bounces.h>
#include <delivery/ledger.h>

#include "mailboxfetch.h"
#include <store/owntables.h>
#include <store/schema.h>
#include "returnapply.h"
#include "returngroup.h"
#include "returnseen.h"

#include <store/blockaddress.h>
#include <store/lentcall.h>

#include <algorithm>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace campaign {

QString returnCountsText(const ReturnCounts &counts)
{
    using common::plural;
    QString text = u"Retornos lidos: %1, %2"_s.arg(plural(counts.bounced, u"bloqueado"_s, u"bloqueados"_s),
                                                   plural(counts.unsubscribed, u"descadastro"_s, u"descadastros"_s));
    if (counts.complaints > 0)
        text += u", "_s + plural(counts.complaints, u"queixa"_s, u"queixas"_s);
    text += u", "_s + plural(counts.ignored, u"ignorado"_s, u"ignorados"_s);
    if (counts.held > 0)
        text += u", %1 a confirmar"_s.arg(plural(counts.held, u"descadastro"_s, u"descadastros"_s));
    if (counts.skipped > 0)
        text += u", %1 em leituras anteriores"_s.arg(plural(counts.skipped, u"já visto"_s, u"já vistos"_s));
    if (counts.webUnsubscribed > 0)
        text += u", "_s + plural(counts.webUnsubscribed, u"descadastro pela web"_s, u"descadastros pela web"_s);
    return text;
}

namespace {

QString tooLargeText()
{
    return u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024));
}

// The messages passed over because an earlier read settled them, by what they came to.
struct SkippedTally {
    int alreadyHandled = 0;
    int tooLarge = 0;
    int ignored = 0;
    int held = 0;
    int other = 0;
};

// One reading of the mailbox, over as many sessions as messages past their cap make it take.
class ReturnReading {
public:
    explicit ReturnReading(ReturnRunContext &c)
        : m_c(c), m_account(accountOf(c.pop3)), m_seen(c.db, m_account), m_apply(c, m_counts, m_account),
          m_group(c, m_counts, m_apply, m_seen)
    {
    }
    ReturnCounts run();

private:
    void start();
    // Reads one session; false when a message past its cap ended it and a new session goes on.
    bool readSession(MailboxSession &session);
    void firstListing(const MailboxListing &listing);
    QList<ReturnEntry> planOf(const MailboxListing &listing);
    bool settledBefore(const QByteArray &uidl, int number);
    bool readPlan(mailer::Pop3Client &pop3, QList<ReturnEntry> &plan);
    void lookedAt(const ReturnEntry &e);
    void show(qsizetype done, bool always);
    void logSkipped();
    void end();
    void offerDeletion();

    ReturnRunContext &m_c;
    ReturnCounts m_counts;
    std::optional<ReturnKeyRing> m_keys; // opened once the reading has begun
    QString m_account;
    SeenReturns m_seen; // what earlier reads and this one made of each UIDL
    ReturnApply m_apply;
    ReturnGroup m_group;
    QSet<QByteArray> m_doneThisRun;
    int m_lastDoneNumber = 0; // without UIDL: the messages up to this one were looked at
    SkippedTally m_skipped;
    QList<QByteArray> m_listedUidls; // of the last session
    bool m_withUidl = false;
    bool m_stopped = false;
    bool m_firstSession = true;
    std::unique_ptr<common::ProgressLine> m_progress;
    qsizetype m_shownDone = 0;
};

ReturnCounts ReturnReading::run()
{
    start();
    for (;;) {
        MailboxSession session(m_c);
        try {
            if (readSession(session))
                break;
        } catch (...) {
            session.pop3().quit();
            throw;
        }
    }
    if (m_progress)
        m_progress->update(m_shownDone);
    logSkipped();
    // Rows of messages no longer in the mailbox say nothing any more.
    if (m_withUidl && !m_stopped && m_seen.prune(m_listedUidls))
        m_c.commit(m_c.db);
    end();
    // Ignored and oversized messages stay in the mailbox; the operator may have them removed.
    if (m_withUidl && !m_stopped)
        offerDeletion();
    return m_counts;
}

void ReturnReading::start()
{
    m_c.log.clear();
    m_c.status.setText(u"...Lendo retornos"_s);
    m_c.bar.setPosition(0);
    m_c.events.repaint();
    m_c.db.ensureConnection();
    m_keys.emplace(ReturnKeyRing::open(m_c.db, m_c.returnKeyPath));
    store::requireStep(m_c.db, store::step::kHeldRequestText);
    store::requireStep(m_c.db, store::step::kReturns);
    if (m_c.webJournal) {
        // The service being away must not keep the mailbox from being read.
        m_c.status.setText(u"...Lendo descadastros pela web"_s);
        try {
            m_counts.webUnsubscribed = applyWebUnsubscribes(m_c.db, *m_keys, m_c.webJournal, m_c.commit).applied;
        } catch (const common::Error &e) {
            m_c.log.append(e.message());
        }
    }
}

bool ReturnReading::readSession(MailboxSession &session)
{
    const MailboxListing listing = session.list();
    m_withUidl = listing.withUidl;
    if (m_withUidl)
        m_listedUidls = listing.uidls;
    if (m_firstSession)
        firstListing(listing);
    QList<ReturnEntry> plan = planOf(listing);
    const bool sessionEnded = readPlan(session.pop3(), plan);
    m_firstSession = false;
    if (sessionEnded) {
        // The closed session can delete nothing: the next one deletes what was handled.
        m_group.commit(nullptr, m_withUidl);
        // With UIDLs the next session finds the handled ones by their UIDL; without, their
        // numbers stay the same, since the closed session deleted nothing.
        if (m_withUidl)
            m_group.forgetDeletions();
        m_stopped = m_stopped || m_c.events.stopRequested();
        return m_stopped;
    }
    m_group.commit(&session.pop3(), m_withUidl);
    m_c.bar.setPosition(int(m_shownDone));
    if (m_stopped)
        m_c.log.append(u"Leitura de retornos interrompida pelo operador"_s);
    session.pop3().commitQuit();
    return true;
}

void ReturnReading::firstListing(const MailboxListing &listing)
{
    m_counts.messages = int(listing.messages.size());
    m_c.bar.setMaximum(m_counts.messages);
    m_c.bar.setPosition(0);
    m_progress = std::make_unique<common::ProgressLine>(m_c.events, u"Retornos"_s, m_counts.messages);
    if (m_withUidl)
        m_seen.load();
    else
        m_c.log.append(u"O servidor POP3 não oferece UIDL: os retornos não são lembrados entre uma leitura e "
                       "outra, e os ignorados são lidos de novo a cada vez"_s);
    show(0, true);
}

// What this session reads, in mailbox order; the rest is settled from the listing.
QList<ReturnEntry> ReturnReading::planOf(const MailboxListing &listing)
{
    QList<ReturnEntry> plan;
    for (const mailer::Pop3MessageInfo &info : listing.messages) {
        const QByteArray uidl = listing.uidlOf.value(info.number);
        if (m_withUidl && uidl.isEmpty())
            continue; // listed by LIST but not by UIDL: the mailbox changed under us
        if (m_withUidl ? m_doneThisRun.contains(uidl) : info.number <= m_lastDoneNumber) {
            if (m_withUidl && m_seen.value(uidl).result == kSeenHandled)
                m_group.deleteWithNextCommit(info.number);
            continue;
        }
        if (m_withUidl && settledBefore(uidl, info.number))
            continue;
        ReturnEntry e{info.number, uidl, {}, false};
        if (info.size > kMaxReturnedMessageBytes) {
            // Too big by the listing: not downloaded at all.
            e.message = ReturnedMessage::ignored(tooLargeText());
            e.tooLarge = true;
        }
        plan << e;
    }
    return plan;
}

// A message remembered from an earlier read is not read again: a handled one is only deleted. One
// signed with a key the ring lacked is read again once a key was added after it was seen.
bool ReturnReading::settledBefore(const QByteArray &uidl, int number)
{
    if (!m_seen.contains(uidl))
        return false;
    const SeenRow row = m_seen.value(uidl);
    const bool retry = row.result == kSeenUnknownKey && m_keys->newestKeyAt().isValid()
                       && (!row.at.isValid() || m_keys->newestKeyAt() > row.at);
    if (retry)
        return false;
    m_doneThisRun.insert(uidl);
    switch (row.result) {
    case kSeenHandled: ++m_skipped.alreadyHandled; m_group.deleteWithNextCommit(number); break;
    case kSeenTooLarge: ++m_skipped.tooLarge; break;
    case kSeenHeld: ++m_skipped.held; ++m_counts.held; break;
    case kSeenOther: ++m_skipped.other; break;
    default: ++m_skipped.ignored; break;
    }
    ++m_counts.skipped;
    m_progress->add();
    show(m_shownDone + 1, false);
    return true;
}

// Reads the plan into groups; true when a message past its cap ended the session, which the server
// still sends.
bool ReturnReading::readPlan(mailer::Pop3Client &pop3, QList<ReturnEntry> &plan)
{
    MessageFetch fetch(pop3, plan, m_c.events);
    fetch.askAhead(m_group.room());
    for (qsizetype i = 0; i < plan.size(); ++i) {
        if (!fetch.awaitsReply() && m_c.events.stopRequested()) {
            m_stopped = true;
            break;
        }
        ReturnEntry &e = plan[i];
        if (fetch.isAsked(i)) {
            const std::optional<QByteArray> raw = fetch.read();
            if (!raw) {
                e.message = ReturnedMessage::ignored(u"passou de %1 MB durante a leitura; a sessão foi encerrada e "
                                                     "aberta de novo"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
                e.tooLarge = true;
                m_group.add(e);
                lookedAt(e);
                return true;
            }
            // A full group is committed while no request is under way, so its DELEs can go.
            if (m_group.isFull())
                m_group.commit(&pop3, m_withUidl);
            fetch.askAhead(i + m_group.room());
            e.message = classifyReturnedMessage(*raw, m_c.unsubscribeAddress, *m_keys);
        }
        m_group.add(e);
        lookedAt(e);
    }
    return false;
}

void ReturnReading::lookedAt(const ReturnEntry &e)
{
    m_doneThisRun.insert(e.uidl);
    m_lastDoneNumber = e.number;
    m_progress->add();
    show(m_shownDone + 1, false);
}

// The window is brought up to date when the pacer is due: a mailbox of tiny messages would
// otherwise spend its time painting.
void ReturnReading::show(qsizetype done, bool always)
{
    m_shownDone = done;
    if (!always && !m_c.events.passDue())
        return;
    m_c.status.setText(u"...Lendo retorno %1 de %2"_s.arg(std::min(done + 1, qsizetype(m_counts.messages)))
                           .arg(m_counts.messages));
    m_c.bar.setPosition(int(done));
    m_c.events.keepGoing();
}

void ReturnReading::logSkipped()
{
    if (m_counts.skipped == 0)
        return;
    m_c.log.append(u"%1 retornos vistos em leituras anteriores não foram lidos de novo: %2 já tratados (apagados "
                   "agora), %3 grandes demais, %4 ignorados, %5 descadastros a confirmar, %6 outras mensagens"_s
                       .arg(m_counts.skipped)
                       .arg(m_skipped.alreadyHandled)
                       .arg(m_skipped.tooLarge)
                       .arg(m_skipped.ignored)
                       .arg(m_skipped.held)
                       .arg(m_skipped.other));
}

void ReturnReading::end()
{
    m_c.status.setText(m_stopped ? u"...Retornos lidos - "_s + common::stoppedByOperatorText() : u"...Retornos lidos"_s);
    common::JobResult &ending = m_counts.ending;
    ending.end = m_stopped ? common::JobEnd::Stopped : common::JobEnd::Completed;
    ending.box = returnCountsText(m_counts);
    ending.counts = {{u"bloqueados"_s, m_counts.bounced}, {u"descadastros"_s, m_counts.unsubscribed},
                     {u"queixas"_s, m_counts.complaints}, {u"ignorados"_s, m_counts.ignored},
                     {u"apagados"_s, m_counts.deleted},   {u"a confirmar"_s, m_counts.held},
                     {u"descadastros pela web"_s, m_counts.webUnsubscribed}};
}

void ReturnReading::offerDeletion()
{
    const QSet<QByteArray> removable = m_seen.removable(m_listedUidls);
    if (removable.isEmpty()
        || !m_c.dialogs.confirm(u"A caixa postal guarda %1 retornos ignorados ou grandes demais, que não serão lidos "
                                "de novo. Apagá-los da caixa postal?"_s.arg(removable.size())))
        return;
    m_c.status.setText(u"...Apagando retornos ignorados"_s);
    const QList<QByteArray> gone = deleteFromMailbox(m_c, removable);
    m_seen.forget(gone);
    m_c.commit(m_c.db);
    m_c.log.append(u"%1 retornos ignorados ou grandes demais apagados da caixa postal"_s.arg(gone.size()));
    m_counts.deleted += int(gone.size());
    m_c.status.setText(u"...Retornos lidos"_s);
}

} // namespace

ReturnCounts readReturns(ReturnRunContext &c)
{
    return ReturnReading(c).run();
}

namespace {

void setPendingResult(store::Database &db, const QList<PendingUnsubscribe> &requests, char result, const QString &reason)
{
    for (const PendingUnsubscribe &r : requests) {
        // The request's words are kept only while the operator has to read them.
        db.prepare(u"update CMP_RETORNOS_VISTOS set RESULTADO = ?, MOTIVO = ?, ASSUNTO = null, TRECHO = null "
                   "where CONTA = ? and UIDL = ? and RESULTADO = 'P'"_s)
            .execute({QString(QChar::fromLatin1(result)), store::utf8Column(reason, kReasonBytes),
                      store::utf8Column(r.account, kAccountBytes), r.uidl});
    }
}

} // namespace

QList<PendingUnsubscribe> pendingUnsubscribes(store::Database &db)
{
    store::requireStep(db, store::step::kHeldRequestText);
    QList<PendingUnsubscribe> out;
    for (const store::Row &r :
         db.queryAll(u"select CONTA, UIDL, ENDERECO, VISTO_EM, cast(ASSUNTO as varchar(1000) character set octets), "
                     "cast(TRECHO as varchar(1200) character set octets) from CMP_RETORNOS_VISTOS "
                     "where RESULTADO = 'P' order by VISTO_EM, CONTA, UIDL"_s)) {
        // The columns hold UTF-8; the connection hands text over in its code page.
        const auto text = [&db](const QVariant &v) {
            const std::string bytes = db.codePage().encode(v.toString());
            return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
        };
        out << PendingUnsubscribe{text(r.at(0)), r.at(1).toString().toLatin1(), store::trimmed(text(r.at(2))),
                                  r.at(3).toDateTime(), store::utf8Text(r.at(4)), store::utf8Text(r.at(5))};
    }
    return out;
}

namespace {

// Applies the requests without committing.
void applyPending(store::Database &db, QList<PendingUnsubscribe>::const_iterator from,
                  QList<PendingUnsubscribe>::const_iterator to)
{
    QHash<QString, int> reasons;
    for (auto r = from; r != to; ++r) {
        reasons.insert(r->address, kUnsubscribeReason);
        const ReturnedAddress confirmed{r->address, kUnsubscribeReason, {}, {}, 0, u"descadastro confirmado pelo operador"_s};
        recordReturn(db, confirmed, r->account, r->uidl);
    }
    store::blockAddresses(db, reasons);
    setPendingResult(db, QList<PendingUnsubscribe>(from, to), kSeenHandled, u"descadastro confirmado pelo operador"_s);
}

// Requests applied in one call beside the window: a fraction of a second.
constexpr qsizetype kPendingChunk = 500;

} // namespace

void applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests)
{
    store::requireStep(db, store::step::kReturns);
    applyPending(db, requests.cbegin(), requests.cend());
    db.commitRetaining();
}

qsizetype applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests,
                                   common::EventPump &events, const std::function<void(qsizetype applied)> &progress)
{
    store::requireStep(db, store::step::kReturns);
    qsizetype applied = 0;
    while (applied < requests.size() && events.keepGoing()) {
        const qsizetype n = std::min(kPendingChunk, requests.size() - applied);
        const auto from = requests.cbegin() + applied;
        // A chunk cut by a stop or refused leaves nothing of it behind.
        db.prepare(u"SAVEPOINT AVISORA_PENDENTES"_s).execute();
        bool whole = false;
        try {
            whole = store::runBeside(db, events, [&] {
                applyPending(db, from, from + n);
                db.commitRetaining();
            });
        } catch (...) {
            db.prepare(u"ROLLBACK TO SAVEPOINT AVISORA_PENDENTES"_s).execute();
            throw;
        }
        if (!whole) {
            db.prepare(u"ROLLBACK TO SAVEPOINT AVISORA_PENDENTES"_s).execute();
            break;
        }
        applied += n;
        if (progress)
            progress(applied);
    }
    return applied;
}

void dismissPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests)
{
    db.ensureConnection();
    setPendingResult(db, requests, kSeenIgnored, u"descadastro descartado pelo operador"_s);
    db.commitRetaining();
}

} // namespace campaign
