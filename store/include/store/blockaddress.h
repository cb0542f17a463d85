#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace store {

// Blocks addresses on the running transaction, each with its reason. An address means every stored
// contact whose EMAIL equals it trimmed and in any letter case: each such contact is marked
// (BLOQUEIAENVIO "S", MOTIVOBLOQUEIO the reason) and each stored spelling goes on
// CMP_EMAILS_BLOCKLIST unless it is listed; an address no contact has is listed as given. Keys that
// differ only in letter case are one address. Nothing is committed here. A job passes its pacer.
void blockAddresses(Database &db, const QHash<QString, int> &reasons, common::EventPump *events = nullptr);

// The server's reply that blocked an address as nonexistent, kept in CMP_BLOQUEIOS_RECUSAS by the
// address in lower case.
struct RefusalBlock {
    QString reply;        // the reply as it came, e.g. "550 5.1.1 no such user"
    QString code;         // its enhanced status, e.g. "5.1.1"
    QDateTime at;
    qint64 ledgerId = 0;  // the CMP_ENVIOS row of the refused message
};

// Blocks one contact by its key (CNPJ, EMAIL as stored) with the reason, lists its address once and
// keeps the reply beside it, on the running transaction. Needs the step of CMP_BLOQUEIOS_RECUSAS.
void blockRefused(Database &db, const QString &cnpj, const QString &email, int reason, const RefusalBlock &why);

// Every address on the block list, trimmed and in lower case.
QSet<QString> blockListLowerCase(Database &db, common::EventPump *events = nullptr);

// The form in which addresses are compared in any letter case.
QString addressKey(const QString &address);

// The keys (addressKey) of those addresses that are on the block list in any letter case. Looks up a
// hundred addresses at a time through the block list's index on its lower-case address.
QSet<QString> listedKeysAmong(Database &db, const QStringList &addresses);

// The condition that a contact's address is on the block list in any letter case, for a query on
// CMP_EMAILS.
QString onBlockListCondition();

} // namespace store
