#include <store/schema.h>

#include "tempdb.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

QString rowText(const store::Row &r)
{
    QStringList parts;
    for (const QVariant &v : r)
        parts << (v.isNull() ? u"null"_s : v.toString().trimmed());
    return parts.join(u'|');
}

// What a base holds beside its rows: every column of every table with its type, nullability and
// default; every index with its columns or expression; every generator.
QStringList catalogue(store::Database &db)
{
    QStringList out;
    const QStringList queries{
        u"select rf.RDB$RELATION_NAME, r.RDB$RELATION_TYPE, rf.RDB$FIELD_NAME, rf.RDB$FIELD_POSITION, f.RDB$FIELD_TYPE, "
        "f.RDB$FIELD_SUB_TYPE, f.RDB$FIELD_LENGTH, f.RDB$FIELD_SCALE, f.RDB$CHARACTER_LENGTH, "
        "coalesce(rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, 0), "
        "cast(coalesce(rf.RDB$DEFAULT_SOURCE, f.RDB$DEFAULT_SOURCE) as varchar(200)) "
        "from RDB$RELATION_FIELDS rf join RDB$RELATIONS r on r.RDB$RELATION_NAME = rf.RDB$RELATION_NAME "
        "join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE where coalesce(r.RDB$SYSTEM_FLAG, 0) = 0 "
        "order by rf.RDB$RELATION_NAME, rf.RDB$FIELD_POSITION"_s,
        u"select i.RDB$INDEX_NAME, i.RDB$RELATION_NAME, coalesce(i.RDB$UNIQUE_FLAG, 0), coalesce(i.RDB$INDEX_TYPE, 0), "
        "cast(i.RDB$EXPRESSION_SOURCE as varchar(200)), s.RDB$FIELD_NAME, s.RDB$FIELD_POSITION "
        "from RDB$INDICES i left join RDB$INDEX_SEGMENTS s on s.RDB$INDEX_NAME = i.RDB$INDEX_NAME "
        "where coalesce(i.RDB$SYSTEM_FLAG, 0) = 0 order by i.RDB$INDEX_NAME, s.RDB$FIELD_POSITION"_s,
        u"select RDB$GENERATOR_NAME from RDB$GENERATORS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 "
        "order by RDB$GENERATOR_NAME"_s,
    };
    for (const QString &sql : queries) {
        for (const store::Row &r : db.queryAll(sql))
            out << rowText(r);
    }
    return out;
}

QStringList stepRows(store::Database &db)
{
    QStringList out;
    for (const store::Row &r : db.queryAll(u"select PASSO, DESCRICAO from CMP_ESQUEMA order by PASSO"_s))
        out << rowText(r);
    return out;
}

// The three contact tables as db/schema.sql makes them, and nothing of the program's own.
QString contactTablesScript()
{
    const QStringList all = store::Database::splitScript(readTextFile(QStringLiteral(AVISORA_SCHEMA_FILE)));
    const QStringList contacts = all.mid(0, 3);
    for (const QString &s : contacts) {
        if (!s.startsWith(u"CREATE TABLE CMP_EMAILS"_s))
            throw std::runtime_error("db/schema.sql no longer starts with the contact tables");
    }
    return contacts.join(u";\n"_s) + u";\n"_s;
}

// A base made from a script of its own, dropped at the end.
struct ScriptBase {
    QTemporaryDir dir;
    store::ConnectionParams params;

    explicit ScriptBase(const QString &script)
    {
        params.databaseName = dir.filePath(u"base.fdb"_s);
        params.userName = u"SYSDBA"_s;
        store::Database::create(params, script);
    }
    ~ScriptBase()
    {
        try {
            store::Database::drop(params);
        } catch (...) {
        }
    }
    template <typename Read>
    auto read(Read read) const
    {
        store::Database db;
        db.setParams(params);
        db.ensureConnection();
        return read(db);
    }
};

QList<int> stepsOf(const store::SchemaRun &run, store::StepOutcome::Kind kind)
{
    QList<int> out;
    for (const store::StepOutcome &o : run.outcomes) {
        if (o.kind == kind)
            out << o.step;
    }
    return out;
}

QList<int> optionalSteps()
{
    QList<int> out;
    for (const store::SchemaStep &s : store::schemaSteps()) {
        if (s.optional)
            out << s.number;
    }
    return out;
}

} // namespace

