#include <sending/testsend.h>

#include <delivery/ledger.h>
#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <mailer/recipients.h>

using namespace Qt::StringLiterals;

namespace campaign {

QStringList testAddresses(const QString &text)
{
    QStringList out;
    for (const QString &part : text.split(u';')) {
        const QString to = part.trimmed();
        if (to.isEmpty())
            continue;
        if (!mailer::isPlainAddress(to))
            throw common::Error(u"\"%1\" não é um endereço simples como nome@dominio"_s.arg(to));
        out << to;
    }
    if (out.isEmpty())
        throw common::Error(u"Nenhum endereço para o teste: informe um ou mais, separados por \";\""_s);
    return out;
}

qsizetype sendTestMessage(TestSendContext &c, const QString &addresses)
{
    const QStringList all = testAddresses(addresses);
    const std::unique_ptr<CampaignMessage> composed = composeMessage(c.settings, c.campaign, c.pictureDir);
    CampaignMessage &message = *composed;
    message.setSubjectPrefix(testSubjectPrefix());
    message.setContact(c.contact);
    message.checkPicture();
    const int number = c.number > 0 ? c.number : c.campaign ? c.campaign->number : kBuiltInCampaign;
    std::optional<ReturnKey> returnKey;
    if (c.db)
        returnKey = ReturnKeyRing::open(*c.db, c.returnKeyPath).signingKey();
    // Each its own message (its own To and Message-ID), all rendered before anything is sent.
    struct Test {
        QString to;
        mailer::MailAddressList recipients;
        QByteArray wire;
        QByteArray messageId;
    };
    QList<Test> tests;
    for (const QString &to : all) {
        message.setRecipients(mailer::parseAddressList(to));
        if (returnKey)
            message.setReturnTags(returnKey->tagsFor(number, {to}));
        const QByteArray wire = message.render();
        tests.append({to, message.recipients(), wire, message.lastMessageId()});
    }

    std::unique_ptr<mailer::LineTransport> pop3Transport;
    std::unique_ptr<mailer::Pop3Client> pop3;
    if (c.settings.pop3.port != 0) {
        mailer::Pop3Account account = c.settings.pop3;
        account.tls = c.settings.tls;
        pop3Transport = c.makeTransport(c.settings.tls);
        pop3Transport->setStopToken(c.events.stopToken());
        pop3 = std::make_unique<mailer::Pop3Client>(*pop3Transport, c.pop3Timeout);
        pop3->open(account);
    }
    mailer::SmtpAccount account = c.settings.smtp;
    account.tls = c.settings.tls;

    // Kept as a run of its own (T), so the report shows what the server said; it logs no send.
    std::optional<MessageLedger> ledger;
    qint64 run = 0;
    RunCounts n;
    if (c.db) {
        requireLedgerTables(*c.db);
        run = startRun(*c.db, {number, 'T', u"%1:%2"_s.arg(account.host).arg(account.port), account.userName.trimmed(),
                               c.campaign ? c.campaign->revision : 0});
        ledger.emplace(*c.db, run, number);
    }
    const auto keep = [&](qint64 row, const MessageOutcome &o) {
        ++(o.result == 'A' ? n.accepted : o.result == 'D' ? n.deferred : o.result == 'R' ? n.refused
                                      : o.result == 'U' ? n.unconfirmed : n.cancelled);
        if (!ledger)
            return;
        ledger->settle(row, o);
        c.db->commitRetaining();
    };
    // The test's row in flight, counted as listed.
    const auto inFlight = [&](const Test &t) -> qint64 {
        ++n.listed;
        return ledger ? ledger->inFlight({QString(), QString(), t.to, t.to, t.messageId}) : 0;
    };
    const auto finish = [&] {
        if (!ledger)
            return;
        finishRun(*c.db, run, n.accepted == n.listed ? u"CONCLUIDO"_s : u"ERRO"_s, n);
        c.db->commitRetaining();
    };
    const auto quit = [&](mailer::SmtpClient &smtp) {
        smtp.quit();
        if (pop3)
            pop3->quit();
    };

    const auto transport = c.makeTransport(c.settings.tls);
    transport->setStopToken(c.events.stopToken());
    mailer::SmtpClient smtp(*transport, c.smtpTimeouts);
    qsizetype size = 0;
    QStringList refused;
    std::exception_ptr firstRefusal;
    try {
        smtp.open(account, c.localHostName);
    } catch (...) {
        // Nobody got it, and the report says why for each address.
        try {
            MessageOutcome outcome{'C'};
            try {
                throw;
            } catch (const mailer::NetworkError &) {
            } catch (const common::Error &e) {
                outcome = refusalOutcome(e);
            } catch (...) {
            }
            for (const Test &t : tests)
                keep(inFlight(t), outcome);
            finish();
        } catch (...) {
            // The log-in's own failure is what the operator must see.
        }
        quit(smtp);
        throw;
    }
    for (const Test &t : tests) {
        size = t.wire.size();
        const qint64 row = inFlight(t);
        if (ledger)
            c.db->commitRetaining();
        try {
            smtp.send(message.sender().address, t.recipients, t.wire);
        } catch (const mailer::NetworkError &e) {
            // The connection is gone: the rest is not tried.
            try {
                keep(row, dynamic_cast<const mailer::UnconfirmedDeliveryError *>(&e)
                              ? MessageOutcome{'U', u"."_s, 0, e.message()}
                              : MessageOutcome{'C'});
                finish();
            } catch (...) {
                // The send's own failure is what the operator must see.
            }
            quit(smtp);
            throw;
        } catch (const common::Error &e) {
            keep(row, refusalOutcome(e));
            refused << t.to;
            if (!firstRefusal)
                firstRefusal = std::current_exception();
            continue;
        }
        keep(row, {'A', u"."_s, smtp.endReply().code, smtp.endReply().text()});
    }
    finish();
    quit(smtp);
    if (firstRefusal && all.size() == 1)
        std::rethrow_exception(firstRefusal);
    if (firstRefusal) {
        try {
            std::rethrow_exception(firstRefusal);
        } catch (const common::Error &e) {
            throw common::Error(u"Mensagem de teste aceita para %1 de %2; recusada para %3\n%4"_s
                                    .arg(n.accepted)
                                    .arg(common::plural(all.size(), u"endereço"_s, u"endereços"_s), refused.join(u", "_s),
                                         e.message()));
        }
    }
    return size;
}

} // namespace campaign
