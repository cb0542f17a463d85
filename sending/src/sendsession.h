#pragma once

#include "outgoing.h"

#include <sending/sendrun.h>

#include <deque>
#include <memory>
#include <optional>

namespace campaign::sending {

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

// One SMTP connection of a run: its transport, its client with the pipeline, and the messages it
// owes replies for.
struct SendSession {
    int number = 1; // the log's "Conexão 2 de 4"
    std::unique_ptr<mailer::LineTransport> transport;
    std::unique_ptr<mailer::SmtpClient> client;
    std::optional<Outgoing> current; // its end is out and its reply owed
    std::optional<Outgoing> chained; // its envelope is out and its record stored
    QString awaited;                 // whose message's end is out and unanswered
    QString lossText;                // what closed it, for the log of its reconnect
    int opened = 0;                  // sessions the run had opened when this one was
    bool ended = false;              // its reconnect failed: it left the run
    LossesAfterTheEnd losses;

    mailer::SmtpClient &smtp() const { return *client; }
    bool isOpen() const { return client && client->isOpen(); }
    // A message lost before is lost again only on a session opened since: one older went down with the
    // same outage, and the message goes on to a session that is opened afresh.
    bool losesAgain(const Outgoing &o) const { return o.lostAfter >= 0 && opened > o.lostAfter; }
};

// The connections of one run, as its plan names them: the POP3 log-in before sending and the SMTP
// sessions. Whatever was opened is closed however the run ends.
class Connections {
public:
    Connections(SendRunContext &c, const RunPlan &plan);
    ~Connections();
    Connections(const Connections &) = delete;
    Connections &operator=(const Connections &) = delete;

    // The POP3 log-in, when the plan has one; false when the connection is not open after it.
    bool logInToPop3();
    // Opens the session, or opens it again, with log-in; an error when it cannot be.
    void open(SendSession &session);
    enum class Reopened { Open, Stopped, Refused };
    // One reconnect for a loss: Refused with why when the server cannot be reached or will not take the
    // run's messages, Stopped when a stop cut it.
    Reopened reopen(SendSession &session, QString &why);
    // The sessions a run sends over, the first already made; the others are made here, not yet open.
    std::deque<SendSession> &sessions(int total);
    SendSession &first() { return m_sessions.front(); }
    void close();

private:
    SendRunContext &m_c;
    const RunPlan &m_plan;
    std::unique_ptr<mailer::LineTransport> m_pop3Transport;
    std::unique_ptr<mailer::Pop3Client> m_pop3;
    std::deque<SendSession> m_sessions; // a deque: a session's notice keeps a reference into it
};

} // namespace campaign::sending
