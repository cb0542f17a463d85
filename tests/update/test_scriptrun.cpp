#include "child_start.h"
#include "fake_operator.h"
#include "tempdb.h"
#include "watched_block.h"

#include <store/fileledger.h>
#include <store/upsert.h>
#include <update/scriptrun.h>

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <signal.h>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using update::ScriptListItem;

namespace {

const QString kFailed = u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s;

struct ScriptRunTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    CountingEventPump events;
    WatchedBlock block{db, events, 0ms};
    FakeStatus status;
    FakeBar pb1, pb2;
    FakeLog errors;
    ScriptedDialogs dialogs;
    update::ScriptRunIo io{status, pb1, pb2, errors, dialogs};
    QTemporaryDir folder;
    int next = 0;

    void SetUp() override { db.setParams(temp.params()); }

    // A contact upsert line; each call names another contact.
    QString upsert()
    {
        ++next;
        return store::upsertStatement(QString::number(next), u"c%1@x.com"_s.arg(next), u"Nome %1"_s.arg(next),
                                      QString(), u"Serra"_s, u"ES"_s, QString(), QString(), QDate(2016, 10, 14),
                                      QDate(2016, 10, 14));
    }
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(folder.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return name;
    }
    QString writeLines(const QString &name, const QStringList &lines)
    {
        return writeFile(name, lines.isEmpty() ? QByteArray() : lines.join(u"\r\n"_s).toLatin1() + "\r\n");
    }
    QStringList upserts(int n)
    {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << upsert();
        return out;
    }
    void run(const QList<ScriptListItem> &items)
    {
        update::processScriptFiles(db, block, io, folder.path(), items);
    }
    QStringList filesLeft() const { return QDir(folder.path()).entryList({u"*.txt"_s}, QDir::Files, QDir::Name); }
    int committedContacts()
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        return other.queryValue(u"select count(*) from CMP_EMAILS"_s).toInt();
    }
    // Each sent block as "<statements>/<count it was due at>"; a count below 75 marks the closing flush.
    QStringList blocks() const
    {
        QStringList out;
        for (qsizetype i = 0; i < block.sent.size(); ++i)
            out << u"%1/%2"_s.arg(block.sent[i].count(u"UPDATE OR INSERT into CMP_EMAILS "_s)).arg(block.sentAtCount[i]);
        return out;
    }
};

} // namespace

TEST_F(ScriptRunTest, BlocksFormAcrossFiles)
{
    struct File {
        int blanks;
        int statements;
        bool selected;
    };
    struct Case {
        const char *name;
        QList<File> files;
        QStringList blocks;
        QString status;
    };
    const Case cases[] = {
        {"74 lines", {{0, 74, true}}, {u"74/74"_s}, u"Gerando Scripts - f0.txt com 74 registro(s)"_s},
        {"75 lines", {{0, 75, true}}, {u"75/75"_s}, u"Gerando Scripts - f0.txt com 75 registro(s)"_s},
        {"75 blanks, 1 statement", {{75, 1, true}}, {u"1/76"_s}, u"Gerando Scripts - f0.txt com 76 registro(s)"_s},
        {"two files of 50", {{0, 50, true}, {0, 50, true}}, {u"75/75"_s, u"25/25"_s},
         u"Gerando Scripts - f1.txt com 50 registro(s)"_s},
        {"an empty file", {{0, 0, true}}, {}, u"Iniciando SCRIPTS..."_s},
        {"nothing selected", {{0, 3, false}, {0, 3, false}}, {}, u"Iniciando SCRIPTS..."_s},
    };
    for (const Case &c : cases) {
        for (const QString &f : filesLeft())
            QFile::remove(folder.filePath(f));
        block.sent.clear();
        block.sentAtCount.clear();
        status.history.clear();
        const int before = committedContacts();
        QList<ScriptListItem> items;
        int selectedStatements = 0;
        QStringList kept;
        for (int i = 0; i < c.files.size(); ++i) {
            const File &f = c.files[i];
            const QString name = u"f%1.txt"_s.arg(i);
            writeLines(name, QStringList(f.blanks, u"  "_s) + upserts(f.statements));
            items << ScriptListItem{name, f.selected};
            if (f.selected)
                selectedStatements += f.statements;
            else
                kept << name;
        }
        run(items);
        EXPECT_EQ(blocks(), c.blocks) << c.name;
        EXPECT_EQ(status.text(), c.status) << c.name;
        EXPECT_EQ(filesLeft(), kept) << c.name;
        EXPECT_EQ(committedContacts() - before, selectedStatements) << c.name;
        EXPECT_EQ(status.history.mid(0, 2),
                  (QStringList{u"Conectando a base de dados TORVEL..."_s, u"Iniciando SCRIPTS..."_s}))
            << c.name;
        EXPECT_EQ(pb1.maximum(), c.files.size()) << c.name;
        int steps = 0;
        for (const File &f : c.files)
            steps += f.selected ? 2 : 1;
        EXPECT_EQ(pb1.position(), steps) << c.name;
        if (c.files.first().selected) {
            const File &f = c.files.last();
            EXPECT_EQ(pb2.maximum(), f.blanks + f.statements) << c.name;
            EXPECT_EQ(pb2.position(), f.blanks + f.statements) << c.name;
        }
        EXPECT_TRUE(errors.lines().isEmpty()) << c.name;
    }
}

