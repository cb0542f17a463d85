#include <delivery/ledger.h>

#include <store/lentcall.h>
#include <store/owntables.h>
#include <store/schema.h>

#include <mailer/smtp.h>

#include <QCoreApplication>
#include <QSysInfo>
#include <QList>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

constexpr qsizetype kStationBytes = 300;
constexpr qsizetype kServerBytes = 300;

QString userName()
{
    const QByteArray user = qgetenv("USER");
    return user.isEmpty() ? QString::number(::getuid()) : QString::fromLocal8Bit(user);
}

// "host|user|" without the process id: the part a run of this workstation shares.
QString stationPrefix()
{
    return QSysInfo::machineHostName() + u'|' + userName() + u'|';
}

bool processAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

void requireLedgerTables(store::Database &db)
{
    store::requireStep(db, store::step::kMessages);
    store::requireStep(db, store::step::kRunRevision);
}

MessageOutcome refusalOutcome(const common::Error &e)
{
    if (const auto *reply = dynamic_cast<const mailer::SmtpReplyError *>(&e))
        return {reply->code() / 100 == 4 ? 'D' : 'R', QString::fromLatin1(reply->command()), reply->code(),
                reply->reply().text()};
    return {'R', {}, 0, e.message()};
}

qint64 MessageLedger::takeId()
{
    if (m_nextId == m_endId) {
        constexpr int kBlock = 256;
        m_endId = m_db.queryValue(u"select gen_id(GEN_CMP_ENVIOS, %1) from RDB$DATABASE"_s.arg(kBlock)).toLongLong() + 1;
        m_nextId = m_endId - kBlock;
    }
    return m_nextId++;
}

