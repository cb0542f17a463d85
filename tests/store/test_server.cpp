#include "tempdb.h"

#include <store/contactstore.h>

#include <QDir>
#include <QUuid>
#include <gtest/gtest.h>

using store::ConnectionParams;
using store::Database;

namespace {

struct ServerTest : ::testing::Test {
    ServerTarget server = ServerTarget::fromEnvironment();
    ConnectionParams params;

    void SetUp() override
    {
        REQUIRE_SERVER(server);
        params.databaseName = server.host + QLatin1Char(':') +
                              QDir(server.databaseDir).filePath(QUuid::createUuid().toString(QUuid::Id128) +
                                                                QStringLiteral(".fdb"));
        params.userName = QStringLiteral("SYSDBA");
        params.password = server.password;
        Database::create(params, readTextFile(QStringLiteral(AVISORA_SCHEMA_FILE)));
    }
    void TearDown() override
    {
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
    writer.execute(QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values (?, ?, ?)"),
                   {QStringLiteral("1"), QStringLiteral("a@x.com"), QStringLiteral("Padaria São João")});

    Database reader;
    reader.setParams(params);
    reader.ensureConnection();
    EXPECT_EQ(reader.queryValue(QStringLiteral("select count(*) from CMP_EMAILS")).toInt(), 0)
        << "uncommitted work must not be visible";

    writer.commitRetaining();
    reader.close();
    reader.ensureConnection();
    EXPECT_EQ(reader.queryValue(QStringLiteral("select NOME from CMP_EMAILS where EMAIL = 'a@x.com'")).toString(),
              QStringLiteral("Padaria São João"));
}

TEST_F(ServerTest, WrongPasswordGivesTheServersMessage)
{
    ConnectionParams wrong = params;
    wrong.password = QStringLiteral("not-the-password");
    Database db;
    db.setParams(wrong);
    try {
        db.open();
        FAIL() << "connected with a wrong password";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("user name and password are not defined")))
            << e.message().toStdString();
        EXPECT_FALSE(e.message().endsWith(QLatin1Char('.')));
    }
    EXPECT_FALSE(db.isConnected());
}