TEST_F(ScriptRunTest, LinesJoinIntoTheBlockAsRead)
{
    // Lines are trimmed and join with nothing between them, so a statement broken over two lines
    // arrives whole; a "--" comment line keeps its break and takes only itself; the final break makes
    // no fifth line. The block ends with the record of how far it reaches in the file.
    const QString a = upsert(), b = upsert();
    const qsizetype cut = a.indexOf(u" VALUES"_s);
    writeFile(u"a.txt"_s, (u"-- contatos novos\r\n\t"_s + a.left(cut) + u"\r\n"_s + a.mid(cut) + u"  \n"_s + b +
                           u"\r\n"_s).toLatin1());
    run({{u"a.txt"_s, true}});
    ASSERT_EQ(block.sent.size(), 1);
    EXPECT_TRUE(block.sent[0].startsWith(u"EXECUTE BLOCK AS BEGIN\n-- contatos novos\n"_s + a.left(cut) +
                                         a.mid(cut).trimmed() + b + u"\nUPDATE OR INSERT INTO "
                                         "CMP_ARQUIVOS_APLICADOS"_s))
        << block.sent[0].toStdString();
    EXPECT_TRUE(block.sent[0].endsWith(u"4, CURRENT_TIMESTAMP) MATCHING (ARQUIVO);\nEnd"_s)) << block.sent[0].toStdString();
    EXPECT_EQ(status.text(), u"Gerando Scripts - a.txt com 4 registro(s)"_s);
    EXPECT_EQ(pb2.maximum(), 4);
    EXPECT_EQ(committedContacts(), 2);

    // A UTF-16 file; a line of 5000 characters reaches the block as its first 4096.
    const QString longLine = QString(5000, u'x');
    QByteArray utf16("\xFF\xFE");
    for (QChar ch : u"São;\r\n"_s + longLine)
        utf16.append(char(ch.unicode() & 0xFF)).append(char(ch.unicode() >> 8));
    writeFile(u"b.txt"_s, utf16);
    EXPECT_THROW(run({{u"b.txt"_s, true}}), store::DbError); // the closing flush's error ends the run
    EXPECT_TRUE(block.sent.last().startsWith(u"EXECUTE BLOCK AS BEGIN\nSão;"_s + QString(4096, u'x') + u"\nUPDATE"_s));
    EXPECT_EQ(filesLeft(), QStringList{u"b.txt"_s});
}

