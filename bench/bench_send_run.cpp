// The send run against loopback SMTP sinks, side by side with a bare Python smtplib loop sending the
// same message bytes over one connection to the same sink:
//  - a sink that answers at once, the database with Firebird's default forced writes (every
//    message's record is committed before its end goes out);
//  - a sink that answers each command 10 ms after it arrived (a network's round trip), listing
//    PIPELINING or not. With PIPELINING the run writes each next envelope behind a message's end, so
//    a message costs one round trip rather than two.
// For each run it shows where one message's time goes.
// Then the same runs with an operator's campaign (60 KB of HTML with personal fields, two pictures),
// side by side with campaign 1, and that campaign's render rate alone.
// Then several SMTP connections against one, at 10 ms and on loopback, beside as many bare smtplib
// loops in parallel.
// Arguments: [--async-writes] [--contacts N] [--delayed-contacts N] [--connections N] [--connections-only]
#include "common.h"
#include "send_harness.h"
#include "tempdb.h"

#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <sending/sendrun.h>
#include <mailer/recipients.h>
#include <store/filter.h>

#include <QCoreApplication>
#include <QProcess>

using namespace Qt::Literals::StringLiterals;

namespace {

// The production transport, adding the time of its writes and of its waits for reply lines to the
// given counters.
class TimedTransport : public mailer::LineTransport {
public:
    TimedTransport(qint64 &writeNs, qint64 &waitNs) : writeNs(writeNs), waitNs(waitNs) {}
    qint64 &writeNs;
    qint64 &waitNs;

    void connectToHost(const QString &host, quint16 port, mailer::milliseconds timeout) override
    {
        m_inner.connectToHost(host, port, timeout);
    }
    void writeLine(const QByteArray &line, mailer::milliseconds timeout) override { write(line + "\r\n", timeout); }
    void write(const QByteArray &bytes, mailer::milliseconds timeout) override
    {
        QElapsedTimer t;
        t.start();
        m_inner.write(bytes, timeout);
        writeNs += t.nsecsElapsed();
    }
    QByteArray readLine(const QDeadlineTimer &deadline, qsizetype maxBytes = mailer::kMaxReplyLineBytes) override
    {
        QElapsedTimer t;
        t.start();
        QByteArray line = m_inner.readLine(deadline, maxBytes);
        waitNs += t.nsecsElapsed();
        return line;
    }
    void startTls(mailer::milliseconds timeout) override { m_inner.startTls(timeout); }
    bool isOpen() const override { return m_inner.isOpen(); }
    void close() override { m_inner.close(); }

private:
    mailer::TcpTransport m_inner;
};

struct RunResult {
    int sent = 0;
    int failed = 0;
    double seconds = 0;
    campaign::SendTimings timings;
    qint64 writeNs = 0;
    qint64 waitNs = 0;
    long rssBefore = 0;
    long rssAfter = 0;

