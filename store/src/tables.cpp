/*
 * Holds the column layouts of three database tables and finds a column's position by name. A
 * layout is built on the first call of its function and returned by reference from then on, so
 * callers share one constant object. Positions follow the order in which the columns are written
 * here, so reordering a list changes what indexOf returns.
 */
#include <store/tables.h>

using namespace Qt::StringLiterals;

namespace store {

// Ignores case and returns the first match: on the CMP_EMAILS layout, "email" gives 1. An unknown
// name gives -1, so test the result before using it as an index.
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
        u"CMP_EMAILS"_s,
        {
            {u"CNPJ"_s, Column::Char, 14, true},
            {u"EMAIL"_s, Column::Varchar, 100, true},
            {u"NOME"_s, Column::Varchar, 100, false},
            {u"FANTASIA"_s, Column::Varchar, 100, false},
            {u"CIDADE"_s, Column::Varchar, 100, false},
            {u"ESTADO"_s, Column::Char, 2, false},
            {u"FONE1"_s, Column::Varchar, 100, false},
            {u"FONE2"_s, Column::Varchar, 100, false},
            {u"DATA_CAD"_s, Column::Date, 0, false},
            {u"DATA_ULT_ENV"_s, Column::Date, 0, false},
            {u"DATA_MT"_s, Column::Date, 0, false},
            {u"BLOQUEIAENVIO"_s, Column::Char, 1, false},
            {u"MOTIVOBLOQUEIO"_s, Column::Integer, 0, false},
        },
        {u"CNPJ"_s, u"EMAIL"_s},
        {u"CNPJ"_s, u"EMAIL"_s},
    };
    return t;
}

const TableDef &blockListTable()
{
    static const TableDef t{
        u"CMP_EMAILS_BLOCKLIST"_s,
        {{u"EMAILBLOQUEADO"_s, Column::Char, 100, true}},
        {u"EMAILBLOQUEADO"_s},
        {u"EMAILBLOQUEADO"_s},
    };
    return t;
}

const TableDef &campaignLogTable()
{
    // The spelling CAMAPNHA must stay the same in both lists, or the last one would name a column
    // that indexOf can't find.
    static const TableDef t{
        u"CMP_EMAILS_CAMPANHAS"_s,
        {
            {u"CAMAPNHA"_s, Column::Integer, 0, true},
            {u"EMAIL"_s, Column::Varchar, 200, true},
            {u"DATA_ENVIO"_s, Column::Date, 0, false},
        },
        {},
        {u"CAMAPNHA"_s, u"EMAIL"_s},
    };
    return t;
}

} // namespace store
