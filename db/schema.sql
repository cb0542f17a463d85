-- The contact base. SQL dialect 3, database character set NONE.
-- Each statement ends with ";" on its own line end; the store's loader splits on that.
-- The three contact tables come first; everything after them is the program's own, made on an
-- existing base by the numbered steps of store/src/schema.cpp, whose rows close this file. A change
-- here is a new step there, with the next free number, and its row below.

CREATE TABLE CMP_EMAILS (
  CNPJ            CHAR(14)      NOT NULL,
  EMAIL           VARCHAR(100)  NOT NULL,
  NOME            VARCHAR(100),
  FANTASIA        VARCHAR(100),
  CIDADE          VARCHAR(100),
  ESTADO          CHAR(2),
  FONE1           VARCHAR(100),
  FONE2           VARCHAR(100),
  DATA_CAD        DATE,
  DATA_ULT_ENV    DATE,
  DATA_MT         DATE,
  BLOQUEIAENVIO   CHAR(1),
  MOTIVOBLOQUEIO  INTEGER,
  CONSTRAINT PK_CMP_EMAILS PRIMARY KEY (CNPJ, EMAIL)
);

CREATE TABLE CMP_EMAILS_BLOCKLIST (
  EMAILBLOQUEADO  CHAR(100)     NOT NULL,
  CONSTRAINT PK_CMP_EMAILS_BLOCKLIST PRIMARY KEY (EMAILBLOQUEADO)
);

CREATE TABLE CMP_EMAILS_CAMPANHAS (
  CAMAPNHA        INTEGER       NOT NULL,
  EMAIL           VARCHAR(200)  NOT NULL,
  DATA_ENVIO      DATE
);

-- The send run reads the campaign log by these two for every contact.
CREATE INDEX IX_CAMPANHAS_CAMAPNHA_EMAIL ON CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL);

-- How far the program has applied each file of statements (script files, statistics tables): the
-- lines committed so far, recorded in the same statement as the block that carries them, so a
-- stopped or killed run goes on after the last committed line; another content starts over.
CREATE TABLE CMP_ARQUIVOS_APLICADOS (
  ARQUIVO         VARCHAR(255)  NOT NULL,
  TAMANHO         BIGINT        NOT NULL,
  SHA256          CHAR(64)      NOT NULL,
  LINHAS          BIGINT        NOT NULL,
  ATUALIZADO_EM   TIMESTAMP,
  CONSTRAINT PK_CMP_ARQUIVOS_APLICADOS PRIMARY KEY (ARQUIVO)
);

-- Scripts, block lists and returns find contacts by address alone.
CREATE INDEX IX_CMP_EMAILS_EMAIL ON CMP_EMAILS (EMAIL);

