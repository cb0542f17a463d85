#include "app_fixture.h"
#include "smtp_peer.h"

#include "sendreport.h"

#include <addresscheck/domains.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads the grid's model as it stands, so a filter or search in force narrows what is returned.
QStringList column(const QTableView *grid, int column)
{
    QStringList out;
    for (int row = 0; row < grid->model()->rowCount(); ++row)
        out << grid->model()->index(row, column).data().toString();
    return out;
}

} // namespace

// A run against a server that refuses some addresses and defers one, seen as the operator sees it:
// the line points to the report; the report tells each message's fate, filters, searches and exports
// it, and blocks the addresses that do not exist; the resend reaches only the failed contacts and,
// without the box ticked, not the nonexistent one.
TEST(SendReportWindow, ReportsTheRunAndResendsToTheFailedOnly)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'ana@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'inexistente@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'adiado@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('4', 'politica@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('5', 'bia@cliente.test')"_s});
    fixtures::SmtpPeer::Options o;
    o.repliesByName = true;
    fixtures::SmtpPeer peer(o);
    Settings settings = settingsFor(temp.params(), peer);
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    QTemporaryDir dir;

    // A test send is kept as a run of its own, and counts for nothing else.
    w.dialogs.answers = {u"inexistente@cliente.test"_s};
    mouseClick(f.BtnEnviarTeste);
    EXPECT_EQ(w.errorBoxes.size(), 1);
    w.errorBoxes.clear();
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select TIPO || ' ' || FIM_MOTIVO || ' ' || LISTADOS || ' ' || RECUSADOS || ' ' || "
                                       "e.RESULTADO || ' ' || e.COMANDO || ' ' || e.STATUS_ESTENDIDO from "
                                       "CMP_ENVIO_EXECUCOES x join CMP_ENVIOS e on e.ID_EXECUCAO = x.ID"_s)
                  .toString(),
              u"T ERRO 1 1 R RCPT 5.1.1"_s);

    filtrar(f);
    mouseClick(f.Button2);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(peer.messages().size(), 2);
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Concluído: 2 enviados, 2 recusados, 1 adiados"_s))
        << f.lProgresso->text().toStdString();
    EXPECT_TRUE(f.lProgresso->text().contains(u" - 1 contato adiado desde "_s +
                                              QDateTime::currentDateTime().toString(u"dd/MM/yyyy"_s)))
        << f.lProgresso->text().toStdString();
    EXPECT_TRUE(f.lProgresso->text().endsWith(u" - ver Relatório de envios"_s)) << f.lProgresso->text().toStdString();

    QString summary;
    QStringList results, refused, searched, offeredNames, csvLines;
    w.dialogs.fileToSave = dir.filePath(u"envios.csv"_s);
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<SendReportDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->accessibleDescription(), u"DlgRelatorioEnvio"_s);
        summary = d->summary();
        results = column(d->GridRelatorio, 6);
        d->CbxResultado->setCurrentIndex(d->CbxResultado->findData(int('R')));
        refused = column(d->GridRelatorio, 4);
        d->CbxResultado->setCurrentIndex(0);
        d->EdtBuscaRelatorio->setText(u"ADIADO"_s);
        // The search waits for typing to pause.
        processEventsUntil([&] { return column(d->GridRelatorio, 9).size() == 1; });
        searched = column(d->GridRelatorio, 9);
        d->BtnExportarCsv->click();
        d->BtnBloquearRecusados->click();
        d->BtnFecharRelatorio->click();
    });
    mouseClick(f.BtnRelatorio);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_TRUE(summary.contains(u"Concluído: 2 aceitos, 1 adiados, 2 recusados, 0 não confirmados, 0 cancelados; "
                                 "0 já enviados e 0 bloqueados de 5 listados."_s))
        << summary.toStdString();
    EXPECT_EQ(results, (QStringList{u"A - aceita"_s, u"R - recusada"_s, u"D - adiada"_s, u"R - recusada"_s,
                                    u"A - aceita"_s}));
    EXPECT_EQ(refused, (QStringList{u"inexistente@cliente.test"_s, u"politica@cliente.test"_s}));
    EXPECT_EQ(searched, QStringList{u"4.7.1"_s});
    QFile csv(w.dialogs.fileToSave);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count("\r\n"), 6);
    EXPECT_TRUE(w.dialogs.questions.last().startsWith(u"Bloquear 1 endereço recusado pelo servidor como inexistente (5.1.x"_s))
        << w.dialogs.questions.last().toStdString();
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select list(EMAIL) from CMP_EMAILS where BLOQUEIAENVIO = 'S' and "
                                       "MOTIVOBLOQUEIO = 9"_s).toString(),
              u"inexistente@cliente.test"_s);

    // The resend: asked with its count and the box for the refusals of nonexistent addresses.
    mouseClick(f.BtnReenviar);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_TRUE(w.dialogs.questions.last().contains(u" a 2 contatos cujo último envio foi adiado, cancelado ou recusado?"_s))
        << w.dialogs.questions.last().toStdString();
    EXPECT_EQ(w.dialogs.optionsOffered,
              QStringList{u"incluir recusas definitivas (caixa ou domínio inexistente, 5.1.x): mais 1"_s});
    QStringList secondRun;
    for (const auto &m : peer.messages().mid(2))
        secondRun << m.recipients;
    EXPECT_EQ(secondRun, QStringList{u"adiado@cliente.test"_s});
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select first 1 TIPO || ' ' || FIM_MOTIVO || ' ' || LISTADOS || ' ' || ACEITOS "
                                       "|| ' ' || RECUSADOS from CMP_ENVIO_EXECUCOES order by ID desc"_s)
                  .toString(),
              u"R CONCLUIDO 2 1 1"_s);
}