// A new contact base, and one a workstation used before the steps were counted (some tables in their
// first shape, one with a row), both end up as db/schema.sql makes a base: the same tables, columns,
// indexes, generators and step rows; what the older base held stays. The steps then never run again.
TEST(SchemaSteps, EveryBaseEndsUpAsTheSchemaFileMakesIt)
{
    TempDatabase reference;
    store::Database ref;
    ref.setParams(reference.params());
    ref.ensureConnection();
    const QStringList expected = catalogue(ref);
    const QStringList expectedRows = stepRows(ref);
    ASSERT_EQ(expectedRows.size(), store::schemaSteps().size());
    for (const store::SchemaStep &s : store::schemaSteps())
        EXPECT_EQ(expectedRows.value(s.number - 1), u"%1|%2"_s.arg(s.number).arg(s.description));

    struct Case {
        const char *name;
        QString before;
        store::SchemaScope scope;
    };
    const QList<Case> cases{
        {"an empty contact base", QString(), store::SchemaScope::Everything},
        {"a base of before the steps, at connection",
         u"CREATE TABLE CMP_ARQUIVOS_APLICADOS (ARQUIVO VARCHAR(255) NOT NULL, TAMANHO BIGINT NOT NULL, "
         "SHA256 CHAR(64) NOT NULL, LINHAS BIGINT NOT NULL, ATUALIZADO_EM TIMESTAMP, "
         "CONSTRAINT PK_CMP_ARQUIVOS_APLICADOS PRIMARY KEY (ARQUIVO));\n"
         "CREATE INDEX IX_CMP_EMAILS_EMAIL ON CMP_EMAILS (EMAIL);\n"
         "CREATE TABLE CMP_CAMPANHAS (NUMERO INTEGER NOT NULL, NOME VARCHAR(400) NOT NULL, "
         "ASSUNTO VARCHAR(1000) NOT NULL, REMETENTE_NOME VARCHAR(400), HTML BLOB SUB_TYPE 0, "
         "TEXTO BLOB SUB_TYPE 0, CRIADA_EM TIMESTAMP, ALTERADA_EM TIMESTAMP, "
         "ARQUIVADA CHAR(1) DEFAULT 'N' NOT NULL, CONSTRAINT PK_CMP_CAMPANHAS PRIMARY KEY (NUMERO));\n"
         "INSERT INTO CMP_CAMPANHAS (NUMERO, NOME, ASSUNTO) VALUES (2, 'Oferta', 'Oi');\n"
         "CREATE TABLE CMP_ENVIO_EXECUCOES (ID BIGINT NOT NULL, CAMPANHA INTEGER NOT NULL, "
         "TIPO CHAR(1) DEFAULT 'N' NOT NULL, INICIO TIMESTAMP NOT NULL, FIM TIMESTAMP, FIM_MOTIVO VARCHAR(12), "
         "SERVIDOR VARCHAR(300), CONTA VARCHAR(300), ESTACAO VARCHAR(300), ATUALIZADA_EM TIMESTAMP, "
         "LISTADOS INTEGER DEFAULT 0, JA_ENVIADOS INTEGER DEFAULT 0, BLOQUEADOS INTEGER DEFAULT 0, "
         "ACEITOS INTEGER DEFAULT 0, ADIADOS INTEGER DEFAULT 0, RECUSADOS INTEGER DEFAULT 0, "
         "NAO_CONFIRMADOS INTEGER DEFAULT 0, CANCELADOS INTEGER DEFAULT 0, "
         "CONSTRAINT PK_CMP_ENVIO_EXECUCOES PRIMARY KEY (ID));\n"
         "CREATE GENERATOR GEN_CMP_ENVIO_EXECUCOES;\n"_s,
         store::SchemaScope::AtConnection},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptBase base(contactTablesScript() + c.before);
        const store::SchemaRun run = store::applySchemaSteps(base.params, c.scope);
        EXPECT_TRUE(run.complete()) << run.problemLines().join(u'\n').toStdString();
        EXPECT_EQ(run.outcomes.size(), store::schemaSteps().size());
        base.read([&](store::Database &db) {
            EXPECT_EQ(catalogue(db), expected);
            EXPECT_EQ(stepRows(db), expectedRows);
            if (!c.before.isEmpty()) {
                EXPECT_EQ(db.queryValue(u"select count(*) from CMP_CAMPANHAS where NUMERO = 2 and REVISAO is null"_s), 1);
            }
            return 0;
        });
        EXPECT_TRUE(store::applySchemaSteps(base.params, store::SchemaScope::Everything).outcomes.isEmpty());
    }
}

