/*
 * Brings a Firebird database up to the tables, columns, indexes and generators the program needs,
 * as a numbered list of steps. applySchemaSteps works on a connection of its own: it makes the
 * record table CMP_ESQUEMA, reads which steps are recorded there, and takes the rest in list
 * order, creating what the catalog lacks and recording a step after its last object. Another
 * workstation may do the same at the same time, so every definition tests for its object before
 * running and again after a failure. hasStep, requireStep and missingOptionalSteps answer from the
 * catalog instead of the record.
 */
#include <store/schema.h>

#include <QSet>

#include <algorithm>
#include <optional>

#include <memory>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// name must be spelled as in sql, in upper case: exists looks for name in the catalog, and a
// mismatch would make the definition run again and fail.
SchemaObject table(const QString &name, const QString &sql)
{
    return {SchemaObject::Table, name, {}, sql};
}

// The object's own name comes before its table's in SchemaObject, the reverse of the parameters
// here. REVISAO of CMP_CAMPANHAS as INTEGER becomes ALTER TABLE CMP_CAMPANHAS ADD REVISAO INTEGER;
// with no default, rows already there hold null in it.
SchemaObject column(const QString &tableName, const QString &name, const QString &type)
{
    return {SchemaObject::Column, name, tableName, u"ALTER TABLE %1 ADD %2 %3"_s.arg(tableName, name, type)};
}

SchemaObject index(const QString &name, const QString &sql)
{
    return {SchemaObject::Index, name, {}, sql};
}

SchemaObject generator(const QString &name)
{
    return {SchemaObject::Generator, name, {}, u"CREATE GENERATOR "_s + name};
}

// Optional, as building an index on CMP_EMAILS takes longer the more contacts there are;
// applySchemaSteps may defer it at connection. The description and the statement are built from
// the same name and columns, so they cannot drift apart.
SchemaStep contactIndex(int number, const QString &name, const QString &columns)
{
    return {number, u"%1 em CMP_EMAILS (%2)"_s.arg(name, columns), true, {},
            {index(name, u"CREATE INDEX %1 ON CMP_EMAILS (%2)"_s.arg(name, columns))}};
}

