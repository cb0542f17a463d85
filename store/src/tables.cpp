#include <store/tables.h>

namespace store {

int TableDef::indexOf(const QString &column) const
{
    for (int i = 0; i < columns.size(); ++i) {
        if (columns[i].name.compare(column, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

const TableDef &cmpEmailsTable()
{
    static const TableDef t{
        QStringLiteral("CMP_EMAILS"),
        {
            {QStringLiteral("CNPJ"), Column::Char, 14, true},
            {QStringLiteral("EMAIL"), Column::Varchar, 100, true},
            {QStringLiteral("NOME"), Column::Varchar, 100, false},
            {QStringLiteral("FANTASIA"), Column::Varchar, 100, false},
            {QStringLiteral("CIDADE"), Column::Varchar, 100, false},
            {QStringLiteral("ESTADO"), Column::Char, 2, false},
            {QStringLiteral("FONE1"), Column::Varchar, 100, false},
            {QStringLiteral("FONE2"), Column::Varchar, 100, false},
            {QStringLiteral("DATA_CAD"), Column::Date, 0, false},
            {QStringLiteral("DATA_ULT_ENV"), Column::Date, 0, false},
            {QStringLiteral("DATA_MT"), Column::Date, 0, false},
            {QStringLiteral("BLOQUEIAENVIO"), Column::Char, 1, false},
            {QStringLiteral("MOTIVOBLOQUEIO"), Column::Integer, 0, false},
        },
        {QStringLiteral("CNPJ"), QStringLiteral("EMAIL")},
        {QStringLiteral("CNPJ"), QStringLiteral("EMAIL")},
    };
    return t;
}

const TableDef &blockListTable()
{
    static const TableDef t{
        QStringLiteral("CMP_EMAILS_BLOCKLIST"),
        {{QStringLiteral("EMAILBLOQUEADO"), Column::Char, 100, true}},
        {QStringLiteral("EMAILBLOQUEADO")},
        {QStringLiteral("EMAILBLOQUEADO")},
    };
    return t;
}

const TableDef &campaignLogTable()
{
    static const TableDef t{
        QStringLiteral("CMP_EMAILS_CAMPANHAS"),
        {
            {QStringLiteral("CAMAPNHA"), Column::Integer, 0, true},
            {QStringLiteral("EMAIL"), Column::Varchar, 200, true},
            {QStringLiteral("DATA_ENVIO"), Column::Date, 0, false},
        },
        {},
        {QStringLiteral("CAMAPNHA"), QStringLiteral("EMAIL")},
    };
    return t;
}

} // namespace store
