#include <store/contactstore.h>

namespace store {

ContactStore::ContactStore()
    : iConsulta(IBDatabase1),
      icmpEmails(IBDatabase1, cmpEmailsTable(), iConsulta,
                 {{QStringLiteral("CNPJ"), QStringLiteral("CNPJ")}, {QStringLiteral("EMAIL"), QStringLiteral("EMAIL")}}),
      iCmp_BlockList(IBDatabase1, blockListTable(), icmpEmails,
                     {{QStringLiteral("EMAIL"), QStringLiteral("EMAILBLOQUEADO")}}),
      ibCampanha(IBDatabase1, campaignLogTable(), iConsulta,
                 {{QStringLiteral("CALC_CAMPANHA"), QStringLiteral("CAMAPNHA")},
                  {QStringLiteral("EMAIL"), QStringLiteral("EMAIL")}})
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
    for (const Row &r : db.queryAll(QStringLiteral("select CIDADE from CMP_EMAILS\ngroup by CIDADE")))
        out.append(r.value(0));
    return out;
}

QList<QVariant> distinctStates(Database &db)
{
    QList<QVariant> out;
    for (const Row &r : db.queryAll(QStringLiteral("select ESTADO from CMP_EMAILS\ngroup by ESTADO")))
        out.append(r.value(0));
    return out;
}

} // namespace store
