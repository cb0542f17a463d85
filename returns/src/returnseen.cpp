/*
 * Keeps one account's rows of CMP_RETORNOS_VISTOS in the database and in a hash by UIDL. load
 * fills the hash, from which lookups, prune and removable answer; record writes both sides, while
 * deletions reach only the table. Committing is left to the caller.
 */
#include "returnseen.h"

#include <store/owntables.h>
#include <store/schema.h>

using namespace Qt::StringLiterals;

namespace campaign {

QString accountOf(const mailer::Pop3Account &account)
{
    // Untrimmed, a stray space in the settings would give the same mailbox a second set of rows.
    return account.userName.trimmed() + u'@' + account.host.trimmed();
}

void SeenReturns::load()
{
    for (const store::Row &r : m_db.queryAll(u"select UIDL, RESULTADO, VISTO_EM from CMP_RETORNOS_VISTOS where CONTA = ?"_s,
                                             {store::utf8Column(m_account, kAccountBytes)})) {
        const QString result = r.at(1).toString();
        m_rows.insert(r.at(0).toString().toLatin1(),
                      {result.isEmpty() ? char(0) : result.at(0).toLatin1(), r.at(2).toDateTime()});
    }
}

void SeenReturns::record(const QByteArray &uidl, const SeenOutcome &o)
{
    const auto optional = [](const QString &text, qsizetype bytes) {
        return text.isEmpty() ? QVariant() : QVariant(store::utf8Column(text, bytes));
    };
    // Recording a UIDL again overwrites its whole row, so a held request's subject and excerpt
    // turn null once it is recorded without them.
    m_db.prepare(u"UPDATE OR INSERT INTO CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, MOTIVO, VISTO_EM, ENDERECO, "
                 "ASSUNTO, TRECHO) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?) MATCHING (CONTA, UIDL)"_s)
        .execute({store::utf8Column(m_account, kAccountBytes), uidl, QString(QChar::fromLatin1(o.result)),
                  optional(o.reason, kReasonBytes), optional(o.address, 100), optional(o.held.subject, kSubjectBytes),
                  optional(o.held.excerpt, kExcerptBytes)});
    // This time comes from the local clock and the row's from the server, so the two may differ
    // until the next load.
    m_rows.insert(uidl, {o.result, QDateTime::currentDateTime()});
}

void SeenReturns::deleteRow(const QByteArray &uidl)
{
    m_db.prepare(u"delete from CMP_RETORNOS_VISTOS where CONTA = ? and UIDL = ?"_s)
        .execute({store::utf8Column(m_account, kAccountBytes), uidl});
}

bool SeenReturns::prune(const QList<QByteArray> &listed)
{
    const QSet<QByteArray> still(listed.cbegin(), listed.cend());
    bool pruned = false;
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
        if (!still.contains(it.key())) {
            // deleteRow leaves m_rows alone, which keeps the iterator valid.
            deleteRow(it.key());
            pruned = true;
        }
    }
    return pruned;
}

QSet<QByteArray> SeenReturns::removable(const QList<QByteArray> &listed) const
{
    QSet<QByteArray> out;
    for (const QByteArray &uidl : listed) {
        // A UIDL without a row gives a default one, with result 0, and adds nothing to the hash.
        const char result = m_rows.value(uidl).result;
        if (result == kSeenIgnored || result == kSeenTooLarge)
            out.insert(uidl);
    }
    return out;
}

void SeenReturns::forget(const QList<QByteArray> &uidls)
{
    for (const QByteArray &uidl : uidls)
        deleteRow(uidl);
}

} // namespace campaign