    double perSecond() const { return sent / seconds; }
};

// A personalised campaign of about 60 KB of HTML with two pictures of 20 KB.
campaign::Campaign operatorCampaign()
{
    campaign::Campaign c;
    c.number = 12;
    c.name = u"Oferta"_s;
    c.subject = u"{{NOME}}, a oferta de dezembro para {{CIDADE}}"_s;
    QString html = u"<html><body>\n<p>Olá, {{NOME}} ({{CNPJ}}), de {{CIDADE}}/{{ESTADO}}</p>\n"
                   "<img src=\"cid:logo.png\"><img src=\"cid:banner.jpg\">\n"_s;
    while (html.size() < 60 * 1024)
        html += u"<p>Promoção de fim de ano: emissão de NFe, NFCe e CTe com suporte e atualização "
                "garantidos para a sua empresa.</p>\n"_s;
    html += u"<p><a href=\"{{DESCADASTRO}}\">Descadastrar {{EMAIL}}</a></p>\n</body></html>"_s;
    c.html = html;
    QByteArray picture(20 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < picture.size(); ++i)
        picture[i] = char(i * 131 % 251);
    c.pictures = {{u"logo.png"_s, u"logo.png"_s, u"image/png"_s, picture},
                  {u"banner.jpg"_s, u"banner.jpg"_s, u"image/jpeg"_s, picture}};
    return c;
}

RunResult runProgram(quint16 port, int contacts, bool asyncWrites,
                     const std::optional<campaign::Campaign> &campaign = std::nullopt, int connections = 1)
{
    TempDatabase temp;
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        store::Statement &ins = db.prepare(u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values (?, ?, ?)"_s);
        for (int i = 0; i < contacts; ++i)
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
    auto c = h.context(port, u"sender@avisora.test"_s, {}, connections);
    RunResult r;
    c.makeTransport = [&r](const mailer::TlsSettings &) { return std::make_unique<TimedTransport>(r.writeNs, r.waitNs); };
    c.timings = &r.timings;
    c.campaign = campaign;
    r.rssBefore = residentKiB();
    QElapsedTimer t;
    t.start();
    runShown(c, campaign::runSend);
    r.seconds = t.nsecsElapsed() / 1e9;
    r.rssAfter = residentKiB();
    r.sent = h.sent;
    r.failed = int(h.log.lines().size());
    return r;
}

// The bare loops, each over a connection of its own, all started at once: the seconds until the last
// one is done.
double runSmtplib(quint16 port, int count, const QString &messageFile, int loops = 1)
{
    std::vector<std::unique_ptr<QProcess>> running;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < loops; ++i) {
        running.push_back(std::make_unique<QProcess>());
        running.back()->start(u"/usr/bin/python3"_s, {kBenchDir + u"/smtplib_loop.py"_s, QString::number(port),
                                                      QString::number(count / loops), messageFile});
    }
    double seconds = 0;
    for (auto &loop : running) {
        loop->waitForFinished(-1);
        seconds = std::max(seconds, QString::fromLatin1(loop->readAllStandardOutput()).trimmed().toDouble());
    }
    return loops == 1 ? seconds : t.nsecsElapsed() / 1e9;
}

void printRun(const char *what, const RunResult &r)
{
    std::printf("  %-34s %6d messages, %d failed, %7.2f s, %6.1f messages/s (RSS %ld -> %ld KiB)\n", what, r.sent,
                r.failed, r.seconds, r.perSecond(), r.rssBefore, r.rssAfter);
}

void printBare(int count, double seconds)
{
    std::printf("  %-34s %6d messages,           %7.2f s, %6.1f messages/s\n", "python smtplib loop (bare)", count,
                seconds, count / seconds);
}

// Per message, in microseconds: the parts the program spends, and the rest (the listing, the views'
// follow-up queries, status and progress, the loop itself).
void printBreakdown(const char *what, const RunResult &r)
{
    const double n = r.sent > 0 ? r.sent : 1;
    const double total = r.seconds * 1e6 / n;
    const double render = r.timings.renderNs / 1e3 / n;
    const double record = r.timings.recordNs / 1e3 / n;
    const double commit = r.timings.commitNs / 1e3 / n;
    const double writes = r.writeNs / 1e3 / n;
    const double waits = r.waitNs / 1e3 / n;
    std::printf("  one message (%s): %.0f us = render %.0f + record writes %.0f + commit %.0f + socket writes %.0f"
                " + reply waits %.0f + rest %.0f\n",
                what, total, render, record, commit, writes, waits, total - render - record - commit - writes - waits);
}

void compareWithBareLoops(int contacts, int delayedContacts, bool asyncWrites, const QString &messageFile,
                          const QTemporaryDir &dir);
void compareConnections(int contacts, int delayedContacts, int connections, bool asyncWrites,
                        const QString &messageFile);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool asyncWrites = args.contains(u"--async-writes"_s);
    const auto intArg = [&](const QString &name, int fallback) {
        const qsizetype i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
    };
    const int contacts = intArg(u"--contacts"_s, 2000);
    const int delayedContacts = intArg(u"--delayed-contacts"_s, 200);
    const int connections = intArg(u"--connections"_s, 4);

    // The exact bytes of one message, for the bare loop.
    QTemporaryDir dir;
    const QString messageFile = dir.filePath(u"message.eml"_s);
    {
        campaign::CampaignMessage message(u"sender@avisora.test"_s, u"Torvel Informática Ltda - (11) 3555-0100"_s,
                                          QStringLiteral(AVISORA_BIN_DIR));
        message.setRecipients(mailer::parseAddressList(u"c0@cliente.test"_s));
        QFile f(messageFile);
        f.open(QIODevice::WriteOnly);
        f.write(message.render());
    }

    if (!args.contains(u"--connections-only"_s))
        compareWithBareLoops(contacts, delayedContacts, asyncWrites, messageFile, dir);
    compareConnections(contacts, delayedContacts, connections, asyncWrites, messageFile);
    return 0;
}

