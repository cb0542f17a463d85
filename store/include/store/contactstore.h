#pragma once

#include <store/database.h>
#include <store/linkedview.h>
#include <store/listing.h>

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

    Database IBDatabase1;
    Listing iConsulta;
    LinkedView icmpEmails;
    LinkedView iCmp_BlockList;
    LinkedView ibCampanha;

    // Opens the linked views after the listing, in their order; open ones stay as they are.
    void openLinkedViews();
};

// The distinct values of one column of the contacts, a null value included as one row.
QList<QVariant> distinctCities(Database &db);
QList<QVariant> distinctStates(Database &db);

} // namespace store
