#include <store/filter.h>

#include <store/blockaddress.h>
#include <store/lentcall.h>
#include <store/schema.h>

using namespace Qt::StringLiterals;

namespace store {

QString quoted(const QString &value)
{
    QString out = value;
    out.replace(QLatin1Char('\''), u"''"_s);
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString buildCondition(const FilterValues &v)
{
    QString c = u" where EMAIL is not null "_s;
    if (v.envio == SendState::SentOnly)
        c += u" and DATA_ULT_ENV is not null "_s;
    if (v.envio == SendState::NotSentOnly)
        c += u" and DATA_ULT_ENV is null "_s;
    if (!v.estado.isEmpty())
        c += u" and ESTADO = "_s + quoted(v.estado);
    if (!v.cidade.isEmpty())
        c += u" and CIDADE = "_s + quoted(v.cidade);
    // ISO form: the server reads it as the same day whatever the operator's date format.
    if (v.dataUltEnvAte.isValid())
        c += u" and DATA_ULT_ENV <= "_s + quoted(v.dataUltEnvAte.toString(u"yyyy-MM-dd"_s));
    if (!v.cidadeContendo.isEmpty())
        c += u" and CIDADE like ("_s + quoted(QLatin1Char('%') + v.cidadeContendo + QLatin1Char('%')) +
             QLatin1Char(')');
    if (!v.emailContendo.isEmpty())
        c += u" and EMAIL like ("_s + quoted(QLatin1Char('%') + v.emailContendo + QLatin1Char('%')) +
             QLatin1Char(')');
    if (!v.cidadeComecando.isEmpty())
        c += u" and CIDADE like ("_s + quoted(v.cidadeComecando + QLatin1Char('%')) + QLatin1Char(')');
    if (v.block == BlockState::BlockedOnly)
        c += u" and BLOQUEIAENVIO is not null"_s;
    if (v.block == BlockState::NotBlockedOnly)
        c += u" and BLOQUEIAENVIO is null"_s;
    if (v.block == BlockState::OnListOnly)
        c += u" and BLOQUEIAENVIO is null and "_s + onBlockListCondition();
    if (v.block == BlockState::ProblemsOnly)
        c += u" and exists (select 1 from CMP_EMAILS_VERIFICACAO V where V.EMAIL = CMP_EMAILS.EMAIL)"_s;
    return c;
}

QString countQuery(const QString &condition)
{
    return u" select count(*) as Quantidade from CMP_EMAILS \n"_s + condition;
}

QString listingQuery(const QString &condition)
{
    return u" select * from CMP_EMAILS \n"_s + condition;
}

std::optional<int> notYetSentCount(Database &db, const QString &listingSql, int campaign, common::EventPump &window)
{
    const QString sql = u"select count(*) from (%1) L where not exists (select 1 from CMP_EMAILS_CAMPANHAS C "
                        "where C.CAMAPNHA = ? and C.EMAIL = L.EMAIL)"_s.arg(listingSql);
    std::optional<int> count;
    if (!runBeside(db, window, [&] { count = db.queryValue(sql, {campaign}).toInt(); }))
        return std::nullopt;
    return count;
}

void startFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
                 common::ProgressBar &bar, common::EventPump &window)
{
    store.listingCount.abandon(window);
    status.setText(u"...Conectando a base de dados Web"_s);
    store.db.ensureConnection();
    if (values.block == BlockState::ProblemsOnly)
        requireStep(store.db, step::kAddressCheck);
    store.listing.close();
    startListing(store, buildCondition(values), status, bar, window);
}

void startListing(ContactStore &store, const QString &condition, common::StatusText &status,
                  common::ProgressBar &bar, common::EventPump &window)
{
    // These steps repeat those of startFilter() because runListing() comes here directly.
    store.listingCount.abandon(window);
    store.db.ensureConnection();
    store.listing.close();
    status.setText(u"...Obtendo emails"_s);

    store.listing.open(listingQuery(condition));
    store.openLinkedViews();
    // The grid's first screen is read before the count takes the connection.
    store.listing.fetchMore(Listing::kFirstRows - store.listing.recordCount());
    window.repaint();

    store.listingCount.start(condition, status, bar, window);
}

// Waits for the count that startFilter() set going; false means that no count was obtained.
bool runFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
               common::ProgressBar &bar, common::EventPump &window)
{
    startFilter(store, values, status, bar, window);
    return store.listingCount.ensure(window).has_value();
}

bool runListing(ContactStore &store, const QString &condition, common::StatusText &status, common::ProgressBar &bar,
                common::EventPump &window)
{
    startListing(store, condition, status, bar, window);
    return store.listingCount.ensure(window).has_value();
}

} // namespace store
