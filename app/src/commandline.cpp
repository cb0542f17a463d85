#include "commandline.h"

#include "addresscheckcli.h"
#include "schemacli.h"
#include "singleinstance.h"
#include "startup.h"

#include <campaign/campaigns.h>
#include <campaign/htmlimport.h>
#include <delivery/report.h>
#include <common/error.h>
#include <common/operator.h>
#include <store/database.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Converts to the local 8-bit encoding. The temporary byte array lives until fputs has returned,
// so the pointer stays valid.
void print(FILE *to, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fputc('\n', to);
}

int usage(const QString &problem)
{
    print(stderr, problem);
    print(stderr, u"Uso: avisora --importar-campanha ARQUIVO.html --numero N --nome TEXTO --assunto TEXTO [--substituir]\n"
                  "     avisora --exportar-campanha N PASTA\n"
                  "     avisora --relatorio CAMPANHA [--execucao ID] --csv ARQUIVO\n"
                  "     avisora --verificar-enderecos [--segmento NOME]\n"
                  "     avisora --atualizar-base"_s);
    return 2;
}

// An option's name as the operator typed it ("-platform", "--bogus").
QString asTyped(const QString &name)
{
    for (const QString &argument : QCoreApplication::arguments().mid(1)) {
        const QString spelled = argument.section(u'=', 0, 0);
        if (spelled.startsWith(u'-') && QStringView(spelled).sliced(spelled.startsWith(u"--"_s) ? 2 : 1) == name)
            return spelled;
    }
    return u"--"_s + name;
}

// Accepts whole numbers from 1 up, with blanks around them: " 12 " gives 12, while "0", "-3" and
// "2a" give nothing.
std::optional<int> campaignNumber(const QString &text)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 1)
        return std::nullopt;
    return n;
}

// Connects with the settings' database, runs the work and says its outcome: 0 done, 1 failed.
template<typename Work>
int withDatabase(Work work)
{
    try {
        const Settings settings = Settings::load();
        store::Database db;
        db.setParams(settings.databaseParams());
        for (const QString &line : upgradeAtConnection(db.params()))
            print(stderr, line);
        db.ensureConnection();
        work(db, settings);
        db.close();
    } catch (const store::DbError &e) {
        // The engine's own words ("already opened with engine instance") tell the operator nothing.
        if (e.isOpenElsewhere() && SingleInstance::heldElsewhere()) {
            print(stderr, u"A base embutida está aberta no Avisora: feche a janela ou use um servidor Firebird."_s);
            return 1;
        }
        print(stderr, e.message());
        return 1;
    } catch (const common::Error &e) {
        print(stderr, e.message());
        return 1;
    }
    return 0;
}

// Checks the report's options in full before connecting, so a mistyped argument never costs a
// connection.
int writeReport(const QCommandLineParser &parser, const QCommandLineOption &report, const QCommandLineOption &run,
                const QCommandLineOption &csv)
{
    if (parser.isSet(u"importar-campanha"_s) || parser.isSet(u"exportar-campanha"_s))
        return usage(u"--relatorio não se junta a --importar-campanha nem a --exportar-campanha."_s);
    if (!parser.positionalArguments().isEmpty())
        return usage(u"Argumento a mais: %1"_s.arg(parser.positionalArguments().join(u' ')));
    const std::optional<int> campaign = campaignNumber(parser.value(report));
    if (!campaign)
        return usage(u"--relatorio: \"%1\" não é o número de uma campanha."_s.arg(parser.value(report)));
    // 0 stands for "no particular run"; an explicit --execucao must be at least 1 and so cannot be
    // confused with it.
    qint64 runId = 0;
    if (parser.isSet(run)) {
        bool ok = false;
        runId = parser.value(run).trimmed().toLongLong(&ok);
        if (!ok || runId < 1)
            return usage(u"--execucao: \"%1\" não é o número de uma execução."_s.arg(parser.value(run)));
    }
    if (parser.value(csv).trimmed().isEmpty())
        return usage(u"--relatorio pede --csv ARQUIVO."_s);
    return withDatabase([&](store::Database &db, const Settings &) {
        const QString path = parser.value(csv);
        const qint64 rows = campaign::exportLedgerCsv(db, *campaign, runId, path);
        print(stdout, u"%1 gravado: %2."_s.arg(QDir::toNativeSeparators(path),
                                              common::plural(rows, u"mensagem"_s, u"mensagens"_s)));
    });
}