namespace {

void compareWithBareLoops(int contacts, int delayedContacts, bool asyncWrites, const QString &messageFile,
                          const QTemporaryDir &dir)
{
    std::printf("== loopback sink answering at once; database writes: %s ==\n",
                asyncWrites ? "async" : "forced (Firebird's default)");
    RunResult loopPipelined, loopStepwise;
    double loopBare = 0;
    {
        Sink sink({u"--pipelining"_s});
        loopPipelined = runProgram(sink.port(), contacts, asyncWrites);
        loopBare = runSmtplib(sink.port(), contacts, messageFile);
    }
    {
        Sink sink({});
        loopStepwise = runProgram(sink.port(), contacts, asyncWrites);
    }
    printRun("send run, PIPELINING listed", loopPipelined);
    printRun("send run, command by command", loopStepwise);
    printBare(contacts, loopBare);
    std::printf("  ratio send run / bare loop (messages/s): %.2f with PIPELINING, %.2f command by command (goal >= 0.8)\n",
                loopPipelined.perSecond() / (contacts / loopBare), loopStepwise.perSecond() / (contacts / loopBare));
    printBreakdown("PIPELINING", loopPipelined);
    printBreakdown("command by command", loopStepwise);

    std::printf("\n== sink answering each command 10 ms after it arrived; database writes: %s ==\n",
                asyncWrites ? "async" : "forced (Firebird's default)");
    RunResult slowPipelined, slowStepwise;
    double slowBare = 0;
    {
        Sink sink({u"--delay-ms"_s, u"10"_s, u"--pipelining"_s});
        slowPipelined = runProgram(sink.port(), delayedContacts, asyncWrites);
        slowBare = runSmtplib(sink.port(), delayedContacts, messageFile);
    }
    {
        Sink sink({u"--delay-ms"_s, u"10"_s});
        slowStepwise = runProgram(sink.port(), delayedContacts, asyncWrites);
    }
    printRun("send run, PIPELINING listed", slowPipelined);
    printRun("send run, command by command", slowStepwise);
    printBare(delayedContacts, slowBare);
    // smtplib waits for four replies a message (MAIL, RCPT, DATA, "."): its time gives the round
    // trip this sink really takes on this machine, timer rounding and load included.
    const double roundTrip = slowBare / delayedContacts / 4;
    std::printf("  PIPELINING / command by command: %.2f (goal >= 2); PIPELINING / bound of two round trips: "
                "%.2f of 50 messages/s (goal >= 0.9), %.2f of %.1f messages/s for the %.1f ms round trip smtplib "
                "measured\n",
                slowPipelined.perSecond() / slowStepwise.perSecond(), slowPipelined.perSecond() / 50.0,
                slowPipelined.perSecond() * 2 * roundTrip, 1 / (2 * roundTrip), roundTrip * 1e3);
    // Chained, a message waits for one round trip: its end's reply, with the next envelope's.
    std::printf("  PIPELINING / bound of one round trip: %.2f of 100 messages/s, %.2f of %.1f messages/s\n",
                slowPipelined.perSecond() / 100.0, slowPipelined.perSecond() * roundTrip, 1 / roundTrip);
    printBreakdown("PIPELINING", slowPipelined);
    printBreakdown("command by command", slowStepwise);

    const campaign::Campaign offer = operatorCampaign();
    std::printf("\n== an operator's campaign: %lld KB of HTML with personal fields, two pictures of 20 KB ==\n",
                static_cast<long long>(offer.html.toUtf8().size() / 1024));
    {
        const auto rate = [](campaign::CampaignMessage &message) {
            const campaign::ReturnKey key(1, QByteArray(32, 'k'));
            constexpr int kRenders = 5000;
            qint64 bytes = 0;
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kRenders; ++i) {
                const QString email = u"c%1@cliente.test"_s.arg(i);
                message.setRecipients(mailer::parseAddressList(email));
                message.setContact({u"Cliente <%1> & Cia"_s.arg(i), u"Cliente"_s, QString::number(i), u"São Paulo"_s,
                                    u"SP"_s, email});
                message.setReturnTags(key.tagsFor(12, {email}));
                bytes += message.render().size();
            }
            std::printf(" %7.0f messages/s, %lld bytes each", kRenders / (t.nsecsElapsed() / 1e9),
                        static_cast<long long>(bytes / kRenders));
        };
        campaign::CampaignMessage first(u"sender@avisora.test"_s, u"Torvel"_s, QStringLiteral(AVISORA_BIN_DIR));
        campaign::CampaignMessage personal(u"sender@avisora.test"_s, u"Torvel"_s, offer);
        std::printf("  render, campaign 1:           ");
        rate(first);
        std::printf("\n  render, the operator's (goal >= 5000/s):");
        rate(personal);
        std::printf("\n");
    }
    // The sink reads a message line by line in Python, so its size costs there: the bare loop with the
    // same bytes says what the sink allows.
    const QString offerFile = dir.filePath(u"offer.eml"_s);
    {
        campaign::CampaignMessage message(u"sender@avisora.test"_s, u"Torvel"_s, offer);
        message.setRecipients(mailer::parseAddressList(u"c0@cliente.test"_s));
        message.setContact({u"Cliente 0"_s, u"Cliente"_s, u"0"_s, u"São Paulo"_s, u"SP"_s, u"c0@cliente.test"_s});
        QFile f(offerFile);
        f.open(QIODevice::WriteOnly);
        f.write(message.render());
    }
    RunResult offerLoop, offerSlow;
    double offerBare = 0;
    {
        Sink sink({u"--pipelining"_s});
        offerLoop = runProgram(sink.port(), contacts, asyncWrites, offer);
        offerBare = runSmtplib(sink.port(), contacts, offerFile);
    }
    {
        Sink sink({u"--delay-ms"_s, u"10"_s, u"--pipelining"_s});
        offerSlow = runProgram(sink.port(), delayedContacts, asyncWrites, offer);
    }
    printRun("loopback, PIPELINING", offerLoop);
    printBare(contacts, offerBare);
    printRun("10 ms, PIPELINING", offerSlow);
    std::printf("  send run / bare loop with the same bytes (loopback): %.2f for the operator's campaign, %.2f for "
                "campaign 1\n",
                offerLoop.perSecond() / (contacts / offerBare), loopPipelined.perSecond() / (contacts / loopBare));
    std::printf("  the operator's campaign / campaign 1 (messages/s): %.2f loopback, %.2f at 10 ms (goal >= 0.9)\n",
                offerLoop.perSecond() / loopPipelined.perSecond(), offerSlow.perSecond() / slowPipelined.perSecond());
    printBreakdown("operator's, loopback", offerLoop);
}

