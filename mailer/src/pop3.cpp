/*
 * Drives a POP3 session from connection to sign-off over a line transport. open() reads the
 * greeting, asks for the capabilities, switches to TLS when the server offers it and then signs
 * in. The capability list it leaves behind tells later calls which optional commands the server
 * knows. Single commands go through command(), and expectOk() turns a refusal into an exception.
 */
#include <mailer/pop3.h>

#include "pop3reply.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

using pop3reply::isOk;
using pop3reply::refusalText;

Pop3Client::Pop3Client(LineTransport &transport, milliseconds timeout)
    : m_transport(transport), m_timeout(timeout)
{
}

bool Pop3Client::isOpen() const
{
    return m_transport.isOpen();
}

QByteArray Pop3Client::command(const QByteArray &line)
{
    m_transport.writeLine(line, m_timeout);
    return m_transport.readLine(QDeadlineTimer(m_timeout));
}

QByteArray Pop3Client::expectOk(const QByteArray &line)
{
    const QByteArray reply = command(line);
    if (!isOk(reply))
        throw Pop3ReplyError(refusalText(line.split(' ').constFirst(), reply));
    return reply;
}

std::pair<int, qint64> Pop3Client::stat()
{
    // The reply "+OK 3 1200" splits into three words and gives {3, 1200}; a missing or unreadable
    // number becomes 0.
    const QList<QByteArray> words = expectOk("STAT").simplified().split(' ');
    return {words.value(1).toInt(), words.value(2).toLongLong()};
}

bool Pop3Client::hasCapability(const QString &keyword) const
{
    return std::any_of(m_capabilities.cbegin(), m_capabilities.cend(), [&keyword](const QString &line) {
        return line.section(u' ', 0, 0, QString::SectionSkipEmpty).compare(keyword, Qt::CaseInsensitive) == 0;
    });
}

void Pop3Client::readCapabilities()
{
    m_capabilities.clear();
    m_transport.writeLine("CAPA", m_timeout);
    // The whole listing shares one deadline and one size bound.
    const QDeadlineTimer deadline(m_timeout);
    const QByteArray status = m_transport.readLine(deadline);
    // A refused CAPA leaves the list empty, which reads as no optional command offered.
    if (!isOk(status))
        return;
    // The two extra bytes stand for the line break that readLine() leaves off.
    qsizetype bytes = status.size() + 2;
    for (;;) {
        QByteArray line = m_transport.readLine(deadline);
        bytes += line.size() + 2;
        if (bytes > kMaxReplyBytes)
            throw NetworkError(u"Servidor %1 enviou uma lista de capacidades (CAPA) com mais de %2 bytes"_s.arg(m_server).arg(kMaxReplyBytes));
        if (line == ".")
            return;
        if (line.startsWith('.'))
            line.remove(0, 1);
        m_capabilities << QString::fromUtf8(line);
    }
}

void Pop3Client::open(const Pop3Account &account)
{
    m_capabilities.clear();
    m_encrypted = false;
    try {
        m_server = u"%1:%2"_s.arg(account.host).arg(account.port);
        m_transport.connectToHost(account.host, account.port, m_timeout);
        const QByteArray greeting = m_transport.readLine(QDeadlineTimer(m_timeout));
        if (!isOk(greeting))
            throw Pop3ReplyError(refusalText({}, greeting));
        readCapabilities();
        const bool offersTls = hasCapability(u"STLS"_s);
        if (account.tls.require && !offersTls)
            throw common::Error(u"Servidor %1:%2 não oferece STLS e a configuração MailRequireTls exige TLS: "
                                "a conexão foi encerrada antes de qualquer senha ser enviada"_s.arg(account.host)
                                    .arg(account.port));
        // TLS is taken whenever it is offered, required or not, and a refused STLS ends the
        // attempt before the user name is sent.
        if (offersTls) {
            expectOk("STLS");
            m_transport.startTls(m_timeout);
            m_encrypted = true;
            // What the server announced before TLS is dropped and asked for again over the
            // encrypted connection.
            readCapabilities();
        }
        expectOk("USER " + account.userName.toUtf8());
        expectOk("PASS " + account.password.toUtf8());
    } catch (const common::Error &) {
        m_transport.close();
        throw;
    }
}

// The reply is not judged and a lost connection is ignored; commitQuit() reports both.
void Pop3Client::quit()
{
    if (!m_transport.isOpen())
        return;
    try {
        command("QUIT");
    } catch (const NetworkError &) {
    }
    m_transport.close();
}

} // namespace mailer
