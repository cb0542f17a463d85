#pragma once

#include <common/operator.h>
#include <mailer/linetransport.h>
#include <mailer/pop3.h>
#include <mailer/smtp.h>
#include <store/contactstore.h>

#include <QDate>
#include <QLocale>
#include <QTime>
#include <functional>
#include <memory>

namespace campaign {

// The mail settings a send run applies when it starts.
struct SendSettings {
    mailer::SmtpAccount smtp;
    mailer::Pop3Account pop3{QString(), 0, QString(), QString()}; // port 0: no POP3 log-in before sending
    QString senderName;
    QString unsubscribeAddress; // empty: the sender address
    QString unsubscribeUrl;     // empty: no one-click URL
    // MailRequireTls and MailCaFile: they apply to both accounts (their own tls fields are ignored).
    mailer::TlsSettings tls;
};

// Where a run's time went, for the benchmark: rendering the messages, storing their records and
// committing them.
struct SendTimings {
    int messages = 0;
    qint64 renderNs = 0;
    qint64 recordNs = 0;
    qint64 commitNs = 0;
};

// The provider's refusal text that ends a run at once.
QString limitReplyText();

// A time of day in the locale's long time format (hours, minutes, seconds as the operator's system
// writes them).
QString longTimeText(const QTime &time, const QLocale &locale);

// What a send run works with: the contact store, the window's counter and displays, and the
// settings. Tests replace the transports, the clock and the picture folder.
struct SendRunContext {
    store::ContactStore &store;
    int &iEnviados;
    common::StatusText &status;
    common::ProgressBar &bar;
    common::LogMemo &log;
    common::Dialogs &dialogs;
    common::EventPump &events;
    // The per-run limit as typed (eNumEnvios); read anew after every send attempt.
    std::function<QString()> perRunLimit;
    SendSettings settings;

    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::SmtpTimeouts smtpTimeouts;
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    QString pictureDir;                                   // empty: the program's folder
    // Each Message-ID carries a tag of the database's key ring (ReturnKeyRing), so that reading
    // returns can tell a real delivery report; this is the key file of earlier versions the ring
    // imports. Empty: no tag.
    QString returnKeyPath;
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    std::function<QTime()> now = [] { return QTime::currentTime(); };
    QString localHostName = mailer::SmtpClient::defaultLocalHostName();
    SendTimings *timings = nullptr;
};

// "Enviar Emails": sends the campaign message to every listed contact that has not had it and is not
// on the block list, stamping and logging each send, until the listing ends, the per-run limit is
// reached or the provider refuses with its own limit. Each message's record (stamp and campaign-log
// row) is committed before the message's final "." goes out and taken back when the server refuses
// the message, so a crash never leads to a second message to the same address; a message whose
// end got no answer stays recorded and is logged as not confirmed.
// Errors outside a single send end the run (the window shows them), and so does a record that
// cannot be stored. A stop request ends the run once the current message's dialogue is over, as the
// per-run limit does (a next envelope already written is taken back), with its own log line.
// An address on the block list in any letter case blocks the contact.
void runSend(SendRunContext &context);

} // namespace campaign
