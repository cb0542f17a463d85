/*
 * Keeps each domain's last answer as one row and decides how long it may be relied on. Reading
 * passes through stillHolds, so callers see no expired answer and treat such a domain as unknown.
 * The no-mail set is drawn from those same answers, and noMailDomainOfField applies it to a
 * contact's field without touching the base. Times come from the caller, and so does the commit of
 * what is written.
 */
#include <addresscheck/domains.h>

#include <addresscheck/address.h>
#include <store/owntables.h>

#include "letters.h"

using namespace Qt::StringLiterals;

namespace addresscheck {

namespace {
const QString kTable = u"CMP_DOMINIOS"_s;
}

bool stillHolds(DomainVerdict verdict, const QDateTime &checkedAt, const QDateTime &now)
{
    const qint64 kept = isConfirmed(verdict) ? kConfirmedKeptSeconds : kUnverifiedKeptSeconds;
    // The lower bound allows for a stamp from a workstation whose clock runs ahead. A failure
    // stamped ten minutes ahead gives -600 and holds; two hours ahead gives -7200, below -3600,
    // and does not. An invalid date never holds.
    return checkedAt.isValid() && checkedAt.secsTo(now) < kept && checkedAt.secsTo(now) >= -kept;
}

QHash<QString, DomainAnswer> keptAnswers(store::Database &db, const QDateTime &now)
{
    QHash<QString, DomainAnswer> out;
    // The oldest an answer may be and still hold; the finer rule of each kind is applied below.
    const QDateTime since = now.addSecs(-kConfirmedKeptSeconds);
    const auto rows = db.queryAll(u"select cast(DOMINIO as varchar(255) character set octets), RESULTADO, "
                                  "cast(MX as varchar(255) character set octets), VERIFICADO_EM "
                                  "from CMP_DOMINIOS where VERIFICADO_EM > ?"_s,
                                  {since});
    for (const store::Row &r : rows) {
        const DomainVerdict verdict = verdictFromLetter(letterOf(r.value(1)));
        // The query lets through anything under 30 days. A time-out two hours old is dropped here,
        // 7200 being over 3600, while a confirmed answer ten days old stays.
        if (!stillHolds(verdict, r.value(3).toDateTime(), now))
            continue;
        out.insert(store::utf8Text(r.value(0)), {verdict, store::utf8Text(r.value(2))});
    }
    return out;
}

void keepAnswer(store::Database &db, const QString &domain, const DomainAnswer &answer, const QDateTime &now)
{
    // Matching on the domain replaces the earlier row, its time included, so the period starts
    // anew. An empty detail is stored as null.
    db.prepare(u"UPDATE OR INSERT INTO CMP_DOMINIOS (DOMINIO, RESULTADO, MX, VERIFICADO_EM) VALUES (?, ?, ?, ?) "
               "MATCHING (DOMINIO)"_s)
        .execute({store::utf8Column(domain, 255), letterText(static_cast<char>(answer.verdict)),
                  answer.detail.isEmpty() ? QVariant() : QVariant(store::utf8Column(answer.detail, 255)), now});
}

QSet<QString> domainsTakingNoMail(store::Database &db, const QDateTime &now)
{
    QSet<QString> out;
    // keptAnswers queries the table without this test.
    if (!store::tableExists(db, kTable))
        return out;
    const QHash<QString, DomainAnswer> kept = keptAnswers(db, now);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (acceptsNoMail(it->verdict))
            out.insert(it.key());
    }
    return out;
}

QString noMailDomainOfField(const QString &field, const QSet<QString> &noMail)
{
    if (noMail.isEmpty())
        return {};
    QString first;
    for (const QString &address : addressesOfField(field)) {
        const qsizetype at = address.lastIndexOf(u'@');
        const QString domain = address.mid(at + 1).toLower();
        // One address that may still be reached, or one without "@", is enough to give the empty
        // result. The form is not tested here, only the domain.
        if (at < 0 || !noMail.contains(domain))
            return {};
        // With several such domains the first in the field's order is the one named. A field
        // without addresses leaves this empty.
        if (first.isEmpty())
            first = domain;
    }
    return first;
}

} // namespace addresscheck
