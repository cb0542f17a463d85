/*
 * Runs Database against a real server, with a new database for each test. SetUp builds the
 * connection parameters and creates the database from the schema file. The test bodies then open
 * connections of their own from those parameters, and TearDown drops the database.
 */
#include "tempdb.h"

#include <store/contactstore.h>

#include <QDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using store::ConnectionParams;
using store::Database;

namespace {

struct ServerTest : ::testing::Test {
    ServerTarget server = ServerTarget::fromEnvironment();
    ConnectionParams params;

    void SetUp() override
    {
        REQUIRE_SERVER(server);
        // The name has the form host:directory/id.fdb. Id128 writes the UUID as 32 hex digits
        // without braces or hyphens, so runs sharing one server directory do not collide.
        params.databaseName = server.host + QLatin1Char(':') +
                              QDir(server.databaseDir).filePath(QUuid::createUuid().toString(QUuid::Id128) +
                                                                u".fdb"_s);
        params.userName = u"SYSDBA"_s;
        params.password = server.password;
        Database::create(params, readTextFile(QStringLiteral(AVISORA_SCHEMA_FILE)));
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp stopped early, and without a server there is
        // nothing to drop. A failed drop is swallowed, so it cannot turn a passed test into a
        // failed one.
        if (server.available()) {
            try {
                Database::drop(params);
            } catch (...) {
            }
        }
    }
};

} // namespace

TEST_F(ServerTest, WritesCommittedOnOneConnectionAreReadOnAnother)
{
    Database writer;
    writer.setParams(params);
    writer.ensureConnection();
    writer.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values (?, ?, ?)"_s,
                   {u"1"_s, u"a@x.com"_s, u"Padaria São João"_s});

    Database reader;
    reader.setParams(params);
    reader.ensureConnection();
    EXPECT_EQ(reader.queryValue(u"select count(*) from CMP_EMAILS"_s).toInt(), 0)
        << "uncommitted work must not be visible";

    writer.commitRetaining();
    // Reconnecting ensures that the second read cannot run in a transaction begun before the
    // commit.
    reader.close();
    reader.ensureConnection();
    EXPECT_EQ(reader.queryValue(u"select NOME from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toString(),
              u"Padaria São João"_s);
}

TEST_F(ServerTest, WrongPasswordGivesTheServersMessage)
{
    ConnectionParams wrong = params;
    wrong.password = u"not-the-password"_s;
    Database db;
    db.setParams(wrong);
    try {
        db.open();
        FAIL() << "connected with a wrong password";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(u"user name and password are not defined"_s))
            << e.message().toStdString();
        EXPECT_FALSE(e.message().endsWith(QLatin1Char('.')));
    }
    // A refused open must leave the object unconnected.
    EXPECT_FALSE(db.isConnected());
}
