#include <mailer/smtp.h>

#include <QHostInfo>
#include <QSysInfo>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Anything but a plain address could carry a line break, a parameter or a second address onto the
// wire.
void requirePlainAddress(const QString &address)
{
    if (!isPlainAddress(address))
        throw common::Error(u"Endereço de e-mail inválido: \"%1\""_s.arg(visibleText(address)));
}

void requirePlainEnvelope(const QString &sender, const MailAddressList &recipients)
{
    requirePlainAddress(sender);
    for (const MailAddress &recipient : recipients)
        requirePlainAddress(recipient.address);
}

// Doubles the dot that starts a line and makes sure the data ends with a line break, so that the
// terminating "." stands on a line of its own.
QByteArray dotStuffed(const QByteArray &message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 64 + 8);
    qsizetype from = 0;
    if (message.startsWith('.'))
        out.append('.');
    for (;;) {
        const qsizetype lineBreak = message.indexOf("\r\n.", from);
        if (lineBreak < 0)
            break;
        out.append(message.constData() + from, lineBreak + 2 - from);
        out.append('.');
        from = lineBreak + 2;
    }
    out.append(message.constData() + from, message.size() - from);
    if (!out.isEmpty() && !out.endsWith("\r\n"))
        out.append("\r\n");
    return out;
}

// The step a refused reply answered, as the operator reads it.
QString refusedStep(const QByteArray &command)
{
    if (command.isEmpty())
        return u"O servidor SMTP recusou a conexão na saudação:"_s;
    if (command == ".")
        return u"O servidor SMTP recusou a mensagem ao fim dos dados:"_s;
    return u"O servidor SMTP recusou %1:"_s.arg(QString::fromLatin1(command));
}

// The reply as it came: each line with its code.
QString asReceived(const SmtpReply &reply)
{
    if (reply.code == 0)
        return reply.lines.join(u'\n');
    QStringList lines;
    for (qsizetype i = 0; i < reply.lines.size(); ++i)
        lines << QString::number(reply.code) + QChar(i + 1 < reply.lines.size() ? u'-' : u' ') + reply.lines[i];
    return lines.join(u'\n').trimmed();
}

} // namespace

QString SmtpReply::text() const
{
    const QString joined = lines.join(u'\n').trimmed();
    if (joined.isEmpty())
        return QString::number(code);
    return joined;
}

SmtpReplyError::SmtpReplyError(const QByteArray &command, const SmtpReply &reply)
    : common::Error(refusedStep(command) + u'\n' + asReceived(reply)), m_command(command), m_reply(reply)
{
}

SmtpClient::SmtpClient(LineTransport &transport, const SmtpTimeouts &timeouts)
    : m_transport(transport), m_timeouts(timeouts)
{
    setEndAwaited(false);
}

// Only a message's end can leave the server holding a message the client does not know about: the
// wait for its reply is the one a stop lets run on for the grace. Anything else is cut at once.
void SmtpClient::setEndAwaited(bool awaited)
{
    if (awaited)
        m_transport.setStopGrace(m_timeouts.stopGrace, m_endAwaitedNotice);
    else
        m_transport.setStopGrace(milliseconds(0));
}

QString SmtpClient::defaultLocalHostName()
{
    QString name = QSysInfo::machineHostName();
    if (name.isEmpty())
        name = QHostInfo::localHostName();
    if (name.isEmpty())
        name = u"localhost"_s;
    return name;
}

bool SmtpClient::isOpen() const
{
    return m_transport.isOpen();
}

SmtpReply SmtpClient::readReply(milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    SmtpReply reply;
    qsizetype bytes = 0;
    for (;;) {
        const QByteArray line = m_transport.readLine(deadline);
        bytes += line.size() + 2;
        if (bytes > kMaxReplyBytes) {
            closeTransport();
            throw NetworkError(u"Servidor %1 enviou uma resposta com mais de %2 bytes"_s.arg(m_server).arg(kMaxReplyBytes));
        }
        const bool coded = line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2])
                           && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!coded) {
            reply.lines << QString::fromUtf8(line);
            return reply;
        }
        if (reply.lines.isEmpty())
            reply.code = line.left(3).toInt();
        reply.lines << QString::fromUtf8(line.mid(4));
        if (line.size() == 3 || line[3] == ' ')
            return reply;
    }
}

