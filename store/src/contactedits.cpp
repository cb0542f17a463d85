#include <store/contactstore.h>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Posts a view's pending change; a refused one is cancelled so nothing of it stays pending.
void postOrCancel(LinkedView &view)
{
    try {
        view.post();
    } catch (...) {
        view.cancel();
        throw;
    }
}

void setAndPost(LinkedView &view, const QList<std::pair<QString, QVariant>> &values)
{
    view.edit();
    try {
        for (const auto &[field, value] : values)
            view.setValue(field, value);
    } catch (...) {
        view.cancel();
        throw;
    }
    postOrCancel(view);
}

// The contact's own row as the listing read it: edits go to it only while it still exists.
bool contactRowExists(const ContactStore &s)
{
    if (!s.listing.isOpen())
        throw DbError(closedDataSetMessage());
    if (s.listing.isEmpty())
        throw DbError(emptyDataSetMessage());
    return !s.contactRow.isEmpty();
}

} // namespace

ContactStore::SendRecord ContactStore::recordSend(const QDate &day)
{
    SendRecord record;
    record.listingRow = listing.recNo() - 1;
    listing.markChanged(record.listingRow);
    record.campaign = listing.value(u"CALC_CAMPANHA"_s);
    record.listedEmail = listing.text(u"EMAIL"_s);
    if (contactRowExists(*this)) {
        record.previousStamp = contactRow.value(u"DATA_ULT_ENV"_s);
        record.contactCnpj = contactRow.value(u"CNPJ"_s);
        record.contactEmail = contactRow.value(u"EMAIL"_s);
        setAndPost(contactRow, {{u"DATA_ULT_ENV"_s, day}});
        record.stamped = true;
    }
    try {
        setAndPost(campaignLog, {{u"CAMAPNHA"_s, record.campaign},
                                {u"EMAIL"_s, record.listedEmail},
                                {u"DATA_ENVIO"_s, day}});
    } catch (...) {
        // Half a record would skip the contact without a log row: the stamp goes back too.
        if (record.stamped) {
            try {
                setAndPost(contactRow, {{u"DATA_ULT_ENV"_s, record.previousStamp}});
            } catch (...) {
            }
        }
        throw;
    }
    return record;
}

void ContactStore::undoSend(const SendRecord &record)
{
    db.prepare(u"delete from CMP_EMAILS_CAMPANHAS where CAMAPNHA = ? and EMAIL = ? rows 1"_s)
        .execute({record.campaign, record.listedEmail});
    if (record.stamped)
        db.prepare(u"update CMP_EMAILS set DATA_ULT_ENV = ? where CNPJ = ? and EMAIL = ?"_s)
            .execute({record.previousStamp, record.contactCnpj, record.contactEmail});
    listing.markChanged(record.listingRow);
    campaignLog.follow();
    contactRow.follow();
}

bool ContactStore::markBlocked(int reason)
{
    if (!contactRowExists(*this))
        return false;
    listing.markChanged(listing.recNo() - 1);
    setAndPost(contactRow, {{u"BLOQUEIAENVIO"_s, u"S"_s},
                            {u"MOTIVOBLOQUEIO"_s, reason}});
    return true;
}

bool ContactStore::blockContact(int reason)
{
    if (!markBlocked(reason)) {
        const QString email = listing.text(u"EMAIL"_s);
        db
            .prepare(u"update or insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?) "
                     "matching (EMAILBLOQUEADO)"_s)
            .execute({email.isEmpty() ? QVariant() : QVariant(email)});
        return false;
    }
    setAndPost(blockListRow, {{u"EMAILBLOQUEADO"_s, contactRow.text(u"EMAIL"_s)}});
    return true;
}

void ContactStore::unblockContact()
{
    const bool ownRow = contactRowExists(*this);
    const QString email = ownRow ? contactRow.text(u"EMAIL"_s) : listing.text(u"EMAIL"_s);
    // One statement, so the marks and the block-list row go together or not at all.
    db
        .prepare(u"execute block (E varchar(100) = ?) as begin "
                 "update CMP_EMAILS set BLOQUEIAENVIO = null, MOTIVOBLOQUEIO = null where EMAIL = :E; "
                 "delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = :E; end"_s)
        .execute({email});
    listing.markChanged(listing.recNo() - 1);
    contactRow.follow();
    blockListRow.follow();
}

void ContactStore::changeEmail(const QString &email)
{
    if (!contactRowExists(*this))
        throw DbError(u"O contato %1 não existe mais na base (o endereço foi alterado ou o contato apagado); "
                      "filtre de novo"_s.arg(listing.text(u"EMAIL"_s)));
    setAndPost(contactRow, {{u"EMAIL"_s, email}});
    listing.markChanged(listing.recNo() - 1, email);
}

} // namespace store
