#include "runending.h"

#include "sendsession.h"

#include <delivery/ledger.h>
#include <store/lentcall.h>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

QString durationText(qint64 ms)
{
    const qint64 seconds = (ms + 500) / 1000;
    if (seconds < 60)
        return u"%1 s"_s.arg(seconds);
    if (seconds < 3600)
        return u"%1 min %2 s"_s.arg(seconds / 60).arg(seconds % 60);
    return u"%1 h %2 min"_s.arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

QString seeTheReportText()
{
    return u" - ver Relatório de envios"_s;
}

QString sendCountsText(const SendResult &r)
{
    QString text = u"%1 enviados, %2 recusados, %3 adiados, %4 bloqueados"_s.arg(r.accepted).arg(r.refused).arg(r.deferred).arg(
        r.blocked);
    if (r.unconfirmed > 0)
        text += u", %1 não confirmados"_s.arg(r.unconfirmed);
    if (r.invalid > 0)
        text += u", %1 inválidos"_s.arg(r.invalid);
    if (r.notTried > 0)
        text += u", %1 não tentados"_s.arg(r.notTried);
    if (r.noMailServer > 0)
        text += u", %1 sem servidor de e-mail"_s.arg(r.noMailServer);
    return text + u" em "_s + durationText(r.elapsedMs);
}

namespace sending {

namespace {

QList<std::pair<QString, qint64>> countsByName(const SendResult &r)
{
    return {{u"enviados"_s, r.accepted},          {u"recusados"_s, r.refused},   {u"adiados"_s, r.deferred},
            {u"bloqueados"_s, r.blocked},         {u"já enviados"_s, r.skipped}, {u"não confirmados"_s, r.unconfirmed},
            {u"inválidos"_s, r.invalid},          {u"não tentados"_s, r.notTried},
            {u"sem servidor de e-mail"_s, r.noMailServer}};
}

common::JobResult failedEnding(const SendResult &r, const RunFailure &failure, common::StatusText &status)
{
    common::JobResult ending;
    ending.end = common::JobEnd::Failed;
    ending.reason = u"ERRO"_s;
    ending.summary = u"Falhou: "_s + failure.why + sendCountsText(r);
    if (failure.seeTheReport)
        ending.summary += seeTheReportText();
    ending.counts = countsByName(r);
    ending.status = &status;
    ending.statusAfterBox = u"Falhou: "_s + failure.headline;
    return ending;
}

common::JobResult stoppedEnding(const SendResult &r, common::StatusText &status)
{
    common::JobResult ending;
    ending.end = common::JobEnd::Stopped;
    ending.reason = endReason(SendEnd::Stopped);
    ending.counts = countsByName(r);
    ending.status = &status;
    ending.summary = common::stoppedByOperatorText() + u": "_s + sendCountsText(r) + seeTheReportText();
    ending.statusDuringBox = u"...Envio interrompido pelo operador..."_s;
    ending.box = u"Envio interrompido: %1 enviados"_s.arg(r.accepted);
    ending.statusAfterBox = u"...Aguardando comando do usuário... - "_s + common::stoppedByOperatorText();
    return ending;
}

} // namespace

QString PaceEnding::box(int accepted) const
{
    return window.isEmpty() ? u"Envio pausado até %1: %2 enviados"_s.arg(at).arg(accepted)
                            : u"Limite de envios por %1 atingido: %2 enviados; próxima janela às %3"_s.arg(window).arg(accepted).arg(at);
}

QString endReason(SendEnd end)
{
    switch (end) {
    case SendEnd::Completed: return u"CONCLUIDO"_s;
    case SendEnd::RunLimit: return u"LIMITE"_s;
    case SendEnd::ProviderLimit: return u"PROVEDOR"_s;
    case SendEnd::PaceCap: return u"RITMO"_s;
    case SendEnd::Paused: return u"PAUSA"_s;
    case SendEnd::Stopped: return u"PARADO"_s;
    case SendEnd::Failed: return u"ERRO"_s;
    }
    return u"ERRO"_s;
}

common::JobResult runEnding(const SendResult &r, common::StatusText &status, const PaceEnding &pace,
                            const RunFailure *failure)
{
    if (r.end == SendEnd::Failed)
        return failedEnding(r, failure ? *failure : RunFailure{}, status);
    if (r.end == SendEnd::Stopped)
        return stoppedEnding(r, status);
    common::JobResult ending;
    ending.end = r.end == SendEnd::Completed ? common::JobEnd::Completed : common::JobEnd::Limit;
    ending.reason = endReason(r.end);
    ending.counts = countsByName(r);
    ending.status = &status;
    ending.statusDuringBox = u"...Envio concluído..."_s;
    ending.box = u"Envio concluído!"_s;
    ending.statusAfterBox = u"...Aguardando comando do usuário..."_s;
    QString line = r.end == SendEnd::RunLimit        ? u"Limite da execução"_s
                   : r.end == SendEnd::ProviderLimit ? u"Limite do provedor"_s
                                                     : u"Concluído"_s;
    if (r.end == SendEnd::PaceCap || r.end == SendEnd::Paused) {
        line = ending.statusAfterBox = pace.line;
        ending.box = pace.box(r.accepted);
        if (r.end == SendEnd::Paused)
            line += u": o provedor adiou %1"_s.arg(common::plural(r.deferred, u"mensagem"_s, u"mensagens"_s));
    }
    ending.summary = line + u": "_s + sendCountsText(r) + seeTheReportText();
    return ending;
}

int RunEnd::rowsTotal()
{
    store::Listing &listing = m_c.store.listing;
    while (!listing.allFetched()) {
        listing.fetchMore(10000);
        m_c.events.keepGoing();
    }
    return listing.recordCount();
}

void RunEnd::closeRun(const QString &reason)
{
    m_run.close(m_c.store.db, reason);
    store::commitBeside(m_c.store.db, &m_c.events);
    m_connections.close();
    m_run.result.elapsedMs = m_run.clock.elapsed();
    m_run.progress.reset();
}

SendResult &RunEnd::finish(SendEnd end)
{
    SendResult &result = m_run.result;
    result.end = end;
    if (end == SendEnd::Stopped) {
        result.notTried = std::max(0, rowsTotal() - m_run.handled());
        m_c.log.append(QStringLiteral("Envio interrompido pelo operador"));
    }
    closeRun(endReason(end));
    result.ending = runEnding(result, m_c.status, pace);
    return result;
}

void RunEnd::failLost(const QString &headline, const QString &why, const QString &what)
{
    SendResult &result = m_run.result;
    result.end = SendEnd::Failed;
    result.notTried = std::max(0, rowsTotal() - m_run.handled());
    closeRun(endReason(SendEnd::Failed));
    const RunFailure failure{headline, what.arg(m_plan.server())};
    result.ending = runEnding(result, m_c.status, pace, &failure);
    QString text = headline + u":\n"_s + why + u"\n\n%1 enviados nesta execução, %2 não tentados"_s
                                                 .arg(result.accepted)
                                                 .arg(result.notTried);
    if (result.unconfirmed > 0)
        text += u"; %1 sem confirmação do servidor (registrados, não serão reenviados)"_s.arg(result.unconfirmed);
    throw ServerLostError(text, result);
}

void RunEnd::failLostAgain(const QString &why)
{
    failLost(u"A conexão com o servidor SMTP %1 foi perdida de novo logo após a reconexão"_s.arg(m_plan.server()), why);
}

void RunEnd::failUnconfirmed(const QString &why)
{
    failLost(u"O servidor SMTP %1 não confirmou %2 mensagens seguidas: a conexão caiu depois do ponto final de cada uma"_s
                 .arg(m_plan.server())
                 .arg(LossesAfterTheEnd::kLimit),
             why, u"servidor SMTP %1 não confirma as mensagens; "_s);
}

} // namespace sending
} // namespace campaign
