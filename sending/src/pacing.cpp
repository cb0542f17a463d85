/*
 * Keeps sending within limits per account and per recipient domain, using sliding windows of past
 * send times. load() fills the windows from the ledger and count() adds each new message; check()
 * and fullDomain() then only read them, and uncount() takes a message back. Times are held in
 * milliseconds while window lengths are in seconds, hence the factors of 1000. Two separate
 * helpers deal with pauses: one finds in the ledger a pause that still holds, the other spots a
 * run of deferrals in the server's replies.
 */
#include <sending/pacing.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <delivery/ledger.h>
#include <common/error.h>

#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;

QString windowName(qint64 secs)
{
    return secs == kMinute ? u"min"_s : secs == kHour ? u"h"_s : u"dia"_s;
}

QString domainOf(const QString &address)
{
    return address.section(u'@', -1).trimmed().toLower();
}

} // namespace

QList<DomainLimit> parseDomainLimits(const QString &text)
{
    // The domain needs at least one dot, and no label may start or end with a hyphen. Nine digits
    // at most keep the count within an int.
    static const QRegularExpression entry(
        u"^([a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+)\\s*=\\s*(\\d{1,9})\\s*/\\s*(min|h|dia)$"_s,
        QRegularExpression::CaseInsensitiveOption);
    QList<DomainLimit> limits;
    for (const QString &part : text.split(u';')) {
        const QString typed = part.trimmed();
        if (typed.isEmpty())
            continue;
        const QRegularExpressionMatch m = entry.match(typed);
        // Text that does not match and a count of zero both become 0 here, so one error serves
        // both.
        const int count = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (count <= 0)
            throw common::Error(u"Configuração LimitesPorDominio: \"%1\" não é um limite como gmail.com=500/h "
                                "(por min, h ou dia, acima de 0)"_s.arg(typed));
        const QString unit = m.captured(3).toLower();
        const QString domain = m.captured(1).toLower();
        // The domain is already in lower case, so entries differing only in case are refused as
        // duplicates.
        if (std::any_of(limits.cbegin(), limits.cend(), [&](const DomainLimit &l) { return l.domain == domain; }))
            throw common::Error(u"Configuração LimitesPorDominio: \"%1\" repete o domínio %2"_s.arg(typed, domain));
        limits.append({domain, count, unit == u"min" ? kMinute : unit == u"h" ? kHour : kDay, typed});
    }
    return limits;
}

QString paceProfileText(const PaceProfile &p)
{
    QStringList account;
    if (p.perMinute > 0)
        account << u"%1/min"_s.arg(p.perMinute);
    if (p.perHour > 0)
        account << u"%1/h"_s.arg(p.perHour);
    if (p.perDay > 0)
        account << u"%1/dia"_s.arg(p.perDay);
    QStringList domains;
    for (const DomainLimit &d : p.domains)
        domains << u"%1=%2/%3"_s.arg(d.domain).arg(d.count).arg(windowName(d.windowSecs));
    QStringList parts;
    if (!account.isEmpty())
        parts << account.join(u", "_s);
    if (!domains.isEmpty())
        parts << domains.join(u"; "_s);
    return parts.isEmpty() ? u"sem limites"_s : parts.join(u"; "_s);
}

// Counts the times strictly after from; one exactly a window old is already out. This relies on
// times being sorted in ascending order.
int SendPace::Window::inside(qint64 from) const
{
    return int(times.end() - std::upper_bound(times.begin(), times.end(), from));
}

// Inserting at the sorted place allows times to arrive out of order, as they may from the ledger.
// Equal times are all kept, since each stands for a message or address.
void SendPace::Window::add(qint64 t)
{
    times.insert(std::upper_bound(times.begin(), times.end(), t), t);
}

// Removes a single entry even when several are equal, and does nothing if the time was already
// forgotten.
void SendPace::Window::remove(qint64 t)
{
    const auto at = std::lower_bound(times.begin(), times.end(), t);
    if (at != times.end() && *at == t)
        times.erase(at);
}

void SendPace::Window::forgetBefore(qint64 t)
{
    while (!times.empty() && times.front() <= t)
        times.pop_front();
}

// Zero means that no limit is set; load() and count() then return without doing anything.
qint64 SendPace::longestWindowSecs() const
{
    qint64 longest = m_profile.perDay > 0 ? kDay : m_profile.perHour > 0 ? kHour : m_profile.perMinute > 0 ? kMinute : 0;
    for (const DomainLimit &d : m_profile.domains)
        longest = std::max(longest, d.windowSecs);
    return longest;
}

// Adds to whatever is already counted without clearing it, so loading the same messages twice
// would count them twice.
void SendPace::load(store::Database &db, const QString &account, const QDateTime &now)
{
    const qint64 longest = longestWindowSecs();
    if (longest == 0)
        return;
    requireLedgerTables(db);
    // The longest window decides how far back to read; count() then trims each window to its own
    // length.
    const QDateTime from = now.addSecs(-longest);
    // Runs are few; the messages are read through the key that leads with the run.
    auto cursor = db.prepare(u"select e.ENVIADO_EM, cast(e.DESTINATARIOS as varchar(1000) character set octets) "
                             "from CMP_ENVIO_EXECUCOES x join CMP_ENVIOS e on e.ID_EXECUCAO = x.ID "
                             "where x.CONTA = ? and (x.FIM is null or x.FIM > ?) and e.ENVIADO_EM > ? "
                             "and e.RESULTADO in ('A', 'U', 'E')"_s)
                      .open({store::utf8Column(account.trimmed(), 300), from, from});
    store::Row row;
    while (cursor->fetch(row))
        count(store::utf8Text(row.at(1)).split(u','), row.at(0).toDateTime());
    cursor->close();
}

