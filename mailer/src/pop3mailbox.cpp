/*
 * Carries out the mailbox side of a POP3 session: listing messages, fetching them, marking them
 * deleted and ending the session. Both listings run through one reader that handles the end mark
 * and the message limit, while a callback parses each line. Fetching is split into writing RETR
 * and reading its reply, so several requests can be written ahead and their messages read
 * afterwards in the same order. Deletions are only marks until the session ends with QUIT.
 */
#include <mailer/pop3.h>

#include "pop3reply.h"

#include <QDeadlineTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

using pop3reply::isOk;
using pop3reply::refusalText;

namespace {

// A line of the listing is "number size"; anything longer is not one.
constexpr qsizetype kMaxListLine = 200;
// Pipelined commands per write: their replies are a few bytes each, far below what the connection
// buffers, so the server never blocks on writing while we are still writing.
constexpr qsizetype kPipelineGroup = 100;

} // namespace

void Pop3Client::readListing(const QByteArray &command, int maxMessages,
                             const std::function<void(const QByteArray &)> &take)
{
    expectOk(command);
    // One deadline spans the whole listing, so a server that trickles out lines cannot renew the
    // wait with each of them.
    const QDeadlineTimer deadline(m_timeout);
    for (int lines = 0;; ++lines) {
        const QByteArray line = m_transport.readLine(deadline);
        // The end mark is tested before the limit, so a listing of exactly maxMessages passes:
        // with a limit of 2, the "." arrives at lines == 2 and returns, while a third entry there
        // raises.
        if (line == ".")
            return;
        if (lines >= maxMessages)
            throw Pop3ReplyError(u"A caixa postal lista mais de %1 mensagens"_s.arg(maxMessages));
        take(line);
    }
}

QList<Pop3MessageInfo> Pop3Client::list(int maxMessages)
{
    QList<Pop3MessageInfo> out;
    readListing("LIST", maxMessages, [&out](const QByteArray &line) {
        // Repeated blanks are tolerated, and so is text after the size: "1  120 x" gives number 1
        // and size 120.
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool numberOk = false;
        bool sizeOk = false;
        Pop3MessageInfo info;
        if (line.size() <= kMaxListLine && fields.size() >= 2) {
            info.number = fields[0].toInt(&numberOk);
            info.size = fields[1].toLongLong(&sizeOk);
        }
        // An overlong or short line never reaches the conversions, so both flags are still false
        // and it is refused here. Size 0 is accepted.
        if (!numberOk || !sizeOk || info.number < 1 || info.size < 0)
            throw Pop3ReplyError(u"Linha inesperada na lista de mensagens (LIST):\n%1"_s.arg(QString::fromUtf8(line.left(kMaxListLine))));
        out << info;
    });
    return out;
}

bool Pop3Client::hasUidl() const
{
    return hasCapability(u"UIDL"_s);
}

QList<Pop3UniqueId> Pop3Client::uniqueIds(int maxMessages)
{
    QList<Pop3UniqueId> out;
    readListing("UIDL", maxMessages, [&out](const QByteArray &line) {
        const QList<QByteArray> fields = line.split(' ');
        bool numberOk = false;
        Pop3UniqueId entry;
        // Stricter than LIST: a doubled blank or a third field changes the field count and the
        // line is refused.
        if (line.size() <= kMaxListLine && fields.size() == 2) {
            entry.number = fields[0].toInt(&numberOk);
            entry.id = fields[1];
        }
        // all_of is true for an empty id, hence the separate isEmpty() test below. The limits are
        // those of RFC 1939: 1 to 70 characters from 0x21 to 0x7E.
        const bool printable = std::all_of(entry.id.cbegin(), entry.id.cend(), [](char c) { return c > 0x20 && c < 0x7f; });
        if (!numberOk || entry.number < 1 || entry.id.isEmpty() || entry.id.size() > 70 || !printable)
            throw Pop3ReplyError(u"Linha inesperada na lista de identificadores (UIDL):\n%1"_s.arg(
                QString::fromUtf8(line.left(kMaxListLine))));
        out << entry;
    });
    return out;
}