// Each table as it was first made; what came later is a step of its own.
QList<SchemaStep> makeSteps()
{
    // The fields are number, description, whether the step is optional, the steps it needs, and
    // its objects. A step's position must match its number, since schemaStep looks it up by number
    // - 1, so a new step goes at the end. Steps it needs must stand before it, because
    // applySchemaSteps goes through the list once. Within a step the objects are made in the order
    // given. A step recorded in a base is not run there again: editing its SQL changes new bases
    // and leaves the others as they are.
    return {
        {step::kCampaignLogIndex, u"IX_CAMPANHAS_CAMAPNHA_EMAIL em CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL)"_s, true, {},
         {index(u"IX_CAMPANHAS_CAMAPNHA_EMAIL"_s,
                u"CREATE INDEX IX_CAMPANHAS_CAMAPNHA_EMAIL ON CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL)"_s)}},
        {step::kFileLedger, u"CMP_ARQUIVOS_APLICADOS: linhas aplicadas de cada arquivo"_s, false, {},
         {table(u"CMP_ARQUIVOS_APLICADOS"_s,
                u"CREATE TABLE CMP_ARQUIVOS_APLICADOS (ARQUIVO VARCHAR(255) NOT NULL, TAMANHO BIGINT NOT NULL, "
                "SHA256 CHAR(64) NOT NULL, LINHAS BIGINT NOT NULL, ATUALIZADO_EM TIMESTAMP, "
                "CONSTRAINT PK_CMP_ARQUIVOS_APLICADOS PRIMARY KEY (ARQUIVO))"_s)}},
        contactIndex(step::kAddressIndex, u"IX_CMP_EMAILS_EMAIL"_s, u"EMAIL"_s),
        {step::kKeyRing, u"CMP_CHAVES_RETORNO: chaves que marcam as mensagens"_s, false, {},
         {table(u"CMP_CHAVES_RETORNO"_s,
                u"CREATE TABLE CMP_CHAVES_RETORNO (ID INTEGER NOT NULL, CHAVE CHAR(64) NOT NULL, "
                "CRIADA_EM TIMESTAMP, CONSTRAINT PK_CMP_CHAVES_RETORNO PRIMARY KEY (ID))"_s)}},
        {step::kSeenReturns, u"CMP_RETORNOS_VISTOS: mensagens lidas da caixa de retornos"_s, false, {},
         {table(u"CMP_RETORNOS_VISTOS"_s,
                u"CREATE TABLE CMP_RETORNOS_VISTOS (CONTA VARCHAR(200) NOT NULL, UIDL VARCHAR(70) NOT NULL, "
                "RESULTADO CHAR(1) NOT NULL, MOTIVO VARCHAR(500), VISTO_EM TIMESTAMP, ENDERECO VARCHAR(100), "
                "CONSTRAINT PK_CMP_RETORNOS_VISTOS PRIMARY KEY (CONTA, UIDL))"_s)}},
        {step::kBlockListKeyIndex, u"IX_CMP_EMAILS_BLOCKLIST_CHAVE em CMP_EMAILS_BLOCKLIST (LOWER(TRIM(EMAILBLOQUEADO)))"_s,
         false, {},
         {index(u"IX_CMP_EMAILS_BLOCKLIST_CHAVE"_s, u"CREATE INDEX IX_CMP_EMAILS_BLOCKLIST_CHAVE ON CMP_EMAILS_BLOCKLIST "
                                                   "COMPUTED BY (LOWER(TRIM(EMAILBLOQUEADO)))"_s)}},
        {step::kCampaigns, u"CMP_CAMPANHAS e CMP_CAMPANHAS_IMAGENS: campanhas do operador"_s, false, {},
         {table(u"CMP_CAMPANHAS"_s,
                u"CREATE TABLE CMP_CAMPANHAS (NUMERO INTEGER NOT NULL, NOME VARCHAR(400) NOT NULL, "
                "ASSUNTO VARCHAR(1000) NOT NULL, REMETENTE_NOME VARCHAR(400), HTML BLOB SUB_TYPE 0, "
                "TEXTO BLOB SUB_TYPE 0, CRIADA_EM TIMESTAMP, ALTERADA_EM TIMESTAMP, "
                "ARQUIVADA CHAR(1) DEFAULT 'N' NOT NULL, CONSTRAINT PK_CMP_CAMPANHAS PRIMARY KEY (NUMERO))"_s),
          table(u"CMP_CAMPANHAS_IMAGENS"_s,
                u"CREATE TABLE CMP_CAMPANHAS_IMAGENS (NUMERO INTEGER NOT NULL, CID VARCHAR(200) NOT NULL, "
                "ARQUIVO VARCHAR(1000) NOT NULL, TIPO VARCHAR(100) NOT NULL, DADOS BLOB SUB_TYPE 0, "
                "CONSTRAINT PK_CMP_CAMPANHAS_IMAGENS PRIMARY KEY (NUMERO, CID))"_s)}},
        {step::kRuns, u"CMP_ENVIO_EXECUCOES e GEN_CMP_ENVIO_EXECUCOES: uma linha por envio"_s, false, {},
         {table(u"CMP_ENVIO_EXECUCOES"_s,
                u"CREATE TABLE CMP_ENVIO_EXECUCOES (ID BIGINT NOT NULL, CAMPANHA INTEGER NOT NULL, "
                "TIPO CHAR(1) DEFAULT 'N' NOT NULL, INICIO TIMESTAMP NOT NULL, FIM TIMESTAMP, FIM_MOTIVO VARCHAR(12), "
                "SERVIDOR VARCHAR(300), CONTA VARCHAR(300), ESTACAO VARCHAR(300), ATUALIZADA_EM TIMESTAMP, "
                "LISTADOS INTEGER DEFAULT 0, JA_ENVIADOS INTEGER DEFAULT 0, BLOQUEADOS INTEGER DEFAULT 0, "
                "ACEITOS INTEGER DEFAULT 0, ADIADOS INTEGER DEFAULT 0, RECUSADOS INTEGER DEFAULT 0, "
                "NAO_CONFIRMADOS INTEGER DEFAULT 0, CANCELADOS INTEGER DEFAULT 0, "
                "CONSTRAINT PK_CMP_ENVIO_EXECUCOES PRIMARY KEY (ID))"_s),
          generator(u"GEN_CMP_ENVIO_EXECUCOES"_s)}},
        {step::kMessages, u"CMP_ENVIOS e GEN_CMP_ENVIOS: uma linha por mensagem tentada"_s, false, {step::kRuns},
         {table(u"CMP_ENVIOS"_s,
                u"CREATE TABLE CMP_ENVIOS (ID BIGINT NOT NULL, ID_EXECUCAO BIGINT NOT NULL, CAMPANHA INTEGER NOT NULL, "
                "CNPJ VARCHAR(60), NOME VARCHAR(400), EMAIL VARCHAR(400), DESTINATARIOS VARCHAR(1000), "
                "ENVIADO_EM TIMESTAMP, RESPOSTA_EM TIMESTAMP, RESULTADO CHAR(1) NOT NULL, COMANDO VARCHAR(20), "
                "CODIGO INTEGER, STATUS_ESTENDIDO VARCHAR(20), TEXTO VARCHAR(4000), MESSAGE_ID VARCHAR(300) NOT NULL, "
                "CONSTRAINT PK_CMP_ENVIOS PRIMARY KEY (ID_EXECUCAO, ID), "
                "CONSTRAINT UQ_CMP_ENVIOS_MESSAGE_ID UNIQUE (MESSAGE_ID))"_s),
          generator(u"GEN_CMP_ENVIOS"_s)}},
        {step::kReturns, u"CMP_ENVIOS_RETORNOS, seus IX_ e GEN_CMP_ENVIOS_RETORNOS: retornos aplicados"_s, false,
         {step::kMessages},
         {table(u"CMP_ENVIOS_RETORNOS"_s,
                u"CREATE TABLE CMP_ENVIOS_RETORNOS (ID BIGINT NOT NULL, ID_EXECUCAO BIGINT, ID_ENVIO BIGINT, "
                "MESSAGE_ID VARCHAR(300), CAMPANHA INTEGER, EMAIL VARCHAR(100) NOT NULL, TIPO CHAR(1) NOT NULL, "
                "STATUS_ESTENDIDO VARCHAR(20), DIAGNOSTICO VARCHAR(4000), LIDO_EM TIMESTAMP NOT NULL, "
                "CONTA VARCHAR(200), UIDL VARCHAR(70), CHAVE CHAR(40) NOT NULL, "
                "CONSTRAINT PK_CMP_ENVIOS_RETORNOS PRIMARY KEY (ID), "
                "CONSTRAINT UQ_CMP_ENVIOS_RETORNOS_CHAVE UNIQUE (CHAVE))"_s),
          index(u"IX_CMP_ENVIOS_RETORNOS_DIA"_s,
                u"CREATE INDEX IX_CMP_ENVIOS_RETORNOS_DIA ON CMP_ENVIOS_RETORNOS (CAMPANHA, LIDO_EM)"_s),
          index(u"IX_CMP_ENVIOS_RETORNOS_ENVIO"_s,
                u"CREATE INDEX IX_CMP_ENVIOS_RETORNOS_ENVIO ON CMP_ENVIOS_RETORNOS (ID_EXECUCAO, ID_ENVIO)"_s),
          generator(u"GEN_CMP_ENVIOS_RETORNOS"_s)}},
        {step::kResend, u"CMP_REENVIO: contatos de um reenvio, por conexao"_s, false, {},
         {table(u"CMP_REENVIO"_s,
                u"CREATE GLOBAL TEMPORARY TABLE CMP_REENVIO (CNPJ CHAR(14) NOT NULL, EMAIL VARCHAR(100) NOT NULL, "
                "CONSTRAINT PK_CMP_REENVIO PRIMARY KEY (CNPJ, EMAIL)) ON COMMIT PRESERVE ROWS"_s)}},
        contactIndex(step::kStateIndex, u"IX_CMP_EMAILS_ESTADO"_s, u"ESTADO"_s),
        contactIndex(step::kCityIndex, u"IX_CMP_EMAILS_CIDADE"_s, u"CIDADE"_s),
        contactIndex(step::kLastSendIndex, u"IX_CMP_EMAILS_DATA_ULT_ENV"_s, u"DATA_ULT_ENV"_s),
        {step::kWebUnsubscribes, u"CMP_DESCADASTROS_WEB: leitura dos descadastros pela web"_s, false, {},
         {table(u"CMP_DESCADASTROS_WEB"_s,
                u"CREATE TABLE CMP_DESCADASTROS_WEB (JORNAL VARCHAR(64) NOT NULL, ULTIMO_ID BIGINT NOT NULL, "
                "LIDO_EM TIMESTAMP, CONSTRAINT PK_CMP_DESCADASTROS_WEB PRIMARY KEY (JORNAL))"_s)}},
        {step::kAddressCheck, u"CMP_DOMINIOS e CMP_EMAILS_VERIFICACAO: respostas do DNS e problemas dos contatos"_s,
         false, {},
         {table(u"CMP_DOMINIOS"_s,
                u"CREATE TABLE CMP_DOMINIOS (DOMINIO VARCHAR(255) NOT NULL, RESULTADO CHAR(1) NOT NULL, "
                "MX VARCHAR(255), VERIFICADO_EM TIMESTAMP NOT NULL, CONSTRAINT PK_CMP_DOMINIOS PRIMARY KEY (DOMINIO))"_s),
          // EMAIL is the contact's field in the contact table's own code page, so the filter matches it.
          table(u"CMP_EMAILS_VERIFICACAO"_s,
                u"CREATE TABLE CMP_EMAILS_VERIFICACAO (EMAIL VARCHAR(100) NOT NULL, PROBLEMA CHAR(1) NOT NULL, "
                "SUGESTAO VARCHAR(255), VERIFICADO_EM TIMESTAMP NOT NULL, "
                "CONSTRAINT PK_CMP_EMAILS_VERIFICACAO PRIMARY KEY (EMAIL))"_s)}},
        {step::kCampaignRevisions,
         u"CMP_CAMPANHAS.REVISAO, CMP_CAMPANHAS_IMAGENS.SHA256, CMP_CAMPANHAS_REVISOES, CMP_CAMPANHAS_REV_IMAGENS "
         "e CMP_IMAGENS_CONTEUDO: cada campanha salva por revisao"_s,
         false, {step::kCampaigns},
         {column(u"CMP_CAMPANHAS"_s, u"REVISAO"_s, u"INTEGER"_s),
          column(u"CMP_CAMPANHAS_IMAGENS"_s, u"SHA256"_s, u"CHAR(64)"_s),
          table(u"CMP_CAMPANHAS_REVISOES"_s,
                u"CREATE TABLE CMP_CAMPANHAS_REVISOES (NUMERO INTEGER NOT NULL, REVISAO INTEGER NOT NULL, "
                "NOME VARCHAR(400) NOT NULL, ASSUNTO VARCHAR(1000) NOT NULL, REMETENTE_NOME VARCHAR(400), "
                "HTML BLOB SUB_TYPE 0, TEXTO BLOB SUB_TYPE 0, SALVA_EM TIMESTAMP, "
                "CONSTRAINT PK_CMP_CAMPANHAS_REVISOES PRIMARY KEY (NUMERO, REVISAO))"_s),
          table(u"CMP_CAMPANHAS_REV_IMAGENS"_s,
                u"CREATE TABLE CMP_CAMPANHAS_REV_IMAGENS (NUMERO INTEGER NOT NULL, REVISAO INTEGER NOT NULL, "
                "CID VARCHAR(200) NOT NULL, ARQUIVO VARCHAR(1000) NOT NULL, TIPO VARCHAR(100) NOT NULL, "
                "SHA256 CHAR(64) NOT NULL, CONSTRAINT PK_CMP_CAMPANHAS_REV_IMAGENS PRIMARY KEY (NUMERO, REVISAO, CID))"_s),
          table(u"CMP_IMAGENS_CONTEUDO"_s,
                u"CREATE TABLE CMP_IMAGENS_CONTEUDO (SHA256 CHAR(64) NOT NULL, DADOS BLOB SUB_TYPE 0, "
                "CONSTRAINT PK_CMP_IMAGENS_CONTEUDO PRIMARY KEY (SHA256))"_s)}},
        {step::kRunRevision, u"CMP_ENVIO_EXECUCOES.REVISAO: a campanha de cada envio por revisao"_s, false, {step::kRuns},
         {column(u"CMP_ENVIO_EXECUCOES"_s, u"REVISAO"_s, u"INTEGER"_s)}},
        {step::kHeldRequestText, u"CMP_RETORNOS_VISTOS.ASSUNTO e TRECHO: o assunto e o inicio de um pedido retido"_s, false,
         {step::kSeenReturns},
         {column(u"CMP_RETORNOS_VISTOS"_s, u"ASSUNTO"_s, u"VARCHAR(1000)"_s),
          column(u"CMP_RETORNOS_VISTOS"_s, u"TRECHO"_s, u"VARCHAR(1200)"_s)}},
        {step::kSegments, u"CMP_SEGMENTOS e GEN_CMP_SEGMENTOS: filtros salvos com nome"_s, false, {},
         {table(u"CMP_SEGMENTOS"_s,
                u"CREATE TABLE CMP_SEGMENTOS (ID INTEGER NOT NULL, NOME VARCHAR(400) NOT NULL, "
                "FILTRO BLOB SUB_TYPE 0, CRIADO_EM TIMESTAMP NOT NULL, ALTERADO_EM TIMESTAMP NOT NULL, "
                "CONSTRAINT PK_CMP_SEGMENTOS PRIMARY KEY (ID), CONSTRAINT UQ_CMP_SEGMENTOS_NOME UNIQUE (NOME))"_s),
          generator(u"GEN_CMP_SEGMENTOS"_s)}},
        {step::kRefusalBlocks, u"CMP_BLOQUEIOS_RECUSAS: a resposta que bloqueou um endereco recusado"_s, false, {},
         {table(u"CMP_BLOQUEIOS_RECUSAS"_s,
                u"CREATE TABLE CMP_BLOQUEIOS_RECUSAS (EMAIL VARCHAR(100) NOT NULL, RESPOSTA VARCHAR(1000), "
                "CODIGO VARCHAR(20) NOT NULL, EM TIMESTAMP NOT NULL, ENVIO BIGINT, "
                "CONSTRAINT PK_CMP_BLOQUEIOS_RECUSAS PRIMARY KEY (EMAIL))"_s)}},
    };
}

