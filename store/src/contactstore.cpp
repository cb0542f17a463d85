#include <store/contactstore.h>

using namespace Qt::StringLiterals;

namespace store {

ContactStore::ContactStore()
    : iConsulta(IBDatabase1),
      icmpEmails(IBDatabase1, cmpEmailsTable(), iConsulta,
                 {{u"CNPJ"_s, u"CNPJ"_s}, {u"EMAIL"_s, u"EMAIL"_s}}),
      iCmp_BlockList(IBDatabase1, blockListTable(), icmpEmails,
                     {{u"EMAIL"_s, u"EMAILBLOQUEADO"_s}}),
      ibCampanha(IBDatabase1, campaignLogTable(), iConsulta,
                 {{u"CALC_CAMPANHA"_s, u"CAMAPNHA"_s},
                  {u"EMAIL"_s, u"EMAIL"_s}})
{
}

ContactStore::~ContactStore()
{
    close();
}

void ContactStore::close()
{
    ibCampanha.close();
    iCmp_BlockList.close();
    icmpEmails.close();
    try {
        iConsulta.close();
    } catch (...) {
    }
    IBDatabase1.close();
}

void ContactStore::openLinkedViews()
{
    icmpEmails.open();
    iCmp_BlockList.open();
    ibCampanha.open();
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
