#include <sending/sendrun.h>

#include <addresscheck/domains.h>
#include <delivery/ledger.h>
#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <mailer/recipients.h>
#include <store/blockaddress.h>
#include <store/loggedaddresses.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace campaign {

QString longTimeText(const QTime &time, const QLocale &locale)
{
    // The long form without its time zone, which the operator's own clock does not show.
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.replace(zone, QStringLiteral(" "));
    return locale.toString(time, format.trimmed());
}

QString limitReplyText()
{
    return QStringLiteral("Voce excedeu o limite de 300 e-mails");
}

std::optional<int> parseSendLimit(const QString &text)
{
    bool ok = false;
    const int limit = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return limit;
}

std::unique_ptr<CampaignMessage> composeMessage(const SendSettings &settings, const std::optional<Campaign> &campaign,
                                                const QString &pictureDir)
{
    auto message = campaign ? std::make_unique<CampaignMessage>(settings.smtp.userName, settings.senderName, *campaign)
                            : std::make_unique<CampaignMessage>(settings.smtp.userName, settings.senderName, pictureDir);
    message->setUnsubscribe(settings.unsubscribeAddress, settings.unsubscribeUrl);
    return message;
}

namespace {

// One SMTP session beyond the first, when the run sends over several.
struct SmtpSession {
    std::unique_ptr<mailer::LineTransport> transport;
    std::unique_ptr<mailer::SmtpClient> smtp;
};

// Closes whatever a run opened, however the run ends.
struct Connections {
    std::unique_ptr<mailer::LineTransport> smtpTransport;
    std::unique_ptr<mailer::LineTransport> pop3Transport;
    std::unique_ptr<mailer::SmtpClient> smtp;
    std::unique_ptr<mailer::Pop3Client> pop3;
    std::vector<SmtpSession> more;

    void close()
    {
        if (pop3)
            pop3->quit();
        if (smtp)
            smtp->quit();
        for (SmtpSession &session : more) {
            if (session.smtp)
                session.smtp->quit();
        }
    }
    ~Connections()
    {
        try {
            close();
        } catch (...) {
        }
    }
};

int parseLimit(const QString &text)
{
    const std::optional<int> limit = parseSendLimit(text);
    if (!limit)
        throw common::Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return *limit;
}

// One listed contact on its way: what the log calls it, its message, and its record once stored.
struct Outgoing {
    QString cnpj;
    QString email;
    QString who;
    mailer::MailAddressList recipients;
    QString nome;
    QByteArray wire;
    QByteArray messageId;
    qint64 ledgerId = 0; // its ledger row, once written (cancelled, when it is tried again)
    qint64 takenId = 0;  // the key its row takes, named by its unsubscribe URL
    QDateTime pacedAt;   // when it began to count against the pace
    qint64 order = 0;    // its place in the listing among the run's attempts
    int lostAfter = -1;  // sessions opened when a connection was lost under it before its end went out
    QString failure; // rendering failed, or no address can go out: logged, nothing sent
    bool invalid = false; // every address of the contact is invalid
    std::optional<store::ContactStore::SendRecord> record;
};

QStringList addressesOf(const mailer::MailAddressList &recipients)
{
    QStringList addresses;
    for (const mailer::MailAddress &a : recipients)
        addresses << a.address;
    return addresses;
}

QString recipientList(const mailer::MailAddressList &recipients)
{
    return addressesOf(recipients).join(u',');
}

void stepBar(common::ProgressBar &bar)
{
    if (bar.position() < bar.maximum())
        bar.step();
}

QString durationText(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    if (seconds < 60)
        return u"%1 s"_s.arg(seconds);
    if (seconds < 3600)
        return u"%1 min %2 s"_s.arg(seconds / 60).arg(seconds % 60);
    return u"%1 h %2 min"_s.arg(seconds / 3600).arg(seconds % 3600 / 60);
}

QList<std::pair<QString, qint64>> countsByName(const SendResult &r)
{
    return {{u"enviados"_s, r.accepted},          {u"recusados"_s, r.refused},   {u"adiados"_s, r.deferred},
            {u"bloqueados"_s, r.blocked},         {u"já enviados"_s, r.skipped}, {u"não confirmados"_s, r.unconfirmed},
            {u"inválidos"_s, r.invalid},          {u"não tentados"_s, r.notTried},
            {u"sem servidor de e-mail"_s, r.noMailServer}};
}

const QString kSeeTheReport = seeTheReportText();

// headline: the error's first line, which the status keeps after the box, as after any failure.
common::JobResult failedEnding(const SendResult &r, const QString &why, common::StatusText &status,
                               const QString &headline)
{
    common::JobResult ending;
    ending.end = common::JobEnd::Failed;
    ending.reason = u"ERRO"_s;
    ending.summary = u"Falhou: "_s + why + sendCountsText(r);
    ending.counts = countsByName(r);
    ending.status = &status;
    ending.statusAfterBox = u"Falhou: "_s + headline;
    return ending;
}

// The run's campaign number; a campaign of another number than the run's would be sent under a
// number that is not its own.
int runCampaign(const SendRunContext &c)
{
    const int number = c.number > 0 ? c.number : c.campaign ? c.campaign->number : kBuiltInCampaign;
    if (c.campaign && c.campaign->number != number)
        throw common::Error(u"Campanha %1: a mensagem preparada é a da campanha %2"_s.arg(number).arg(c.campaign->number));
    return number;
}

// A message that cannot be built (its picture missing) fails the run before its first contact,
// instead of failing every contact.
void requireBuildable(const CampaignMessage &message, int campaign)
{
    try {
        message.checkPicture();
    } catch (const common::Error &e) {
        throw common::Error(u"A mensagem da campanha %1 não pode ser montada; nenhum contato foi tentado.\n"_s.arg(campaign) +
                            e.message());
    }
}

// Messages lost after their final dot, one after another on one session with no confirmed message
// between: a server that never confirms would otherwise have the whole listing recorded unconfirmed.
struct LossesAfterTheEnd {
    static constexpr int kLimit = 3;
    int inARow = 0;
    // True when this outcome makes kLimit in a row.
    bool after(bool unconfirmed)
    {
        inARow = unconfirmed ? inARow + 1 : 0;
        return inARow >= kLimit;
    }
};

// How a pace cap or a burst of deferrals ended the run: the line, and what the box says.
struct PaceEnding {
    QString line;   // "Limite de envios por hora atingido; próxima janela às 14:05"
    QString window; // "hora" or "dia"; empty: a pause
    QString at;     // HH:MM
    QString box(int accepted) const
    {
        return window.isEmpty() ? u"Envio pausado até %1: %2 enviados"_s.arg(at).arg(accepted)
                                : u"Limite de envios por %1 atingido: %2 enviados; próxima janela às %3"_s.arg(window).arg(accepted).arg(at);
    }
};

// What outlives the run's own scope: the counts and the progress line, which must be gone before
// the ending's line is shown.
struct RunState {
    SendResult result;
    QElapsedTimer clock;
    std::optional<common::ProgressLine> progress;
    std::optional<RunClock> ledger; // the run's row, once written
    std::optional<MessageLedger> messages;
    int campaign = kBuiltInCampaign;
    int listed = 0;
    int cancelled = 0;