// A step that fails is told, the steps that need it wait, and the others are applied; the program's
// features that need it name the step and the command that applies it. The next connection applies it.
TEST(SchemaSteps, AFailedStepIsTriedAgainAndTheOthersStillRun)
{
    // Another table holds the name of the messages' key: the base refuses CMP_ENVIOS.
    const ScriptBase base(contactTablesScript() +
                          u"CREATE TABLE OUTRA (A INTEGER NOT NULL, CONSTRAINT PK_CMP_ENVIOS PRIMARY KEY (A));\n"_s);
    const store::SchemaRun first = store::applySchemaSteps(base.params, store::SchemaScope::Everything);
    EXPECT_EQ(stepsOf(first, store::StepOutcome::Failed), QList<int>{store::step::kMessages});
    EXPECT_EQ(stepsOf(first, store::StepOutcome::Waiting), QList<int>{store::step::kReturns});
    EXPECT_EQ(stepsOf(first, store::StepOutcome::Applied).size(), store::schemaSteps().size() - 2);
    const QStringList lines = first.problemLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).startsWith(u"Passo 9 "_s) && lines.at(0).contains(u"PK_CMP_ENVIOS"_s)) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(1).contains(u"precisa do passo 9"_s)) << lines.at(1).toStdString();

    base.read([](store::Database &db) {
        EXPECT_TRUE(store::hasStep(db, store::step::kRunRevision));
        try {
            store::requireStep(db, store::step::kReturns);
            ADD_FAILURE() << "the returns went on without the messages' table";
        } catch (const store::DbError &e) {
            EXPECT_EQ(e.message(), u"A base de dados não tem a tabela CMP_ENVIOS, que o passo 9 do esquema cria; "
                                   "o administrador o aplica com avisora --atualizar-base"_s);
        }
        db.execute(u"drop table OUTRA"_s);
        return 0;
    });
    const store::SchemaRun second = store::applySchemaSteps(base.params, store::SchemaScope::AtConnection);
    EXPECT_EQ(stepsOf(second, store::StepOutcome::Applied), (QList<int>{store::step::kMessages, store::step::kReturns}));
    EXPECT_TRUE(second.complete());
}

// At connection a base of 100,000 contacts gets its required steps and waits for the administrator for
// the indexes on its contacts, which the checks see missing; avisora's update applies them, told step
// by step.
TEST(SchemaSteps, OptionalStepsWaitForTheAdministratorOnALargeBase)
{
    const ScriptBase base(contactTablesScript());
    base.read([](store::Database &db) {
        db.execute(u"execute block as declare i int = 0; begin while (i < %1) do begin "
                   "insert into CMP_EMAILS (CNPJ, EMAIL) values (:i, 'c' || :i || '@x.test'); i = i + 1; end end"_s.arg(
                       store::kSmallBaseContacts));
        return 0;
    });
    const store::SchemaRun connected = store::applySchemaSteps(base.params, store::SchemaScope::AtConnection);
    EXPECT_EQ(stepsOf(connected, store::StepOutcome::Deferred), optionalSteps());
    EXPECT_TRUE(connected.problemLines().isEmpty()) << "waiting for the administrator is no problem";
    EXPECT_EQ(base.read([](store::Database &db) { return store::missingOptionalSteps(db); }), optionalSteps());

    QStringList told;
    const store::SchemaRun updated = store::applySchemaSteps(
        base.params, store::SchemaScope::Everything, [&](const store::SchemaStep &s, const store::StepOutcome *done) {
            told << u"%1 %2"_s.arg(s.number).arg(done ? (done->kind == store::StepOutcome::Applied ? u"done"_s : u"?"_s)
                                                      : u"start"_s);
        });
    EXPECT_EQ(stepsOf(updated, store::StepOutcome::Applied), optionalSteps());
    QStringList expected;
    for (int n : optionalSteps())
        expected << u"%1 start"_s.arg(n) << u"%1 done"_s.arg(n);
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(base.read([](store::Database &db) { return store::missingOptionalSteps(db); }).isEmpty());
}

// Two workstations upgrading one base at the same moment: whichever loses a creation takes the other's,
// and no step is recorded twice; what one of them could not do is done at the next connection.
TEST(SchemaSteps, TwoWorkstationsAtOnceLeaveOneSchema)
{
    TempDatabase reference;
    const QStringList expected = [&] {
        store::Database db;
        db.setParams(reference.params());
        db.ensureConnection();
        return catalogue(db);
    }();
    const ScriptBase base(contactTablesScript());
    std::thread other([&] {
        try {
            store::applySchemaSteps(base.params, store::SchemaScope::Everything);
        } catch (...) {
        }
    });
    try {
        store::applySchemaSteps(base.params, store::SchemaScope::Everything);
    } catch (...) {
    }
    other.join();
    const store::SchemaRun last = store::applySchemaSteps(base.params, store::SchemaScope::Everything);
    EXPECT_TRUE(last.complete()) << last.problemLines().join(u'\n').toStdString();
    base.read([&](store::Database &db) {
        EXPECT_EQ(catalogue(db), expected);
        EXPECT_EQ(db.queryValue(u"select count(*) from CMP_ESQUEMA"_s).toInt(), store::schemaSteps().size());
        return 0;
    });
}
