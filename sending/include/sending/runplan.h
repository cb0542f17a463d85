#pragma once

#include <campaign/campaigns.h>
#include <sending/pacing.h>
#include <mailer/pop3.h>
#include <mailer/smtp.h>

#include <QString>
#include <functional>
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

// What one run is, made when the operator asks for it (Enviar Emails, a resend, a test send): the
// campaign and its revision, the accounts and the server, the run's type, the pace. Every part of the
// run reads this and nothing else of the picker or the settings; the listing's linked views follow its
// campaign. The per-run limit stays live: the plan holds how to read it, and the run reads it anew
// after every send attempt.
struct RunPlan {
    // The per-run limit as the operator typed it ("Enviar até...").
    std::function<QString()> perRunLimit;
    SendSettings settings;
    std::optional<Campaign> campaign; // none: campaign 1, the program's own message
    // The run's campaign number, the picker's when the run was asked for: the skip set, the log rows,
    // the ledger and the tags are its. 0: the campaign's own (1 without one). A number without a
    // campaign of its own sends campaign 1's message under that number.
    int number = 0;
    char runType = 'N'; // as the ledger keeps it: N a run, R a resend, T a test send
    // The provider's pace; with no limit the run never waits and reads nothing for it.
    PaceProfile pace;
    QString pictureDir; // campaign 1's picture; empty: the program's folder
    // Each Message-ID carries a tag of the database's key ring (ReturnKeyRing), so that reading
    // returns can tell a real delivery report; this is the key file of earlier versions the ring
    // imports. Empty: no tag.
    QString returnKeyPath;

    // The number the run's records carry.
    int campaignNumber() const;
    // The same, refusing a campaign of another number, which would be sent under a number not its own.
    int checkedCampaignNumber() const;
    // The campaign's revision it sends; 0: campaign 1, which has none.
    int revision() const { return campaign ? campaign->revision : 0; }
    // The accounts with MailRequireTls and MailCaFile applied.
    mailer::SmtpAccount smtpAccount() const;
    mailer::Pop3Account pop3Account() const;
    bool logsInToPop3First() const { return settings.pop3.port != 0; }
    QString server() const; // host:port
    QString sender() const; // the SMTP account, trimmed, as MAIL FROM gives it
    // The per-run limit read now; a text that is no whole number is a common::Error.
    int perRunLimitNow() const;
};

} // namespace campaign
