#pragma once

#include <campaign/campaigns.h>
#include <sending/pacing.h>
#include <common/job.h>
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
#include <optional>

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
    // SMTP sessions a run keeps open at once (1 to 16); more than one only with a server that offers
    // PIPELINING.
    int connections = 1;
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

// The per-run limit as the operator typed it ("Enviar até..."): a whole number, blanks around it
// allowed; nothing when the text is not one. Whoever reads it says what is wrong in its own words.
std::optional<int> parseSendLimit(const QString &text);

// How a send run ended.
enum class SendEnd {
    Completed,     // the end of the listing
    RunLimit,      // the per-run limit ("Enviar até...")
    ProviderLimit, // the provider's limit reply
    PaceCap,       // the account's hour or day cap
    Paused,        // a burst of deferrals
    Stopped,       // Parar, closing the window, a termination signal
    Failed,        // the server was lost and could not be reached again
};

// What a run did, counted per contact.
struct SendResult {
    SendEnd end = SendEnd::Completed;
    int accepted = 0;    // messages the server took
    int refused = 0;     // refused for good, or failed before a transaction
    int deferred = 0;    // refused for now (a 4xx reply)
    int blocked = 0;
    int skipped = 0;     // already sent in an earlier run
    int unconfirmed = 0; // the connection was lost while the end's reply was awaited: recorded, not resent
    int invalid = 0;     // no address of the contact could go out (a control character, not plain)
    int notTried = 0;    // listed contacts the run did not reach: a stopped or failed run's rest
    int noMailServer = 0; // passed over: every domain of the address is confirmed to take no mail
    qint64 elapsedMs = 0;
    common::JobResult ending; // what the window shows of the end, with the counts by name
};

// The counts as the progress line shows them: "12 enviados, 1 recusados, 0 adiados, 2 bloqueados em 3 s".
QString sendCountsText(const SendResult &result);
// What ends a run's progress line: where the operator finds what happened to each message.
QString seeTheReportText();

// The run ended because the SMTP server was lost and the one reconnect for that loss failed (or the
// contact it was made for lost the connection again). The message names the server and the counts.
class ServerLostError : public common::JobFailed {
public:
    ServerLostError(const QString &message, const SendResult &result)
        : common::JobFailed(message, result.ending), m_sendResult(result) {}
    // The run's counts; the job's result stays reachable as a common::JobFailed.
    const SendResult &result() const noexcept { return m_sendResult; }

private:
    SendResult m_sendResult;
};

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
    // The per-run limit as the operator typed it ("Enviar até..."); read anew after every send attempt.
    std::function<QString()> perRunLimit;
    SendSettings settings;

    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::SmtpTimeouts smtpTimeouts;
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    std::optional<Campaign> campaign;                     // none: campaign 1, the program's own message
    // The run's campaign number, the picker's when Enviar was pressed: the skip set, the log rows, the
    // ledger and the tags are its. 0: the campaign's own (1 without one). A number without a campaign
    // of its own sends campaign 1's message under that number.
    int number = 0;
    char runType = 'N';                                   // as the ledger keeps it: N a run, R a resend
    QString pictureDir;                                   // campaign 1's picture; empty: the program's folder
    // Each Message-ID carries a tag of the database's key ring (ReturnKeyRing), so that reading
    // returns can tell a real delivery report; this is the key file of earlier versions the ring
    // imports. Empty: no tag.
    QString returnKeyPath;
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    std::function<QTime()> now = [] { return QTime::currentTime(); };
    // The provider's pace; with no limit the run never waits and reads nothing for it.
    PaceProfile pace;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    // A wait for the pace longer than this ends the session with QUIT first: the server would drop an
    // idle connection.
    std::chrono::seconds smtpIdle{240};
    QString localHostName = mailer::SmtpClient::defaultLocalHostName();
    SendTimings *timings = nullptr;
};

class CampaignMessage;
// The message of a campaign (none: campaign 1) with the settings' sender and unsubscribe addresses.
std::unique_ptr<CampaignMessage> composeMessage(const SendSettings &settings, const std::optional<Campaign> &campaign,
                                                const QString &pictureDir);

// "Enviar Emails": sends the campaign message to every listed contact that has not had it and is not
// on the block list, stamping and logging each send, until the listing ends, the per-run limit is
// reached or the provider refuses with its own limit. Each message's record (stamp and campaign-log
// row) is committed before the message's final "." goes out and taken back when the server refuses
// the message, so a crash never leads to a second message to the same address; a message whose
// end got no answer stays recorded and is logged as not confirmed.
// Errors outside a single send end the run (the window shows them), and so does a record that
// cannot be stored. A stop request ends the run once the current message's dialogue is over, as the
// per-run limit does (a next envelope already written is taken back), with its own log line; a
// dialogue that has sent nothing of its message yet is cut at once, its record taken back.
// An address on the block list in any letter case blocks the contact.
// A lost connection is reconnected once, with log-in: the contact whose message's end had not gone
// out is tried again on the new connection, one whose end had gone out stays recorded. When the
// reconnect fails the run ends with ServerLostError; no contact is logged as failed for a connection
// already gone. Any other error that ends the run arrives as a common::JobFailed with the counts.
// The ending (box, status and progress line) is in the result, for the window to show.
SendResult runSend(SendRunContext &context);

} // namespace campaign
