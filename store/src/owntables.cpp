/*
 * Looks up tables and columns in Firebird's system tables, where a row found means yes; names are
 * compared as stored, so unquoted ones go in upper case.
 */
#include <store/owntables.h>

using namespace Qt::StringLiterals;

namespace store {

bool tableExists(Database &db, const QString &name)
{
    return !db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?"_s, {name}).isNull();
}

bool columnExists(store::Database &db, const QString &table, const QString &column)
{
    return !db.queryValue(u"select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?"_s,
                          {table, column})
                .isNull();
}

} // namespace store