struct Options {
    QCommandLineOption importing{u"importar-campanha"_s, u"Importa um HTML como campanha."_s, u"arquivo"_s};
    QCommandLineOption exporting{u"exportar-campanha"_s, u"Exporta uma campanha para uma pasta."_s, u"numero"_s};
    QCommandLineOption number{u"numero"_s, u"Número da campanha (2 ou mais)."_s, u"N"_s};
    QCommandLineOption name{u"nome"_s, u"Nome da campanha."_s, u"texto"_s};
    QCommandLineOption subject{u"assunto"_s, u"Assunto da campanha."_s, u"texto"_s};
    QCommandLineOption report{u"relatorio"_s, u"Grava o relatório de envios de uma campanha."_s, u"campanha"_s};
    QCommandLineOption run{u"execucao"_s, u"Só esta execução do envio."_s, u"ID"_s};
    QCommandLineOption csv{u"csv"_s, u"Arquivo CSV a gravar."_s, u"arquivo"_s};
    QCommandLineOption replace{u"substituir"_s, u"Troca a campanha de mesmo número, se houver."_s};
    QCommandLineOption verify{u"verificar-enderecos"_s, u"Verifica os endereços de todos os contatos."_s};
    QCommandLineOption segment{u"segmento"_s, u"Só os contatos deste segmento salvo."_s, u"nome"_s};
    QCommandLineOption schema{u"atualizar-base"_s, u"Aplica os passos do esquema que faltam à base."_s};

    QList<QCommandLineOption> all() const
    {
        return {importing, exporting, number, name, subject, report, run, csv, replace, verify, segment, schema};
    }
};

int verifyAddresses(const QCommandLineParser &parser, const Options &o)
{
    const int options = parser.isSet(o.segment) ? 2 : 1;
    if (parser.optionNames().size() != options || !parser.positionalArguments().isEmpty())
        return usage(u"--verificar-enderecos não leva outras opções nem argumentos além de --segmento."_s);
    const QString named = parser.isSet(o.segment) ? parser.value(o.segment) : QString();
    if (parser.isSet(o.segment) && store::trimmed(named).isEmpty())
        return usage(u"--segmento pede o nome de um segmento salvo."_s);
    return withDatabase([&](store::Database &db, const Settings &settings) { checkAddresses(db, settings, named); });
}

int importCampaign(const QCommandLineParser &parser, const Options &o)
{
    if (!parser.positionalArguments().isEmpty())
        return usage(u"Argumento a mais: %1"_s.arg(parser.positionalArguments().join(u' ')));
    if (!parser.isSet(o.number) || !parser.isSet(o.name) || !parser.isSet(o.subject))
        return usage(u"--importar-campanha pede --numero, --nome e --assunto."_s);
    const std::optional<int> n = campaignNumber(parser.value(o.number));
    if (!n || *n == campaign::kBuiltInCampaign)
        return usage(u"--numero: \"%1\" não serve; a campanha 1 é a do próprio programa, use 2 ou mais."_s.arg(
            parser.value(o.number)));
    if (parser.value(o.name).trimmed().isEmpty() || parser.value(o.subject).trimmed().isEmpty())
        return usage(u"--nome e --assunto não podem ser vazios."_s);

    return withDatabase([&](store::Database &db, const Settings &) {
        campaign::ImportedHtml imported = campaign::importCampaignHtml(parser.value(o.importing));
        campaign::Campaign &c = imported.campaign;
        c.number = *n;
        c.name = parser.value(o.name).trimmed();
        c.subject = parser.value(o.subject).trimmed();
        if (const std::optional<campaign::Campaign> old = campaign::loadCampaign(db, *n)) {
            if (!parser.isSet(o.replace))
                throw common::Error(u"A campanha %1 já existe; use --substituir para trocá-la."_s.arg(*n));
            c.senderName = old->senderName;
            c.archived = old->archived;
        }
        const campaign::Campaign saved = campaign::saveCampaign(db, c);
        print(stdout, u"Campanha %1 gravada: %2, %3 (revisão %4)."_s.arg(*n)
                          .arg(campaign::pickerText(*n, c.name),
                               common::plural(saved.pictures.size(), u"imagem"_s, u"imagens"_s))
                          .arg(saved.revision));
        for (const QString &r : std::as_const(imported.removed))
            print(stdout, u"Removido do HTML: "_s + r);
        for (const QString &w : std::as_const(imported.warnings))
            print(stdout, w);
    });
}