void compareConnections(int contacts, int delayedContacts, int connections, bool asyncWrites,
                        const QString &messageFile)
{
    std::printf("\n== %d SMTP connections against one, PIPELINING listed; database writes: %s ==\n", connections,
                asyncWrites ? "async" : "forced (Firebird's default)");
    RunResult slowOne, slowMany, loopOne, loopMany;
    double slowBare = 0, loopBare = 0;
    {
        Sink sink({u"--delay-ms"_s, u"10"_s, u"--pipelining"_s});
        slowOne = runProgram(sink.port(), delayedContacts, asyncWrites);
        slowMany = runProgram(sink.port(), delayedContacts * connections, asyncWrites, std::nullopt, connections);
        slowBare = runSmtplib(sink.port(), delayedContacts * connections, messageFile, connections);
    }
    {
        Sink sink({u"--pipelining"_s});
        loopOne = runProgram(sink.port(), contacts, asyncWrites);
        loopMany = runProgram(sink.port(), contacts, asyncWrites, std::nullopt, connections);
        loopBare = runSmtplib(sink.port(), contacts, messageFile, connections);
    }
    const QByteArray many = QByteArray::number(connections) + " connections";
    std::printf("  10 ms per reply:\n");
    printRun("send run, 1 connection", slowOne);
    printRun(("send run, " + many).constData(), slowMany);
    std::printf("  %-34s %6d messages,           %7.2f s, %6.1f messages/s\n", "bare smtplib loops in parallel",
                delayedContacts * connections, slowBare, delayedContacts * connections / slowBare);
    std::printf("  %d connections / 1 connection: %.2f (goal >= %.1f)\n", connections,
                slowMany.perSecond() / slowOne.perSecond(), 0.8 * connections);
    printBreakdown(many.constData(), slowMany);
    std::printf("  loopback:\n");
    printRun("send run, 1 connection", loopOne);
    printRun(("send run, " + many).constData(), loopMany);
    std::printf("  %-34s %6d messages,           %7.2f s, %6.1f messages/s\n", "bare smtplib loops in parallel",
                contacts, loopBare, contacts / loopBare);
    std::printf("  %d connections / 1 connection: %.2f (goal >= 2 with forced writes); send run / bare loops: %.2f\n",
                connections, loopMany.perSecond() / loopOne.perSecond(), loopMany.perSecond() / (contacts / loopBare));
    printBreakdown(many.constData(), loopMany);
}

} // namespace