    RunCounts counts() const
    {
        const SendResult &r = result;
        return {listed, r.skipped, r.blocked, r.accepted, r.deferred, r.refused, r.unconfirmed, cancelled};
    }
    // Closes the run's row with the reason and the counts, in the caller's transaction.
    void close(store::Database &db, const QString &reason) const
    {
        if (ledger)
            finishRun(db, ledger->id(), reason, counts());
    }
};

SendResult sendAll(SendRunContext &c, RunState &run)
{
    store::ContactStore &s = c.store;
    store::Listing &listing = s.listing;
    SendResult &result = run.result;

    c.log.clear();
    c.status.setText(QStringLiteral("...Enviando emails"));
    run.campaign = runCampaign(c);
    listing.setCampaign(run.campaign);
    listing.first();
    c.events.repaint();

    const std::unique_ptr<CampaignMessage> composed = composeMessage(c.settings, c.campaign, c.pictureDir);
    CampaignMessage &message = *composed;
    std::optional<ReturnKey> returnKey;
    if (!c.returnKeyPath.isEmpty())
        returnKey = ReturnKeyRing::open(s.db, c.returnKeyPath).signingKey();
    c.events.keepGoing();
    // The block list in any letter case: an address listed as "contato@mixed.example" blocks the
    // contact "Contato@Mixed.example" too.
    const QSet<QString> blockList = store::blockListLowerCase(s.db, &c.events);
    // Domains the address check confirmed take no mail: their contacts are recorded, not sent.
    const QSet<QString> noMail = addresscheck::domainsTakingNoMail(s.db, QDateTime::currentDateTime());

    Connections conn;
    mailer::SmtpAccount smtp = c.settings.smtp;
    smtp.tls = c.settings.tls;
    const QString server = u"%1:%2"_s.arg(smtp.host).arg(smtp.port);

    // The run's row says, even if the process dies, that this run was under way and what it did.
    requireLedgerTables(s.db);
    closeDeadRuns(s.db);
    run.listed = c.bar.maximum();
    run.ledger.emplace(s.db, startRun(s.db, {run.campaign, c.runType, server, store::trimmed(smtp.userName),
                                             c.campaign ? c.campaign->revision : 0}));
    run.messages.emplace(s.db, run.ledger->id(), run.campaign);
    requireBuildable(message, run.campaign);
    // Contacts already sent are passed over without a question to the server each. Reading the log
    // costs far less a row than asking for a listed contact, so no more of it is read than could pay.
    // The server reads it on a connection of its own, which sees all the program wrote before now, as
    // the run's row was committed; meanwhile it reads the listing ahead on this one.
    store::LoggedAddresses logged;
    if (!listing.isEmpty()) {
        // On a large base this takes a while before the first contact moves.
        c.events.showProgress(u"Envio: lendo quem já recebeu a campanha %1…"_s.arg(run.campaign));
        logged.start(s.db.params(), run.campaign,
                     16 * qint64(std::max(c.bar.maximum(), listing.recordCount())));
        while (c.events.keepGoing()) {
            if (listing.allFetched() ? logged.waitFor(std::chrono::milliseconds(10)) : logged.hasEnded())
                break;
            listing.fetchMore(1024);
        }
        if (c.events.stopRequested())
            logged.stop();
        logged.finish();
    }
    std::optional<SendPace> pace;
    if (c.pace.limitsSends()) {
        pace.emplace(c.pace);
        pace->load(s.db, smtp.userName, c.clock());
    }
    DeferralBurst burst;
    QSet<QString> domainsAtCap; // logged once each
    QString awaitedEmail; // whose message's end is out and unanswered
    // awaited: whose message's end is out and unanswered on this session.
    const auto endAwaitedNotice = [&c](const QString &awaited) {
        return [&c, &awaited] {
            c.events.showProgress(u"Aguardando a resposta do servidor à mensagem de %1…"_s.arg(awaited));
        };
    };
    const auto openSession = [&](std::unique_ptr<mailer::LineTransport> &transport,
                                 std::unique_ptr<mailer::SmtpClient> &client, const QString &awaited) {
        client.reset();
        transport = c.makeTransport(c.settings.tls);
        transport->setStopToken(c.events.stopToken());
        client = std::make_unique<mailer::SmtpClient>(*transport, c.smtpTimeouts);
        client->setEndAwaitedNotice(endAwaitedNotice(awaited));
        client->open(smtp, c.localHostName);
        if (!client->isOpen())
            throw common::Error(QStringLiteral("Erro de conexão"));
    };
    const auto connectSmtp = [&] { openSession(conn.smtpTransport, conn.smtp, awaitedEmail); };

    const auto handled = [&result] {
        return result.skipped + result.blocked + result.accepted + result.refused + result.deferred + result.unconfirmed +
               result.invalid;
    };
    // The listing's size, for the rows a run that ends early did not reach (read here if not yet).
    const auto rowsTotal = [&] {
        while (!listing.allFetched()) {
            listing.fetchMore(10000);
            c.events.keepGoing();
        }
        return listing.recordCount();
    };

    PaceEnding paceEnd; // how a pace cap or a burst of deferrals ended the run, and until when
    const auto finish = [&](SendEnd end) {
        result.end = end;
        const bool stopped = end == SendEnd::Stopped;
        if (stopped) {
            result.notTried = std::max(0, rowsTotal() - handled());
            c.log.append(QStringLiteral("Envio interrompido pelo operador"));
        }
        const QString reason = stopped                         ? u"PARADO"_s
                               : end == SendEnd::RunLimit      ? u"LIMITE"_s
                               : end == SendEnd::ProviderLimit ? u"PROVEDOR"_s
                               : end == SendEnd::PaceCap       ? u"RITMO"_s
                               : end == SendEnd::Paused        ? u"PAUSA"_s
                                                               : u"CONCLUIDO"_s;
        run.close(s.db, reason);
        s.db.commitRetaining();
        conn.close();
        result.elapsedMs = run.clock.elapsed();
        run.progress.reset();
        const QString counts = sendCountsText(result);
        common::JobResult &ending = result.ending;
        ending.counts = countsByName(result);
        ending.status = &c.status;
        ending.reason = reason;
        if (stopped) {
            ending.end = common::JobEnd::Stopped;
            ending.summary = common::stoppedByOperatorText() + u": "_s + counts + kSeeTheReport;
            ending.statusDuringBox = u"...Envio interrompido pelo operador..."_s;
            ending.box = u"Envio interrompido: %1 enviados"_s.arg(result.accepted);
            ending.statusAfterBox = u"...Aguardando comando do usuário... - "_s + common::stoppedByOperatorText();
            return result;
        }
        ending.end = end == SendEnd::Completed ? common::JobEnd::Completed : common::JobEnd::Limit;
        ending.statusDuringBox = u"...Envio concluído..."_s;
        ending.box = u"Envio concluído!"_s;
        ending.statusAfterBox = u"...Aguardando comando do usuário..."_s;
        QString line = end == SendEnd::RunLimit        ? u"Limite da execução"_s
                       : end == SendEnd::ProviderLimit ? u"Limite do provedor"_s
                                                       : u"Concluído"_s;
        if (end == SendEnd::PaceCap || end == SendEnd::Paused) {
            line = ending.statusAfterBox = paceEnd.line;
            ending.box = paceEnd.box(result.accepted);
            if (end == SendEnd::Paused)
                line += u": o provedor adiou %1"_s.arg(common::plural(result.deferred, u"mensagem"_s, u"mensagens"_s));
        }
        ending.summary = line + u": "_s + counts + kSeeTheReport;
        return result;
    };

    // The server is gone for good: the run ends as failed, naming the server and the counts.
    const auto failLost = [&](const QString &headline, const QString &why,
                              const QString &what = u"servidor SMTP %1 perdido; "_s) {
        result.end = SendEnd::Failed;
        result.notTried = std::max(0, rowsTotal() - handled());
        run.close(s.db, u"ERRO"_s);
        s.db.commitRetaining();
        conn.close();
        result.elapsedMs = run.clock.elapsed();
        run.progress.reset();
        result.ending = failedEnding(result, what.arg(server), c.status, headline);
        result.ending.summary += kSeeTheReport;
        QString text = headline + u":\n"_s + why + u"\n\n%1 enviados nesta execução, %2 não tentados"_s
                                                     .arg(result.accepted)
                                                     .arg(result.notTried);
        if (result.unconfirmed > 0)
            text += u"; %1 sem confirmação do servidor (registrados, não serão reenviados)"_s.arg(result.unconfirmed);
        throw ServerLostError(text, result);
    };

    // One reconnect, with log-in, for each loss of the connection; false when a stop cut it.
    const QString closedByServer = u"o servidor encerrou a conexão"_s;
    QString lossText = closedByServer; // the failure that closed the connection
    const auto reconnect = [&](const QString &logLine) {
        c.log.append(logLine);
        lossText = closedByServer;
        try {
            connectSmtp();
        } catch (const mailer::NetworkError &e) {
            if (c.events.stopRequested())
                return false;
            failLost(u"A conexão com o servidor SMTP %1 foi perdida e a reconexão falhou"_s.arg(server), e.message());
        } catch (const common::Error &e) {
            // A refused greeting or log-in: the server answers, but will not take the run's messages.
            failLost(u"A conexão com o servidor SMTP %1 foi perdida e a reconexão falhou"_s.arg(server), e.message());
        }
        return true;
    };
    const auto reconnectLost = [&] {
        return reconnect(u"Conexão com o servidor SMTP %1 perdida: %2 - reconectando"_s.arg(server, lossText));
    };

    // A stop while nothing of a message is out cuts the wait at once: the run then ends as stopped.
    try {
        if (c.settings.pop3.port != 0) {
            mailer::Pop3Account pop3 = c.settings.pop3;
            pop3.tls = c.settings.tls;
            conn.pop3Transport = c.makeTransport(c.settings.tls);
            conn.pop3Transport->setStopToken(c.events.stopToken());
            conn.pop3Transport->setStopGrace(mailer::milliseconds(0));
            conn.pop3 = std::make_unique<mailer::Pop3Client>(*conn.pop3Transport, c.pop3Timeout);
            conn.pop3->open(pop3);
            if (!conn.pop3->isOpen()) {
                run.close(s.db, u"ERRO"_s);
                s.db.commitRetaining();
                return result;
            }
        }
        connectSmtp();
    } catch (const mailer::NetworkError &) {
        if (!c.events.stopRequested())
            throw;
        return finish(SendEnd::Stopped);
    }

    const QString from = store::trimmed(c.settings.smtp.userName);
    run.progress.emplace(c.events, QStringLiteral("Envio"), c.bar.maximum());

    // The contact's addresses that may go out; a bad one is logged and left out. False when none is
    // left: the contact is invalid and nothing is sent.
    const auto takeValidAddresses = [&](Outgoing &o) {
        const mailer::CheckedAddressList to = mailer::parseCheckedAddressList(o.email);
        o.recipients = to.addresses;
        if (to.addresses.isEmpty() && !to.invalid.isEmpty()) {
            o.failure = u"Endereço de e-mail inválido: \"%1\""_s.arg(mailer::visibleText(to.invalid.join(u"; "_s)));
            o.invalid = true;
            return false;
        }
        for (const QString &bad : to.invalid)
            c.log.append(u"Endereço de e-mail inválido deixado de fora: "_s + o.who + u" - \""_s + mailer::visibleText(bad) +
                         u"\""_s);
        return true;
    };

    // Moves the listing to the next contact to send, from the row it stands on, passing over those
    // already sent and those on the block list. A row with an address still on its way (in lower
    // case) is left for later (deferred): whether it was sent depends on that message's outcome.
    struct Found {
        std::optional<Outgoing> contact;
        bool deferred = false;
    };
    const auto nextContact = [&](const QSet<QString> &onTheirWay) -> Found {
        while (!listing.eof()) {
            // Passing over many contacts already sent takes a while too.
            if (!c.events.keepGoing())
                return {};
            const QString email = listing.text(QStringLiteral("EMAIL"));
            const QString trimmedEmail = store::trimmed(email);
            if (onTheirWay.contains(trimmedEmail.toLower()))
                return {std::nullopt, true};
            stepBar(c.bar);
            if (logged.contains(email) || store::trimmed(s.campaignLog.text(QStringLiteral("EMAIL"))) == trimmedEmail) {
                run.progress->skip();
                ++result.skipped;
                listing.next();
                continue;
            }
            if (blockList.contains(trimmedEmail.toLower())) {
                run.progress->skip();
                s.markBlocked(1);
                ++result.blocked;
                listing.next();
                continue;
            }
            if (const QString domain = addresscheck::noMailDomainOfField(email, noMail); !domain.isEmpty()) {
                run.progress->skip();
                run.messages->noMailServer({listing.text(QStringLiteral("CNPJ")), listing.text(QStringLiteral("NOME")), email,
                                            recipientList(mailer::parseAddressList(email)), {}},
                                           domain);
                ++result.noMailServer;
                listing.next();
                continue;
            }
            if (pace) {
                // A domain at its cap: its contacts are left for a later run.
                if (const std::optional<DomainLimit> full =
                        pace->fullDomain(addressesOf(mailer::parseAddressList(email)), c.clock())) {
                    if (!domainsAtCap.contains(full->domain)) {
                        domainsAtCap.insert(full->domain);
                        c.log.append(u"Limite do domínio atingido (%1): seus contatos ficam para a próxima execução"_s.arg(
                            full->text));
                    }
                    run.progress->skip();
                    ++result.notTried;
                    listing.next();
                    continue;
                }
            }
            run.progress->add();

            c.events.repaint();
            Outgoing o;
            o.cnpj = listing.text(QStringLiteral("CNPJ"));
            const QString nome = listing.text(QStringLiteral("NOME"));
            o.email = email;
            o.nome = nome;
            c.status.setText(QStringLiteral("...Enviando email - ") + QString::number(listing.recNo()) +
                             QStringLiteral(" de ") + QString::number(c.bar.maximum()) + QStringLiteral(" + *** ") +
                             o.cnpj + QStringLiteral(" - ") + nome + QStringLiteral(" - ") + mailer::visibleText(email));
            o.who = o.cnpj + QStringLiteral(" - ") + nome + QStringLiteral("-") + mailer::visibleText(email);
            if (!takeValidAddresses(o))
                return {std::move(o), false};
            message.setRecipients(o.recipients);
            message.setContact({nome, listing.text(QStringLiteral("FANTASIA")), o.cnpj, listing.text(QStringLiteral("CIDADE")),
                                listing.text(QStringLiteral("ESTADO")), email});
            if (returnKey) {
                o.takenId = run.messages->takeId();
                message.setReturnTags(returnKey->tagsFor(run.campaign, addressesOf(o.recipients), o.takenId));
            }
            // Rendering reads the picture before the transaction starts, so a missing file fails
            // this send alone and leaves the connection usable.
            try {
                QElapsedTimer clock;
                clock.start();
                o.wire = message.render();
                o.messageId = message.lastMessageId();
                if (c.timings) {
                    c.timings->renderNs += clock.nsecsElapsed();
                    ++c.timings->messages;
                }
            } catch (const common::Error &e) {
                o.failure = e.message();
            }
            return {std::move(o), false};
        }
        return {};
    };

    // The message's ledger row in flight: written, or put back in flight when the same message is tried
    // again after a lost connection.
    const auto ledgerRow = [&](Outgoing &o) {
        if (o.ledgerId) {
            run.messages->reopen(o.ledgerId);
            --run.cancelled;
            return;
        }
        const MessageRow row{o.cnpj, o.nome, o.email, recipientList(o.recipients), o.messageId};
        o.ledgerId = o.takenId ? run.messages->inFlight(row, o.takenId) : run.messages->inFlight(row);
    };
    // The stamp, the campaign-log row and the ledger row of the contact the listing stands on, not yet
    // committed.
    const auto writeRecord = [&](Outgoing &o) {
        const store::ContactStore::SendRecord r = s.recordSend(c.today());
        try {
            ledgerRow(o);
        } catch (const common::Error &) {
            try {
                s.undoSend(r);
            } catch (const common::Error &) {
            }
            throw;
        }
        return r;
    };
    const auto countPace = [&](Outgoing &o) {
        if (pace) {
            o.pacedAt = c.clock();
            pace->count(addressesOf(o.recipients), o.pacedAt);
        }
    };
    // The record that makes the next run skip this contact is durable before the message's end
    // goes out, with the message's ledger row: a crash can then cost a message, never send one twice.
    const auto storeRecord = [&](Outgoing &o) {
        QElapsedTimer clock;
        clock.start();
        const bool wasInLedger = o.ledgerId != 0;
        const store::ContactStore::SendRecord r = writeRecord(o);
        if (c.timings) {
            c.timings->recordNs += clock.nsecsElapsed();
            clock.start();
        }
        try {
            run.ledger->touch(run.counts());
            s.db.commitRetaining();
        } catch (const common::Error &) {
            try {
                s.undoSend(r);
                if (wasInLedger) {
                    run.messages->settle(o.ledgerId, {'C'});
                    ++run.cancelled;
                } else {
                    run.messages->forget(o.ledgerId);
                    o.ledgerId = 0;
                }
            } catch (const common::Error &) {
            }
            throw;
        }
        o.record = r;
        countPace(o);
        if (c.timings)
            c.timings->commitNs += clock.nsecsElapsed();
    };
    // The record is taken back and the ledger row settled with it, in one transaction: a
    // campaign-log record exists exactly while its message is in flight, accepted or unconfirmed.
    const auto takeBack = [&](Outgoing &o, const MessageOutcome &outcome) {
        if (!o.record) {
            // Refused before its record was due (an envelope refused command by command): the ledger
            // still says what the server answered.
            if (outcome.result == 'R' || outcome.result == 'D') {
                ledgerRow(o);
                run.messages->settle(o.ledgerId, outcome);
            }
            return;
        }
        s.undoSend(*o.record);
        o.record.reset();
        run.messages->settle(o.ledgerId, outcome);
        if (pace)
            pace->uncount(addressesOf(o.recipients), o.pacedAt);
        if (outcome.result == 'C')
            ++run.cancelled;
    };
    const MessageOutcome cancelled{'C'};

    const auto logFailure = [&](const Outgoing &o, const QString &text) {
        c.log.append(QStringLiteral("Erro ao enviar email: ") + o.who + QStringLiteral(" - ") + text);
    };
    // A contact whose message was not made: its rendering failed, or no address of it can go out.
    const auto settleUnsent = [&](const Outgoing &o) {
        logFailure(o, o.failure);
        if (!o.invalid) {
            ++result.refused;
            return;
        }
        run.messages->invalid({o.cnpj, o.nome, o.email, {}, {}});
        ++result.invalid;
    };
    const auto reportUnstamped = [&](const Outgoing &o) {
        if (o.record && !o.record->stamped)
            c.log.append(QStringLiteral("Contato não encontrado, envio registrado sem data: ") + o.cnpj +
                         QStringLiteral(" - ") + o.email);
    };

    enum class Verdict {
        Next,       // the contact's outcome is final
        Unconfirmed, // final too, but the connection went after the message's end, with no reply
        LimitReply, // refused with the provider's limit text: the run ends
        Lost,       // the connection went before the message's end: nothing was delivered
        Burst,      // the provider deferred too many messages in a row: the run pauses
    };
    // With a pause set, every reply the run gets counts toward a burst of deferrals.
    const auto burstAfter = [&](int code, const QString &text) {
        return c.pace.pauseMinutes > 0 && code > 0 && burst.reply(code, extendedStatus(text));
    };
    // A contact's outcome once its attempt is over.
    const auto settle = [&](Outgoing &o, const std::exception_ptr &failure, const mailer::SmtpClient &client) -> Verdict {
        if (!failure) {
            reportUnstamped(o);
            const mailer::SmtpReply &reply = client.endReply();
            run.messages->settle(o.ledgerId, {'A', u"."_s, reply.code, reply.text()});
            ++c.iEnviados;
            ++result.accepted;
            return burstAfter(reply.code, reply.text()) ? Verdict::Burst : Verdict::Next;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const mailer::UnconfirmedDeliveryError &e) {
            // The server may have the message: it stays recorded, so it is never sent again.
            lossText = e.message();
            c.log.append(QStringLiteral("Entrega não confirmada: ") + o.who + QStringLiteral(" - ") + e.message() +
                         QStringLiteral(" - registrado como enviado, não será reenviado"));
            reportUnstamped(o);
            run.messages->settle(o.ledgerId, {'U', u"."_s, 0, e.message()});
            ++result.unconfirmed;
            return Verdict::Unconfirmed;
        } catch (const store::DbError &e) {
            // The record could not be stored: the message's end was not sent, and the run ends.
            logFailure(o, e.message());
            throw;
        } catch (const mailer::NetworkError &e) {
            // Not the contact's failure: it is tried again once the connection is back.
            lossText = e.message();
            takeBack(o, cancelled);
            return Verdict::Lost;
        } catch (const common::Error &e) {
            logFailure(o, e.message());
            // Refused before its end was taken: the message was not delivered, so the next run
            // must send it.
            const auto *refusal = dynamic_cast<const mailer::SmtpReplyError *>(&e);
            const MessageOutcome outcome = refusalOutcome(e);
            takeBack(o, outcome);
            if (outcome.result == 'D')
                ++result.deferred;
            else
                ++result.refused;
            if (refusal && refusal->message().contains(limitReplyText())) {
                c.log.append(limitReplyText());
                return Verdict::LimitReply;
            }
            if (burstAfter(outcome.code, outcome.text))
                return Verdict::Burst;
        }
        return Verdict::Next;
    };

    // A next contact may be chained behind this one only when this one's success cannot end the run.
    const auto roomForAnother = [&] {
        if (pace && pace->check(c.clock()).verdict != SendPace::Verdict::Go)
            return false;
        try {
            return c.iEnviados + 1 < parseLimit(c.perRunLimit());
        } catch (const common::Error &) {
            return false;
        }
    };

    // Waits through the event loop until the pace lets the next message go; false when a stop cut it.
    const auto waitForPace = [&](const QDateTime &until) {
        for (qint64 left = c.clock().msecsTo(until); left > 0; left = c.clock().msecsTo(until)) {
            c.events.showProgress(u"aguardando o ritmo: %1 s"_s.arg((left + 999) / 1000));
            if (!c.events.pause(std::chrono::milliseconds(std::min<qint64>(left, 1000))))
                return false;
        }
        return true;
    };

    // The hour or the day is full: the run ends, saying when the next window opens.
    const auto capReached = [&](const SendPace::Check &due) {
        if (due.verdict != SendPace::Verdict::HourCap && due.verdict != SendPace::Verdict::DayCap)
            return false;
        paceEnd.window = due.verdict == SendPace::Verdict::HourCap ? u"hora"_s : u"dia"_s;
        paceEnd.at = due.until.toString(u"HH:mm"_s);
        paceEnd.line = u"Limite de envios por %1 atingido; próxima janela às %2"_s.arg(paceEnd.window, paceEnd.at);
        c.log.append(paceEnd.line);
        return true;
    };
    // The message that lost the connection is lost again on the new one: the server cannot take the
    // run's messages.
    const auto failLostAgain = [&] {
        failLost(u"A conexão com o servidor SMTP %1 foi perdida de novo logo após a reconexão"_s.arg(server), lossText);
    };
    const auto runLimitReached = [&] {
        c.log.append(QStringLiteral("Em uma hora inicie novamente! *** ") + longTimeText(c.now(), QLocale::system()));
        c.iEnviados = 0;
    };
    const auto pauseText = [&] {
        paceEnd.at = c.clock().addSecs(qint64(c.pace.pauseMinutes) * 60).toString(u"HH:mm"_s);
        paceEnd.line = u"Envio pausado até %1"_s.arg(paceEnd.at);
        c.log.append(paceEnd.line + u": o provedor adiou mensagens demais em seguida"_s);
    };
    // The session lost this many messages after their end, one after another: the server takes the
    // messages and never says so, and the run ends before it records the whole listing unconfirmed.
    const auto failUnconfirmed = [&] {
        failLost(u"O servidor SMTP %1 não confirmou %2 mensagens seguidas: a conexão caiu depois do ponto final de cada uma"_s
                     .arg(server)
                     .arg(LossesAfterTheEnd::kLimit),
                 lossText, u"servidor SMTP %1 não confirma as mensagens; "_s);
    };

    // Several sessions with the same server: contacts go out in listing order, one to each session
    // with room, and each session chains its next envelope behind its message's end, so a round of
    // replies costs one round trip whatever the number of sessions. The records of a round share one
    // commit, each made before its message's end goes out. An address on its way is handed to no
    // other session until it is settled. A session lost reconnects once for that loss; one whose
    // reconnect fails leaves the run, which fails when none is left.
    const auto sendOverSessions = [&]() -> SendEnd {
        struct Lane {
            std::unique_ptr<mailer::LineTransport> *transport;
            std::unique_ptr<mailer::SmtpClient> *client;
            std::optional<Outgoing> current; // its end is out and its reply owed
            std::optional<Outgoing> chained; // its envelope is out and its record stored
            QString awaited;
            QString lossText;
            int opened = 0;     // sessions the run had opened when this one was
            bool ended = false; // its reconnect failed
            LossesAfterTheEnd losses;
            mailer::SmtpClient &smtp() const { return **client; }
            // A message lost before is lost again only on a session opened since: one older went down
            // with the same outage, and the message goes on to a session that is opened afresh.
            bool losesAgain(const Outgoing &o) const { return o.lostAfter >= 0 && opened > o.lostAfter; }
        };
        int sessionsOpened = 1;
        const int wanted = std::clamp(c.settings.connections, 1, 16);
        std::vector<Lane> lanes;
        lanes.reserve(size_t(wanted));
        conn.more.resize(size_t(wanted - 1));
        lanes.push_back({&conn.smtpTransport, &conn.smtp, {}, {}, {}, {}, 1, false});
        for (SmtpSession &extra : conn.more)
            lanes.push_back({&extra.transport, &extra.smtp, {}, {}, {}, {}, 0, false});
        lanes[0].smtp().setEndAwaitedNotice(endAwaitedNotice(lanes[0].awaited));
        // A session opened, or opened again: false when it cannot be, and it leaves the run.
        const auto openLane = [&](Lane &l) {
            try {
                openSession(*l.transport, *l.client, l.awaited);
                l.opened = ++sessionsOpened;
                return true;
            } catch (const common::Error &e) {
                if (!c.events.stopRequested()) {
                    c.log.append(u"Conexão %1 de %2 com o servidor SMTP %3 recusada: %4 - o envio segue sem ela"_s
                                     .arg(&l - lanes.data() + 1)
                                     .arg(wanted)
                                     .arg(server, e.message()));
                    l.ended = true;
                }
                return false;
            }
        };
        for (size_t i = 1; i < lanes.size(); ++i)
            openLane(lanes[i]); // a stop cuts each connect at once

        std::deque<Outgoing> retry;      // lost before their end went out: still recorded, sent again
        std::vector<Outgoing> unsendable; // rendering failed: logged in their turn
        std::optional<Outgoing> alone;    // several recipients: sent once nothing else is on its way
        std::optional<SendEnd> ending;
        bool listingDone = false;
        bool neverConfirms = false; // a session lost LossesAfterTheEnd::kLimit messages in a row
        qint64 order = 0;

        const auto owed = [&] {
            qsizetype n = qsizetype(retry.size());
            for (const Lane &l : lanes)
                n += l.current.has_value() + l.chained.has_value();
            return n;
        };
        const auto onTheirWay = [&] {
            QSet<QString> addresses;
            const auto add = [&](const std::optional<Outgoing> &o) {
                if (o)
                    addresses.insert(store::trimmed(o->email).toLower());
            };
            for (const Lane &l : lanes) {
                add(l.current);
                add(l.chained);
            }
            for (const Outgoing &o : retry)
                addresses.insert(store::trimmed(o.email).toLower());
            return addresses;
        };
        // Another message may go only when the success of every one on its way cannot reach the limit.
        const auto room = [&] {
            if (pace && pace->check(c.clock()).verdict != SendPace::Verdict::Go)
                return false;
            const qsizetype n = owed();
            if (n == 0)
                return true;
            try {
                return c.iEnviados + n < parseLimit(c.perRunLimit());
            } catch (const common::Error &) {
                return false;
            }
        };
        // Whatever has not had its end sent goes back, its record taken back with it.
        const auto dropUnsent = [&] {
            for (Lane &l : lanes) {
                if (!l.chained)
                    continue;
                l.smtp().abandon();
                takeBack(*l.chained, cancelled);
                l.chained.reset();
            }
            for (Outgoing &o : retry)
                takeBack(o, cancelled);
            retry.clear();
        };
        const auto checkLimit = [&] {
            if (ending || c.iEnviados < parseLimit(c.perRunLimit()))
                return;
            runLimitReached();
            ending = SendEnd::RunLimit;
        };
        const auto endFromVerdict = [&](Verdict v) {
            if (!ending && v == Verdict::LimitReply)
                ending = SendEnd::ProviderLimit;
            if (!ending && v == Verdict::Burst) {
                pauseText();
                ending = SendEnd::Paused;
            }
        };
        // The replies to the ends that are out, and the failed renderings, in listing order.
        const auto settleRound = [&] {
            std::vector<std::pair<qint64, Lane *>> turns;
            for (Lane &l : lanes) {
                if (l.current)
                    turns.emplace_back(l.current->order, &l);
            }
            for (const Outgoing &o : unsendable)
                turns.emplace_back(o.order, nullptr);
            std::sort(turns.begin(), turns.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
            size_t failedRendering = 0;
            for (const auto &[at, lane] : turns) {
                if (!lane) {
                    settleUnsent(unsendable[failedRendering++]);
                    checkLimit();
                    continue;
                }
                std::exception_ptr failure;
                try {
                    lane->smtp().readEndReply();
                } catch (const common::Error &) {
                    failure = std::current_exception();
                }
                Outgoing o = std::move(*lane->current);
                lane->current.reset();
                const Verdict v = settle(o, failure, lane->smtp());
                neverConfirms = lane->losses.after(v == Verdict::Unconfirmed) || neverConfirms;
                endFromVerdict(v);
                if (failure && !lane->smtp().isOpen())
                    lane->lossText = lossText;
                checkLimit();
            }
            unsendable.clear();
        };
        const auto failAllLost = [&] {
            settleRound();
            dropUnsent();
            failLost(u"As conexões com o servidor SMTP %1 foram perdidas e a reconexão falhou"_s.arg(server), lossText);
        };

        try {
            for (;;) {
                // Every session with room takes its next contact: its record now, its envelope behind
                // the end already out.
                bool recorded = false;
                for (Lane &l : lanes) {
                    while (!ending && !l.ended && !l.chained && !c.events.stopRequested()) {
                        if (!l.smtp().isOpen()) {
                            if (l.current)
                                break; // its end's reply fails first, as unconfirmed
                            c.log.append(u"Conexão %1 com o servidor SMTP %2 perdida: %3 - reconectando"_s
                                             .arg(&l - lanes.data() + 1)
                                             .arg(server, l.lossText.isEmpty() ? closedByServer : l.lossText));
                            l.lossText.clear();
                            if (!openLane(l))
                                break;
                        }
                        std::optional<Outgoing> next;
                        if (!retry.empty()) {
                            next = std::move(retry.front());
                            retry.pop_front();
                        } else {
                            if (alone || listingDone || !room())
                                break;
                            Found f = nextContact(onTheirWay());
                            if (!f.contact) {
                                listingDone = !f.deferred && !c.events.stopRequested();
                                break;
                            }
                            f.contact->order = order++;
                            if (!f.contact->failure.isEmpty()) {
                                unsendable.push_back(std::move(*f.contact));
                                listing.next();
                                continue;
                            }
                            if (!l.smtp().canChain(f.contact->recipients)) {
                                alone = std::move(f.contact);
                                break;
                            }
                            QElapsedTimer clock;
                            clock.start();
                            f.contact->record = writeRecord(*f.contact);
                            if (c.timings)
                                c.timings->recordNs += clock.nsecsElapsed();
                            countPace(*f.contact);
                            recorded = true;
                            listing.next();
                            next = std::move(f.contact);
                        }
                        try {
                            l.smtp().writeEnvelope(from, next->recipients);
                            l.chained = std::move(next);
                        } catch (const mailer::NetworkError &e) {
                            l.lossText = e.message();
                            retry.push_front(std::move(*next));
                        }
                    }
                }
                if (recorded) {
                    QElapsedTimer clock;
                    clock.start();
                    run.ledger->touch(run.counts());
                    s.db.commitRetaining();
                    if (c.timings)
                        c.timings->commitNs += clock.nsecsElapsed();
                }

                if (std::all_of(lanes.begin(), lanes.end(), [](const Lane &l) { return l.ended; }))
                    failAllLost();
                if (owed() == 0 && unsendable.empty() && !ending) {
                    if (c.events.stopRequested())
                        return SendEnd::Stopped;
                    if (alone) {
                        // Nothing else is on its way: it goes by itself, on a session of its own.
                        Lane &l = *std::find_if(lanes.begin(), lanes.end(), [](const Lane &x) { return !x.ended; });
                        if (!l.smtp().isOpen() && !openLane(l))
                            continue;
                        Outgoing &o = *alone;
                        std::exception_ptr failure;
                        l.awaited = store::trimmed(o.email);
                        try {
                            l.smtp().send(from, o.recipients, o.wire, [&] { storeRecord(o); });
                        } catch (const common::Error &) {
                            failure = std::current_exception();
                        }
                        const Verdict v = settle(o, failure, l.smtp());
                        if (v == Verdict::Lost) {
                            if (c.events.stopRequested())
                                return SendEnd::Stopped;
                            if (l.losesAgain(o))
                                failLostAgain();
                            o.lostAfter = sessionsOpened;
                            l.lossText = lossText;
                            continue;
                        }
                        if (l.losses.after(v == Verdict::Unconfirmed))
                            failUnconfirmed();
                        alone.reset();
                        listing.next();
                        endFromVerdict(v);
                        checkLimit();
                        continue;
                    }
                    if (pace) {
                        const SendPace::Check due = pace->check(c.clock());
                        if (capReached(due))
                            return SendEnd::PaceCap;
                        if (due.verdict == SendPace::Verdict::Wait) {
                            const bool quit = c.clock().secsTo(due.until) > c.smtpIdle.count();
                            for (Lane &l : lanes) {
                                if (quit)
                                    l.smtp().quit();
                            }
                            if (!waitForPace(due.until))
                                return SendEnd::Stopped;
                            if (quit) {
                                c.log.append(u"Espera do ritmo de envio terminada: reconectando a %1"_s.arg(server));
                                for (Lane &l : lanes) {
                                    if (!l.ended)
                                        openLane(l);
                                }
                            }
                            continue;
                        }
                    }
                    if (listingDone)
                        return SendEnd::Completed;
                    continue;
                }

                settleRound();
                if (neverConfirms) {
                    dropUnsent();
                    failUnconfirmed();
                }
                if (!ending && c.events.stopRequested())
                    ending = SendEnd::Stopped;
                if (ending) {
                    dropUnsent();
                    return *ending;
                }

                // The chained envelopes' replies, and then their messages: their records are committed.
                std::vector<Lane *> chained;
                for (Lane &l : lanes) {
                    if (l.chained)
                        chained.push_back(&l);
                }
                std::sort(chained.begin(), chained.end(),
                          [](const Lane *a, const Lane *b) { return a->chained->order < b->chained->order; });
                for (Lane *l : chained) {
                    Outgoing &o = *l->chained;
                    try {
                        l->smtp().readEnvelopeReplies();
                        l->awaited = store::trimmed(o.email);
                        l->smtp().writeMessage(o.wire);
                        l->current = std::move(o);
                    } catch (const mailer::NetworkError &e) {
                        // Not the contact's failure: it goes out again on a session that works.
                        if (l->lossText.isEmpty())
                            l->lossText = e.message();
                        lossText = l->lossText;
                        if (l->losesAgain(o) && !c.events.stopRequested()) {
                            retry.push_back(std::move(o));
                            l->chained.reset();
                            settleRound();
                            dropUnsent();
                            failLostAgain();
                        }
                        o.lostAfter = sessionsOpened;
                        retry.push_back(std::move(o));
                    } catch (const common::Error &) {
                        endFromVerdict(settle(o, std::current_exception(), l->smtp()));
                    }
                    l->chained.reset();
                }
            }
        } catch (...) {
            try {
                dropUnsent();
            } catch (...) {
            }
            throw;
        }
    };

    if (c.settings.connections > 1) {
        if (conn.smtp->isPipelining())
            return finish(sendOverSessions());
        c.log.append(u"O servidor SMTP %1 não oferece PIPELINING: o envio segue por uma só conexão"_s.arg(server));
    }

    Found found = nextContact({});
    LossesAfterTheEnd losses;
    bool chained = false;  // the contact's envelope is written and its record stored
    bool retrying = false; // the contact's last attempt lost the connection, which was then made again
    SendEnd end = SendEnd::Completed;
    while (found.contact) {
        Outgoing &o = *found.contact;
        if (pace && !chained && o.failure.isEmpty()) {
            // Nothing is owed by the server here: the last message is settled.
            const SendPace::Check due = pace->check(c.clock());
            if (capReached(due)) {
                end = SendEnd::PaceCap;
                break;
            }
            if (due.verdict == SendPace::Verdict::Wait) {
                const bool quit = conn.smtp->isOpen() && c.clock().secsTo(due.until) > c.smtpIdle.count();
                if (quit)
                    conn.smtp->quit();
                if (!waitForPace(due.until) ||
                    (quit && !reconnect(u"Espera do ritmo de envio terminada: reconectando a %1"_s.arg(server)))) {
                    end = SendEnd::Stopped;
                    break;
                }
                continue;
            }
        }
        if (!chained && o.failure.isEmpty() && !conn.smtp->isOpen()) {
            // Lost after the last message's end, or closed by the server after a refusal.
            if (!reconnectLost()) {
                end = SendEnd::Stopped;
                break;
            }
        }
        mailer::SmtpClient &client = *conn.smtp;
        Found following;
        bool followingChained = false;
        std::exception_ptr runError; // met while looking ahead; ends the run once o is settled
        bool lookedAhead = false; // the listing already stands on the following contact
        Verdict verdict = Verdict::Next;
        // Whatever of the next contact is already on its way, when it is not sent behind this one.
        const auto dropFollowing = [&] {
            if (!followingChained)
                return;
            followingChained = false;
            client.abandon();
            takeBack(*following.contact, cancelled);
        };

        if (!o.failure.isEmpty()) {
            settleUnsent(o);
        } else if (!chained && !client.canChain(o.recipients)) {
            std::exception_ptr failure;
            awaitedEmail = store::trimmed(o.email);
            try {
                client.send(from, o.recipients, o.wire, [&] { storeRecord(o); });
            } catch (const common::Error &) {
                failure = std::current_exception();
            }
            verdict = settle(o, failure, client);
        } else {
            // With PIPELINING: the envelope, the record while its replies are on their way, the
            // message, and then the next contact's envelope and record while this message's reply is
            // on its way.
            std::exception_ptr failure;
            try {
                if (!chained) {
                    client.writeEnvelope(from, o.recipients);
                    try {
                        storeRecord(o);
                    } catch (...) {
                        client.abandon();
                        throw;
                    }
                }
                client.readEnvelopeReplies();
                awaitedEmail = store::trimmed(o.email);
                client.writeMessage(o.wire);
            } catch (const common::Error &) {
                failure = std::current_exception();
            }
            // The next contact is looked at only when this one's success cannot end the run: the limit
            // end leaves the listing on the contact just handled, and marks no contact beyond it.
            if (!failure && roomForAnother() && !c.events.stopRequested()) {
                lookedAhead = true;
                try {
                    listing.next();
                    following = nextContact({store::trimmed(o.email).toLower()});
                    Outgoing *f = following.contact ? &*following.contact : nullptr;
                    if (f && f->failure.isEmpty() && client.canChain(f->recipients)) {
                        try {
                            client.writeEnvelope(from, f->recipients);
                            followingChained = true;
                        } catch (const common::Error &) {
                            // Tried again on its own once this contact is settled.
                        }
                        if (followingChained)
                            storeRecord(*f);
                    }
                } catch (...) {
                    runError = std::current_exception();
                }
            }
            if (!failure) {
                try {
                    client.readEndReply();
                } catch (const common::Error &) {
                    failure = std::current_exception();
                }
            }
            try {
                verdict = settle(o, failure, client);
            } catch (...) {
                try {
                    dropFollowing();
                } catch (...) {
                }
                throw;
            }
        }

        if (runError) {
            // A chained contact without its record: the record is what failed.
            if (followingChained && !following.contact->record) {
                try {
                    std::rethrow_exception(runError);
                } catch (const common::Error &e) {
                    logFailure(*following.contact, e.message());
                } catch (...) {
                }
            }
            try {
                dropFollowing();
            } catch (...) {
            }
            std::rethrow_exception(runError);
        }
        if (o.failure.isEmpty() && verdict != Verdict::Lost && losses.after(verdict == Verdict::Unconfirmed)) {
            dropFollowing();
            failUnconfirmed();
        }
        if (verdict == Verdict::Lost) {
            // The same contact again on a new connection; losing that one too before its end means
            // the server cannot take the run's messages.
            if (c.events.stopRequested()) {
                end = SendEnd::Stopped;
                break;
            }
            if (retrying)
                failLostAgain();
            if (!reconnectLost()) {
                end = SendEnd::Stopped;
                break;
            }
            retrying = true;
            chained = false;
            continue;
        }
        retrying = false;
        if (verdict == Verdict::LimitReply) {
            dropFollowing();
            end = SendEnd::ProviderLimit;
            break;
        }
        if (verdict == Verdict::Burst) {
            dropFollowing();
            pauseText();
            end = SendEnd::Paused;
            break;
        }
        int limit = 0;
        try {
            limit = parseLimit(c.perRunLimit());
        } catch (...) {
            dropFollowing();
            throw;
        }
        if (c.iEnviados >= limit) {
            dropFollowing();
            runLimitReached();
            end = SendEnd::RunLimit;
            break;
        }
        // The stop point: this contact's dialogue is over; a next envelope already out is taken back.
        if (c.events.stopRequested()) {
            dropFollowing();
            end = SendEnd::Stopped;
            break;
        }
        // A chained envelope on a connection lost since is sent afresh after the reconnect.
        if (followingChained && !client.isOpen())
            dropFollowing();
        if (lookedAhead) {
            chained = followingChained;
            found = following.deferred ? nextContact({}) : std::move(following);
        } else {
            listing.next();
            found = nextContact({});
            chained = false;
        }
    }

    if (end == SendEnd::Completed && c.events.stopRequested())
        end = SendEnd::Stopped;
    return finish(end);
}

} // namespace

QString seeTheReportText()
{
    return u" - ver Relatório de envios"_s;
}

QString sendCountsText(const SendResult &r)
{
    QString text = u"%1 enviados, %2 recusados, %3 adiados, %4 bloqueados"_s.arg(r.accepted).arg(r.refused).arg(r.deferred).arg(
        r.blocked);
    if (r.unconfirmed > 0)
        text += u", %1 não confirmados"_s.arg(r.unconfirmed);
    if (r.invalid > 0)
        text += u", %1 inválidos"_s.arg(r.invalid);
    if (r.notTried > 0)
        text += u", %1 não tentados"_s.arg(r.notTried);
    if (r.noMailServer > 0)
        text += u", %1 sem servidor de e-mail"_s.arg(r.noMailServer);
    return text + u" em "_s + durationText(r.elapsedMs);
}

SendResult runSend(SendRunContext &c)
{
    RunState run;
    run.clock.start();
    try {
        return sendAll(c, run);
    } catch (const ServerLostError &) {
        throw;
    } catch (const common::Error &e) {
        run.progress.reset();
        run.result.end = SendEnd::Failed;
        run.result.elapsedMs = run.clock.elapsed();
        // The run's row says it failed, when the database still takes it; otherwise the next run
        // finds it unfinished.
        try {
            run.close(c.store.db, u"ERRO"_s);
            c.store.db.commitRetaining();
        } catch (const common::Error &) {
        }
        const QString headline = e.message().section(u'\n', 0, 0);
        throw common::JobFailed(e.message(), failedEnding(run.result, headline + u" - "_s, c.status, headline));
    }
}

} // namespace campaign
