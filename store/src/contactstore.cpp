#include <store/contactstore.h>

using namespace Qt::StringLiterals;

namespace store {

ContactStore::ContactStore()
    : listing(db),
      contactRow(db, cmpEmailsTable(), listing,
                 {{u"CNPJ"_s, u"CNPJ"_s}, {u"EMAIL"_s, u"EMAIL"_s}}),
      blockListRow(db, blockListTable(), contactRow,
                     {{u"EMAIL"_s, u"EMAILBLOQUEADO"_s}}),
      campaignLog(db, campaignLogTable(), listing,
                 {{u"CALC_CAMPANHA"_s, u"CAMAPNHA"_s},
                  {u"EMAIL"_s, u"EMAIL"_s}}),
      listingCount(db, listing)
{
    // The send run asks for the log of contact after contact. The server checks every row it finds
    // against the whole list, so a longer list costs more per contact.
    campaignLog.setLookAhead(128);
}

ContactStore::~ContactStore()
{
    close();
}

void ContactStore::close()
{
    listingCount.endNow();
    campaignLog.close();
    blockListRow.close();
    contactRow.close();
    try {
        listing.close();
    } catch (...) {
    }
    db.close();
}

void ContactStore::openLinkedViews()
{
    contactRow.open();
    blockListRow.open();
    campaignLog.open();
}

QList<QVariant> distinctCities(Database &db)
{
    QList<QVariant> out;
    for (const Row &r : db.queryAll(u"select CIDADE from CMP_EMAILS\ngroup by CIDADE"_s))
        out.append(r.value(0));
    return out;
}

QList<QVariant> distinctStates(Database &db)
{
    QList<QVariant> out;
    for (const Row &r : db.queryAll(u"select ESTADO from CMP_EMAILS\ngroup by ESTADO"_s))
        out.append(r.value(0));
    return out;
}

} // namespace store