TEST_F(ScriptRunTest, RefusedBlockKeepsEveryFileAndEndsAtTheClosingFlush)
{
    QStringList first = upserts(80);
    first[9] = u"insert into NO_SUCH_TABLE values (1);"_s;
    writeLines(u"a.txt"_s, first);
    const QStringList second = upserts(10), third = upserts(10);
    writeLines(u"b.txt"_s, second);
    writeLines(u"c.txt"_s, third);
    // Every failure names the line that causes it, in the first file.
    const QString where = u"Arquivo a.txt, linha 10: insert into NO_SUCH_TABLE values (1);\n"
                          "Linhas do arquivo aplicadas: 0 de 80.\nBanco de dados: o servidor recusou o comando\n"_s;
    try {
        run({{u"a.txt"_s, true}, {u"b.txt"_s, true}, {u"c.txt"_s, true}});
        FAIL() << "the closing flush was accepted";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().startsWith(where)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(u"NO_SUCH_TABLE"_s));
    }
    ASSERT_EQ(dialogs.errors.size(), 3);
    const QStringList log = errors.lines();
    ASSERT_EQ(log.size(), 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dialogs.errors[i], kFailed + log[2 * i]);
        EXPECT_TRUE(log[2 * i].startsWith(where)) << log[2 * i].toStdString();
    }
    // The kept text grows by the one line of each later file that was read.
    EXPECT_EQ(log[1], first.mid(0, 75).join(QString()));
    EXPECT_EQ(log[3], log[1] + second.first());
    EXPECT_EQ(log[5], log[3] + third.first());
    EXPECT_EQ(status.text(), u"Falhou: arquivo a.txt, linha 10; 0 de 80 linhas aplicadas"_s);
    EXPECT_EQ(blocks(), (QStringList{u"74/75"_s, u"75/76"_s, u"76/77"_s, u"76/77"_s}));
    EXPECT_EQ(filesLeft(), (QStringList{u"a.txt"_s, u"b.txt"_s, u"c.txt"_s}));
    EXPECT_EQ(committedContacts(), 0);
}

// A bad line in a long script: the error names the file, the line, the statement (cut at 200
// characters) and how many lines of the file were applied, then the server's text; the run ends
// with a status that says it failed.
TEST_F(ScriptRunTest, AnErrorNamesTheFileLineStatementAndLinesApplied)
{
    const QString bad = u"UPDATE CMP_EMAILS SET NOME = 'x' WHERE EMAIL IS 'y@x.com';"_s;
    const QString longBad = u"UPDATE CMP_EMAILS SET NOME = '"_s + QString(250, u'n') + u"' WHERE EMAIL IS 'y';"_s;
    struct Case {
        QString line;
        QString shown;
    };
    const Case cases[] = {{bad, bad}, {longBad, longBad.left(200) + u'…'}};
    for (const Case &c : cases) {
        for (const QString &f : filesLeft())
            QFile::remove(folder.filePath(f));
        errors.clear();
        dialogs.errors.clear();
        QStringList lines = upserts(230);
        lines[159] = c.line;
        writeLines(u"pacote.txt"_s, lines);
        const QString expected = u"Arquivo pacote.txt, linha 160: "_s + c.shown +
                                 u"\nLinhas do arquivo aplicadas: 150 de 230.\n"
                                 "Banco de dados: o servidor recusou o comando\n"_s;
        try {
            run({{u"pacote.txt"_s, true}});
            ADD_FAILURE() << "the closing flush was accepted";
        } catch (const store::DbError &e) {
            EXPECT_TRUE(e.message().startsWith(expected)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"Token unknown"_s)) << e.message().toStdString();
        }
        ASSERT_EQ(dialogs.errors.size(), 1);
        EXPECT_TRUE(dialogs.errors[0].startsWith(kFailed + expected)) << dialogs.errors[0].toStdString();
        EXPECT_EQ(status.text(), u"Falhou: arquivo pacote.txt, linha 160; 150 de 230 linhas aplicadas"_s);
        EXPECT_EQ(filesLeft(), QStringList{u"pacote.txt"_s});
    }
}

