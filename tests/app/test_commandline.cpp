/*
 * Runs the built program as a child process with command-line options and checks its exit status,
 * its two output streams and what it leaves in the database or on disk. The fixture writes a
 * settings file that points at a temporary database, and start() gives the child its own folders.
 * The statuses follow one rule throughout: 0 for work done, 1 for work that failed, 2 for
 * arguments that are wrong. An embedded base is open in one process at a time, so a test closes
 * its own connection before a run, except where the held base is the subject.
 */
#include "app_fixture.h"
#include "mail_dns_peer.h"

#include "singleinstance.h"

#include <campaign/campaigns.h>
#include <delivery/ledger.h>
#include <store/segments.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {

// A child that ends by a crash or an unhandled signal keeps status -1, which is none of the
// statuses the tests expect.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// The real program on a settings file of its own, with no display at all.
struct CommandLine : ::testing::Test {
    TempDatabase temp;
    QTemporaryDir config, data, work;

    // Writes the settings file where the child looks for it once XDG_CONFIG_HOME names this
    // folder. The file is closed, and so flushed, when the method returns, before a test can start
    // the program.
    void SetUp() override
    {
        ensureApp();
        QDir().mkpath(config.filePath(u"Torvel"_s));
        QFile ini(config.filePath(u"Torvel/Avisora.ini"_s));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[General]\nDatabaseName=" + QFile::encodeName(temp.params().databaseName) +
                  "\nDatabaseUserName=SYSDBA\n");
    }

    // The folder of the one-window lock. Being the fixture's own, it keeps the child apart from an
    // Avisora the tester has open, and lets a test take the lock or look for it.
    QTemporaryDir runtime;

    // With a display when `platform` names one.
    void start(QProcess &program, const QStringList &arguments, const QString &platform = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_CONFIG_HOME"_s, config.path());
        env.insert(u"XDG_DATA_HOME"_s, data.path());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        // ensureApp() may have set QT_QPA_PLATFORM in this process, and the child would inherit
        // it. Both variables go, so that a run without `platform` has no display to fall back on.
        env.remove(u"DISPLAY"_s);
        env.remove(u"QT_QPA_PLATFORM"_s);
        if (!platform.isEmpty())
            env.insert(u"QT_QPA_PLATFORM"_s, platform);
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(AVISORA_BIN_DIR "/Avisora"), arguments);
    }

    // Waits up to a minute for the end and collects what is left in the pipes. Reading drains a
    // pipe, so a caller that has already read some output passes it as `outSoFar` to get the whole
    // text back.
    static Outcome finished(QProcess &program, const QString &outSoFar = {})
    {
        program.waitForFinished(60000);
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                outSoFar + QString::fromLocal8Bit(program.readAllStandardOutput()),
                QString::fromLocal8Bit(program.readAllStandardError())};
    }

    // Starts the program and waits for it, for the tests that need nothing from it while it runs.
    Outcome run(const QStringList &arguments, const QString &platform = QString())
    {
        QProcess program;
        start(program, arguments, platform);
        return finished(program);
    }

    // Appends one "Key=value" line. The file has [General] as its only section, so a line at the
    // end belongs to it. Call it before the program starts.
    void setting(const QByteArray &line)
    {
        QFile ini(config.filePath(u"Torvel/Avisora.ini"_s));
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write(line + '\n');
    }

    // Numbers the contacts from 1 in each call, so a second call repeats CNPJ values. The
    // addresses go into the SQL text as they are and must hold no apostrophe.
    void contacts(const QStringList &emails)
    {
        QStringList rows;
        for (const QString &e : emails)
            rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', '%2')"_s.arg(rows.size() + 1).arg(e);
        temp.exec(rows);
    }
};

} // namespace

