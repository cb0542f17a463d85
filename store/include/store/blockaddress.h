#pragma once

#include <store/database.h>

#include <QHash>
#include <QSet>
#include <QString>

namespace store {

// Blocks addresses on the running transaction, each with its reason: adds each to
// CMP_EMAILS_BLOCKLIST unless it is listed and marks every CMP_EMAILS row whose EMAIL is exactly
// that address (BLOQUEIAENVIO "S", MOTIVOBLOQUEIO the reason). Nothing is committed here.
void blockAddresses(Database &db, const QHash<QString, int> &reasons);

// Those of the addresses (lower case) that the campaign log holds in any letter case: the addresses
// a campaign message went to. One pass over the log.
QSet<QString> campaignAddressesAmong(Database &db, const QSet<QString> &lowerCaseAddresses);

} // namespace store
