// The send run over 2,000 listed contacts to a loopback SMTP sink, with its per-message commit,
// against a bare Python smtplib loop sending the same message bytes over one connection to the
// same sink.
#include "common.h"
#include "send_harness.h"
#include "tempdb.h"

#include <campaign/message.h>
#include <mailer/recipients.h>
#include <campaign/sendrun.h>
#include <store/filter.h>

#include <QCoreApplication>
#include <QProcess>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool asyncWrites = argc > 1 && std::string(argv[1]) == "--async-writes";
    constexpr int kContacts = 2000;
    const QString benchDir = QStringLiteral(AVISORA_SOURCE_DIR "/bench");

    QProcess sink;
    sink.start(u"/usr/bin/python3"_s, {benchDir + u"/smtp_sink.py"_s});
    if (!sink.waitForReadyRead(20000)) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }
    const quint16 port = QString::fromLatin1(sink.readLine()).trimmed().mid(5).toUShort();

    TempDatabase temp;
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        store::Statement &ins = db.prepare(u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values (?, ?, ?)"_s);
        for (int i = 0; i < kContacts; ++i)
            ins.execute({QString::number(i), u"c%1@cliente.test"_s.arg(i), u"Cliente %1"_s.arg(i)});
        db.close();
    }
    // The database's own write mode decides what a commit costs: forced (synchronous) writes are
    // Firebird's default; "--async-writes" shows the same run with the operating system's cache.
    if (asyncWrites)
        QProcess::execute(u"gfix"_s, {u"-write"_s, u"async"_s, u"-user"_s, u"SYSDBA"_s, temp.path()});

    SendHarness h(temp.params());
    h.limit = u"100000"_s;
    h.filter();
    auto c = h.context(port, u"sender@avisora.test"_s, {});
    const int &sent = h.sent;
    const FakeLog &log = h.log;
    const long rssBefore = residentKiB();
    QElapsedTimer t;
    t.start();
    campaign::runSend(c);
    const double programSeconds = t.nsecsElapsed() / 1e9;
    std::printf("database writes: %s\n", asyncWrites ? "async" : "forced (default)");
    std::printf("send run: %d messages, %d failed, %.2f s, %.0f messages/s (RSS %ld -> %ld KiB)\n", sent,
                static_cast<int>(log.lines().size()), programSeconds, sent / programSeconds, rssBefore, residentKiB());

    campaign::CampaignMessage message(u"sender@avisora.test"_s, c.settings.senderName, c.pictureDir);
    message.setRecipients(mailer::parseAddressList(u"c0@cliente.test"_s));
    QTemporaryDir dir;
    QFile f(dir.filePath(u"message.eml"_s));
    f.open(QIODevice::WriteOnly);
    f.write(message.render());
    f.close();
    QProcess loop;
    loop.start(u"/usr/bin/python3"_s,
               {benchDir + u"/smtplib_loop.py"_s, QString::number(port), QString::number(kContacts), f.fileName()});
    loop.waitForFinished(600000);
    const double bareSeconds = QString::fromLatin1(loop.readAllStandardOutput()).trimmed().toDouble();
    std::printf("python smtplib loop: %d messages, %.2f s, %.0f messages/s\n", kContacts, bareSeconds,
                kContacts / bareSeconds);
    std::printf("ratio send run/bare loop (messages per second): %.2f\n",
                (sent / programSeconds) / (kContacts / bareSeconds));

    sink.kill();
    sink.waitForFinished();
    return 0;
}