QByteArray Pop3Client::retrieve(int number, qsizetype maxBytes)
{
    requestMessage(number);
    return readMessage(maxBytes);
}

// Only writes the command. Each request needs its own readMessage() before any other command reads
// a reply, or that command would take this one's status line as its answer.
void Pop3Client::requestMessage(int number)
{
    m_transport.writeLine("RETR " + QByteArray::number(number), m_timeout);
}

void Pop3Client::requestMessages(const QList<int> &numbers)
{
    QByteArray lines;
    for (const int number : numbers)
        lines += "RETR " + QByteArray::number(number) + "\r\n";
    if (!lines.isEmpty())
        m_transport.write(lines, m_timeout);
}

QByteArray Pop3Client::readMessage(qsizetype maxBytes)
{
    QDeadlineTimer deadline(m_timeout);
    const QByteArray status = m_transport.readLine(deadline);
    if (!isOk(status))
        throw Pop3ReplyError(refusalText("RETR", status));
    // The body gets a fresh time allowance, shared by all its lines; the wait for the status line
    // does not count against it.
    deadline.setRemainingTime(m_timeout);
    QByteArray message;
    const auto tooLarge = [this, maxBytes]() {
        // Whatever else the server has of it is not read: a message that never ends would otherwise
        // hold the session for ever.
        m_transport.close();
        return Pop3MessageTooLargeError(u"A mensagem tem mais de %1 bytes; a sessão foi encerrada"_s.arg(maxBytes));
    };
    for (;;) {
        // Message lines may be longer than a reply line (RFC 5322 only asks for 998); the message's own
        // cap bounds them.
        QByteArray line;
        try {
            line = m_transport.readLine(deadline, std::max(kMaxReplyLineBytes, maxBytes - message.size()));
        } catch (const LineTooLongError &) {
            throw tooLarge();
        }
        if (line == ".")
            break;
        // Undoes the server's dot-stuffing: ".." becomes ".". This has to follow the end mark
        // test, which looks at the line as it was sent.
        if (line.startsWith('.'))
            line.remove(0, 1);
        // The 2 is the CR LF appended below. With maxBytes 10 and 4 bytes held, a line of 4 just
        // fits and one of 5 raises. It also keeps the room left, passed to readLine() above, from
        // going negative.
        if (message.size() + line.size() + 2 > maxBytes)
            throw tooLarge();
        message += line;
        message += "\r\n";
    }
    return message;
}

void Pop3Client::markDeleted(int number)
{
    expectOk("DELE " + QByteArray::number(number));
}

bool Pop3Client::hasPipelining() const
{
    return hasCapability(u"PIPELINING"_s);
}

void Pop3Client::markDeleted(const QList<int> &numbers)
{
    if (!hasPipelining()) {
        for (const int number : numbers)
            markDeleted(number);
        return;
    }
    // 250 numbers go out as groups of 100, 100 and 50, each group's replies being read before the
    // next is written.
    for (qsizetype from = 0; from < numbers.size(); from += kPipelineGroup) {
        const qsizetype to = std::min(numbers.size(), from + kPipelineGroup);
        QByteArray group;
        for (qsizetype i = from; i < to; ++i)
            group += "DELE " + QByteArray::number(numbers[i]) + "\r\n";
        m_transport.write(group, m_timeout);
        const QDeadlineTimer deadline(m_timeout);
        // The first refusal is kept while the rest of the group's replies are read, so none is
        // left over for a later command. The other messages of that group may be marked by then;
        // later groups are not sent.
        std::optional<QString> refusal;
        for (qsizetype i = from; i < to; ++i) {
            const QByteArray reply = m_transport.readLine(deadline);
            if (!isOk(reply) && !refusal)
                refusal = refusalText("DELE", reply);
        }
        if (refusal)
            throw Pop3ReplyError(*refusal);
    }
}

// The server removes the marked messages only on QUIT, so unlike a plain goodbye a failure here is
// passed on to the caller. The connection is closed either way.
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
