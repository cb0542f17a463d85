/*
 * Sends one campaign message to a single typed address and returns the size in bytes of what went
 * out. The message is composed and rendered before any connection opens, then POP3 is opened if
 * configured, and SMTP carries the message. With a database, a ledger run of one row is committed
 * before the SMTP dialogue and settled with its outcome afterwards; without one, nothing is
 * recorded. Failures reach the caller as exceptions.
 */
#include <campaign/testsend.h>

#include <campaign/ledger.h>
#include <campaign/message.h>
#include <mailer/recipients.h>

using namespace Qt::StringLiterals;

namespace campaign {

qsizetype sendTestMessage(TestSendContext &c, const QString &address)
{
    const QString to = address.trimmed();
    if (!mailer::isPlainAddress(to))
        throw common::Error(u"\"%1\" não é um endereço simples como nome@dominio"_s.arg(to));
    const std::unique_ptr<CampaignMessage> composed = composeMessage(c.settings, c.campaign, c.pictureDir);
    CampaignMessage &message = *composed;
    message.setSubjectPrefix(testSubjectPrefix());
    message.setRecipients(mailer::parseAddressList(to));
    // Comes before any connection or ledger row, so a picture that fails the check leaves nothing
    // to undo.
    message.checkPicture();
    const QByteArray wire = message.render();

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
    qint64 row = 0;
    if (c.db) {
        const int number = c.campaign ? c.campaign->number : kBuiltInCampaign;
        ensureLedgerTables(*c.db);
        run = startRun(*c.db, {number, 'T', u"%1:%2"_s.arg(account.host).arg(account.port), account.userName.trimmed()});
        ledger.emplace(*c.db, run, number);
        row = ledger->inFlight({QString(), QString(), to, to, message.lastMessageId()});
        // Committed before the SMTP dialogue, so the in-flight row outlasts a crash during it.
        c.db->commitRetaining();
    }
    const auto keep = [&](const MessageOutcome &o) {
        if (!ledger)
            return;
        RunCounts n;
        n.listed = 1;
        // The conditional yields the counter itself, so exactly one is incremented: 'R' raises
        // refused, and a letter not tested here, such as 'C', raises cancelled.
        ++(o.result == 'A' ? n.accepted : o.result == 'D' ? n.deferred : o.result == 'R' ? n.refused
                                      : o.result == 'U' ? n.unconfirmed : n.cancelled);
        ledger->settle(row, o);
        finishRun(*c.db, run, o.result == 'A' ? u"CONCLUIDO"_s : u"ERRO"_s, n);
        c.db->commitRetaining();
    };

    const auto transport = c.makeTransport(c.settings.tls);
    transport->setStopToken(c.events.stopToken());
    mailer::SmtpClient smtp(*transport, c.smtpTimeouts);
    try {
        smtp.open(account, c.localHostName);
        smtp.send(message.sender().address, message.recipients(), wire);
    } catch (...) {
        try {
            // Rethrows the failure in hand to sort it by type; the specific types must stand
            // before common::Error, or it would take them first.
            try {
                throw;
            } catch (const mailer::UnconfirmedDeliveryError &e) {
                keep({'U', u"."_s, 0, e.message()});
            } catch (const mailer::NetworkError &) {
                keep({'C'});
            } catch (const common::Error &e) {
                keep(refusalOutcome(e));
            } catch (...) {
                keep({'C'});
            }
        } catch (...) {
            // The send's own failure is what the operator must see.
        }
        smtp.quit();
        if (pop3)
            pop3->quit();
        // The inner handlers have ended by now, so this rethrows the send's original exception,
        // even if keep() threw meanwhile.
        throw;
    }
    keep({'A', u"."_s, smtp.endReply().code, smtp.endReply().text()});
    smtp.quit();
    if (pop3)
        pop3->quit();
    return wire.size();
}

} // namespace campaign
