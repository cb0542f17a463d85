#pragma once

#include <mailer/linetransport.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One step of a scripted server: the line the client must send and the lines the server answers.
struct Exchange {
    QByteArray expect;
    QList<QByteArray> reply;
    bool hangUp = false; // the server drops the connection after its reply
};

// An in-memory server that answers from a script. It records what the client did in `log`: every
// command line (the message data excepted), "<connect host:port>", "<tls>" and "<close>".
// A line that does not match the next step is logged and gets no answer, which the client sees
// as a time-out.
class ScriptedTransport : public mailer::LineTransport {
public:
    ScriptedTransport(QList<QByteArray> greeting, QList<Exchange> script)
        : m_greeting(std::move(greeting)), m_script(std::move(script))
    {
    }

    QStringList log;
    QByteArray data; // the bytes between DATA and "." as they came, still dot-stuffed
    bool failTls = false;

    bool scriptDone() const { return m_next == m_script.size(); }

    void connectToHost(const QString &host, quint16 port, mailer::milliseconds) override
    {
        log << QStringLiteral("<connect %1:%2>").arg(host).arg(port);
        m_open = true;
        m_broken = false;
        m_replies = m_greeting;
    }

    void writeLine(const QByteArray &line, mailer::milliseconds timeout) override { write(line + "\r\n", timeout); }

    void write(const QByteArray &bytes, mailer::milliseconds) override
    {
        if (!m_open || m_broken)
            throw mailer::NetworkError(QStringLiteral("The remote host closed the connection"));
        m_pending += bytes;
        qsizetype end;
        while ((end = m_pending.indexOf("\r\n")) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 2);
            if (m_inData && line != ".")
                data += line + "\r\n";
            else
                answer(line);
        }
    }

    QByteArray readLine(mailer::milliseconds) override
    {
        if (m_replies.isEmpty())
            throw mailer::NetworkError(m_broken ? QStringLiteral("The remote host closed the connection")
                                                : QStringLiteral("No answer from the server"));
        return m_replies.takeFirst();
    }

    void startTls(mailer::milliseconds) override
    {
        log << QStringLiteral("<tls>");
        if (failTls) {
            m_broken = true;
            throw mailer::NetworkError(QStringLiteral("TLS handshake failed"));
        }
    }

    bool isOpen() const override { return m_open; }

    void close() override
    {
        if (m_open)
            log << QStringLiteral("<close>");
        m_open = false;
    }

private:
    void answer(const QByteArray &line)
    {
        log << QString::fromUtf8(line);
        m_inData = false;
        if (m_next >= m_script.size() || m_script[m_next].expect != line)
            return;
        const Exchange &step = m_script[m_next++];
        m_replies += step.reply;
        m_broken = step.hangUp;
        m_inData = line == "DATA" && !step.reply.isEmpty() && step.reply.last().startsWith("354");
    }

    QList<QByteArray> m_greeting;
    QList<Exchange> m_script;
    qsizetype m_next = 0;
    QList<QByteArray> m_replies;
    QByteArray m_pending;
    bool m_open = false;
    bool m_broken = false;
    bool m_inData = false;
};