// A page designed elsewhere goes in as campaign 5, what the check cuts out listed; again it replaces
// campaign 5 only with --substituir, as its next revision. It comes out as a folder, and a bad
// option or a failed import says so with its own exit status.
TEST_F(CommandLine, ImportsAndExportsCampaignsWithoutAWindow)
{
    QFile page(work.filePath(u"oferta.html"_s));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    // The iframe stands on the second line of the page, which is the "linha 2" the program must
    // report.
    page.write("<p>Oi {{NOME}}</p><img src=\"logo.png\"><a href=\"{{DESCADASTRO}}\">sair</a>\n"
               "<iframe src=\"https://x.example\"></iframe>\n");
    page.close();
    QFile logo(work.filePath(u"logo.png"_s));
    ASSERT_TRUE(logo.open(QIODevice::WriteOnly));
    // Only the eight bytes of the PNG signature: enough for this import, with no image data after
    // them.
    logo.write("\x89PNG\r\n\x1a\n");
    logo.close();

    const QStringList import{u"--importar-campanha"_s, page.fileName(), u"--numero"_s, u"5"_s,
                             u"--nome"_s, u"Oferta"_s, u"--assunto"_s, u"Oferta para {{NOME}}"_s};
    Outcome r = run(import);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"Campanha 5 gravada: 5 - Oferta, 1 imagem (revisão 1)."_s)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"Removido do HTML: <iframe> (linha 2)"_s)) << r.out.toStdString();
    // Changes the name and the subject together: "Oferta para {{NOME}}" becomes "Oferta nova para
    // {{NOME}}". The comparison is case-sensitive, so the path ending in oferta.html stays as it
    // is.
    const QStringList again = QStringList(import).replaceInStrings(u"Oferta"_s, u"Oferta nova"_s);
    r = run(again);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(u"A campanha 5 já existe; use --substituir para trocá-la."_s)) << r.err.toStdString();

    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    // The refused import must leave the first name in place.
    EXPECT_EQ(campaign::loadCampaign(db, 5)->name, u"Oferta"_s);
    // Closed so that the child can open the base, and opened again after the run to read what it
    // stored.
    db.close();
    r = run(again + QStringList{u"--substituir"_s});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    db.ensureConnection();
    const std::optional<campaign::Campaign> five = campaign::loadCampaign(db, 5);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->name, u"Oferta nova"_s);
    EXPECT_EQ(five->subject, u"Oferta nova para {{NOME}}"_s);
    EXPECT_EQ(five->revision, 2);
    EXPECT_FALSE(five->html.contains(u"iframe"_s));
    // Replacing keeps the earlier revision readable. The list below counts two campaigns, 1 and 5,
    // so the replacement added none.
    EXPECT_EQ(campaign::loadCampaignRevision(db, 5, 1)->name, u"Oferta"_s);
    EXPECT_EQ(campaign::listCampaigns(db, true).size(), 2);
    db.close();

    r = run({u"--exportar-campanha"_s, u"5"_s, work.filePath(u"saida"_s)});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(work.filePath(u"saida/5.html"_s)));
    EXPECT_TRUE(QFile::exists(work.filePath(u"saida/logo.png"_s)));

    // The first three cases are wrong arguments and exit 2. The last two are well formed but name
    // a campaign or a page that does not exist, and exit 1.
    const struct {
        QStringList arguments;
        int status;
        QString message;
    } failures[] = {
        {QStringList(import).replaceInStrings(u"5"_s, u"1"_s), 2, u"a campanha 1 é a do próprio programa"_s},
        {{u"--importar-campanha"_s, page.fileName()}, 2, u"pede --numero, --nome e --assunto"_s},
        {{u"--exportar-campanha"_s, u"5"_s, u"--tamanho"_s, u"x"_s}, 2, u"Opção desconhecida: --tamanho"_s},
        {{u"--exportar-campanha"_s, u"9"_s, work.path()}, 1, u"A campanha 9 não existe"_s},
        {QStringList(import).replaceInStrings(page.fileName(), work.filePath(u"falta.html"_s)), 1, u"falta.html"_s},
    };
    for (const auto &f : failures) {
        r = run(f.arguments);
        EXPECT_EQ(r.status, f.status) << f.arguments.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(f.message)) << r.err.toStdString();
    }
}

