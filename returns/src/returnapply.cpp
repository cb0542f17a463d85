/*
 * Turns classified messages into rows of CMP_ENVIOS_RETORNOS, blocked addresses, counts and log
 * lines. For each group learnContactsFor comes first, because apply checks addresses against what
 * it gathered. apply then sends each message down the path of its kind, and block keeps one reason
 * per address in memory. Those blocks reach the database only through blockApplied, so a group is
 * not complete until that has run.
 */
#include "returnapply.h"

#include <store/owntables.h>
#include <store/schema.h>

#include <store/blockaddress.h>

#include <QCryptographicHash>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// What CMP_ENVIOS_RETORNOS.TIPO calls a return.
char returnType(int reason)
{
    switch (reason) {
    case kBounceReason: return 'B';
    case kUnsubscribeReason: return 'D';
    case kComplaintReason: return 'Q';
    default: return 'A'; // a delay
    }
}

} // namespace

// Keeps one return of an address, linked to the ledger row of the message whose Message-ID it quotes,
// unless the same return is kept already: the same type for the same address about the same message
// (for a token, the same campaign; for a request the operator confirmed, the same mailbox message).
void recordReturn(store::Database &db, const ReturnedAddress &a, const QString &account, const QByteArray &uidl)
{
    const char type = returnType(a.reason);
    const QByteArray messageId = a.messageId.left(300);
    // The key joins type, address key and one reference: the Message-ID if there is one, else the
    // campaign, else account and UIDL. The letter in front keeps the three kinds apart: campaign
    // 12 gives "c12", while a Message-ID of 12 would give "m12".
    QByteArray same(1, type);
    same += '\n' + store::addressKey(a.address).toUtf8() + '\n';
    if (!messageId.isEmpty())
        same += "m" + messageId;
    else if (a.campaign > 0)
        same += "c" + QByteArray::number(a.campaign);
    else
        same += "u" + account.toUtf8() + '\n' + uidl;
    const QByteArray key = QCryptographicHash::hash(same, QCryptographicHash::Sha1).toHex();
    // The left join from the one-row RDB$DATABASE gives a row even when no CMP_ENVIOS row has this
    // Message-ID; ID_EXECUCAO and ID_ENVIO are then null. A null Message-ID matches nothing, with
    // the same result. The ledger's campaign wins over the one passed in. When the key is already
    // there, the select is empty and nothing is inserted, without an error.
    db.prepare(u"insert into CMP_ENVIOS_RETORNOS (ID, ID_EXECUCAO, ID_ENVIO, MESSAGE_ID, CAMPANHA, EMAIL, TIPO, "
               "STATUS_ESTENDIDO, DIAGNOSTICO, LIDO_EM, CONTA, UIDL, CHAVE) "
               "select gen_id(GEN_CMP_ENVIOS_RETORNOS, 1), e.ID_EXECUCAO, e.ID, cast(? as varchar(300)), "
               "coalesce(e.CAMPANHA, cast(? as integer)), cast(? as varchar(100)), cast(? as char(1)), "
               "cast(? as varchar(20)), cast(? as varchar(4000)), current_timestamp, cast(? as varchar(200)), "
               "cast(? as varchar(70)), cast(? as char(40)) "
               "from RDB$DATABASE left join CMP_ENVIOS e on e.MESSAGE_ID = cast(? as varchar(300)) "
               "where not exists (select 1 from CMP_ENVIOS_RETORNOS r where r.CHAVE = cast(? as char(40)))"_s)
        .execute({messageId.isEmpty() ? QVariant() : QVariant(messageId),
                  a.campaign > 0 ? QVariant(a.campaign) : QVariant(), store::utf8Column(a.address, 100),
                  QString(QChar::fromLatin1(type)), a.status.isEmpty() ? QVariant() : QVariant(store::utf8Column(a.status, 20)),
                  a.diagnostic.isEmpty() ? QVariant() : QVariant(store::utf8Column(a.diagnostic.left(1000), 4000)),
                  account.isEmpty() ? QVariant() : QVariant(store::utf8Column(account, kAccountBytes)),
                  uidl.isEmpty() ? QVariant() : QVariant(uidl.left(70)), key,
                  messageId.isEmpty() ? QVariant() : QVariant(messageId), key});
}

void ReturnApply::learnContactsFor(const QList<ReturnEntry> &group)
{
    m_asked.clear();
    for (const ReturnEntry &e : group) {
        for (const ReturnedAddress &a : e.message.addresses) {
            // Proven unsubscribes and delays are left out: they are applied whether or not a
            // contact has the address.
            if (a.reason == kBounceReason || a.reason == kComplaintReason || e.message.kind == ReturnedMessage::Held)
                m_asked.insert(store::addressKey(a.address));
        }
    }
    // Without an address to check the table is not read, and known() gives the empty m_asked. Once
    // read, the set serves all later groups, so a contact added meanwhile is not seen.
    if (m_asked.isEmpty() || m_contactKeys)
        return;
    m_contactKeys.emplace();
    auto cursor = m_c.db.prepare(u"select EMAIL from CMP_EMAILS"_s).open();
    store::Row row;
    while (cursor->fetch(row)) {
        m_contactKeys->insert(store::addressKey(row.at(0).toString()));
        m_c.events.keepGoing();
    }
}