// The SQL in versionTable, recorded, applyStep and appliedSteps spells this name out, so it has to
// change there too.
const QString kVersionTable = u"CMP_ESQUEMA"_s;

// Asks the catalog by name and kind alone; what an object contains is not compared. A column needs
// its table as well, since REVISAO exists in more than one.
bool exists(Database &db, const SchemaObject &o)
{
    switch (o.kind) {
    case SchemaObject::Table:
        return !db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?"_s, {o.name}).isNull();
    case SchemaObject::Column:
        return !db.queryValue(u"select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = ? and RDB$FIELD_NAME = ?"_s,
                              {o.table, o.name})
                    .isNull();
    case SchemaObject::Index:
        return !db.queryValue(u"select 1 from RDB$INDICES where RDB$INDEX_NAME = ?"_s, {o.name}).isNull();
    case SchemaObject::Generator:
        return !db.queryValue(u"select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = ?"_s, {o.name}).isNull();
    }
    return false;
}

// The text carries its Portuguese article because requireStep sets it into a sentence: "não tem a
// coluna REVISAO de CMP_CAMPANHAS".
QString objectText(const SchemaObject &o)
{
    switch (o.kind) {
    case SchemaObject::Table:
        return u"a tabela "_s + o.name;
    case SchemaObject::Column:
        return u"a coluna %1 de %2"_s.arg(o.name, o.table);
    case SchemaObject::Index:
        return u"o índice "_s + o.name;
    case SchemaObject::Generator:
        return u"o gerador "_s + o.name;
    }
    return o.name;
}