// The provider's pace, as the operator meets it: a pause left by a burst of deferrals is asked about
// first; a contact the provider has deferred on five days shows as such in the report, and the
// resend asks about it apart.
TEST(SendReportWindow, APauseAndARepeatedlyDeferredContactAreAskedAbout)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'ana@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'adiado@cliente.test')"_s});
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params(), peer);
    settings.PausaEmAdiamentos = u"30"_s;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    store::Database &db = f.IBDatabase1;
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray account = settings.SmtpUserName.toUtf8();
    for (int day = 5; day >= 1; --day) {
        const int run = 10 - day;
        db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, FIM, FIM_MOTIVO, CONTA, ADIADOS) "
                   "values (?, 1, 'N', ?, ?, ?, ?, 1)"_s,
                   {run, now.addDays(-day), now.addDays(-day), day == 1 ? u"PAUSA"_s : u"CONCLUIDO"_s, account});
        db.execute(u"insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, CNPJ, EMAIL, DESTINATARIOS, ENVIADO_EM, RESULTADO, "
                   "CODIGO, STATUS_ESTENDIDO, MESSAGE_ID) values (?, ?, 1, '3', 'adiado@cliente.test', "
                   "'adiado@cliente.test', ?, 'D', 451, '4.7.1', ?)"_s,
                   {run, run, now.addDays(-day), u"<%1@avisora.test>"_s.arg(run).toLatin1()});
    }
    // The last one ended with a pause of 30 minutes, 5 minutes ago.
    db.execute(u"update CMP_ENVIO_EXECUCOES set FIM = ? where FIM_MOTIVO = 'PAUSA'"_s, {now.addSecs(-300)});
    db.commitRetaining();

    filtrar(f);
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(w.dialogs.questions.value(0),
              u"O envio por %1 está pausado até %2: o provedor adiou 1 mensagem na última execução (PausaEmAdiamentos).\n\n"
              "Enviar mesmo assim, antes do fim da pausa?"_s.arg(settings.SmtpUserName,
                                                                 now.addSecs(25 * 60).toString(u"dd/MM/yyyy HH:mm"_s)));
    EXPECT_EQ(w.dialogs.questions.size(), 1) << "nothing else was asked, and nothing sent";
    EXPECT_TRUE(peer.messages().isEmpty());

    QString summary;
    QStringList results;
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<SendReportDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        d->chooseRun(9);
        // The deferred contacts are read once the dialog is on screen.
        processEventsUntil([&] { return d->summary().contains(u"\nAgora: "_s); });
        summary = d->summary();
        results = column(d->GridRelatorio, 6);
        d->BtnFecharRelatorio->click();
    });
    mouseClick(f.BtnRelatorio);
    EXPECT_TRUE(summary.endsWith(u"\nAgora: 1 contato adiado desde %1, 1 deles adiado repetidamente."_s.arg(
        now.addDays(-5).toString(u"dd/MM/yyyy HH:mm"_s))))
        << summary.toStdString();
    EXPECT_EQ(results, QStringList{u"D - adiado repetidamente"_s});

    // The resend: the pause, the resend itself, then the repeatedly deferred contact apart; without
    // it nobody is left, and nothing is sent.
    w.dialogs.questions.clear();
    w.dialogs.confirmations = {true, true, false};
    mouseClick(f.BtnReenviar);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_EQ(w.dialogs.questions.size(), 3);
    EXPECT_TRUE(w.dialogs.questions[1].contains(u" a 1 contato cujo último envio foi adiado"_s));
    EXPECT_EQ(w.dialogs.questions[2], u"1 contato foi adiado repetidamente (5 vezes ou mais, em 5 dias ou mais): o provedor "
                                      "continua a recusá-los por enquanto.\n\nIncluí-los neste reenvio? Não: os outros 0 "
                                      "são reenviados."_s);
    EXPECT_TRUE(peer.messages().isEmpty());
}