SmtpReply SmtpClient::command(const QByteArray &line, milliseconds timeout)
{
    m_transport.writeLine(line, m_timeouts.other);
    return readReply(timeout);
}

void SmtpClient::open(const SmtpAccount &account, const QString &localHostName)
{
    setEndAwaited(false);
    m_capabilities.clear();
    m_encrypted = false;
    m_authenticated = false;
    m_envelopeOwed = false;
    m_endOwed = false;
    m_inData = false;
    try {
        m_server = u"%1:%2"_s.arg(account.host).arg(account.port);
        m_transport.connectToHost(account.host, account.port, m_timeouts.connect);
        const SmtpReply greeting = readReply(m_timeouts.greeting);
        m_greeting = greeting;
        if (greeting.code != 220) {
            closeTransport();
            throw SmtpReplyError("", greeting);
        }
        greet(localHostName);
        if (account.tls.require && !hasCapability(u"STARTTLS"_s)) {
            closeTransport();
            throw common::Error(u"Servidor %1:%2 não oferece STARTTLS e a configuração MailRequireTls exige TLS: "
                                "a conexão foi encerrada antes de qualquer senha ser enviada"_s.arg(account.host)
                                    .arg(account.port));
        }
        if (hasCapability(u"STARTTLS"_s)) {
            const SmtpReply ready = command("STARTTLS", m_timeouts.other);
            if (ready.code != 220) {
                closeTransport();
                throw SmtpReplyError("STARTTLS", ready);
            }
            m_transport.startTls(m_timeouts.other);
            m_encrypted = true;
            greet(localHostName);
        }
    } catch (const NetworkError &) {
        closeTransport();
        throw;
    }
    authenticate(account);
}

void SmtpClient::greet(const QString &localHostName)
{
    const QByteArray name = localHostName.toUtf8();
    m_capabilities.clear();
    m_pipelining = false;
    const SmtpReply ehlo = command("EHLO " + name, m_timeouts.other);
    if (ehlo.code == 250) {
        m_capabilities = ehlo.lines.mid(1);
        m_pipelining = hasCapability(u"PIPELINING"_s);
        return;
    }
    const SmtpReply helo = command("HELO " + name, m_timeouts.other);
    if (helo.code != 250) {
        closeTransport();
        throw SmtpReplyError("HELO", helo);
    }
}