void MessageLedger::insert(qint64 id, const MessageRow &row, char result)
{
    m_db.prepare(u"insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, CNPJ, NOME, EMAIL, DESTINATARIOS, ENVIADO_EM, "
                 "RESULTADO, MESSAGE_ID) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s)
        .execute({id, m_run, m_campaign, store::utf8Column(row.cnpj, 60), store::utf8Column(row.nome, 400),
                  store::utf8Column(row.email, 400), store::utf8Column(row.recipients, 1000), QDateTime::currentDateTime(),
                  QString(QChar::fromLatin1(result)), row.messageId.left(300)});
}

qint64 MessageLedger::inFlight(const MessageRow &row)
{
    return inFlight(row, takeId());
}

qint64 MessageLedger::inFlight(const MessageRow &row, qint64 id)
{
    insert(id, row, 'E');
    return id;
}

void MessageLedger::notSent(const MessageRow &row, const MessageOutcome &outcome)
{
    const qint64 id = takeId();
    MessageRow passed = row;
    // No message was made; the column still wants a unique key of its own.
    passed.messageId = "nao-enviado." + QByteArray::number(m_run) + '.' + QByteArray::number(id);
    insert(id, passed, outcome.result);
    settle(id, outcome);
}

void MessageLedger::noMailServer(const MessageRow &row, const QString &domain)
{
    notSent(row, {'N', {}, 0, u"domínio sem servidor de e-mail: "_s + domain});
}

void MessageLedger::invalid(const MessageRow &row)
{
    notSent(row, {'X', {}, 0, u"endereço inválido"_s});
}

void MessageLedger::settle(qint64 id, const MessageOutcome &o)
{
    // The reply is cut at 1,000 characters.
    const QString text = o.text.left(1000);
    const QString status = extendedStatus(text);
    m_db.prepare(u"update CMP_ENVIOS set RESULTADO = ?, RESPOSTA_EM = ?, COMANDO = ?, CODIGO = ?, STATUS_ESTENDIDO = ?, "
                 "TEXTO = ? where ID_EXECUCAO = ? and ID = ?"_s)
        .execute({QString(QChar::fromLatin1(o.result)), QDateTime::currentDateTime(),
                  o.command.isEmpty() ? QVariant() : QVariant(store::utf8Column(o.command, 20)),
                  o.code > 0 ? QVariant(o.code) : QVariant(), status.isEmpty() ? QVariant() : QVariant(status.toLatin1()),
                  text.isEmpty() ? QVariant() : QVariant(store::utf8Column(text, 4000)), m_run, id});
}

void MessageLedger::reopen(qint64 id)
{
    m_db.prepare(u"update CMP_ENVIOS set RESULTADO = 'E', ENVIADO_EM = ?, RESPOSTA_EM = null, COMANDO = null, "
                 "CODIGO = null, STATUS_ESTENDIDO = null, TEXTO = null where ID_EXECUCAO = ? and ID = ?"_s)
        .execute({QDateTime::currentDateTime(), m_run, id});
}

void MessageLedger::forget(qint64 id)
{
    m_db.prepare(u"delete from CMP_ENVIOS where ID_EXECUCAO = ? and ID = ?"_s).execute({m_run, id});
}

QString extendedStatus(const QString &replyText)
{
    static const QRegularExpression status(uR"(^\s*([245]\.\d{1,3}\.\d{1,3})\b)"_s);
    const QRegularExpressionMatch m = status.match(replyText);
    return m.hasMatch() ? m.captured(1) : QString();
}

QString thisStation()
{
    return stationPrefix() + QString::number(QCoreApplication::applicationPid());
}

int closeDeadRuns(store::Database &db, const QDateTime &now)
{
    const QString mine = stationPrefix();
    const QDateTime stale = now.addSecs(-3600);
    QList<qint64> dead;
    auto cursor = db.prepare(u"select ID, cast(ESTACAO as blob sub_type 0), ATUALIZADA_EM from CMP_ENVIO_EXECUCOES "
                             "where FIM is null"_s)
                      .open();
    store::Row row;
    while (cursor->fetch(row)) {
        const QString station = store::utf8Text(row.at(1));
        const QDateTime seen = row.at(2).toDateTime();
        const bool ours = station.startsWith(mine);
        const bool gone = ours && !processAlive(station.mid(mine.size()).toLongLong());
        if (gone || !seen.isValid() || seen < stale)
            dead << row.at(0).toLongLong();
    }
    cursor->close();
    // What the run's messages show is more recent than its last touch.
    const auto counted = [](const char *result) {
        return u"(select count(*) from CMP_ENVIOS e where e.ID_EXECUCAO = x.ID and e.RESULTADO = '%1')"_s.arg(
            QLatin1StringView(result));
    };
    store::Statement &close = db.prepare(
        u"update CMP_ENVIO_EXECUCOES x set FIM = coalesce(ATUALIZADA_EM, INICIO), FIM_MOTIVO = 'INTERROMPIDO', "
        "ACEITOS = %1, ADIADOS = %2, RECUSADOS = %3, NAO_CONFIRMADOS = %4, CANCELADOS = %5 "
        "where ID = ? and FIM is null"_s.arg(counted("A"), counted("D"), counted("R"), counted("U"), counted("C")));
    // The server may have the messages that were in flight: they stay recorded, never sent again.
    store::Statement &unconfirmed =
        db.prepare(u"update CMP_ENVIOS set RESULTADO = 'U' where ID_EXECUCAO = ? and RESULTADO = 'E'"_s);
    for (const qint64 id : std::as_const(dead)) {
        unconfirmed.execute({id});
        close.execute({id});
    }
    if (!dead.isEmpty())
        db.commitRetaining();
    return int(dead.size());
}

qint64 startRun(store::Database &db, const RunStart &start, common::EventPump *events)
{
    const qint64 id =
        db.queryValue(u"select gen_id(GEN_CMP_ENVIO_EXECUCOES, 1) from RDB$DATABASE"_s).toLongLong();
    const QDateTime now = QDateTime::currentDateTime();
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, SERVIDOR, CONTA, ESTACAO, ATUALIZADA_EM, "
               "REVISAO) values (?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
               {id, start.campaign, QString(QChar::fromLatin1(start.type)), now, store::utf8Column(start.server, kServerBytes),
                store::utf8Column(start.account, kServerBytes), store::utf8Column(thisStation(), kStationBytes), now,
                start.revision > 0 ? QVariant(start.revision) : QVariant()});
    store::commitBeside(db, events);
    return id;
}

void RunClock::touch(const RunCounts &n)
{
    if (m_sinceTouch.isValid() && m_sinceTouch.elapsed() < 60000)
        return;
    m_sinceTouch.start();
    m_db.prepare(u"update CMP_ENVIO_EXECUCOES set ATUALIZADA_EM = ?, LISTADOS = ?, JA_ENVIADOS = ?, BLOQUEADOS = ?, "
                 "ACEITOS = ?, ADIADOS = ?, RECUSADOS = ?, NAO_CONFIRMADOS = ?, CANCELADOS = ? where ID = ?"_s)
        .execute({QDateTime::currentDateTime(), n.listed, n.alreadySent, n.blocked, n.accepted, n.deferred, n.refused,
                  n.unconfirmed, n.cancelled, m_id});
}

void finishRun(store::Database &db, qint64 id, const QString &reason, const RunCounts &n)
{
    db.prepare(u"update CMP_ENVIO_EXECUCOES set FIM = ?, FIM_MOTIVO = ?, ATUALIZADA_EM = ?, LISTADOS = ?, "
               "JA_ENVIADOS = ?, BLOQUEADOS = ?, ACEITOS = ?, ADIADOS = ?, RECUSADOS = ?, NAO_CONFIRMADOS = ?, "
               "CANCELADOS = ? where ID = ?"_s)
        .execute({QDateTime::currentDateTime(), reason, QDateTime::currentDateTime(), n.listed, n.alreadySent,
                  n.blocked, n.accepted, n.deferred, n.refused, n.unconfirmed, n.cancelled, id});
}

} // namespace campaign
