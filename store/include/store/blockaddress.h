#pragma once

#include <store/database.h>

#include <QHash>
#include <QString>

namespace store {

// Blocks addresses on the running transaction, each with its reason: adds each to
// CMP_EMAILS_BLOCKLIST unless it is listed and marks every CMP_EMAILS row whose EMAIL is exactly
// that address (BLOQUEIAENVIO "S", MOTIVOBLOQUEIO the reason). Nothing is committed here.
void blockAddresses(Database &db, const QHash<QString, int> &reasons);

} // namespace store