// The connection the steps run on, made anew after a failure so nothing of it stays pending.
class StepConnection {
public:
    explicit StepConnection(const ConnectionParams &params) : m_params(params) {}

    // Callers ask again for each use instead of keeping the reference, which discard leaves
    // dangling.
    Database &db()
    {
        if (!m_db) {
            m_db = std::make_unique<Database>();
            m_db->setParams(m_params);
            m_db->ensureConnection();
        }
        return *m_db;
    }
    void discard() noexcept
    {
        try {
            m_db.reset();
        } catch (...) {
        }
    }

    // Runs one definition and commits it; losing the race to another workstation is no error.
    template <typename Exists>
    void make(const QString &sql, Exists made, const Row &params = {})
    {
        // Makes a step that stopped halfway resumable: if the table was committed and the
        // generator was not, the next run skips the table and creates the generator.
        if (made(db()))
            return;
        try {
            db().execute(sql, params);
            // Each definition is committed by itself, so that the next one, or the insert that
            // records the step, finds it in place.
            db().commitRetaining();
        } catch (const DbError &) {
            // A transaction begun before the other workstation committed might not show its
            // object, so the question is put to a new connection. If the object is still not there
            // the failure was a real one, and the first error goes on to the caller.
            discard();
            if (!made(db())) // a fresh transaction sees what the other workstation committed
                throw;
        }
    }

private:
    ConnectionParams m_params;
    std::unique_ptr<Database> m_db;
};

