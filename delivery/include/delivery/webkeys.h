#pragma once

#include <QString>

namespace store {
class Database;
}

namespace campaign {

// Writes the key file of the unsubscribe service (common/webtoken.h): the web keys derived from every
// key of the database's ring, never the ring's own secrets. The file is made owner-only before its
// first byte and takes its name whole (written aside, then renamed). Returns how many keys it holds;
// common::Error names the file when it cannot be written.
int exportWebKeys(store::Database &db, const QString &legacyKeyFile, const QString &path);

// The unsubscribe service's address for the window: https, or http on this machine (a tunnel).
bool isUsableServiceUrl(const QString &url);

} // namespace campaign
