/*
 * Runs mail-send jobs through the real window against a local SMTP peer, or a listener that never
 * speaks, and checks the window, its boxes and the database afterwards. The click on Button2
 * returns when the job is over, so whatever must happen during a run is set up beforehand in
 * QTimer callbacks, which fire while the job lets events through. Those callbacks watch iEnviados
 * to act at a known point. Where committed rows are counted, the form is destroyed first and a
 * second connection does the counting.
 */
#include "app_fixture.h"
#include "smtp_peer.h"

#include "termination.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTableView>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

struct LongJobTest : ::testing::Test {
    TempDatabase temp;

    void seedContacts(int count)
    {
        QStringList rows;
        for (int i = 0; i < count; ++i)
            rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
        temp.exec(rows);
    }

    Settings mailSettings(quint16 port, const QString &user, const QString &password)
    {
        Settings s = settingsFor(temp.params());
        s.SmtpHost = u"127.0.0.1"_s;
        s.SmtpPort = QString::number(port);
        s.SmtpUserName = user;
        s.SmtpPassword = password;
        return s;
    }

    // The window shown, listing every contact.
    void listContactsShown(TForm1 &f)
    {
        f.show();
        f.FT_CbxBlock->setCurrentText(u"Todos"_s);
        filtrar(f);
    }

    // Rows as another connection sees them once the window is gone.
    int committedCount(const QString &table)
    {
        // A separate connection is the point here: it does not see what the window wrote but left
        // uncommitted, so the count proves that the records were really saved.
        store::Database db;
        db.setParams(temp.params());
        db.open();
        db.startTransaction();
        // A table name cannot be a bound parameter, so it is joined into the statement; callers
        // pass literals.
        const int n = db.queryValue(u"select count(*) from "_s + table).toInt();
        db.close();
        return n;
    }
};

// Answers the question the window asks on closing, whenever it shows, and counts the questions.
struct CloseQuestionAnswerer {
    // Read at the moment of the click, so a test can change it between two questions.
    QMessageBox::StandardButton answer = QMessageBox::No;
    QStringList asked;
    QTimer poll;

    CloseQuestionAnswerer()
    {
        poll.setInterval(20);
        // The lambda keeps this, so the object must stay where it was built; the connection ends
        // with poll, its own member.
        QObject::connect(&poll, &QTimer::timeout, [this] {
            // A modal box runs its own event loop, which still delivers this timeout. The cast
            // gives null when no modal widget is open or it is not a message box, and the tick
            // then does nothing.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The text is taken before the click, because the click ends the box.
            asked << box->text();
            box->button(answer)->click();
        });
        poll.start();
    }
};

} // namespace

// A server that accepts and never answers: the window keeps taking events, and Parar ends the wait.
TEST_F(LongJobTest, TheWindowTakesEventsWhileASilentServerIsAwaitedAndPararEndsTheWait)
{
    seedContacts(3);
    // The system completes the TCP handshake for a listening socket, so the client connects and
    // then waits for a greeting that nobody writes.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    StartedWindow w(mailSettings(silent.serverPort(), u"a@avisora.test"_s, u"x"_s));
    TForm1 &f = *w.form;
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);
    ASSERT_EQ(f.io().PB_EnvioEmails.maximum(), 3);
    EXPECT_FALSE(f.BtnParar->isEnabled()) << "nothing runs";

    int beats = 0;
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++beats; });
    heartbeat.start();
    // These three start at values that fail the checks below, so a callback that never ran cannot
    // pass for a good result.
    int beatsBeforeParar = -1;
    bool pararEnabled = false;
    bool sendEnabled = true;
    // The button states are captured here, mid-run, because they have changed back by the time the
    // click on Button2 returns.
    QTimer::singleShot(1000, [&] {
        beatsBeforeParar = beats;
        pararEnabled = f.BtnParar->isEnabled();
        sendEnabled = f.Button2->isEnabled();
        keyClick(f.BtnParar, Qt::Key_Escape);
        mouseClick(f.BtnParar);
    });
    QElapsedTimer run;
    run.start();
    mouseClick(f.Button2);

    // One second of 10 ms ticks gives about 100 beats; asking for 20 leaves room for a slow
    // machine while a blocked window would still show close to none.
    EXPECT_GE(beatsBeforeParar, 20) << "the window took no events while the server was silent";
    EXPECT_TRUE(pararEnabled);
    EXPECT_FALSE(sendEnabled) << "other commands stay off during the run";
    // The time covers the whole blocking click, including the second that passes before Parar is
    // pressed.
    EXPECT_LT(run.elapsed(), 60000) << "Parar did not end the wait on the silent server";
    EXPECT_FALSE(f.BtnParar->isEnabled());
    EXPECT_TRUE(f.Button2->isEnabled());
    // Nothing of a message was out: the run ends as stopped, and its line stays until the next job.
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Envio interrompido: 0 enviados"_s});
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Interrompido pelo operador: 0 enviados, "_s))
        << f.lProgresso->text().toStdString();
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), 0);
}