// The send report's CSV is written without a window; a campaign with no run and a bad option say so
// with their own exit status.
TEST_F(CommandLine, WritesTheSendReportWithoutAWindow)
{
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        // One finished run with one message, recorded in the order a run takes: started, message
        // in flight, reply settled, run finished.
        const qint64 run = campaign::startRun(db, {4, 'N', u"mail.provider.test:587"_s, u"envios@empresa.test"_s});
        campaign::MessageLedger ledger(db, run, 4);
        ledger.settle(ledger.inFlight({u"1"_s, u"Ana"_s, u"a@x.com"_s, u"a@x.com"_s, "m1@empresa.test"}),
                      {'A', u"."_s, 250, u"ok"_s});
        campaign::finishRun(db, run, u"CONCLUIDO"_s, {});
        db.close();
    }
    const QString csv = work.filePath(u"envios.csv"_s);
    Outcome r = run({u"--relatorio"_s, u"4"_s, u"--csv"_s, csv});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"1 mensagem"_s)) << r.out.toStdString();
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // One header, one message, and the empty piece after the last line break.
    ASSERT_EQ(lines.size(), 3);
    // The literal is split after the byte order mark because the E that follows is a hexadecimal
    // digit and would be read as part of the last escape.
    EXPECT_TRUE(lines[0].startsWith("\xEF\xBB\xBF" "EXECUCAO;ENVIADO_EM;"));
    // Lines end in CR LF and were split at the LF, so the CR is still there.
    EXPECT_TRUE(lines[1].contains(";a@x.com;a@x.com;A;.;250;;ok;m1@empresa.test\r"));

    const struct {
        QStringList arguments;
        int status;
        QString message;
    } failures[] = {
        {{u"--relatorio"_s, u"9"_s, u"--csv"_s, csv}, 1, u"A campanha 9 não tem envios registrados."_s},
        {{u"--relatorio"_s, u"4"_s, u"--execucao"_s, u"999"_s, u"--csv"_s, csv}, 1, u"A execução 999 não é um envio"_s},
        {{u"--relatorio"_s, u"4"_s, u"--csv"_s, csv, u"--formato"_s, u"xls"_s}, 2, u"Opção desconhecida: --formato"_s},
        {{u"--relatorio"_s, u"4"_s}, 2, u"--relatorio pede --csv ARQUIVO."_s},
        {{u"--relatorio=x"_s, u"--csv"_s, csv}, 2, u"não é o número de uma campanha"_s},
    };
    for (const auto &f : failures) {
        r = run(f.arguments);
        EXPECT_EQ(r.status, f.status) << f.arguments.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(f.message)) << r.err.toStdString();
    }
}

// Whatever is not an option of ours is refused with the usage before anything of the window, with a
// display or without one; the lock of the one window is never taken.
TEST_F(CommandLine, AnArgumentThatIsNotAnOptionExitsWithTheUsage)
{
    // An empty platform means no display. The -platform case matters because QApplication would
    // accept that option itself: the refusal shows that the arguments are judged by the program's
    // own rules.
    const struct {
        QStringList arguments;
        QString platform;
        QString message;
    } cases[] = {
        {{u"--bogus"_s}, {}, u"Opção desconhecida: --bogus"_s},
        {{u"--bogus"_s}, u"offscreen"_s, u"Opção desconhecida: --bogus"_s},
        {{u"contatos.fdb"_s}, u"offscreen"_s, u"Argumento desconhecido: contatos.fdb"_s},
        {{u"-platform"_s, u"offscreen"_s}, {}, u"Opção desconhecida: -platform"_s},
        {{u"--numero"_s, u"5"_s}, {}, u"Use --importar-campanha ou --exportar-campanha"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString() + " " + c.platform.toStdString());
        const Outcome r = run(c.arguments, c.platform);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(u"Uso: avisora"_s)) << r.err.toStdString();
        // System entries are listed as well as files, so a socket left in the folder would be
        // found, and a hidden name too.
        EXPECT_TRUE(QDir(runtime.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).isEmpty())
            << QDir(runtime.path()).entryList(QDir::Files | QDir::System).join(u' ').toStdString();
    }
}

// An embedded base is open in one process only: while the window holds it, an option says so in
// words the operator can act on; once the window is gone the same option works.
TEST_F(CommandLine, AnOptionWhileTheWindowHoldsAnEmbeddedBaseSaysSo)
{
    const QStringList exporting{u"--exportar-campanha"_s, u"1"_s, work.filePath(u"saida"_s)};
    {
        // This process plays the window: it takes the lock in the folder the child gets as its
        // runtime folder, then opens the base. Both are released at the end of the block, the
        // connection first.
        const std::unique_ptr<SingleInstance> window = SingleInstance::acquire(runtime.path());
        ASSERT_NE(window, nullptr);
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        const Outcome r = run(exporting);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.trimmed(), u"A base embutida está aberta no Avisora: feche a janela ou use um servidor Firebird."_s);
        // The refused export must leave nothing behind, or the same check after the second run
        // would prove nothing.
        EXPECT_FALSE(QFile::exists(work.filePath(u"saida/1.html"_s)));
    }
    const Outcome r = run(exporting);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(work.filePath(u"saida/1.html"_s)));
}

