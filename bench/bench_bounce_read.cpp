// Arguments: [--no-pipelining]
// Reading returns from a loopback POP3 mailbox of 5,000 messages (half of them delivery reports of
// permanent failures, so 2,500 addresses blocked, committed and deleted), against a bare Python
// poplib loop retrieving the same messages from the same server.
#include "common.h"
#include "fake_operator.h"
#include "tempdb.h"

#include <returns/bounces.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

// Starts a Python POP3 server as a child process, fills a temporary database with the matching
// contacts and sendings, then times readReturns against a plain Python loop on the same server.
// The server, the key file and the reading context must share one key, and the port comes from the
// server's first output line, so the server has to be running before the context is built. The
// result is printed as a ratio of messages per second.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kMessages = 5000;
    const QString benchDir = QStringLiteral(AVISORA_SOURCE_DIR "/bench");

    QProcess server;
    // "--no-pipelining": a server whose CAPA does not list PIPELINING, so every DELE waits for its reply.
    // The reports quote Message-IDs tagged with this key, as the send run's messages carry them.
    const QByteArray secret(32, 'b');
    // Must outlive the reading below, which is given the path of the key file in this folder.
    QTemporaryDir keyDir;
    const QString keyPath = keyDir.filePath(campaign::ReturnKey::fileName());
    {
        QFile key(keyPath);
        // Writes the 32 bytes as 64 hex digits and a newline. The server gets the same digits on
        // its command line. The file is closed at the end of this block, so its content is on disk
        // before it is read.
        if (!key.open(QIODevice::WriteOnly) || key.write(secret.toHex() + '\n') <= 0) {
            std::fprintf(stderr, "cannot write the key file\n");
            return 1;
        }
    }
    QStringList serverArgs{QStringLiteral(AVISORA_PEERS_DIR "/pop3_server.py"), QString::number(kMessages),
                           u"--key"_s, QString::fromLatin1(secret.toHex())};
    if (app.arguments().contains(u"--no-pipelining"_s))
        serverArgs << u"--no-pipelining"_s;
    server.start(u"/usr/bin/python3"_s, serverArgs);
    // The first output line doubles as the signal that the server is up; after 20 seconds without
    // one the benchmark gives up.
    if (!server.waitForReadyRead(20000)) {
        std::fprintf(stderr, "the POP3 server did not start\n");
        return 1;
    }
    // Drops the line's first five characters and reads the rest as the port.
    const quint16 port = QString::fromLatin1(server.readLine()).trimmed().mid(5).toUShort();

    TempDatabase temp;
    {
        // Filling uses a connection of its own, closed before the measured one is set up.
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        store::Statement &ins = db.prepare(u"insert into CMP_EMAILS (CNPJ, EMAIL) values (?, ?)"_s);
        store::Statement &sent =
            db.prepare(u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL, DATA_ENVIO) values (1, ?, '2026-12-01')"_s);
        // Each address goes in both as a contact and as a recipient of campaign 1, through
        // statements prepared once and reused.
        for (int i = 0; i < kMessages; ++i) {
            ins.execute({QString::number(i), u"c%1@cliente.test"_s.arg(i)});
            sent.execute({u"c%1@cliente.test"_s.arg(i)});
        }
        db.close();
    }

    store::Database db;
    db.setParams(temp.params());
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    campaign::ReturnRunContext c{db, status, bar, log, dialogs, events,
                                 {u"127.0.0.1"_s, port, u"sender@avisora.test"_s, u"secret"_s},
                                 u"sair@avisora.test"_s, keyPath};
    // Memory is read before and after, so the printed pair shows how much the reading added.
    const long rssBefore = residentKiB();
    QElapsedTimer t;
    t.start();
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);
    const double programSeconds = t.nsecsElapsed() / 1e9;
    std::printf("return reading: %d messages, %d blocked, %d deleted, %.2f s, %.0f messages/s (RSS %ld -> %ld KiB)\n",
                counts.messages, counts.bounced, counts.deleted, programSeconds, counts.messages / programSeconds,
                rssBefore, residentKiB());

    QProcess loop;
    loop.start(u"/usr/bin/python3"_s, {benchDir + u"/poplib_loop.py"_s, QString::number(port)});
    loop.waitForFinished(600000);
    // The loop's time is the number the script prints, not one measured here.
    const double bareSeconds = QString::fromLatin1(loop.readAllStandardOutput()).trimmed().toDouble();
    std::printf("python poplib loop: %d messages, %.2f s, %.0f messages/s\n", kMessages, bareSeconds,
                kMessages / bareSeconds);
    // Above 1 means the program handles more messages per second than the bare loop.
    std::printf("ratio return reading/bare loop (messages per second): %.2f\n",
                (counts.messages / programSeconds) / (kMessages / bareSeconds));

    // The server is stopped by force and waited for, so the QProcess isn't destroyed while its
    // child still runs.
    server.kill();
    server.waitForFinished();
    return 0;
}
