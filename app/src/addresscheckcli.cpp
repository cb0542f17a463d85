#include "addresscheckcli.h"

#include "settings.h"
#include "termination.h"

#include <addresscheck/check.h>
#include <common/error.h>
#include <common/operator.h>
#include <store/database.h>
#include <store/filter.h>
#include <store/schema.h>
#include <store/segments.h>

#include <QElapsedTimer>

#include <cstdio>
#include <stop_token>

using namespace Qt::StringLiterals;

namespace {

void printLine(const QString &text)
{
    std::fputs((text + u'\n').toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// The job's status on the terminal: each step once, as it begins.
class TerminalStatus : public common::StatusText {
public:
    void setText(const QString &text) override
    {
        if (text != m_text && !text.isEmpty())
            printLine(text);
        m_text = text;
    }
    QString text() const override { return m_text; }

private:
    QString m_text;
};

class NoDialogs : public common::Dialogs {
public:
    void error(const QString &) override {}
    void information(const QString &) override {}
    std::optional<QString> input(const QString &, const QString &, const QString &) override { return std::nullopt; }
    bool confirm(const QString &) override { return false; }
    QString openFile() override { return {}; }
};

// The pacer without a window: its passes deliver the termination signals, and the progress line goes
// to the terminal at most once a second, with its last count before it clears.
class TerminalPump : public common::WindowlessEventPump {
public:
    void showProgress(const QString &text) override
    {
        common::EventPump::showProgress(text);
        if (text.isEmpty()) {
            if (!m_unprinted.isEmpty())
                printLine(m_unprinted);
            m_unprinted.clear();
            return;
        }
        m_unprinted = text;
        if (!m_lastPrint.isValid() || m_lastPrint.hasExpired(1000)) {
            printLine(text);
            m_unprinted.clear();
            m_lastPrint.start();
        }
    }

private:
    QString m_unprinted;
    QElapsedTimer m_lastPrint;
};

void printKinds(const addresscheck::CheckCounts &n)
{
    using addresscheck::AddressProblem;
    const std::pair<AddressProblem, QString> kinds[] = {
        {AddressProblem::Invalid, u"endereço inválido"_s},
        {AddressProblem::NoMailServer, u"domínio sem servidor de e-mail"_s},
        {AddressProblem::Typo, u"possível erro de digitação"_s},
        {AddressProblem::Role, u"endereço de função"_s},
        {AddressProblem::CaseDuplicate, u"repetido em outra caixa"_s},
    };
    for (const auto &[kind, label] : kinds)
        printLine(u"  %1: %2"_s.arg(label).arg(n.problems.of(kind)));
    printLine(u"  domínio não verificado: %1 de %2"_s.arg(n.unverified).arg(n.domains));
}

} // namespace

void checkAddresses(store::Database &db, const Settings &settings, const QString &segment)
{
    QString condition;
    if (!segment.isNull()) {
        const std::optional<store::Segment> s = store::findSegment(db, segment);
        if (!s)
            throw common::Error(u"O segmento \"%1\" não existe."_s.arg(store::trimmed(segment)));
        const store::FilterValues filter = s->filter();
        if (filter.block == store::BlockState::ProblemsOnly)
            store::requireStep(db, store::step::kAddressCheck);
        condition = store::buildCondition(filter);
    }
    TerminalStatus status;
    common::HeldProgressBar bar;
    NoDialogs dialogs;
    TerminalPump events;
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    // Installed after the connection: the database client library sets handlers of its own then.
    const auto termination = TerminationSignals::install([&stop] { stop.request_stop(); });
    addresscheck::AddressCheckContext c{db, status, bar, dialogs, events, {settings.dnsServer()}};
    c.condition = condition;
    const addresscheck::CheckOutcome outcome = addresscheck::checkAddresses(c);
    printLine(outcome.ending.summary);
    printKinds(outcome.counts);
    if (outcome.ending.end == common::JobEnd::Stopped)
        throw common::Error(u"Verificação interrompida por um sinal; o que foi verificado até aqui está guardado."_s);
    const addresscheck::CheckCounts &n = outcome.counts;
    if (n.domains > 0 && n.unverified == n.domains)
        throw common::Error(u"Nenhum domínio pôde ser verificado: o DNS (%1) não respondeu. Confira DnsServidor nas "
                            "configurações e a conexão."_s.arg(settings.dnsServer().isEmpty()
                                                                    ? u"os servidores do sistema"_s
                                                                    : settings.dnsServer()));
}