// The server dies during a send and cannot be reached again: the application error box names it with
// the counts, the progress line says the run failed, and the box of a finished run never shows.
TEST_F(LongJobTest, AServerLostDuringASendEndsWithTheErrorBox)
{
    // Enough contacts that the run is still far from its end when the fifth message has been
    // counted.
    seedContacts(150);
    fixtures::SmtpPeer peer;
    const quint16 port = peer.port();
    StartedWindow w(mailSettings(port, peer.options().user, peer.options().password));
    TForm1 &f = *w.form;
    listContactsShown(f);

    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The condition stays true once reached, so kill is called again on later ticks until the
        // watch stops.
        if (f.iEnviados >= 5)
            peer.kill();
    });
    watch.start();
    mouseClick(f.Button2);
    watch.stop();

    // Exactly one box, and a hard stop otherwise, since the next checks index element 0.
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes[0].startsWith(u"A conexão com o servidor SMTP 127.0.0.1:%1 foi perdida e a reconexão falhou:"_s.arg(port)))
        << w.errorBoxes[0].toStdString();
    EXPECT_TRUE(w.errorBoxes[0].contains(u" enviados nesta execução, "_s) && w.errorBoxes[0].contains(u" não tentados"_s))
        << w.errorBoxes[0].toStdString();
    EXPECT_FALSE(w.dialogs.infos.contains(u"Envio concluído!"_s));
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Falhou: servidor SMTP 127.0.0.1:%1 perdido; "_s.arg(port)))
        << f.lProgresso->text().toStdString();
    // Losing the server must not be logged as the failure of a single address.
    EXPECT_FALSE(f.mLog->toPlainText().contains(u"Erro ao enviar email"_s)) << f.mLog->toPlainText().toStdString();
}