// PASSO as primary key lets a step be recorded once: when two workstations insert the same number,
// the second insert fails and make then finds the row already there.
SchemaObject versionTable()
{
    return table(kVersionTable, u"CREATE TABLE CMP_ESQUEMA (PASSO INTEGER NOT NULL, DESCRICAO VARCHAR(400) NOT NULL, "
                                "APLICADO_EM TIMESTAMP NOT NULL, CONSTRAINT PK_CMP_ESQUEMA PRIMARY KEY (PASSO))"_s);
}

bool recorded(Database &db, int number)
{
    return !db.queryValue(u"select 1 from CMP_ESQUEMA where PASSO = ?"_s, {number}).isNull();
}

// Objects first, record last: were the row written first, a failure in between would leave a step
// that later runs skip although its objects are missing.
void applyStep(StepConnection &conn, const SchemaStep &s)
{
    for (const SchemaObject &o : s.objects)
        conn.make(o.sql, [&](Database &db) { return exists(db, o); });
    const QString insert = u"INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (%1, ?, CURRENT_TIMESTAMP)"_s;
    conn.make(insert.arg(s.number), [&](Database &db) { return recorded(db, s.number); }, {s.description.toUtf8()});
}

// Only the record is read, so a step recorded here is skipped without a look at its objects.
QSet<int> appliedSteps(Database &db)
{
    QSet<int> out;
    for (const Row &r : db.queryAll(u"select PASSO from CMP_ESQUEMA"_s))
        out.insert(r.at(0).toInt());
    return out;
}

