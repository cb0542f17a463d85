/*
 * Brings the base's schema up to date through store::applySchemaSteps, either quietly at
 * connection or as a console command. The first way runs only the steps of that scope and hands
 * the problems back as lines; the second runs every step, prints its progress and answers with an
 * exit code. Both turn a common::Error into text instead of letting it out.
 */
#include "schemacli.h"

#include "settings.h"

#include <common/error.h>
#include <common/operator.h>
#include <store/database.h>
#include <store/schema.h>

#include <QElapsedTimer>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Flushed at each line, so a step's name is seen while the step still runs, even when the output
// goes to a pipe.
void print(FILE *to, const QString &text)
{
    std::fputs((text + u'\n').toLocal8Bit().constData(), to);
    std::fflush(to);
}

} // namespace

QStringList upgradeAtConnection(const store::ConnectionParams &params)
{
    try {
        return store::applySchemaSteps(params, store::SchemaScope::AtConnection).problemLines();
    } catch (const store::DbError &e) {
        // The command's own connection says it in the words that fit.
        if (e.isOpenElsewhere())
            return {};
        return {u"Passos do esquema da base não aplicados: "_s + e.message()};
    } catch (const common::Error &e) {
        return {u"Passos do esquema da base não aplicados: "_s + e.message()};
    }
}

int updateBase()
{
    try {
        const Settings settings = Settings::load();
        QElapsedTimer clock;
        // Called with a null outcome when a step starts and with its outcome when it ends. The
        // clock restarts at each step, and whole seconds are shown: 2900 ms reads as 2 s. An
        // outcome other than Applied prints nothing here.
        const auto progress = [&](const store::SchemaStep &s, const store::StepOutcome *done) {
            if (!done) {
                print(stdout, u"Passo %1: %2…"_s.arg(s.number).arg(s.description));
                clock.start();
            } else if (done->kind == store::StepOutcome::Applied) {
                print(stdout, u"Passo %1 aplicado em %2 s."_s.arg(s.number).arg(clock.elapsed() / 1000));
            }
        };
        const store::SchemaRun run =
            store::applySchemaSteps(settings.databaseParams(), store::SchemaScope::Everything, progress);
        int applied = 0;
        for (const store::StepOutcome &o : run.outcomes) {
            if (o.kind == store::StepOutcome::Applied)
                ++applied;
        }
        for (const QString &line : run.problemLines())
            print(stderr, line);
        // The reasons are already on stderr by now; only the exit code is left to give.
        if (!run.complete())
            return 1;
        print(stdout, applied == 0 ? u"A base já tem todos os passos do esquema."_s
                                   : u"Base atualizada: %1."_s.arg(common::plural(applied, u"passo aplicado"_s,
                                                                                    u"passos aplicados"_s)));
    } catch (const common::Error &e) {
        print(stderr, e.message());
        return 1;
    }
    return 0;
}
