#include "tempdb.h"

#include <delivery/ledger.h>

#include <QCoreApplication>
#include <QSysInfo>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

QString station(qint64 pid)
{
    const QByteArray user = qgetenv("USER");
    return QSysInfo::machineHostName() + u'|' + QString::fromLocal8Bit(user) + u'|' + QString::number(pid);
}

} // namespace

// A run without an end is closed as interrupted only when it is dead: its process on this workstation
// is gone, or it has not been seen for an hour; its messages in flight become unconfirmed. A live run,
// here or elsewhere, is left alone.
TEST(RunLedger, ClosesTheRunsThatDiedAndLeavesTheLiveOnes)
{
    qputenv("USER", "operador");
    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    const QDateTime now(QDate(2026, 12, 17), QTime(15, 0));
    struct Row {
        const char *name;
        QString station;
        QDateTime seen;
        bool closed;
    };
    const Row rows[] = {
        {"this workstation, process gone", station(2147480000), now.addSecs(-60), true},
        {"this workstation, this process", station(QCoreApplication::applicationPid()), now.addSecs(-60), false},
        {"another workstation, seen a minute ago", u"outra-estacao|ana|4242"_s, now.addSecs(-60), false},
        {"another workstation, silent for two hours", u"outra-estacao|ana|4243"_s, now.addSecs(-7200), true},
    };
    int id = 0;
    for (const Row &r : rows)
        db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, INICIO, ESTACAO, ATUALIZADA_EM) "
                   "values (?, 1, ?, ?, ?)"_s,
                   {++id, r.seen.addSecs(-600), r.station.toUtf8(), r.seen});
    // A message in flight in the dead run and one in the live run of this process.
    for (const auto &[run, messageId] : {std::pair{1, "m1@x"}, std::pair{2, "m2@x"}})
        campaign::MessageLedger(db, run, 1).inFlight({u"1"_s, u"Ana"_s, u"a@x.com"_s, u"a@x.com"_s, messageId});
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, INICIO, FIM, FIM_MOTIVO, ESTACAO) "
               "values (9, 1, ?, ?, 'CONCLUIDO', ?)"_s,
               {now.addSecs(-9000), now.addSecs(-8000), station(2147480001).toUtf8()});
    db.commitRetaining();

    EXPECT_EQ(campaign::closeDeadRuns(db, now), 2);
    id = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const QString end = db.queryValue(u"select coalesce(FIM_MOTIVO, '-') || ' ' || coalesce(FIM, '-') "
                                          "from CMP_ENVIO_EXECUCOES where ID = ?"_s,
                                          {++id})
                                .toString();
        EXPECT_EQ(end, r.closed ? u"INTERROMPIDO "_s + r.seen.toString(u"yyyy-MM-dd HH:mm:ss.zzz0"_s) : u"- -"_s);
    }
    EXPECT_EQ(db.queryValue(u"select FIM_MOTIVO from CMP_ENVIO_EXECUCOES where ID = 9"_s).toString(), u"CONCLUIDO"_s);
    const auto result = [&db](const char *messageId) {
        return db.queryValue(u"select RESULTADO from CMP_ENVIOS where MESSAGE_ID = ?"_s, {QByteArray(messageId)}).toString();
    };
    EXPECT_EQ(result("m1@x"), u"U"_s) << "in flight when its run died";
    EXPECT_EQ(result("m2@x"), u"E"_s) << "its run goes on";
    EXPECT_EQ(campaign::closeDeadRuns(db, now), 0) << "closed once";
    db.close();
}

// The run's row counts as it goes, with its touch, and a run that died is closed with the counts of
// its message rows, which are more recent than its last touch: its report does not say it did nothing.
TEST(RunLedger, ARunsRowKeepsItsCountsThoughItsProcessDies)
{
    qputenv("USER", "operador");
    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    const qint64 run = campaign::startRun(db, {1, 'N', u"mail.test:587"_s, u"me@x.test"_s});
    campaign::RunClock clock(db, run);
    clock.touch({66, 2, 1, 3, 0, 0, 0, 0});
    db.commitRetaining();
    const QString counts = u"select LISTADOS || ' ' || JA_ENVIADOS || ' ' || BLOQUEADOS || ' ' || ACEITOS || ' ' || "
                           "ADIADOS || ' ' || RECUSADOS || ' ' || NAO_CONFIRMADOS || ' ' || CANCELADOS "
                           "from CMP_ENVIO_EXECUCOES where ID = ?"_s;
    EXPECT_EQ(db.queryValue(counts, {run}).toString(), u"66 2 1 3 0 0 0 0"_s) << "the first touch writes the counts";

    // Messages settled since the touch, and one in flight when the process died.
    campaign::MessageLedger ledger(db, run, 1);
    int n = 0;
    for (const char result : {'A', 'A', 'A', 'A', 'D', 'R', 'C', 'E'}) {
        const QByteArray id = "m" + QByteArray::number(++n) + "@x";
        const qint64 row = ledger.inFlight({u"1"_s, u"Ana"_s, u"a@x.com"_s, u"a@x.com"_s, id});
        if (result != 'E')
            ledger.settle(row, {result});
    }
    ledger.invalid({u"2"_s, u"Bia"_s, u"b@x.com\r\n"_s, {}, {}});
    // The process is gone: the station names a process that does not exist.
    db.execute(u"update CMP_ENVIO_EXECUCOES set ESTACAO = ? where ID = ?"_s, {station(2147480000).toUtf8(), run});
    db.commitRetaining();

    EXPECT_EQ(campaign::closeDeadRuns(db), 1);
    EXPECT_EQ(db.queryValue(counts, {run}).toString(), u"66 2 1 4 1 1 1 1"_s);
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_ENVIOS where RESULTADO = 'X'"_s).toInt(), 1);
    db.close();
}