int exportCampaignTo(const QCommandLineParser &parser, const Options &o)
{
    if (parser.isSet(o.number) || parser.isSet(o.name) || parser.isSet(o.subject) || parser.isSet(o.replace))
        return usage(u"--exportar-campanha não leva --numero, --nome, --assunto nem --substituir."_s);
    const std::optional<int> n = campaignNumber(parser.value(o.exporting));
    if (!n)
        return usage(u"--exportar-campanha: \"%1\" não é o número de uma campanha."_s.arg(parser.value(o.exporting)));
    if (parser.positionalArguments().size() != 1)
        return usage(u"--exportar-campanha pede o número e a pasta."_s);
    const QString folder = parser.positionalArguments().constFirst();

    return withDatabase([&](store::Database &db, const Settings &settings) {
        std::optional<campaign::Campaign> c = *n == campaign::kBuiltInCampaign
                                                  ? campaign::builtInCampaignCopy(campaignPictureFolder(settings))
                                                  : campaign::loadCampaign(db, *n);
        if (!c)
            throw common::Error(u"A campanha %1 não existe"_s.arg(*n));
        c->number = *n;
        print(stdout, u"Campanha %1 exportada para %2."_s.arg(*n).arg(
                          QDir::toNativeSeparators(campaign::exportCampaign(*c, folder))));
    });
}

} // namespace

std::optional<int> runCommandLine(int argc, char *argv[])
{
    // Any argument makes this a command: one that is not an option of ours ends here, before a window
    // or the lock of the one window.
    if (argc <= 1)
        return std::nullopt;

    QCoreApplication app(argc, argv);
    installTranslations();
    QCommandLineParser parser;
    const Options o;
    parser.addOptions(o.all());
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(QCoreApplication::arguments())) {
        const QStringList unknown = parser.unknownOptionNames();
        return usage(unknown.isEmpty() ? parser.errorText() : u"Opção desconhecida: %1"_s.arg(asTyped(unknown.first())));
    }

    if (parser.isSet(o.schema)) {
        if (parser.optionNames().size() != 1 || !parser.positionalArguments().isEmpty())
            return usage(u"--atualizar-base não leva outras opções nem argumentos."_s);
        return updateBase();
    }
    if (parser.isSet(o.verify))
        return verifyAddresses(parser, o);
    if (parser.isSet(o.segment))
        return usage(u"--segmento serve só com --verificar-enderecos."_s);
    const bool command = parser.isSet(o.importing) || parser.isSet(o.exporting) || parser.isSet(o.report);
    if (!command && !parser.positionalArguments().isEmpty())
        return usage(u"Argumento desconhecido: %1"_s.arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(o.report))
        return writeReport(parser, o.report, o.run, o.csv);
    if (parser.isSet(o.run) || parser.isSet(o.csv))
        return usage(u"--execucao e --csv servem só com --relatorio."_s);
    if (parser.isSet(o.importing) == parser.isSet(o.exporting))
        return usage(u"Use --importar-campanha ou --exportar-campanha, um dos dois."_s);
    return parser.isSet(o.importing) ? importCampaign(parser, o) : exportCampaignTo(parser, o);
}