// A file applied in full before is said so and not sent again.
TEST_F(ScriptRunTest, AFileAppliedBeforeIsLoggedAndIgnored)
{
    const QStringList lines = upserts(5);
    writeLines(u"a.txt"_s, lines);
    run({{u"a.txt"_s, true}});
    ASSERT_TRUE(filesLeft().isEmpty());
    writeLines(u"a.txt"_s, lines);
    block.sent.clear();
    run({{u"a.txt"_s, true}});
    ASSERT_EQ(errors.lines().size(), 1);
    const QString logged = errors.lines().first();
    EXPECT_TRUE(logged.startsWith(u"a.txt: já aplicado em "_s)) << logged.toStdString();
    EXPECT_TRUE(logged.endsWith(u"; ignorado"_s)) << logged.toStdString();
    EXPECT_GT(logged.size(), u"a.txt: já aplicado em ; ignorado"_s.size()); // the date is there
    EXPECT_TRUE(block.sent.isEmpty());
    EXPECT_TRUE(filesLeft().isEmpty());
    EXPECT_EQ(committedContacts(), 5);
}

// Names the database's code page cannot write are kept apart in the ledger; rows written before,
// under the name as the code page wrote it, still count for the same content.
TEST_F(ScriptRunTest, TheLedgerKnowsNamesOutsideTheCodePage)
{
    const QStringList zh = upserts(3), wen = upserts(4);
    writeLines(u"中.txt"_s, zh);
    run({{u"中.txt"_s, true}});
    writeLines(u"文.txt"_s, wen);
    run({{u"文.txt"_s, true}});
    writeLines(u"中.txt"_s, zh);
    writeLines(u"文.txt"_s, wen);
    run({{u"中.txt"_s, true}, {u"文.txt"_s, true}});
    EXPECT_EQ(committedContacts(), 7);
    EXPECT_EQ(errors.lines().filter(u"já aplicado"_s).size(), 2) << errors.lines().join(u'\n').toStdString();
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_ARQUIVOS_APLICADOS"_s).toInt(), 2);
    EXPECT_TRUE(filesLeft().isEmpty());

    // Rows of an earlier version: "ação.txt" as the code page writes it, two of its three lines
    // applied; "漢.txt" as "?.txt", in full.
    const QStringList acao = upserts(3), han = upserts(2);
    writeLines(u"ação.txt"_s, acao);
    writeLines(u"漢.txt"_s, han);
    const auto legacyRow = [&](const QString &file, const QString &written, int lines) {
        const store::FileIdentity id = store::FileLedger::identify(folder.filePath(file), events);
        db.execute(u"insert into CMP_ARQUIVOS_APLICADOS (ARQUIVO, TAMANHO, SHA256, LINHAS) values (?, ?, ?, ?)"_s,
                   {written, id.size, QString::fromLatin1(id.sha256), lines});
    };
    legacyRow(u"ação.txt"_s, u"ação.txt"_s, 2);
    legacyRow(u"漢.txt"_s, u"?.txt"_s, 2);
    db.commitRetaining();
    block.sent.clear();
    run({{u"ação.txt"_s, true}, {u"漢.txt"_s, true}});
    ASSERT_EQ(block.sent.size(), 1);
    EXPECT_EQ(block.sent[0].count(u"UPDATE OR INSERT into CMP_EMAILS "_s), 1);
    EXPECT_TRUE(block.sent[0].contains(acao[2]));
    EXPECT_EQ(committedContacts(), 8);
    EXPECT_TRUE(filesLeft().isEmpty());
}

namespace {

// Counts the window's passes taken while the run is between its start and a file's first line.
class BeforeLinesPump : public CountingEventPump {
public:
    explicit BeforeLinesPump(const FakeStatus &status) : m_status(status) {}
    void processEvents() override
    {
        CountingEventPump::processEvents();
        if (m_status.text() == u"Iniciando SCRIPTS..."_s)
            ++passesBeforeLines;
    }
    int passesBeforeLines = 0;

private:
    const FakeStatus &m_status;
};

} // namespace