// Closing during a send asks first: "no" changes nothing, "yes" ends the run after the message on its way
// and closes the window with everything sent recorded.
TEST_F(LongJobTest, ClosingDuringASendAsksAndOnYesClosesAfterTheCurrentMessage)
{
    seedContacts(150);
    fixtures::SmtpPeer peer;
    StartedWindow w(mailSettings(peer.port(), peer.options().user, peer.options().password));
    TForm1 &f = *w.form;
    listContactsShown(f);

    CloseQuestionAnswerer answerer;
    // Minus one also means that "yes" has not been given yet, which keeps the second branch below
    // from running twice.
    int sentAtYes = -1;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Read once, so the count that was tested is the same one stored in sentAtYes.
        const int sent = f.iEnviados;
        // Two stages told apart by the number of questions asked: with none asked and 3 sent,
        // close is answered "no"; with one asked and 6 sent, it is answered "yes". The later
        // threshold lets the run prove that it went on after "no".
        if (answerer.asked.isEmpty() && sent >= 3) {
            answerer.answer = QMessageBox::No;
            f.close();
            EXPECT_TRUE(f.isVisible()) << "no closes nothing";
        } else if (answerer.asked.size() == 1 && sentAtYes < 0 && sent >= 6) {
            answerer.answer = QMessageBox::Yes;
            sentAtYes = sent;
            f.close();
        }
    });
    watch.start();
    mouseClick(f.Button2);
    watch.stop();
    // The close may need further events after the click returns, so up to ten rounds of at most 50
    // ms are allowed, ending as soon as the window is hidden.
    for (int i = 0; i < 10 && f.isVisible(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(answerer.asked, QStringList(2, u"Uma operação está em andamento. Parar e sair?"_s));
    ASSERT_GT(sentAtYes, 0);
    EXPECT_FALSE(f.isVisible()) << "the window did not close after the run stopped";
    // One message may already be on its way when "yes" is given: with 6 sent at that moment, 7 is
    // the highest count accepted.
    EXPECT_LE(f.iEnviados, sentAtYes + 1) << "the run went on past the message on its way";
    EXPECT_TRUE(f.mLog->toPlainText().contains(u"Envio interrompido pelo operador"_s)) << f.mLog->toPlainText().toStdString();

    // Destroying the form ends its use of the database before the rows are counted from outside.
    w.form.reset();
    ASSERT_TRUE(peer.waitForMessages(sentAtYes, 10000));
    const int delivered = static_cast<int>(peer.messages().size());
    EXPECT_LT(delivered, 150);
    EXPECT_EQ(committedCount(u"CMP_EMAILS_CAMPANHAS"_s), delivered) << "every message sent has its record";
}

// A termination signal during a send acts as "yes" without asking.
TEST_F(LongJobTest, ATerminationSignalDuringASendStopsItAndClosesWithoutAsking)
{
    seedContacts(150);
    fixtures::SmtpPeer peer;
    StartedWindow w(mailSettings(peer.port(), peer.options().user, peer.options().password));
    TForm1 &f = *w.form;
    listContactsShown(f);

    const auto termination = TerminationSignals::install([&f] { terminateWindow(f); });
    // No question is expected, but if one came it would be recorded and answered "no" instead of
    // leaving the test stuck in a modal box.
    CloseQuestionAnswerer answerer;
    int sentAtSignal = -1;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The count is stored before the signal is raised, and being no longer negative it keeps
        // later ticks from raising a second one.
        if (sentAtSignal < 0 && f.iEnviados >= 3) {
            sentAtSignal = f.iEnviados;
            ::raise(SIGTERM);
        }
    });
    watch.start();
    mouseClick(f.Button2);
    watch.stop();
    for (int i = 0; i < 10 && f.isVisible(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    EXPECT_TRUE(answerer.asked.isEmpty()) << answerer.asked.join(u'\n').toStdString();
    ASSERT_GT(sentAtSignal, 0);
    EXPECT_FALSE(f.isVisible());
    EXPECT_LE(f.iEnviados, sentAtSignal + 1);

    w.form.reset();
    const int delivered = static_cast<int>(peer.messages().size());
    EXPECT_LT(delivered, 150);
    EXPECT_EQ(committedCount(u"CMP_EMAILS_CAMPANHAS"_s), delivered);
}

// The grid shows what a job wrote to the listed rows, without the filter running again: a sent row
// keeps its place with its new send date, an edited address shows, a blocked row carries its mark.
TEST_F(LongJobTest, TheGridShowsWhatTheJobsWrote)
{
    seedContacts(3);
    fixtures::SmtpPeer peer;
    StartedWindow w(mailSettings(peer.port(), peer.options().user, peer.options().password));
    TForm1 &f = *w.form;
    // Rows sent below stop matching this filter, so a filter that ran again would drop them; that
    // is what makes the unchanged row count meaningful.
    f.FT_CbxEnvio->setCurrentText(u"Somente Não Enviados"_s);
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);
    QAbstractItemModel *grid = f.JvDBUltimGrid1->model();
    // The model loads rows in portions, so everything is fetched before rowCount is compared.
    while (grid->canFetchMore({}))
        grid->fetchMore({});
    ASSERT_EQ(grid->rowCount(), 3);
    const int emailColumn = 1;
    const int sentColumn = 9;
    // Guards the fixed column number: if the columns were reordered, the test would stop here
    // instead of reading the wrong field.
    ASSERT_EQ(grid->headerData(sentColumn, Qt::Horizontal).toString(), u"DATA_ULT_ENV"_s);
    EXPECT_TRUE(grid->index(0, sentColumn).data().toString().isEmpty());

    // With a limit of 2 out of 3 contacts, rows 0 and 1 get today's date and row 2 stays empty.
    f.eNumEnvios->setText(u"2"_s);
    mouseClick(f.Button2);
    ASSERT_TRUE(peer.waitForMessages(2, 10000));
    EXPECT_EQ(grid->rowCount(), 3) << "the filter did not run again";
    const QString today = store::fieldText(QDate::currentDate());
    EXPECT_EQ(grid->index(0, sentColumn).data().toString(), today);
    EXPECT_EQ(grid->index(1, sentColumn).data().toString(), today);
    EXPECT_TRUE(grid->index(2, sentColumn).data().toString().isEmpty());

    // Records count from 1 and grid rows from 0, so record 3 is grid row 2, the one not sent.
    f.iConsulta.moveTo(3);
    // The reply is queued before the click, because the prompt is answered while the click is
    // still being handled.
    w.dialogs.answers = {u"novo@cliente.test"_s};
    mouseClick(f.Button9);
    EXPECT_EQ(grid->index(2, emailColumn).data().toString(), u"novo@cliente.test"_s);

    w.dialogs.answers = {u"4"_s};
    f.BloquearSelecionado1->trigger();
    // Blocking must leave the cursor on the same record, with the address edited before still in
    // it.
    EXPECT_EQ(f.iConsulta.recNo(), 3);
    EXPECT_EQ(f.iConsulta.text(u"BLOQUEIAENVIO"_s), u"S"_s);
    EXPECT_EQ(f.iConsulta.text(u"EMAIL"_s), u"novo@cliente.test"_s);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}