// Contacts the run passed over for their address are counted apart, from the ledger on the server:
// in the run's ending, in the report's summary of the run and of every run, and in its grid.
TEST(SendReportWindow, CountsTheContactsNotSentForTheirAddressApart)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'ana@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'eva@NullMx.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'ivo@nullmx.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('4', 'x')"_s});
    fixtures::SmtpPeer peer;
    StartedWindow w(settingsFor(temp.params(), peer));
    TForm1 &f = *w.form;
    store::Database &db = f.IBDatabase1;
    db.execute(u"update CMP_EMAILS set EMAIL = ? where CNPJ = '4'"_s, {u"pf@x.com\nBcc: v@evil.test"_s});
    addresscheck::keepAnswer(db, u"nullmx.test"_s, {addresscheck::DomainVerdict::NullMx, {}},
                             QDateTime::currentDateTime());
    db.commitRetaining();

    filtrar(f);
    mouseClick(f.Button2);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(peer.messages().size(), 1);
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Concluído: 1 enviados, 0 recusados, 0 adiados, 0 bloqueados, "
                                                "1 inválidos, 2 sem servidor de e-mail em "_s))
        << f.lProgresso->text().toStdString();

    QString runSummary, allSummary;
    QStringList results;
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<SendReportDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        // Read once the dialog is on screen; the deadline only keeps a fault from hanging the test.
        const QDeadlineTimer deadline(30000);
        while (!d->summary().contains(u"Não enviados"_s) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        runSummary = d->summary();
        results = column(d->GridRelatorio, 6);
        d->chooseRun(0);
        allSummary = d->summary();
        d->BtnFecharRelatorio->click();
    });
    mouseClick(f.BtnRelatorio);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    const QString line = u"\nNão enviados: 1 com endereço inválido, 2 com domínio sem servidor de e-mail."_s;
    EXPECT_TRUE(runSummary.contains(u"Concluído: 1 aceitos, "_s)) << runSummary.toStdString();
    EXPECT_TRUE(runSummary.endsWith(line)) << runSummary.toStdString();
    EXPECT_TRUE(allSummary.startsWith(u"1 execução (sem os testes): "_s)) << allSummary.toStdString();
    EXPECT_TRUE(allSummary.endsWith(line)) << allSummary.toStdString();
    QStringList sorted = results;
    sorted.sort();
    EXPECT_EQ(sorted, (QStringList{u"A - aceita"_s, u"N - domínio sem servidor de e-mail"_s,
                                   u"N - domínio sem servidor de e-mail"_s, u"X - endereço inválido"_s}));
}