// The administrator's update applies what a base lacks, the indexes too, each step named as it goes;
// again, it has nothing left to do. A base it cannot change fails with the step's reason.
TEST_F(CommandLine, UpdatesTheBaseWithEveryStepItLacks)
{
    // Takes steps 12 and 15 back out of a complete base: the index and the table go, and so do
    // their rows in CMP_ESQUEMA, which record the steps as applied. Hence the "2 passos" below.
    temp.exec({u"drop index IX_CMP_EMAILS_ESTADO"_s, u"drop table CMP_DESCADASTROS_WEB"_s,
               u"delete from CMP_ESQUEMA where PASSO in (12, 15)"_s});
    Outcome r = run({u"--atualizar-base"_s});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"Passo 12: IX_CMP_EMAILS_ESTADO em CMP_EMAILS (ESTADO)…\nPasso 12 aplicado em"_s))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"Passo 15 aplicado em"_s)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"Base atualizada: 2 passos aplicados."_s)) << r.out.toStdString();
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        EXPECT_EQ(db.queryValue(u"select count(*) from RDB$INDICES where RDB$INDEX_NAME = 'IX_CMP_EMAILS_ESTADO'"_s), 1);
        EXPECT_EQ(db.queryValue(u"select count(*) from CMP_ESQUEMA where PASSO in (12, 15)"_s), 2);
    }
    r = run({u"--atualizar-base"_s});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"A base já tem todos os passos do esquema."_s)) << r.out.toStdString();

    // Step 15 is missing again, but another table now holds the name of its primary key
    // constraint, so creating the table fails in the database.
    temp.exec({u"drop table CMP_DESCADASTROS_WEB"_s, u"delete from CMP_ESQUEMA where PASSO = 15"_s,
               u"create table OUTRA (A integer not null, constraint PK_CMP_DESCADASTROS_WEB primary key (A))"_s});
    r = run({u"--atualizar-base"_s});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(u"Passo 15 do esquema da base não aplicado"_s)) << r.err.toStdString();
    EXPECT_EQ(run({u"--atualizar-base"_s, u"x"_s}).status, 2);
}

// Every contact checked through the DNS server the settings name: each step and the progress on
// stdout, then the ending and a count for each kind; an option it does not take exits 2.
TEST_F(CommandLine, ChecksEveryAddressWithoutAWindow)
{
    REQUIRE_DNS_ADDRESS(address);
    // The contacts below have five different domains: empresa.test, nullmx.test, naoexiste.test,
    // quebrado.test and gmial.com. A mail server named "." declares that the domain takes no mail,
    // and quebrado.test gets a server failure instead of an answer.
    fixtures::MailDnsPeer dns(*address, R"({"names": {"empresa.test": {"MX": [[10, "mx.empresa.test"]]},
                                                      "nullmx.test": {"MX": [[0, "."]]}},
                                            "servfail": ["quebrado.test"]})");
    setting("DnsServidor=" + address->toLatin1());
    contacts({u"fulano@empresa.test"_s, u"a@nullmx.test"_s, u"b@naoexiste.test"_s, u"d@quebrado.test"_s,
              u"e@gmial.com"_s, u"postmaster@empresa.test"_s, u"Joao@empresa.test"_s, u"joao@empresa.test"_s,
              u"sem arroba"_s});
    Outcome r = run({u"--verificar-enderecos"_s});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    const QStringList lines = r.out.split(u'\n');
    EXPECT_EQ(lines.mid(0, 2), (QStringList{u"...Verificando endereços"_s, u"...Consultando 5 domínios"_s}));
    EXPECT_TRUE(r.out.contains(u"\nVerificação de endereços: 5 de 5"_s)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"\nVerificação concluída: 9 endereços verificados; "_s)) << r.out.toStdString();
    // Nine contacts, traced: "sem arroba" is invalid; nullmx.test and naoexiste.test have no mail
    // server; gmial.com counts only as a typing slip; postmaster is a role address; Joao and joao
    // are one mailbox written twice. The failed lookup of quebrado.test is counted by domain, 1 of
    // 5, and does not make the run fail.
    EXPECT_TRUE(r.out.endsWith(u"  endereço inválido: 1\n"
                               "  domínio sem servidor de e-mail: 2\n"
                               "  possível erro de digitação: 1\n"
                               "  endereço de função: 1\n"
                               "  repetido em outra caixa: 2\n"
                               "  domínio não verificado: 1 de 5\n"_s))
        << r.out.toStdString();
    EXPECT_EQ(run({u"--verificar-enderecos"_s, u"x"_s}).status, 2);
}

