#include "commandline.h"

#include "startup.h"

#include <campaign/campaigns.h>
#include <campaign/htmlimport.h>
#include <common/error.h>
#include <common/operator.h>
#include <store/database.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

void print(FILE *to, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fputc('\n', to);
}

int usage(const QString &problem)
{
    print(stderr, problem);
    print(stderr, u"Uso: avisora --importar-campanha ARQUIVO.html --numero N --nome TEXTO --assunto TEXTO\n"
                  "     avisora --exportar-campanha N PASTA"_s);
    return 2;
}

std::optional<int> campaignNumber(const QString &text)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 1)
        return std::nullopt;
    return n;
}

} // namespace

std::optional<int> runCommandLine(int argc, char *argv[])
{
    bool ours = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        ours = ours || arg == "--importar-campanha" || arg == "--exportar-campanha" ||
               arg.starts_with("--importar-campanha=") || arg.starts_with("--exportar-campanha=");
    }
    if (!ours)
        return std::nullopt;

    QCoreApplication app(argc, argv);
    installTranslations();
    QCommandLineParser parser;
    const QCommandLineOption importing(u"importar-campanha"_s, u"Importa um HTML como campanha."_s, u"arquivo"_s);
    const QCommandLineOption exporting(u"exportar-campanha"_s, u"Exporta uma campanha para uma pasta."_s, u"numero"_s);
    const QCommandLineOption number(u"numero"_s, u"Número da campanha (2 ou mais)."_s, u"N"_s);
    const QCommandLineOption name(u"nome"_s, u"Nome da campanha."_s, u"texto"_s);
    const QCommandLineOption subject(u"assunto"_s, u"Assunto da campanha."_s, u"texto"_s);
    parser.addOptions({importing, exporting, number, name, subject});
    if (!parser.parse(QCoreApplication::arguments())) {
        const QStringList unknown = parser.unknownOptionNames();
        return usage(unknown.isEmpty() ? parser.errorText() : u"Opção desconhecida: --%1"_s.arg(unknown.first()));
    }

    const bool isImport = parser.isSet(importing);
    if (isImport == parser.isSet(exporting))
        return usage(u"Use --importar-campanha ou --exportar-campanha, um dos dois."_s);
    std::optional<int> n;
    QString folder;
    if (isImport) {
        if (!parser.positionalArguments().isEmpty())
            return usage(u"Argumento a mais: %1"_s.arg(parser.positionalArguments().join(u' ')));
        if (!parser.isSet(number) || !parser.isSet(name) || !parser.isSet(subject))
            return usage(u"--importar-campanha pede --numero, --nome e --assunto."_s);
        n = campaignNumber(parser.value(number));
        if (!n || *n == campaign::kBuiltInCampaign)
            return usage(u"--numero: \"%1\" não serve; a campanha 1 é a do próprio programa, use 2 ou mais."_s
                             .arg(parser.value(number)));
        if (parser.value(name).trimmed().isEmpty() || parser.value(subject).trimmed().isEmpty())
            return usage(u"--nome e --assunto não podem ser vazios."_s);
    } else {
        if (parser.isSet(number) || parser.isSet(name) || parser.isSet(subject))
            return usage(u"--exportar-campanha não leva --numero, --nome nem --assunto."_s);
        n = campaignNumber(parser.value(exporting));
        if (!n)
            return usage(u"--exportar-campanha: \"%1\" não é o número de uma campanha."_s.arg(parser.value(exporting)));
        if (parser.positionalArguments().size() != 1)
            return usage(u"--exportar-campanha pede o número e a pasta."_s);
        folder = parser.positionalArguments().constFirst();
    }

    try {
        const Settings settings = Settings::load();
        store::Database db;
        db.setParams(settings.databaseParams());
        db.ensureConnection();
        if (isImport) {
            campaign::ImportedHtml imported = campaign::importCampaignHtml(parser.value(importing));
            campaign::Campaign &c = imported.campaign;
            c.number = *n;
            c.name = parser.value(name).trimmed();
            c.subject = parser.value(subject).trimmed();
            if (const std::optional<campaign::Campaign> old = campaign::loadCampaign(db, *n)) {
                c.senderName = old->senderName;
                c.archived = old->archived;
            }
            campaign::saveCampaign(db, c);
            print(stdout, u"Campanha %1 gravada: %2, %3."_s.arg(*n).arg(campaign::pickerText(*n, c.name),
                                                                   common::plural(c.pictures.size(), u"imagem"_s, u"imagens"_s)));
            for (const QString &w : std::as_const(imported.warnings))
                print(stdout, w);
        } else {
            std::optional<campaign::Campaign> c = *n == campaign::kBuiltInCampaign
                                                      ? campaign::builtInCampaignCopy(campaignPictureFolder(settings))
                                                      : campaign::loadCampaign(db, *n);
            if (!c)
                throw common::Error(u"A campanha %1 não existe"_s.arg(*n));
            c->number = *n;
            print(stdout, u"Campanha %1 exportada para %2."_s.arg(*n).arg(
                              QDir::toNativeSeparators(campaign::exportCampaign(*c, folder))));
        }
        db.close();
    } catch (const common::Error &e) {
        print(stderr, e.message());
        return 1;
    }
    return 0;
}
