#include <store/owntables.h>

using namespace Qt::StringLiterals;

namespace store {

bool tableExists(Database &db, const QString &name)
{
    return !db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?"_s, {name}).isNull();
}

void ensureOwnTable(Database &db, const QString &name, const QString &createSql, const QString &purpose)
{
    if (tableExists(db, name))
        return;
    try {
        db.execute(createSql);
        db.commitRetaining();
    } catch (const DbError &e) {
        // Lost the race: the other workstation's table serves as well.
        if (e.sqlState() == u"42S01"_s || tableExists(db, name))
            return;
        throw DbError(u"Não foi possível criar a tabela %1, que %2:\n%3"_s.arg(name, purpose, e.message()),
                             e.code(), e.sqlState());
    }
}

bool columnExists(store::Database &db, const QString &table, const QString &column)
{
    return !db.queryValue(u"select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?"_s,
                          {table, column})
                .isNull();
}

void ensureColumn(store::Database &db, const QString &table, const QString &column, const QString &type)
{
    if (columnExists(db, table, column))
        return;
    try {
        db.execute(u"ALTER TABLE %1 ADD %2 %3"_s.arg(table, column, type));
        db.commitRetaining();
    } catch (const store::DbError &) {
        if (!columnExists(db, table, column)) // another workstation added it first otherwise
            throw;
    }
}

namespace {

void ensureObject(Database &db, const QString &lookup, const QString &name, const QString &createSql)
{
    const auto exists = [&] { return !db.queryValue(lookup, {name}).isNull(); };
    if (exists())
        return;
    try {
        db.execute(createSql);
        db.commitRetaining();
    } catch (const DbError &) {
        if (!exists()) // another workstation made it first otherwise
            throw;
    }
}

} // namespace

void ensureGenerator(Database &db, const QString &name)
{
    ensureObject(db, u"select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = ?"_s, name, u"CREATE GENERATOR "_s + name);
}

void ensureIndex(Database &db, const QString &name, const QString &createSql)
{
    ensureObject(db, u"select 1 from RDB$INDICES where RDB$INDEX_NAME = ?"_s, name, createSql);
}

} // namespace store