// A base with exactly kSmallBaseContacts contacts is no longer small.
bool smallBase(Database &db)
{
    // Counts no further than the limit: a base of millions answers as fast as a small one.
    return db.queryValue(u"select count(*) from (select first %1 1 as ONE from CMP_EMAILS)"_s.arg(kSmallBaseContacts)).toInt() <
           kSmallBaseContacts;
}

} // namespace

// Built on the first call and kept until the program ends, so references to its steps may be held.
const QList<SchemaStep> &schemaSteps()
{
    static const QList<SchemaStep> steps = makeSteps();
    return steps;
}

// Numbers start at 1: step 1 is at position 0. A number outside the list breaks the precondition
// of at().
const SchemaStep &schemaStep(int number)
{
    return schemaSteps().at(number - 1);
}

// With no outcomes this is true: applySchemaSteps adds none when every step was already recorded.
// A deferred step makes it false.
bool SchemaRun::complete() const
{
    return std::all_of(outcomes.cbegin(), outcomes.cend(), [](const StepOutcome &o) { return o.kind == StepOutcome::Applied; });
}

QStringList SchemaRun::problemLines() const
{
    QStringList lines;
    for (const StepOutcome &o : outcomes) {
        // Step 0 stands for the record table, which has no number in the list.
        if (o.step == 0)
            lines << u"Esquema da base não verificado (de novo na próxima conexão): "_s + o.text;
        else if (o.kind == StepOutcome::Failed || o.kind == StepOutcome::Waiting)
            lines << u"Passo %1 do esquema da base não aplicado (tentado de novo na próxima conexão): %2"_s.arg(o.step).arg(o.text);
    }
    return lines;
}

