#include <store/filter.h>

namespace store {

QString quoted(const QString &value)
{
    QString out = value;
    out.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString buildCondition(const FilterValues &v)
{
    QString c = QStringLiteral(" where EMAIL is not null ");
    if (v.envio == SendState::SentOnly)
        c += QStringLiteral(" and DATA_ULT_ENV is not null ");
    if (v.envio == SendState::NotSentOnly)
        c += QStringLiteral(" and DATA_ULT_ENV is null ");
    if (!v.estado.isEmpty())
        c += QStringLiteral(" and ESTADO = ") + quoted(v.estado);
    if (!v.cidade.isEmpty())
        c += QStringLiteral(" and CIDADE = ") + quoted(v.cidade);
    // ISO form: the server reads it as the same day whatever the operator's date format.
    if (v.dataUltEnvAte.isValid())
        c += QStringLiteral(" and DATA_ULT_ENV <= ") + quoted(v.dataUltEnvAte.toString(QStringLiteral("yyyy-MM-dd")));
    if (!v.cidadeContendo.isEmpty())
        c += QStringLiteral(" and CIDADE like (") + quoted(QLatin1Char('%') + v.cidadeContendo + QLatin1Char('%')) +
             QLatin1Char(')');
    if (!v.emailContendo.isEmpty())
        c += QStringLiteral(" and EMAIL like (") + quoted(QLatin1Char('%') + v.emailContendo + QLatin1Char('%')) +
             QLatin1Char(')');
    if (!v.cidadeComecando.isEmpty())
        c += QStringLiteral(" and CIDADE like (") + quoted(v.cidadeComecando + QLatin1Char('%')) + QLatin1Char(')');
    if (v.block == BlockState::BlockedOnly)
        c += QStringLiteral(" and BLOQUEIAENVIO is not null");
    if (v.block == BlockState::NotBlockedOnly)
        c += QStringLiteral(" and BLOQUEIAENVIO is null");
    return c;
}

QString countQuery(const QString &condition)
{
    return QStringLiteral(" select count(*) as Quantidade from CMP_EMAILS \n") + condition;
}

QString listingQuery(const QString &condition)
{
    return QStringLiteral(" select * from CMP_EMAILS \n") + condition;
}

void runFilter(ContactStore &store, const FilterValues &values, common::StatusText &status,
               common::ProgressBar &bar, common::EventPump &window)
{
    status.setText(QStringLiteral("...Conectando a base de dados Web"));
    store.IBDatabase1.ensureConnection();
    store.iConsulta.close();
    const QString condition = buildCondition(values);
    status.setText(QStringLiteral("...Obtendo emails"));

    const int n = static_cast<int>(store.IBDatabase1.queryValue(countQuery(condition)).toLongLong());
    bar.setMaximum(n);
    bar.setPosition(0);

    store.iConsulta.open(listingQuery(condition));
    store.openLinkedViews();

    status.setText(QStringLiteral("...Listando ") + QString::number(bar.maximum()) + QStringLiteral(" email(s)"));
    window.repaint();
}

} // namespace store
