#include <mailer/pop3.h>

#include <QDeadlineTimer>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

namespace {

// A line of the listing is "number size"; anything longer is not one.
constexpr qsizetype kMaxListLine = 200;

} // namespace

QList<Pop3MessageInfo> Pop3Client::list(int maxMessages)
{
    expectOk("LIST");
    const QDeadlineTimer deadline(m_timeout);
    QList<Pop3MessageInfo> out;
    for (;;) {
        const QByteArray line = m_transport.readLine(deadline);
        if (line == ".")
            return out;
        if (out.size() >= maxMessages)
            throw Pop3ReplyError(u"The mailbox lists more than %1 messages"_s.arg(maxMessages));
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool numberOk = false;
        bool sizeOk = false;
        Pop3MessageInfo info;
        if (line.size() <= kMaxListLine && fields.size() >= 2) {
            info.number = fields[0].toInt(&numberOk);
            info.size = fields[1].toLongLong(&sizeOk);
        }
        if (!numberOk || !sizeOk || info.number < 1 || info.size < 0)
            throw Pop3ReplyError(u"Unexpected line in the message listing: %1"_s.arg(QString::fromUtf8(line.left(kMaxListLine))));
        out << info;
    }
}

std::optional<QByteArray> Pop3Client::retrieve(int number, qsizetype maxBytes)
{
    expectOk("RETR " + QByteArray::number(number));
    const QDeadlineTimer deadline(m_timeout);
    QByteArray message;
    bool tooBig = false;
    for (;;) {
        QByteArray line = m_transport.readLine(deadline);
        if (line == ".")
            break;
        if (tooBig)
            continue;
        if (line.startsWith('.'))
            line.remove(0, 1);
        if (message.size() + line.size() + 2 > maxBytes) {
            tooBig = true;
            message = QByteArray();
            continue;
        }
        message += line;
        message += "\r\n";
    }
    if (tooBig)
        return std::nullopt;
    return message;
}

void Pop3Client::markDeleted(int number)
{
    expectOk("DELE " + QByteArray::number(number));
}

void Pop3Client::commitQuit()
{
    try {
        expectOk("QUIT");
    } catch (const common::Error &) {
        m_transport.close();
        throw;
    }
    m_transport.close();
}

} // namespace mailer
