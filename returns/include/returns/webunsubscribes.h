#pragma once

#include <delivery/webkeys.h>

#include <delivery/returnkey.h>
#include <common/operator.h>
#include <store/database.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// What the unsubscribe service (avisora-descadastro) received, fetched from its journal and applied:
// each request's token verified again with the ring, its ledger row resolved to the address, the
// address blocked (reason 8), and the journal's cursor (CMP_DESCADASTROS_WEB) moved in the same commit
// as the blocks, so two workstations or a crash never apply one request twice.
namespace campaign {


struct WebJournalPage {
    QByteArray identity;
    struct Entry {
        qint64 id = 0;
        QByteArray token;
    };
    QList<Entry> entries;
};
// One answer of /api/descadastros (JSON lines); common::Error when it is not one.
WebJournalPage parseJournalPage(const QByteArray &body);

// Gets the requests after `since`: the answer's body. common::Error names the service when it fails.
using JournalFetch = std::function<QByteArray(qint64 since)>;
// The fetch over HTTP(S) from the service, waiting through the pacer (a stop ends it).
JournalFetch httpJournalFetch(const QString &serviceUrl, const QString &secret, common::EventPump &events);

struct WebUnsubscribeCounts {
    int applied = 0;  // addresses blocked
    int ignored = 0;  // tokens that no longer verify, or name no message of this base
};

// Fetches and applies, a page at a time, each committed with `commit`. A journal of a new identity
// starts from 0. Another workstation that moved the cursor first leaves the rest to it.
WebUnsubscribeCounts applyWebUnsubscribes(store::Database &db, const ReturnKeyRing &ring, const JournalFetch &fetch,
                                          const std::function<void(store::Database &)> &commit);
// When the journal was last fetched (invalid: never).
QDateTime lastWebJournalRead(store::Database &db);

} // namespace campaign