// One failed step does not stop the run. If kRuns fails, kMessages and kRunRevision wait for it
// and kReturns waits for kMessages, while kSegments is still tried. Steps already recorded get no
// outcome at all.
SchemaRun applySchemaSteps(const ConnectionParams &params, SchemaScope scope, const StepProgress &progress)
{
    SchemaRun run;
    StepConnection conn(params);
    // Outside the try, so a base that cannot be reached throws to the caller instead of becoming
    // an outcome.
    conn.db();
    try {
        conn.make(versionTable().sql, [](Database &db) { return exists(db, versionTable()); });
    } catch (const DbError &e) {
        // A user who may not create tables still works with the tables the base has.
        run.outcomes.append({0, StepOutcome::Failed, u"não foi possível criar a tabela CMP_ESQUEMA:\n"_s + e.message()});
        return run;
    }
    QSet<int> applied = appliedSteps(conn.db());
    // Empty until an optional step is pending at connection; the contacts are then counted once
    // for the whole run.
    std::optional<bool> small;
    for (const SchemaStep &s : schemaSteps()) {
        if (applied.contains(s.number))
            continue;
        // Any other scope takes optional steps whatever the size of the base.
        if (s.optional && scope == SchemaScope::AtConnection) {
            if (!small)
                small = smallBase(conn.db());
            if (!*small) {
                run.outcomes.append({s.number, StepOutcome::Deferred, {}});
                continue;
            }
        }
        // applied holds the steps of earlier runs and those done in this one, and the first absent
        // need is the one named in the text.
        const auto missing = std::find_if(s.needs.cbegin(), s.needs.cend(), [&](int n) { return !applied.contains(n); });
        if (missing != s.needs.cend()) {
            run.outcomes.append({s.number, StepOutcome::Waiting, u"precisa do passo %1"_s.arg(*missing)});
            continue;
        }
        // Called with no outcome before the work and with one after it; deferred and waiting steps
        // are not announced.
        if (progress)
            progress(s, nullptr);
        try {
            applyStep(conn, s);
            // Lets a later step of the same run find its need met: a new base gets kRuns,
            // kMessages and kReturns in one pass.
            applied.insert(s.number);
            run.outcomes.append({s.number, StepOutcome::Applied, {}});
        } catch (const DbError &e) {
            // Leaves nothing of the failed step pending for the next one, which connects anew.
            conn.discard();
            run.outcomes.append({s.number, StepOutcome::Failed, e.message()});
        }
        // The pointer goes into a list that later steps append to, so progress must not keep it.
        if (progress)
            progress(s, &run.outcomes.constLast());
    }
    return run;
}

// Looks at the step's own objects alone; requireStep is the one that follows needs.
bool hasStep(Database &db, int number)
{
    const SchemaStep &s = schemaStep(number);
    return std::all_of(s.objects.cbegin(), s.objects.cend(), [&](const SchemaObject &o) { return exists(db, o); });
}

void requireStep(Database &db, int number)
{
    db.ensureConnection();
    const SchemaStep &s = schemaStep(number);
    // Needs are checked first, so the error names the earliest step lacking: asking for kReturns
    // in a base without CMP_ENVIO_EXECUCOES reports that table and the step kRuns. The recursion
    // ends because needs point to earlier steps.
    for (int need : s.needs)
        requireStep(db, need);
    for (const SchemaObject &o : s.objects) {
        if (!exists(db, o))
            throw DbError(u"A base de dados não tem %1, que o passo %2 do esquema cria; "
                          "o administrador o aplica com avisora --atualizar-base"_s.arg(objectText(o)).arg(number));
    }
}

// Judged by the catalog, so an index of the same name made by hand counts as there, recorded or
// not.
QList<int> missingOptionalSteps(Database &db)
{
    QList<int> out;
    for (const SchemaStep &s : schemaSteps()) {
        if (s.optional && !hasStep(db, s.number))
            out << s.number;
    }
    return out;
}

} // namespace store
