#pragma once

#include <common/operator.h>
#include <store/contactstore.h>

#include <QDate>
#include <QString>

#include <optional>

namespace store {

// The send-state choice and the block choice of the filter; Any adds no condition.
enum class SendState { Any, SentOnly, NotSentOnly };
// OnListOnly: not marked, but the address is on the block list (in any letter case), as the send run
// will find it. ProblemsOnly: the last address check found something against the address, blocked or not.
enum class BlockState { Any, BlockedOnly, NotBlockedOnly, OnListOnly, ProblemsOnly };

// What the filter controls hold when "Filtrar" is pressed.
struct FilterValues {
    SendState envio = SendState::Any;
    QString estado;          // the state picker's text ("" when nothing is chosen)
    QString cidade;          // the city picker's text
    QDate dataUltEnvAte;     // null while the date edit holds no date
    QString cidadeContendo;
    QString emailContendo;
    QString cidadeComecando;
    BlockState block = BlockState::Any;
    bool operator==(const FilterValues &) const = default;
};

// A text as an SQL string literal: between single quotes, every inner quote doubled.
QString quoted(const QString &value);

// The condition shared by the count and the listing query.
QString buildCondition(const FilterValues &values);

QString countQuery(const QString &condition);
QString listingQuery(const QString &condition);

// How many contacts of a listing query have no campaign-log row for the campaign yet. Counted as a
// call lent the connection, the window taking its events meanwhile; nothing when a stop ended it.
std::optional<int> notYetSentCount(Database &db, const QString &listingSql, int campaign, common::EventPump &window);

// The filter run as the window runs it: opens the listing, reads its first screen of rows and opens
// the linked views after them, repaints, and then starts the listing's count (ContactStore::listingCount),
// which fills the bar and the status when it is in. A count still running is ended first. Errors are
// not caught: each ends the run where it happens.
void startFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
                 common::ProgressBar &bar, common::EventPump &window);
// The same for a condition of the program's own ("where ..." over CMP_EMAILS).
void startListing(ContactStore &store, const QString &condition, common::StatusText &status,
                  common::ProgressBar &bar, common::EventPump &window);
// The whole run: started as above, then the count waited for through the window's events. A refused
// count is thrown; false when a stop cancelled the count.
bool runFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
               common::ProgressBar &bar, common::EventPump &window);
bool runListing(ContactStore &store, const QString &condition, common::StatusText &status, common::ProgressBar &bar,
                common::EventPump &window);

} // namespace store
