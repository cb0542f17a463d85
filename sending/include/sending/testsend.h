#pragma once

#include <store/database.h>

#include <sending/sendrun.h>

namespace campaign {

// What "Enviar teste" sends with: the send run's settings, transports and picture folder.
struct TestSendContext {
    SendSettings settings;
    common::EventPump &events;
    QString pictureDir; // campaign 1's picture; empty: the program's folder
    std::optional<Campaign> campaign; // none: campaign 1
    int number = 0; // the picked campaign's number, which the kept run carries; 0: the campaign's own
    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::SmtpTimeouts smtpTimeouts;
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    QString localHostName = mailer::SmtpClient::defaultLocalHostName();
    store::Database *db = nullptr; // keeps the test send as a run of its own (T); none: not kept
    // Fill the personal fields, as the preview shows them: the listing's current contact, or a sample.
    ContactFields contact;
    // With db, each test message is tagged for its own address with the key ring's key; this is the
    // key file of earlier versions the ring imports (SendRunContext::returnKeyPath).
    QString returnKeyPath;
};

inline QString testSubjectPrefix()
{
    return QStringLiteral("[TESTE] ");
}

// The addresses of a test send, separated by ";", blanks around each removed and empty ones left
// out. A bad address is common::Error naming it; so is a text without any.
QStringList testAddresses(const QString &text);

// The campaign message as a send run renders it, with the test prefix before its subject and the
// personal fields of context.contact, to each address given (separated by ";"), one message each,
// through the same POP3 log-in and SMTP account. Its unsubscribe link and tags are the test
// address's own, so nothing done with a test message can touch the contact whose fields it shows.
// Every address is checked before anything is sent. It touches no contact: no stamp, no campaign-log
// row. The messages are kept as one run of its own (T). A refusal of any address, a missing picture
// or a lost server is an error for the caller, which says how many addresses got the message.
// Returns the size on the wire of the last message.
qsizetype sendTestMessage(TestSendContext &context, const QString &addresses);

} // namespace campaign