SeenOutcome ReturnApply::apply(const ReturnEntry &e, bool withUidl)
{
    switch (e.message.kind) {
    case ReturnedMessage::Other:
        // A report of delays: kept, nothing blocked.
        for (const ReturnedAddress &a : std::as_const(e.message.addresses))
            recordReturn(m_c.db, a, m_account, e.uidl);
        break;
    case ReturnedMessage::Ignored:
        // Size is tested first, then the unknown key, so a message passed over by its listed size
        // is remembered as too large.
        return ignored(e, e.tooLarge ? kSeenTooLarge : e.message.unknownKeyId ? kSeenUnknownKey : kSeenIgnored,
                       e.message.reason);
    case ReturnedMessage::Held:
        return applyHeld(e, withUidl);
    case ReturnedMessage::Handled:
        return applyHandled(e);
    }
    return {kSeenOther, e.message.reason, {}, {}};
}

SeenOutcome ReturnApply::ignored(const ReturnEntry &e, char result, const QString &reason, const QString &address)
{
    ++m_counts.ignored;
    m_c.log.append(u"Retorno %1 ignorado: %2"_s.arg(e.number).arg(reason));
    return {result, reason, address, {}};
}

SeenOutcome ReturnApply::applyHeld(const ReturnEntry &e, bool withUidl)
{
    // Held messages must carry at least one address; readRequest gives them exactly one.
    const QString address = e.message.addresses.constFirst().address;
    if (!known().contains(store::addressKey(address)))
        return ignored(e, kSeenIgnored,
                       u"pedido de descadastro sem token válido de %1, endereço que nenhum contato tem"_s.arg(address),
                       address);
    if (!withUidl) {
        // Without a UIDL it cannot be listed for the operator; it stays in the mailbox.
        return ignored(e, kSeenIgnored,
                       u"pedido de descadastro sem token válido de %1; o servidor não dá UIDL para guardá-lo "
                       "para confirmação"_s.arg(address),
                       address);
    }
    ++m_counts.held;
    m_c.log.append(u"Retorno %1: descadastro a confirmar de %2"_s.arg(e.number).arg(address));
    return {kSeenHeld, e.message.reason, address, {e.message.addresses.constFirst().diagnostic, e.message.excerpt}};
}

SeenOutcome ReturnApply::applyHandled(const ReturnEntry &e)
{
    // All addresses are checked before the first is recorded. If a report names two failed
    // recipients and only one is a contact, neither is recorded or blocked.
    const auto unknown = std::find_if(e.message.addresses.cbegin(), e.message.addresses.cend(), [&](const ReturnedAddress &a) {
        return (a.reason == kBounceReason || a.reason == kComplaintReason) && !known().contains(store::addressKey(a.address));
    });
    if (unknown != e.message.addresses.cend()) {
        // A report about an address no contact has blocks no one; it stays for the operator.
        return ignored(e, kSeenIgnored, u"nenhum contato tem o endereço %1"_s.arg(unknown->address));
    }
    for (const ReturnedAddress &a : std::as_const(e.message.addresses)) {
        recordReturn(m_c.db, a, m_account, e.uidl);
        if (a.reason != 0) // else a delay beside the failures
            block(a);
    }
    return {kSeenHandled, e.message.reason, {}, {}};
}

void ReturnApply::block(const ReturnedAddress &a)
{
    const QString addressKey = store::addressKey(a.address);
    // Reason and address are one entry: a bounce and a complaint about one address are both
    // counted and logged, while a second bounce ends here. blockApplied does not clear this set,
    // so it holds across groups for the life of the object.
    if (!m_blockedThisRun.insert(QString::number(a.reason) + u' ' + addressKey).second)
        return;
    if (a.reason == kUnsubscribeReason) {
        ++m_counts.unsubscribed;
        m_c.log.append(u"Descadastro: "_s + a.address);
    } else if (a.reason == kComplaintReason) {
        ++m_counts.complaints;
        m_c.log.append(u"Queixa: "_s + a.address);
    } else {
        ++m_counts.bounced;
        m_c.log.append(u"Retorno: %1 - %2"_s.arg(a.address, a.status));
    }
    // The person's own word outranks a report about the address, and calling our message spam
    // outranks asking to leave.
    const auto rank = [](int reason) { return reason == kComplaintReason ? 2 : reason == kUnsubscribeReason ? 1 : 0; };
    // A stored bounce (0) gives way to an unsubscribe (1), while a bounce that comes after a
    // complaint (2) leaves the complaint in place. The counts above have grown either way.
    const auto existing = m_blocks.constFind(addressKey);
    if (existing == m_blocks.cend() || rank(a.reason) >= rank(existing->second))
        m_blocks.insert(addressKey, {a.address, a.reason});
}

void ReturnApply::blockApplied()
{
    if (m_blocks.isEmpty())
        return;
    QHash<QString, int> reasons;
    // The address key served only to merge reports; what is passed on is the address as the
    // winning report gave it.
    for (const auto &[address, reason] : std::as_const(m_blocks))
        reasons.insert(address, reason);
    m_blocks.clear();
    store::blockAddresses(m_c.db, reasons, &m_c.events);
}

} // namespace campaign