SendPace::Check SendPace::check(const QDateTime &now) const
{
    const qint64 t = now.toMSecsSinceEpoch();
    // The first moment the window has room again: when its oldest message that still counts leaves it.
    const auto reopens = [&](qint64 secs, int cap) {
        // The caller must have found at least cap messages inside, or the offset below would be
        // negative. With a cap of 3 and 4 messages inside, the offset is 4 - 3 = 1: the second
        // oldest has to leave too, and then 2 remain.
        const qint64 from = t - secs * 1000;
        const auto oldest = std::upper_bound(m_account.times.begin(), m_account.times.end(), from);
        const auto leaving = oldest + (m_account.inside(from) - cap);
        return QDateTime::fromMSecsSinceEpoch(*leaving + secs * 1000);
    };
    // The day is tested before the hour, so when both are full the caller gets the day's verdict
    // and its later kind of limit.
    if (m_profile.perDay > 0 && m_account.inside(t - kDay * 1000) >= m_profile.perDay)
        return {Verdict::DayCap, reopens(kDay, m_profile.perDay)};
    if (m_profile.perHour > 0 && m_account.inside(t - kHour * 1000) >= m_profile.perHour)
        return {Verdict::HourCap, reopens(kHour, m_profile.perHour)};
    // The minute's messages are spread evenly: one every 60/limit seconds after the last that counts.
    if (m_profile.perMinute > 0 && !m_account.times.empty()) {
        // At 20 per minute the step is 60000 / 20 = 3000 ms after the latest message. Reaching
        // that moment exactly is enough to send.
        const qint64 next = m_account.times.back() + kMinute * 1000 / m_profile.perMinute;
        if (next > t)
            return {Verdict::Wait, QDateTime::fromMSecsSinceEpoch(next)};
    }
    return {};
}

// Returns the first full limit met in address order. Domains must match exactly, so a limit on a
// parent domain does not cover its subdomains.
std::optional<DomainLimit> SendPace::fullDomain(const QStringList &addresses, const QDateTime &now) const
{
    const qint64 t = now.toMSecsSinceEpoch();
    for (const QString &address : addresses) {
        const QString domain = domainOf(address);
        for (const DomainLimit &d : m_profile.domains) {
            if (d.domain != domain)
                continue;
            const auto w = m_domains.constFind(domain);
            if (w != m_domains.cend() && w->inside(t - d.windowSecs * 1000) >= d.count)
                return d;
        }
    }
    return std::nullopt;
}

// A message counts once for the account however many recipients it has, but once per address for a
// limited domain: two addresses in the same domain add one to the account and two to the domain.
void SendPace::count(const QStringList &addresses, const QDateTime &at)
{
    const qint64 longest = longestWindowSecs();
    if (longest == 0)
        return;
    const qint64 t = at.toMSecsSinceEpoch();
    // Domain limits do not lengthen the account's history, because only the account's own limits
    // read it.
    const qint64 accountWindow = m_profile.perDay > 0 ? kDay : m_profile.perHour > 0 ? kHour : kMinute;
    m_account.forgetBefore(t - accountWindow * 1000);
    m_account.add(t);
    for (const QString &address : addresses) {
        const QString domain = domainOf(address);
        for (const DomainLimit &d : m_profile.domains) {
            if (d.domain == domain) {
                Window &w = m_domains[domain];
                w.forgetBefore(t - d.windowSecs * 1000);
                w.add(t);
            }
        }
    }
}

// Needs the same addresses and the same time, to the millisecond, that were given to count();
// otherwise the entries are not found and stay counted.
void SendPace::uncount(const QStringList &addresses, const QDateTime &at)
{
    const qint64 t = at.toMSecsSinceEpoch();
    m_account.remove(t);
    for (const QString &address : addresses) {
        const auto w = m_domains.find(domainOf(address));
        if (w != m_domains.end())
            w->remove(t);
    }
}

std::optional<PauseInForce> pauseInForce(store::Database &db, const QString &account, int pauseMinutes,
                                         const QDateTime &now)
{
    if (pauseMinutes <= 0)
        return std::nullopt;
    requireLedgerTables(db);
    // Only the latest pause matters, as it ends last. With 30 minutes and a run that ended at
    // 10:00, a call at 10:29 returns 10:30 as the end, and one at 10:30 finds nothing.
    const QList<store::Row> last =
        db.queryAll(u"select first 1 FIM, ADIADOS from CMP_ENVIO_EXECUCOES where CONTA = ? and FIM_MOTIVO = 'PAUSA' "
                    "and FIM > ? order by FIM desc"_s,
                    {store::utf8Column(account.trimmed(), 300), now.addSecs(-qint64(pauseMinutes) * 60)});
    if (last.isEmpty())
        return std::nullopt;
    return PauseInForce{last[0].at(0).toDateTime().addSecs(qint64(pauseMinutes) * 60), last[0].at(1).toInt()};
}

bool DeferralBurst::reply(int code, const QString &extendedStatus)
{
    // One 421 is enough by itself, and it is not entered among the last replies.
    if (code == 421)
        return true;
    // Other replies enter as false, so they push older deferrals out. The final dot in the prefix
    // keeps a status such as 4.70.1 from matching.
    m_last.push_back(extendedStatus.startsWith(u"4.7."_s) || extendedStatus.startsWith(u"4.2."_s));
    if (m_last.size() > 10)
        m_last.pop_front();
    // Three deferrals among the last ten replies make a burst, and they need not be consecutive.
    // Deferrals at replies 1, 5 and 10 trigger it on the tenth; at 1, 5 and 11 they do not, as the
    // first has dropped out.
    return std::count(m_last.cbegin(), m_last.cend(), true) >= 3;
}

} // namespace campaign