// Counting a large file's lines, before its first line is read, lets the window take its events.
TEST_F(ScriptRunTest, CountingALargeFilesLinesTakesEvents)
{
    QByteArray text;
    for (int i = 0; i < 10; ++i)
        text += "-- " + QByteArray(400 * 1024, 'x') + "\r\n";
    writeFile(u"grande.txt"_s, text);
    BeforeLinesPump pump(status);
    pump.setEventInterval(0ms);
    WatchedBlock watched(db, pump, 0ms);
    update::processScriptFiles(db, watched, io, folder.path(), {{u"grande.txt"_s, true}});
    EXPECT_EQ(pb2.maximum(), 10);
    // 4 MB are counted in 64 reads.
    EXPECT_GE(pump.passesBeforeLines, 32);
}

TEST_F(ScriptRunTest, FileStaysUntilItsLastStatementsAreCommitted)
{
    writeLines(u"a.txt"_s, upserts(50));
    writeLines(u"b.txt"_s, upserts(50));

    // The block at b's 25th line carries a's last statements and is committed; the closing flush,
    // which carries b's last ones, fails at its commit.
    block.commitsAllowed = 1;
    EXPECT_THROW(run({{u"a.txt"_s, true}, {u"b.txt"_s, true}}), store::DbError);
    EXPECT_EQ(filesLeft(), QStringList{u"b.txt"_s});
    EXPECT_EQ(committedContacts(), 75);

    // A run that ends early at a file it cannot open removes nothing whose statements are pending.
    block.commitsAllowed = -1;
    EXPECT_THROW(run({{u"b.txt"_s, true}, {u"gone.txt"_s, true}}), common::Error);
    EXPECT_TRUE(status.text().startsWith(u"Falhou: "_s)) << status.text().toStdString();
    EXPECT_TRUE(status.text().contains(u"gone.txt"_s)) << status.text().toStdString();
    EXPECT_EQ(filesLeft(), QStringList{u"b.txt"_s});
    EXPECT_EQ(committedContacts(), 75);
    EXPECT_TRUE(dialogs.errors.isEmpty());

    // The next run goes on after b's last committed line.
    run({{u"b.txt"_s, true}});
    EXPECT_TRUE(filesLeft().isEmpty());
    EXPECT_EQ(committedContacts(), 100);
    EXPECT_EQ(db.queryValue(u"select count(distinct NOME) from CMP_EMAILS"_s).toInt(), 100);
}

namespace {

// A block whose commit number `stopAt` (from 1) comes with the operator's stop request.
class StoppingBlock : public WatchedBlock {
public:
    using WatchedBlock::WatchedBlock;
    std::stop_source stop;
    int stopAt = 0;

protected:
    void commit() override
    {
        WatchedBlock::commit();
        if (commits == stopAt)
            stop.request_stop();
    }
};

QStringList inserts(const QString &tag, int n)
{
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out << u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL) values (1, '%1%2@x.com');"_s.arg(tag).arg(i);
    return out;
}

} // namespace

// Parar stops the run once the block under way is committed: what was not committed, and the file
// it came from, stay for the next run, which goes on after the last committed line. A file whose
// content changed starts over.
TEST_F(ScriptRunTest, AStopKeepsWhatIsNotCommittedAndTheNextRunGoesOn)
{
    StoppingBlock stopping(db, events, 0ms);
    events.setStopToken(stopping.stop.get_token());
    stopping.stopAt = 1;
    writeLines(u"a.txt"_s, inserts(u"a"_s, 100));
    writeLines(u"b.txt"_s, inserts(u"b"_s, 30));
    const QList<ScriptListItem> both{{u"a.txt"_s, true}, {u"b.txt"_s, true}};
    update::processScriptFiles(db, stopping, io, folder.path(), both);

    const auto logged = [&](const QString &sql) {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        return other.queryValue(sql).toInt();
    };
    EXPECT_EQ(logged(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s), 75);
    EXPECT_EQ(filesLeft(), (QStringList{u"a.txt"_s, u"b.txt"_s}));
    EXPECT_EQ(status.text(), u"Gerando Scripts - a.txt com 100 registro(s) - Interrompido pelo operador"_s);
    EXPECT_EQ(stopping.sent.size(), 1);

    // The next run applies a's other 25 lines and all of b, each once.
    events.setStopToken({});
    run(both);
    EXPECT_EQ(logged(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s), 130);
    EXPECT_EQ(logged(u"select count(distinct EMAIL) from CMP_EMAILS_CAMPANHAS"_s), 130);
    EXPECT_TRUE(filesLeft().isEmpty());

    // A file of the same name with another content is applied from its first line; the same content
    // again is known as applied.
    writeLines(u"a.txt"_s, inserts(u"c"_s, 10));
    run({{u"a.txt"_s, true}});
    writeLines(u"a.txt"_s, inserts(u"c"_s, 10));
    run({{u"a.txt"_s, true}});
    EXPECT_EQ(logged(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s), 140);
    EXPECT_TRUE(filesLeft().isEmpty());
}

