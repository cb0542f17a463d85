#pragma once

#include <store/database.h>
#include <store/linkedview.h>
#include <store/listing.h>
#include <store/listingcount.h>

#include <QDate>

namespace store {

// The connection with its one transaction, the listing and the three views that follow the listed
// contact: its own row, its block-list row (looked up with the address that row holds) and its
// campaign-log rows for the current campaign number.
class ContactStore {
public:
    ContactStore();
    // Closes the views, then commits pending work (rolling back if that fails) and detaches.
    ~ContactStore();
    ContactStore(const ContactStore &) = delete;
    ContactStore &operator=(const ContactStore &) = delete;

    void close();

    Database db;
    Listing listing;
    LinkedView contactRow;
    LinkedView blockListRow;
    LinkedView campaignLog;
    // The listing's count, which the filter starts once the listing's first rows are read.
    ListingCount listingCount;

    // Opens the linked views after the listing, in their order; open ones stay as they are.
    void openLinkedViews();

    // Named edits of the listed contact. Each goes to the server at once, inside the transaction; a
    // refused change is cancelled, so nothing of it stays pending, and its error goes to the caller.
    // None creates a contact row: when the contact's own row no longer exists (its address was edited
    // or it was deleted since the listing was read), its stamp or mark is skipped.

    // What recordSend wrote, so that undoSend can take it back.
    struct SendRecord {
        bool stamped = false;     // false: the contact's row no longer exists
        QVariant previousStamp;   // DATA_ULT_ENV before the stamp
        // The rows written, by their keys: the listing may have moved on before the undo.
        QVariant campaign;
        QString listedEmail;
        QVariant contactCnpj;
        QVariant contactEmail;
        int listingRow = -1;      // the listing's row, 0-based, for the grid to read again
    };
    // Stamps DATA_ULT_ENV with day and adds the campaign-log row for the listing's campaign number
    // and address.
    SendRecord recordSend(const QDate &day);
    // Removes the campaign-log row recordSend added and restores the stamp, wherever the listing
    // stands now.
    void undoSend(const SendRecord &record);
    // Marks the contact blocked with the reason; false when its row no longer exists.
    bool markBlocked(int reason);
    // Marks the contact blocked and puts its address on the block list (once); false when its row no
    // longer exists, in which case only the listing's address goes on the block list.
    bool blockContact(int reason);
    // blockContact for `count` listed contacts from the listing's row `first` (0-based; the rows must
    // be fetched), kBlockGroup of them in one statement, the listing left where it stands. A group the
    // server refuses whole goes again contact by contact through blockContact, so an error stops at
    // the contact it concerns with the ones before it blocked, as it would one by one.
    static constexpr int kBlockGroup = 200;
    void blockListedRows(int first, int count, int reason);
    // Clears the block mark and reason of every contact row with the contact's address and takes that
    // address off the block list, in one statement: an address is blocked or not as a whole.
    void unblockContact();
    // Sets the contact's address exactly as given.
    void changeEmail(const QString &email);
};

// The distinct values of one column of the contacts, a null value included as one row.
QList<QVariant> distinctCities(Database &db);
QList<QVariant> distinctStates(Database &db);

} // namespace store
