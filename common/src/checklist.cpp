/*
 * Builds the display text of one check from its title, verdict and optional detail.
 */
#include <common/checklist.h>

using namespace Qt::StringLiterals;

namespace common {

QString verdictText(CheckLine::Verdict verdict)
{
    switch (verdict) {
    case CheckLine::Ok:
        return u"OK"_s;
    case CheckLine::Atencao:
        return u"Atenção"_s;
    case CheckLine::Falha:
        return u"Falha"_s;
    case CheckLine::NaoVerificado:
        return u"não verificado"_s;
    case CheckLine::Pendente:
        // Pendente shares the text after the switch with any value that matches no case, so the
        // function returns a text for every input.
        break;
    }
    return u"verificando…"_s;
}

QString checkLineText(const CheckLine &line)
{
    QString out = line.title + u": "_s + verdictText(line.verdict);
    if (!line.text.isEmpty())
        out += u" — "_s + line.text;
    return out;
}

} // namespace common