// A saved segment's contacts only, as they are when it runs: what the check keeps of the others stays.
TEST_F(CommandLine, ChecksOnlyTheContactsOfASavedSegment)
{
    REQUIRE_DNS_ADDRESS(address);
    fixtures::MailDnsPeer dns(*address, R"({"names": {"empresa.test": {"MX": [[10, "mx.empresa.test"]]},
                                                      "nullmx.test": {"MX": [[0, "."]]}}})");
    setting("DnsServidor=" + address->toLatin1());
    contacts({u"postmaster@empresa.test"_s, u"a@nullmx.test"_s});
    // An earlier finding for an address outside the segment, which the check must not clear away.
    temp.exec({u"insert into CMP_EMAILS_VERIFICACAO (EMAIL, PROBLEMA, VERIFICADO_EM) "
               "values ('velho@fora.test', 'N', CURRENT_TIMESTAMP)"_s});
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        // The segment keeps the filter, not the contacts it matched. That is why the address added
        // below is checked too, making two, and only empresa.test is looked up.
        store::saveSegment(db, u"Só a Empresa"_s, {.emailContendo = u"@empresa.test"_s});
    }
    contacts({u"noreply@empresa.test"_s}); // added after the save
    // The name is given in lower case, though it was saved as "Só a Empresa": the case of letters
    // does not matter.
    Outcome r = run({u"--verificar-enderecos"_s, u"--segmento"_s, u"só a empresa"_s});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.split(u'\n').mid(0, 2), (QStringList{u"...Verificando endereços"_s, u"...Consultando 1 domínio"_s}))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"\nVerificação concluída: 2 endereços verificados; "_s)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"  endereço de função: 2\n"_s)) << r.out.toStdString();
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        QStringList kept;
        for (const store::Row &row : db.queryAll(u"select EMAIL from CMP_EMAILS_VERIFICACAO order by EMAIL"_s))
            kept << row.at(0).toString().trimmed();
        EXPECT_EQ(kept, (QStringList{u"noreply@empresa.test"_s, u"postmaster@empresa.test"_s, u"velho@fora.test"_s}));
    }

    // A segment that does not exist is failed work, status 1. The option without its command, or
    // with a blank name, is a wrong argument, status 2.
    r = run({u"--verificar-enderecos"_s, u"--segmento"_s, u"Clientes"_s});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.trimmed(), u"O segmento \"Clientes\" não existe."_s);
    EXPECT_EQ(run({u"--segmento"_s, u"Clientes"_s}).status, 2);
    EXPECT_EQ(run({u"--verificar-enderecos"_s, u"--segmento"_s, u" "_s}).status, 2);
}

// A check in which no domain could be verified did not do its work.
TEST_F(CommandLine, AnAddressCheckWithoutAnyDnsAnswerFails)
{
    REQUIRE_DNS_ADDRESS(address);
    // Both domains fail, 2 of 2. One failure among five domains still exits 0 in the full check
    // above; here nothing was verified, so the status is 1, though the counts are still printed.
    fixtures::MailDnsPeer dns(*address, R"({"servfail": ["empresa.test", "outra.test"]})");
    setting("DnsServidor=" + address->toLatin1());
    contacts({u"a@empresa.test"_s, u"b@outra.test"_s});
    const Outcome r = run({u"--verificar-enderecos"_s});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(u"Nenhum domínio pôde ser verificado: o DNS (%1) não respondeu."_s.arg(*address)))
        << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"  domínio não verificado: 2 de 2\n"_s)) << r.out.toStdString();
}

// SIGTERM or SIGINT while the lookups are out (each answer would take a minute): the check stops at
// its next stop point, says so, and keeps the base as it was.
TEST_F(CommandLine, ATerminationSignalStopsTheAddressCheck)
{
    REQUIRE_DNS_ADDRESS(address);
    fixtures::MailDnsPeer dns(*address, R"({"slow": {"*.lento.test": 60}})");
    setting("DnsServidor=" + address->toLatin1());
    QStringList emails;
    for (int i = 0; i < 200; ++i)
        emails << u"c%1@d%1.lento.test"_s.arg(i);
    contacts(emails);
    // Both signals run on the same base. The second run still has 200 domains to look up because
    // the stopped first run stored none.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcess program;
        start(program, {u"--verificar-enderecos"_s});
        QString out;
        // The signal must arrive while the lookups are out, so it waits for the line that
        // announces them. A child that ends or stays silent for 30 seconds leaves the loop, and
        // the assertion below stops the test.
        while (!out.contains(u"...Consultando 200 domínios\n"_s) && program.waitForReadyRead(30000))
            out += QString::fromLocal8Bit(program.readAllStandardOutput());
        ASSERT_TRUE(out.contains(u"...Consultando 200 domínios\n"_s)) << out.toStdString();
        ::kill(pid_t(program.processId()), signal);
        // The text read so far is handed over to complete the output. Status 1 also shows that the
        // program ended by itself: death by the signal would give -1.
        const Outcome r = finished(program, out);
        EXPECT_EQ(r.status, 1) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(u"Verificação interrompida por um sinal"_s)) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(u"\nVerificação interrompida: 200 domínios (200 consultados)"_s)) << r.out.toStdString();
    }
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_DOMINIOS"_s).toInt(), 0) << "no lookup was told";
}
