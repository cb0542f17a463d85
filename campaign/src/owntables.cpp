#include "owntables.h"

using namespace Qt::StringLiterals;

namespace campaign {

bool tableExists(store::Database &db, const QString &name)
{
    // Firebird stores unquoted names in upper case, so the name must be passed that way to be
    // found.
    return !db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?"_s, {name}).isNull();
}

void ensureOwnTable(store::Database &db, const QString &name, const QString &createSql, const QString &purpose)
{
    if (tableExists(db, name))
        return;
    try {
        db.execute(createSql);
        // Firebird carries out the creation at commit, so errors can also surface here, inside the
        // try.
        db.commitRetaining();
    } catch (const store::DbError &e) {
        // Lost the race: the other workstation's table serves as well.
        if (e.sqlState() == u"42S01"_s || tableExists(db, name))
            return;
        throw store::DbError(u"Não foi possível criar a tabela %1, que %2:\n%3"_s.arg(name, purpose, e.message()),
                             e.code(), e.sqlState());
    }
}

namespace {

void ensureObject(store::Database &db, const QString &lookup, const QString &name, const QString &createSql)
{
    const auto exists = [&] { return !db.queryValue(lookup, {name}).isNull(); };
    if (exists())
        return;
    try {
        db.execute(createSql);
        db.commitRetaining();
    } catch (const store::DbError &) {
        // The first error is rethrown unchanged if the object is still absent.
        if (!exists()) // another workstation made it first otherwise
            throw;
    }
}

} // namespace

void ensureGenerator(store::Database &db, const QString &name)
{
    ensureObject(db, u"select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = ?"_s, name, u"CREATE GENERATOR "_s + name);
}

void ensureIndex(store::Database &db, const QString &name, const QString &createSql)
{
    ensureObject(db, u"select 1 from RDB$INDICES where RDB$INDEX_NAME = ?"_s, name, createSql);
}

void ensureColumn(store::Database &db, const QString &table, const QString &column, const QString &type)
{
    const auto exists = [&] {
        return !db.queryValue(u"select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?"_s,
                              {table, column})
                    .isNull();
    };
    if (exists())
        return;
    try {
        db.execute(u"ALTER TABLE %1 ADD %2 %3"_s.arg(table, column, type));
        db.commitRetaining();
    } catch (const store::DbError &) {
        if (!exists()) // another workstation added it first otherwise
            throw;
    }
}

} // namespace campaign
