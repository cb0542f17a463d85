#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace common {

// One line of a check made before sending: what was checked, how it stands, and what to do about it.
struct CheckLine {
    enum Verdict {
        Ok,
        Atencao,
        Falha,
        NaoVerificado, // the check could not be made (no DNS answer in time, nothing to check against)
        Pendente,      // still waiting for its answer
    };
    QString title;
    Verdict verdict = Pendente;
    QString text; // what it found, and what to do

    bool operator==(const CheckLine &) const = default;
};

// "OK", "Atenção", "Falha", "não verificado", "verificando…"
QString verdictText(CheckLine::Verdict verdict);
// "Título: Veredito — texto", as a line of a plain list.
QString checkLineText(const CheckLine &line);

// Check lines of which some are still on their way. Whoever shows them sets `changed` and reads
// lines() again each time it is called; the answers come through the event loop of whoever shows.
class CheckFeed {
public:
    virtual ~CheckFeed() = default;
    virtual QList<CheckLine> lines() const = 0;
    // No line is pending any more.
    virtual bool finished() const = 0;
    std::function<void()> changed;
};

} // namespace common
