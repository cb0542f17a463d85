/*
 * Runs the window's own verification list against a small HTTP server on the loopback address and
 * reads back the line for one-click unsubscribing. Server, window and test share one thread, so
 * the server answers only while events are being processed. The click that opens the list blocks
 * until the list is closed, so a timer set beforehand waits, copies the lines and closes it.
 */
#include "app_fixture.h"
#include "checklistdialog.h"

#include <returns/webunsubscribes.h>

#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// Answers 200 "ok" to every request, on the window's own event loop, and keeps the request lines.
struct HealthPeer {
    QTcpServer server;
    QStringList asked;
    HealthPeer()
    {
        // No port is given, so the system picks a free one; the test reads it back with
        // serverPort(), which is why the peer has to exist before the settings are filled in.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                // Peeking leaves the bytes in the buffer, so a request arriving in pieces is
                // looked at again from its start until the blank line that ends its headers is
                // there.
                const QByteArray request = s->peek(8192);
                if (!request.contains("\r\n\r\n"))
                    return;
                asked << QString::fromLatin1(request.left(request.indexOf("\r\n")));
                s->readAll();
                s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                s->disconnectFromHost();
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        });
    }
};

// The lines of "Verificar antes de enviar" once none is pending.
QStringList verifiedLines(TForm1 &f)
{
    QStringList shown;
    // Queued before the click because mouseClick() returns only after the modal list is gone; the
    // timer fires inside that list's event loop.
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<CheckListDialog *>(QApplication::activeModalWidget());
        if (!d)
            return;
        const QDeadlineTimer deadline(20000);
        const auto lines = [d] {
            QStringList out;
            for (int i = 0; i < d->ListaVerificacao->count(); ++i)
                out << d->ListaVerificacao->item(i)->text();
            return out;
        };
        // Processing events here also lets the peer reply. After 20 seconds the loop gives up and
        // the lines are returned still pending, which fails the caller's expectations.
        while (lines().join(u'\n').contains(u"verificando…"_s) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        shown = lines();
        d->BtnFecharVerificacao->click();
    });
    mouseClick(f.BtnVerificar);
    return shown;
}

// Gives a null string when no line has the title, so the caller's startsWith() check fails with an
// empty message.
QString lineOf(const QStringList &lines, const QString &title)
{
    for (const QString &l : lines) {
        if (l.startsWith(title + u": "_s))
            return l;
    }
    return {};
}

} // namespace

// The window's checks ask the service its settings name and read when its journal was fetched: OK
// after a fresh reading, a failure when the last one is more than a day old.
TEST(OneClickWindow, VerifyAsksTheServiceAndReadsTheJournalsLastFetch)
{
    TempDatabase temp;
    HealthPeer peer;
    ASSERT_TRUE(peer.server.isListening());
    Settings settings = settingsFor(temp.params());
    settings.SmtpUserName = u"vendas@torvel-exemplo.com.br"_s;
    settings.UnsubscribeUrl = u"https://sair.torvel-exemplo.com.br/d/{token}"_s;
    settings.UnsubscribeServiceUrl = u"http://127.0.0.1:%1"_s.arg(peer.server.serverPort());
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    const QString title = u"Descadastro com um clique"_s;

    f.IBDatabase1.execute(u"insert into CMP_DESCADASTROS_WEB (JORNAL, ULTIMO_ID, LIDO_EM) values ('j1', 3, ?)"_s,
                          {QDateTime::currentDateTime().addSecs(-600)});
    const QString fresh = lineOf(verifiedLines(f), title);
    EXPECT_TRUE(fresh.startsWith(title + u": OK — o serviço responde em "_s + settings.UnsubscribeServiceUrl + u"/saude"_s))
        << fresh.toStdString();
    // Checked before the second verification, while exactly one request has been made.
    EXPECT_EQ(peer.asked, QStringList{u"GET /saude HTTP/1.1"_s});

    f.IBDatabase1.execute(u"update CMP_DESCADASTROS_WEB set LIDO_EM = ?"_s, {QDateTime::currentDateTime().addDays(-2)});
    const QString stale = lineOf(verifiedLines(f), title);
    EXPECT_TRUE(stale.startsWith(title + u": Falha — o diário do serviço foi lido pela última vez em "_s))
        << stale.toStdString();
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}
