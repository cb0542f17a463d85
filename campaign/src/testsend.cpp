#include <campaign/testsend.h>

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
    const auto transport = c.makeTransport(c.settings.tls);
    transport->setStopToken(c.events.stopToken());
    mailer::SmtpClient smtp(*transport, c.smtpTimeouts);
    try {
        smtp.open(account, c.localHostName);
        smtp.send(message.sender().address, message.recipients(), wire);
    } catch (...) {
        smtp.quit();
        if (pop3)
            pop3->quit();
        throw;
    }
    smtp.quit();
    if (pop3)
        pop3->quit();
    return wire.size();
}

} // namespace campaign