-- "Filtrar": the state, the city (also the city's beginning) and the last send's date (also the send
-- state "not sent") find their contacts without reading the whole base. No index on BLOQUEIAENVIO:
-- nearly every contact has it null, and reading such an index first makes the first rows late.
CREATE INDEX IX_CMP_EMAILS_ESTADO ON CMP_EMAILS (ESTADO);
CREATE INDEX IX_CMP_EMAILS_CIDADE ON CMP_EMAILS (CIDADE);
CREATE INDEX IX_CMP_EMAILS_DATA_ULT_ENV ON CMP_EMAILS (DATA_ULT_ENV);

-- The block list is looked up in any letter case: the grid's "na lista" and its filter.
CREATE INDEX IX_CMP_EMAILS_BLOCKLIST_CHAVE ON CMP_EMAILS_BLOCKLIST COMPUTED BY (LOWER(TRIM(EMAILBLOQUEADO)));

-- The keys that tag the campaign's messages, so a return can prove it answers one of them. A key is
-- made once and never replaced; a tag names its key's ID, so every workstation checks every key.
CREATE TABLE CMP_CHAVES_RETORNO (
  ID              INTEGER       NOT NULL,
  CHAVE           CHAR(64)      NOT NULL,
  CRIADA_EM       TIMESTAMP,
  CONSTRAINT PK_CMP_CHAVES_RETORNO PRIMARY KEY (ID)
);

-- What became of each message of a POP3 mailbox (CONTA is user@host), by its UIDL, committed with
-- the blocks it produced before the message is deleted. RESULTADO: T handled (waits for its DELE),
-- I ignored, G too large, K signed with a key this base lacks, P unsubscribe request held for the
-- operator (ENDERECO is its address; ASSUNTO and TRECHO its subject and the first 300 characters of
-- its text, kept only while it is held), O not a return. Text is UTF-8.
CREATE TABLE CMP_RETORNOS_VISTOS (
  CONTA           VARCHAR(200)  NOT NULL,
  UIDL            VARCHAR(70)   NOT NULL,
  RESULTADO       CHAR(1)       NOT NULL,
  MOTIVO          VARCHAR(500),
  VISTO_EM        TIMESTAMP,
  ENDERECO        VARCHAR(100),
  ASSUNTO         VARCHAR(1000),
  TRECHO          VARCHAR(1200),
  CONSTRAINT PK_CMP_RETORNOS_VISTOS PRIMARY KEY (CONTA, UIDL)
);

-- The operator's campaigns; campaign 1 is built into the program and never stored here. Text is
-- UTF-8; TEXTO null means the plain-text part is derived from the HTML. ARQUIVADA: S or N. REVISAO
-- is the current revision (each save makes the next, from 1).
CREATE TABLE CMP_CAMPANHAS (
  NUMERO          INTEGER       NOT NULL,
  NOME            VARCHAR(400)  NOT NULL,
  ASSUNTO         VARCHAR(1000) NOT NULL,
  REMETENTE_NOME  VARCHAR(400),
  HTML            BLOB SUB_TYPE 0,
  TEXTO           BLOB SUB_TYPE 0,
  CRIADA_EM       TIMESTAMP,
  ALTERADA_EM     TIMESTAMP,
  ARQUIVADA       CHAR(1)       DEFAULT 'N' NOT NULL,
  REVISAO         INTEGER,
  CONSTRAINT PK_CMP_CAMPANHAS PRIMARY KEY (NUMERO)
);

-- The pictures of a campaign's HTML, each an inline part whose Content-ID is CID; ARQUIVO is the
-- relative path it was imported from and is exported to; SHA256 the hash of DADOS, so a save
-- rewrites only the pictures that changed.
CREATE TABLE CMP_CAMPANHAS_IMAGENS (
  NUMERO          INTEGER       NOT NULL,
  CID             VARCHAR(200)  NOT NULL,
  ARQUIVO         VARCHAR(1000) NOT NULL,
  TIPO            VARCHAR(100)  NOT NULL,
  DADOS           BLOB SUB_TYPE 0,
  SHA256          CHAR(64),
  CONSTRAINT PK_CMP_CAMPANHAS_IMAGENS PRIMARY KEY (NUMERO, CID)
);

-- Every revision of a campaign as it was saved, the current one too. Text is UTF-8.
CREATE TABLE CMP_CAMPANHAS_REVISOES (
  NUMERO          INTEGER       NOT NULL,
  REVISAO         INTEGER       NOT NULL,
  NOME            VARCHAR(400)  NOT NULL,
  ASSUNTO         VARCHAR(1000) NOT NULL,
  REMETENTE_NOME  VARCHAR(400),
  HTML            BLOB SUB_TYPE 0,
  TEXTO           BLOB SUB_TYPE 0,
  SALVA_EM        TIMESTAMP,
  CONSTRAINT PK_CMP_CAMPANHAS_REVISOES PRIMARY KEY (NUMERO, REVISAO)
);

-- The pictures of each revision, by the hash of their bytes, which CMP_IMAGENS_CONTEUDO keeps once
-- for all revisions: a save that changes only the text copies no picture.
CREATE TABLE CMP_CAMPANHAS_REV_IMAGENS (
  NUMERO          INTEGER       NOT NULL,
  REVISAO         INTEGER       NOT NULL,
  CID             VARCHAR(200)  NOT NULL,
  ARQUIVO         VARCHAR(1000) NOT NULL,
  TIPO            VARCHAR(100)  NOT NULL,
  SHA256          CHAR(64)      NOT NULL,
  CONSTRAINT PK_CMP_CAMPANHAS_REV_IMAGENS PRIMARY KEY (NUMERO, REVISAO, CID)
);

CREATE TABLE CMP_IMAGENS_CONTEUDO (
  SHA256          CHAR(64)      NOT NULL,
  DADOS           BLOB SUB_TYPE 0,
  CONSTRAINT PK_CMP_IMAGENS_CONTEUDO PRIMARY KEY (SHA256)
);

-- One row per send run: which campaign, where it sent from and to, when it ended and why
-- (CONCLUIDO, LIMITE, PROVEDOR, PARADO, ERRO; INTERROMPIDO when a later run found it dead), and its
-- counts. ESTACAO is "host|user|process id"; ATUALIZADA_EM is renewed while the run goes on.
-- REVISAO is the revision of the campaign the run sent (null for campaign 1).
CREATE TABLE CMP_ENVIO_EXECUCOES (
  ID              BIGINT        NOT NULL,
  CAMPANHA        INTEGER       NOT NULL,
  TIPO            CHAR(1)       DEFAULT 'N' NOT NULL,
  INICIO          TIMESTAMP     NOT NULL,
  FIM             TIMESTAMP,
  FIM_MOTIVO      VARCHAR(12),
  SERVIDOR        VARCHAR(300),
  CONTA           VARCHAR(300),
  ESTACAO         VARCHAR(300),
  ATUALIZADA_EM   TIMESTAMP,
  LISTADOS        INTEGER       DEFAULT 0,
  JA_ENVIADOS     INTEGER       DEFAULT 0,
  BLOQUEADOS      INTEGER       DEFAULT 0,
  ACEITOS         INTEGER       DEFAULT 0,
  ADIADOS         INTEGER       DEFAULT 0,
  RECUSADOS       INTEGER       DEFAULT 0,
  NAO_CONFIRMADOS INTEGER       DEFAULT 0,
  CANCELADOS      INTEGER       DEFAULT 0,
  REVISAO         INTEGER,
  CONSTRAINT PK_CMP_ENVIO_EXECUCOES PRIMARY KEY (ID)
);

CREATE GENERATOR GEN_CMP_ENVIO_EXECUCOES;

-- One row per message a run tried, as listed when sent. RESULTADO: E in flight, A accepted,
-- D deferred (4xx), R refused (5xx), U unconfirmed (no reply to its end), C cancelled (withdrawn
-- before its end). A campaign-log row exists exactly while its message is E, A or U. Text is UTF-8.
-- Each row is written in the commit of its message's campaign-log record, and every index costs a
-- page written in that commit: the key leads with the run, which is how the report and the resend read.
CREATE TABLE CMP_ENVIOS (
  ID               BIGINT        NOT NULL,
  ID_EXECUCAO      BIGINT        NOT NULL,
  CAMPANHA         INTEGER       NOT NULL,
  CNPJ             VARCHAR(60),
  NOME             VARCHAR(400),
  EMAIL            VARCHAR(400),
  DESTINATARIOS    VARCHAR(1000),
  ENVIADO_EM       TIMESTAMP,
  RESPOSTA_EM      TIMESTAMP,
  RESULTADO        CHAR(1)       NOT NULL,
  COMANDO          VARCHAR(20),
  CODIGO           INTEGER,
  STATUS_ESTENDIDO VARCHAR(20),
  TEXTO            VARCHAR(4000),
  MESSAGE_ID       VARCHAR(300)  NOT NULL,
  CONSTRAINT PK_CMP_ENVIOS PRIMARY KEY (ID_EXECUCAO, ID),
  CONSTRAINT UQ_CMP_ENVIOS_MESSAGE_ID UNIQUE (MESSAGE_ID)
);

CREATE GENERATOR GEN_CMP_ENVIOS;

-- One row per return applied, per address: TIPO B bounce (permanent failure), A delay (transient;
-- blocks nothing), D unsubscribe, Q complaint (a feedback report of abuse). ID_EXECUCAO and ID_ENVIO
-- are the CMP_ENVIOS row whose MESSAGE_ID the return quotes, both null for a message the ledger lacks
-- (sent before it, or no Message-ID quoted: an unsubscribe token). CAMPANHA is the ledger row's, else
-- the one the tag names. CONTA is the POP3 account it was read from (user@host), UIDL its message
-- there when the server gives UIDLs.
-- CHAVE (SHA-1 of the type, the address and the message quoted, else the campaign, else the mailbox
-- message) makes the same return read again add no row. Written in the commit of the blocks it made.
-- DIAGNOSTICO holds at most 1,000 characters. Text is UTF-8.
CREATE TABLE CMP_ENVIOS_RETORNOS (
  ID               BIGINT        NOT NULL,
  ID_EXECUCAO      BIGINT,
  ID_ENVIO         BIGINT,
  MESSAGE_ID       VARCHAR(300),
  CAMPANHA         INTEGER,
  EMAIL            VARCHAR(100)  NOT NULL,
  TIPO             CHAR(1)       NOT NULL,
  STATUS_ESTENDIDO VARCHAR(20),
  DIAGNOSTICO      VARCHAR(4000),
  LIDO_EM          TIMESTAMP     NOT NULL,
  CONTA            VARCHAR(200),
  UIDL             VARCHAR(70),
  CHAVE            CHAR(40)      NOT NULL,
  CONSTRAINT PK_CMP_ENVIOS_RETORNOS PRIMARY KEY (ID),
  CONSTRAINT UQ_CMP_ENVIOS_RETORNOS_CHAVE UNIQUE (CHAVE)
);

-- Returns by campaign and day, and the returns of a message.
CREATE INDEX IX_CMP_ENVIOS_RETORNOS_DIA ON CMP_ENVIOS_RETORNOS (CAMPANHA, LIDO_EM);
CREATE INDEX IX_CMP_ENVIOS_RETORNOS_ENVIO ON CMP_ENVIOS_RETORNOS (ID_EXECUCAO, ID_ENVIO);

CREATE GENERATOR GEN_CMP_ENVIOS_RETORNOS;

-- The contacts of one resend, per connection (filled by the program before it lists them).
CREATE GLOBAL TEMPORARY TABLE CMP_REENVIO (
  CNPJ   CHAR(14)      NOT NULL,
  EMAIL  VARCHAR(100)  NOT NULL,
  CONSTRAINT PK_CMP_REENVIO PRIMARY KEY (CNPJ, EMAIL)
) ON COMMIT PRESERVE ROWS;

/* How far the journal of the unsubscribe service (avisora-descadastro) was applied: one row per
   journal, moved in the same commit as the blocks it brought. */
CREATE TABLE CMP_DESCADASTROS_WEB (
  JORNAL VARCHAR(64) NOT NULL,
  ULTIMO_ID BIGINT NOT NULL,
  LIDO_EM TIMESTAMP,
  CONSTRAINT PK_CMP_DESCADASTROS_WEB PRIMARY KEY (JORNAL)
);

-- What DNS said of each domain the address check looked up: M mail servers (MX), A an address only,
-- N the null MX, X no such domain, V no record at all, T not verified (a time-out or a failed server).
-- A confirmed answer holds 30 days, T one hour. Text as UTF-8 bytes.
CREATE TABLE CMP_DOMINIOS (
  DOMINIO         VARCHAR(255)  NOT NULL,
  RESULTADO       CHAR(1)       NOT NULL,
  MX              VARCHAR(255),
  VERIFICADO_EM   TIMESTAMP     NOT NULL,
  CONSTRAINT PK_CMP_DOMINIOS PRIMARY KEY (DOMINIO)
);

-- The addresses the last check found something against, by the contact's EMAIL as CMP_EMAILS holds it
-- (its code page, so the filter matches it): I not an address, N the domain takes no mail, E one edit
-- from a common provider's domain (SUGESTAO), F a role mailbox, D the same address in another letter case.
CREATE TABLE CMP_EMAILS_VERIFICACAO (
  EMAIL           VARCHAR(100)  NOT NULL,
  PROBLEMA        CHAR(1)       NOT NULL,
  SUGESTAO        VARCHAR(255),
  VERIFICADO_EM   TIMESTAMP     NOT NULL,
  CONSTRAINT PK_CMP_EMAILS_VERIFICACAO PRIMARY KEY (EMAIL)
);

-- Named filters every workstation shares: FILTRO holds the filter's values as UTF-8 key=value lines,
-- NOME the name in UTF-8.
CREATE TABLE CMP_SEGMENTOS (
  ID              INTEGER       NOT NULL,
  NOME            VARCHAR(400)  NOT NULL,
  FILTRO          BLOB SUB_TYPE 0,
  CRIADO_EM       TIMESTAMP     NOT NULL,
  ALTERADO_EM     TIMESTAMP     NOT NULL,
  CONSTRAINT PK_CMP_SEGMENTOS PRIMARY KEY (ID),
  CONSTRAINT UQ_CMP_SEGMENTOS_NOME UNIQUE (NOME)
);
CREATE GENERATOR GEN_CMP_SEGMENTOS;

-- The reply that blocked an address refused as nonexistent (reason 9), by the address in lower case.
CREATE TABLE CMP_BLOQUEIOS_RECUSAS (
  EMAIL     VARCHAR(100)   NOT NULL,
  RESPOSTA  VARCHAR(1000),
  CODIGO    VARCHAR(20)    NOT NULL,
  EM        TIMESTAMP      NOT NULL,
  ENVIO     BIGINT,
  CONSTRAINT PK_CMP_BLOQUEIOS_RECUSAS PRIMARY KEY (EMAIL)
);

-- The steps this base has: every one (store/src/schema.cpp). DESCRICAO is plain ASCII.
CREATE TABLE CMP_ESQUEMA (
  PASSO           INTEGER       NOT NULL,
  DESCRICAO       VARCHAR(400)  NOT NULL,
  APLICADO_EM     TIMESTAMP     NOT NULL,
  CONSTRAINT PK_CMP_ESQUEMA PRIMARY KEY (PASSO)
);

INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (1, 'IX_CAMPANHAS_CAMAPNHA_EMAIL em CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL)', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (2, 'CMP_ARQUIVOS_APLICADOS: linhas aplicadas de cada arquivo', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (3, 'IX_CMP_EMAILS_EMAIL em CMP_EMAILS (EMAIL)', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (4, 'CMP_CHAVES_RETORNO: chaves que marcam as mensagens', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (5, 'CMP_RETORNOS_VISTOS: mensagens lidas da caixa de retornos', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (6, 'IX_CMP_EMAILS_BLOCKLIST_CHAVE em CMP_EMAILS_BLOCKLIST (LOWER(TRIM(EMAILBLOQUEADO)))', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (7, 'CMP_CAMPANHAS e CMP_CAMPANHAS_IMAGENS: campanhas do operador', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (8, 'CMP_ENVIO_EXECUCOES e GEN_CMP_ENVIO_EXECUCOES: uma linha por envio', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (9, 'CMP_ENVIOS e GEN_CMP_ENVIOS: uma linha por mensagem tentada', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (10, 'CMP_ENVIOS_RETORNOS, seus IX_ e GEN_CMP_ENVIOS_RETORNOS: retornos aplicados', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (11, 'CMP_REENVIO: contatos de um reenvio, por conexao', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (12, 'IX_CMP_EMAILS_ESTADO em CMP_EMAILS (ESTADO)', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (13, 'IX_CMP_EMAILS_CIDADE em CMP_EMAILS (CIDADE)', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (14, 'IX_CMP_EMAILS_DATA_ULT_ENV em CMP_EMAILS (DATA_ULT_ENV)', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (15, 'CMP_DESCADASTROS_WEB: leitura dos descadastros pela web', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (16, 'CMP_DOMINIOS e CMP_EMAILS_VERIFICACAO: respostas do DNS e problemas dos contatos', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (17, 'CMP_CAMPANHAS.REVISAO, CMP_CAMPANHAS_IMAGENS.SHA256, CMP_CAMPANHAS_REVISOES, CMP_CAMPANHAS_REV_IMAGENS e CMP_IMAGENS_CONTEUDO: cada campanha salva por revisao', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (18, 'CMP_ENVIO_EXECUCOES.REVISAO: a campanha de cada envio por revisao', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (19, 'CMP_RETORNOS_VISTOS.ASSUNTO e TRECHO: o assunto e o inicio de um pedido retido', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (20, 'CMP_SEGMENTOS e GEN_CMP_SEGMENTOS: filtros salvos com nome', CURRENT_TIMESTAMP);
INSERT INTO CMP_ESQUEMA (PASSO, DESCRICAO, APLICADO_EM) VALUES (21, 'CMP_BLOQUEIOS_RECUSAS: a resposta que bloqueou um endereco recusado', CURRENT_TIMESTAMP);