bool SmtpClient::hasCapability(const QString &keyword) const
{
    for (const QString &line : m_capabilities) {
        if (line.section(u' ', 0, 0, QString::SectionSkipEmpty).compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool SmtpClient::offersAuthMechanism(const QString &mechanism) const
{
    for (const QString &line : m_capabilities) {
        QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString keyword = words.takeFirst();
        if (keyword.compare(u"AUTH"_s, Qt::CaseInsensitive) != 0) {
            // Servers written before RFC 4954 announce "AUTH=LOGIN PLAIN".
            if (!keyword.startsWith(u"AUTH="_s, Qt::CaseInsensitive))
                continue;
            words.prepend(keyword.mid(5));
        }
        for (const QString &word : std::as_const(words)) {
            if (word.compare(mechanism, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

void SmtpClient::authenticate(const SmtpAccount &account)
{
    if (account.userName.isEmpty() || !offersAuthMechanism(u"LOGIN"_s))
        return;
    const SmtpReply start = command("AUTH LOGIN", m_timeouts.other);
    if (start.code != 334)
        throw SmtpReplyError("AUTH", start);
    const SmtpReply afterUser = command(account.userName.toUtf8().toBase64(), m_timeouts.other);
    if (afterUser.code == 334) {
        const SmtpReply afterPassword = command(account.password.toUtf8().toBase64(), m_timeouts.other);
        if (afterPassword.code != 235)
            throw SmtpReplyError("AUTH", afterPassword);
    } else if (afterUser.code != 235) {
        throw SmtpReplyError("AUTH", afterUser);
    }
    m_authenticated = true;
}

void SmtpClient::refuse(const QByteArray &verb, const SmtpReply &reply)
{
    try {
        command("RSET", m_timeouts.other);
    } catch (const NetworkError &) {
        // Servers often hang up after a refusal; the refusal is what the operator must see.
        closeTransport();
    }
    throw SmtpReplyError(verb, reply);
}

void SmtpClient::runCommitPoint(const std::function<void()> &commitPoint)
{
    if (!commitPoint)
        return;
    try {
        commitPoint();
    } catch (...) {
        // Without its end the server discards the message; closing is the one way out of DATA.
        closeTransport();
        throw;
    }
}

// DATA on its own: written, then the commit point, then its reply.
void SmtpClient::sendData(const std::function<void()> &commitPoint)
{
    m_transport.writeLine("DATA", m_timeouts.other);
    runCommitPoint(commitPoint);
    const SmtpReply reply = readReply(m_timeouts.dataInitiation);
    if (reply.code != 354)
        refuse("DATA", reply);
    m_inData = true;
}

// RFC 2920: the envelope in one write, its replies read in order. DATA joins the group only for a
// single recipient: with several, a server that accepted one of them answers DATA with 354, and the
// data phase could then only be left by delivering an empty message to the accepted ones.
static QByteArray envelopeGroup(const QByteArray &sender, const MailAddressList &recipients, bool withData)
{
    QByteArray group = "RSET\r\nMAIL FROM:<" + sender + ">\r\n";
    for (const MailAddress &recipient : recipients)
        group += "RCPT TO:<" + recipient.address.toUtf8() + ">\r\n";
    if (withData)
        group += "DATA\r\n";
    return group;
}

void SmtpClient::sendEnvelopePipelined(const QByteArray &sender, const MailAddressList &recipients,
                                       const std::function<void()> &commitPoint)
{
    const bool dataInGroup = recipients.size() <= 1;
    m_transport.write(envelopeGroup(sender, recipients, dataInGroup), m_timeouts.other);
    if (dataInGroup)
        runCommitPoint(commitPoint);
    readPipelinedReplies(recipients.size(), dataInGroup);
    if (!dataInGroup)
        sendData(commitPoint);
}

void SmtpClient::readPipelinedReplies(qsizetype recipients, bool dataInGroup)
{
    readReply(m_timeouts.other); // RSET: any answer will do
    QByteArray refusedVerb;
    SmtpReply refusal;
    SmtpReply reply = readReply(m_timeouts.mailFrom);
    if (reply.code != 250) {
        refusedVerb = "MAIL";
        refusal = reply;
    }
    bool recipientAccepted = false;
    for (qsizetype i = 0; i < recipients; ++i) {
        reply = readReply(m_timeouts.rcptTo);
        if (reply.code == 250 || reply.code == 251) {
            recipientAccepted = true;
        } else if (refusedVerb.isEmpty()) {
            refusedVerb = "RCPT";
            refusal = reply;
        }
    }
    if (!dataInGroup) {
        if (!refusedVerb.isEmpty())
            refuse(refusedVerb, refusal);
        return;
    }
    reply = readReply(m_timeouts.dataInitiation);
    if (refusedVerb.isEmpty()) {
        if (reply.code != 354)
            refuse("DATA", reply);
        m_inData = true;
        return;
    }
    if (reply.code == 354) {
        // DATA was taken although the envelope was refused. With no recipient accepted an empty
        // message reaches nobody; otherwise only dropping the connection delivers nothing.
        if (recipientAccepted) {
            closeTransport();
            throw SmtpReplyError(refusedVerb, refusal);
        }
        m_transport.write(".\r\n", m_timeouts.dataBlock);
        readReply(m_timeouts.dataTermination);
    }
    refuse(refusedVerb, refusal);
}

void SmtpClient::send(const QString &fromAddress, const MailAddressList &recipients, const QByteArray &message,
                      const std::function<void()> &commitPoint)
{
    const QString sender = fromAddress.trimmed();
    requirePlainEnvelope(sender, recipients);
    if (!m_transport.isOpen())
        throw NetworkError(m_server.isEmpty() ? u"Sem conexão com o servidor SMTP"_s
                                               : u"Sem conexão com o servidor SMTP %1"_s.arg(m_server));

    try {
        if (m_pipelining) {
            sendEnvelopePipelined(sender.toUtf8(), recipients, commitPoint);
        } else {
            command("RSET", m_timeouts.other);
            SmtpReply reply = command("MAIL FROM:<" + sender.toUtf8() + '>', m_timeouts.mailFrom);
            if (reply.code != 250)
                refuse("MAIL", reply);
            for (const MailAddress &recipient : recipients) {
                reply = command("RCPT TO:<" + recipient.address.toUtf8() + '>', m_timeouts.rcptTo);
                if (reply.code != 250 && reply.code != 251)
                    refuse("RCPT", reply);
            }
            sendData(commitPoint);
        }
    } catch (const NetworkError &) {
        closeTransport();
        throw;
    }
    writeMessage(message);
    readEndReply();
}

void SmtpClient::writeEnvelope(const QString &fromAddress, const MailAddressList &recipients)
{
    const QString sender = fromAddress.trimmed();
    requirePlainEnvelope(sender, recipients);
    if (!canChain(recipients) || m_envelopeOwed || m_inData)
        throw std::logic_error("writeEnvelope out of order");
    if (!m_transport.isOpen())
        throw NetworkError(m_server.isEmpty() ? u"Sem conexão com o servidor SMTP"_s
                                               : u"Sem conexão com o servidor SMTP %1"_s.arg(m_server));
    try {
        m_transport.write(envelopeGroup(sender.toUtf8(), recipients, true), m_timeouts.other);
    } catch (const NetworkError &) {
        closeTransport();
        throw;
    }
    m_envelopeOwed = true;
}

void SmtpClient::readEnvelopeReplies()
{
    if (!m_envelopeOwed || m_endOwed)
        throw std::logic_error("readEnvelopeReplies out of order");
    m_envelopeOwed = false;
    try {
        readPipelinedReplies(1, true);
    } catch (const NetworkError &) {
        closeTransport();
        throw;
    }
}

void SmtpClient::writeMessage(const QByteArray &message)
{
    if (!m_inData)
        throw std::logic_error("writeMessage without an accepted DATA");
    m_inData = false;
    try {
        // One write for the whole message and its end mark keeps the system calls few. A write
        // that fails leaves the end mark unsent (it is the last thing in the buffer).
        m_transport.write(dotStuffed(message) + ".\r\n", m_timeouts.dataBlock);
    } catch (const NetworkError &) {
        closeTransport();
        throw;
    }
    m_endOwed = true;
    setEndAwaited(true);
}

void SmtpClient::readEndReply()
{
    if (!m_endOwed)
        throw std::logic_error("readEndReply without a message end");
    m_endOwed = false;
    SmtpReply reply;
    try {
        reply = readReply(m_timeouts.dataTermination);
    } catch (const NetworkError &e) {
        closeTransport();
        throw UnconfirmedDeliveryError(e.message());
    }
    setEndAwaited(false);
    m_endReply = reply;
    if (reply.code == 250)
        return;
    if (m_envelopeOwed)
        throw SmtpReplyError(".", reply);
    refuse(".", reply);
}

void SmtpClient::abandon()
{
    closeTransport();
}

void SmtpClient::closeTransport()
{
    // Replies owed stay owed: reading them now fails, as it should.
    m_inData = false;
    m_transport.close();
    setEndAwaited(false);
}

void SmtpClient::quit()
{
    // QUIT would be taken for message data, or for a reply's answer.
    if (m_transport.isOpen() && !m_inData && !m_envelopeOwed && !m_endOwed) {
        try {
            command("QUIT", m_timeouts.other);
        } catch (const NetworkError &) {
        }
    }
    closeTransport();
    m_envelopeOwed = false;
    m_endOwed = false;
}

} // namespace mailer
