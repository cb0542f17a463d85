#pragma once

#include <store/database.h>

#include <campaign/sendrun.h>

namespace campaign {

// What "Enviar teste" sends with: the send run's settings, transports and picture folder.
struct TestSendContext {
    SendSettings settings;
    common::EventPump &events;
    QString pictureDir; // campaign 1's picture; empty: the program's folder
    std::optional<Campaign> campaign; // none: campaign 1
    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::SmtpTimeouts smtpTimeouts;
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    QString localHostName = mailer::SmtpClient::defaultLocalHostName();
    store::Database *db = nullptr; // keeps the test send as a run of its own (T); none: not kept
};

inline QString testSubjectPrefix()
{
    return QStringLiteral("[TESTE] ");
}

// The campaign message as a send run renders it, with the test prefix before its subject, to the
// one address given, through the same POP3 log-in and SMTP account. It touches no database: no stamp,
// no campaign-log row. Errors (a bad address, a refusal, a missing picture) go to the caller.
// Returns the size of the message on the wire.
qsizetype sendTestMessage(TestSendContext &context, const QString &address);

} // namespace campaign
