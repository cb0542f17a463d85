#include <campaign/ledger.h>

#include "owntables.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <QList>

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

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does, under
// another user. Zero and negative numbers are refused because kill() takes them for process
// groups, and an unreadable id in the station text arrives here as 0.
bool processAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

void ensureLedgerTables(store::Database &db)
{
    db.ensureConnection();
    ensureOwnTable(db, u"CMP_ENVIO_EXECUCOES"_s,
                   u"CREATE TABLE CMP_ENVIO_EXECUCOES (ID BIGINT NOT NULL, CAMPANHA INTEGER NOT NULL, "
                   "TIPO CHAR(1) DEFAULT 'N' NOT NULL, INICIO TIMESTAMP NOT NULL, FIM TIMESTAMP, FIM_MOTIVO VARCHAR(12), "
                   "SERVIDOR VARCHAR(300), CONTA VARCHAR(300), ESTACAO VARCHAR(300), ATUALIZADA_EM TIMESTAMP, "
                   "LISTADOS INTEGER DEFAULT 0, JA_ENVIADOS INTEGER DEFAULT 0, BLOQUEADOS INTEGER DEFAULT 0, "
                   "ACEITOS INTEGER DEFAULT 0, ADIADOS INTEGER DEFAULT 0, RECUSADOS INTEGER DEFAULT 0, "
                   "NAO_CONFIRMADOS INTEGER DEFAULT 0, CANCELADOS INTEGER DEFAULT 0, "
                   "CONSTRAINT PK_CMP_ENVIO_EXECUCOES PRIMARY KEY (ID))"_s,
                   u"guarda cada execução do envio"_s);
    if (db.queryValue(u"select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = 'GEN_CMP_ENVIO_EXECUCOES'"_s).isNull()) {
        try {
            db.execute(u"CREATE GENERATOR GEN_CMP_ENVIO_EXECUCOES"_s);
            db.commitRetaining();
        } catch (const store::DbError &) {
            // Another workstation made it first.
            if (db.queryValue(u"select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = 'GEN_CMP_ENVIO_EXECUCOES'"_s)
                    .isNull())
                throw;
        }
    }
}

// The process id has to come last, since closeDeadRuns reads it as all that follows the prefix.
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
        const QString station = QString::fromUtf8(row.at(1).toByteArray());
        const QDateTime seen = row.at(2).toDateTime();
        const bool ours = station.startsWith(mine);
        const bool gone = ours && !processAlive(station.mid(mine.size()).toLongLong());
        if (gone || !seen.isValid() || seen < stale)
            dead << row.at(0).toLongLong();
    }
    cursor->close();
    store::Statement &close = db.prepare(u"update CMP_ENVIO_EXECUCOES set FIM = coalesce(ATUALIZADA_EM, INICIO), "
                                         "FIM_MOTIVO = 'INTERROMPIDO' where ID = ? and FIM is null"_s);
    for (const qint64 id : std::as_const(dead))
        close.execute({id});
    if (!dead.isEmpty())
        db.commitRetaining();
    return int(dead.size());
}

qint64 startRun(store::Database &db, const RunStart &start)
{
    const qint64 id =
        db.queryValue(u"select gen_id(GEN_CMP_ENVIO_EXECUCOES, 1) from RDB$DATABASE"_s).toLongLong();
    const QDateTime now = QDateTime::currentDateTime();
    // ATUALIZADA_EM is filled from the start, because closeDeadRuns takes a run without it for
    // dead.
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, SERVIDOR, CONTA, ESTACAO, ATUALIZADA_EM) "
               "values (?, ?, ?, ?, ?, ?, ?, ?)"_s,
               {id, start.campaign, QString(QChar::fromLatin1(start.type)), now, utf8Column(start.server, kServerBytes),
                utf8Column(start.account, kServerBytes), utf8Column(thisStation(), kStationBytes), now});
    // Committed at once, so the run is on record even if the process dies before its first
    // message.
    db.commitRetaining();
    return id;
}

void RunClock::touch()
{
    // The first call always writes, as the timer has not been started yet; after that, calls
    // within 60 seconds cost nothing.
    if (m_sinceTouch.isValid() && m_sinceTouch.elapsed() < 60000)
        return;
    m_sinceTouch.start();
    m_db.prepare(u"update CMP_ENVIO_EXECUCOES set ATUALIZADA_EM = ? where ID = ?"_s)
        .execute({QDateTime::currentDateTime(), m_id});
}

// Setting FIM takes the run out of reach of closeDeadRuns. That function fills in no totals, so an
// interrupted run does not get its counts from there.
void finishRun(store::Database &db, qint64 id, const QString &reason, const RunCounts &n)
{
    db.prepare(u"update CMP_ENVIO_EXECUCOES set FIM = ?, FIM_MOTIVO = ?, ATUALIZADA_EM = ?, LISTADOS = ?, "
               "JA_ENVIADOS = ?, BLOQUEADOS = ?, ACEITOS = ?, ADIADOS = ?, RECUSADOS = ?, NAO_CONFIRMADOS = ?, "
               "CANCELADOS = ? where ID = ?"_s)
        .execute({QDateTime::currentDateTime(), reason, QDateTime::currentDateTime(), n.listed, n.alreadySent,
                  n.blocked, n.accepted, n.deferred, n.refused, n.unconfirmed, n.cancelled, id});
}

} // namespace campaign