// The ledger's table is made on first use; a database that refuses to make it ends the run with an
// error naming the table, before any file is read.
TEST_F(ScriptRunTest, TheLedgerTableIsMadeWhenMissing)
{
    temp.exec({u"drop table CMP_ARQUIVOS_APLICADOS"_s});
    writeLines(u"a.txt"_s, upserts(3));
    run({{u"a.txt"_s, true}});
    EXPECT_EQ(db.queryValue(u"select LINHAS from CMP_ARQUIVOS_APLICADOS where ARQUIVO = 'a.txt'"_s).toInt(), 3);

    // Another table holds the name of the ledger's key: the database refuses to make the ledger.
    db.close();
    temp.exec({u"drop table CMP_ARQUIVOS_APLICADOS"_s,
               u"create table OUTRA (A integer not null, constraint PK_CMP_ARQUIVOS_APLICADOS primary key (A))"_s});
    block.sent.clear();
    writeLines(u"b.txt"_s, upserts(3));
    try {
        run({{u"b.txt"_s, true}});
        FAIL() << "the run went on without its ledger";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(u"CMP_ARQUIVOS_APLICADOS"_s)) << e.message().toStdString();
    }
    EXPECT_TRUE(block.sent.isEmpty());
    EXPECT_EQ(filesLeft(), QStringList{u"b.txt"_s});
}

// The running process is killed at random instants of a 1,000-line file, then the rest is applied:
// every line is applied exactly once.
TEST(ScriptRunKill, EveryLineOnceWhateverInstantTheRunDiesAt)
{
    constexpr int kLines = 1000;
    TempDatabase temp;
    QTemporaryDir folder;
    {
        QFile f(folder.filePath(u"s1.txt"_s));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (const QString &line : inserts(u"k"_s, kLines))
            f.write(line.toLatin1() + "\r\n");
    }
    QRandomGenerator random(20261217);
    const QTemporaryDir locks;
    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        QProcess child;
        keepEngineLocksApart(child, locks);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(AVISORA_BIN_DIR "/avisora_script_child"), {temp.path(), folder.path()});
        ASSERT_TRUE(child.waitForStarted(10000));
        // Drawn from the work: after k lines of the file, wherever the run stands then.
        const bool reached = waitForPosition(child, 1 + int(random.bounded(kLines - 1)));
        if (reached && child.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            ++killed;
        }
        ASSERT_TRUE(child.waitForFinished(10000));
    }
    EXPECT_GT(killed, 0);
    store::Database db;
    db.setParams(temp.params());
    CountingEventPump events;
    store::StatementBlock block(db, events, 0ms);
    FakeStatus status;
    FakeBar pb1, pb2;
    FakeLog errors;
    ScriptedDialogs dialogs;
    const QStringList left = QDir(folder.path()).entryList({u"*.txt"_s}, QDir::Files);
    QList<ScriptListItem> items;
    for (const QString &name : left)
        items.append({name, true});
    update::processScriptFiles(db, block, {status, pb1, pb2, errors, dialogs}, folder.path(), items);
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), kLines);
    EXPECT_EQ(db.queryValue(u"select count(distinct EMAIL) from CMP_EMAILS_CAMPANHAS"_s).toInt(), kLines);
    EXPECT_TRUE(QDir(folder.path()).entryList({u"*.txt"_s}, QDir::Files).isEmpty());
}
