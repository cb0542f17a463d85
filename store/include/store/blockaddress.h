#pragma once

#include <store/database.h>

#include <QString>

namespace store {

// Blocks one address on the running transaction: adds it to CMP_EMAILS_BLOCKLIST unless it is listed
// and marks every CMP_EMAILS row with exactly that EMAIL (BLOQUEIAENVIO "S", MOTIVOBLOQUEIO reason).
// Nothing is committed here.
void blockAddress(Database &db, const QString &address, int reason);

} // namespace store
