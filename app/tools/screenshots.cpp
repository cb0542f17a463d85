// Draws the main window with invented contacts and saves a picture of each tab.
#include "campaignsdialog.h"
#include "checklistdialog.h"
#include "filelist.h"
#include "sendreport.h"
#include "settingsdialog.h"
#include "settings.h"
#include "startup.h"
#include "uEnviarEmails.h"

#include <sending/checklist.h>
#include <campaign/message.h>
#include <mailer/recipients.h>

#include <QApplication>
#include <QDialog>
#include <QMenuBar>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

// Builds a throwaway database from the schema and demo scripts, opens the real main window on it
// and grabs its widgets into PNG files. The steps in main depend on their order: the database
// comes before the window, the window before the dialogs that use its connection, and campaign 2
// and its run are written before the dialogs that show them. Pictures pass through paletted before
// they are saved. Scripted answers stand in for the user and for DNS, so nothing waits for either.
// Some failures end the program at once, others are counted and decide the exit code at the end.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return QString::fromUtf8(f.readAll());
}

// The sender domain's records as a provider that set SPF, DKIM and MX up, and DMARC only to watch.
class ExampleDns : public campaign::DnsResolver {
public:
    // Calls done before returning, without any network, so a caller has its answer by the time
    // lookup comes back.
    void lookup(Type type, const QString &name, Done done) override
    {
        Answer a;
        a.status = Answer::Found;
        // The order decides the record: MX goes by type, the other types by name alone. A name
        // such as "_dmarc.empresa.example" gets the DMARC text, "s2026._domainkey.empresa.example"
        // the DKIM key, and a name matching neither falls through to SPF.
        if (type == Type::Mx)
            a.records = {u"mx1.empresa.example"_s};
        else if (name.startsWith(u"_dmarc."_s))
            a.records = {u"v=DMARC1; p=none; rua=mailto:dmarc@empresa.example"_s};
        else if (name.contains(u"._domainkey."_s))
            a.records = {u"v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA"_s};
        else
            a.records = {u"v=spf1 include:_spf.provedor.example ~all"_s};
        done(a);
    }
};

void touch(const QString &path)
{
    // Opening for writing creates the file, or empties one already there; the destructor closes
    // it.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
}

// The window's flat colours fit in one palette: the 256 most frequent colours, each other pixel
// (edges of anti-aliased text) taking the nearest of them. Keeps the pictures small for the repository.
QImage paletted(const QImage &image)
{
    // RGB32 stores one 32-bit value per pixel with a fixed alpha, so a scan line can be read as
    // QRgb and equal colours share one hash key.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, qsizetype> counts;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            ++counts[line[x]];
    }
    // The count comes first in the pair because pairs compare by their first member, then by the
    // second.
    QList<std::pair<qsizetype, QRgb>> byCount;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        byCount.append({it.value(), it.key()});
    // Most frequent first. Equal counts are ordered by colour value, so the table doesn't depend
    // on the hash's iteration order, which can change from run to run.
    std::sort(byCount.begin(), byCount.end(), std::greater<>());
    QList<QRgb> table;
    // An image with fewer than 256 colours gets a shorter table. No index exceeds 255, so each
    // fits in a uchar.
    for (qsizetype i = 0; i < std::min<qsizetype>(256, byCount.size()); ++i)
        table.append(byCount.at(i).second);

    // Remembers the answer for each colour, so the search through the table runs once per distinct
    // colour and not once per pixel.
    QHash<QRgb, uchar> index;
    auto nearest = [&](QRgb c) {
        auto it = index.constFind(c);
        if (it != index.cend())
            return it.value();
        int best = 0;
        long bestDistance = -1;
        for (int i = 0; i < table.size(); ++i) {
            const long dr = qRed(c) - qRed(table[i]), dg = qGreen(c) - qGreen(table[i]),
                       db = qBlue(c) - qBlue(table[i]);
            const long d = dr * dr + dg * dg + db * db;
            // A negative bestDistance means nothing has been compared yet. The strict comparison
            // keeps the earlier, more frequent entry on a tie. For example, (250,250,250) is 75
            // away from white (3 × 5²), while a colour in the table is 0 away from itself and
            // stays unchanged.
            if (bestDistance < 0 || d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        index.insert(c, uchar(best));
        return uchar(best);
    };
    QImage out(rgb.size(), QImage::Format_Indexed8);
    out.setColorTable(table);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        // Rows are addressed one by one because QImage pads each to a 4-byte boundary, so an 8-bit
        // row can be longer than its width.
        uchar *line = out.scanLine(y);
        for (int x = 0; x < rgb.width(); ++x)
            line[x] = nearest(in[x]);
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Checked after QApplication is constructed, since that removes the Qt options it recognises,
    // such as -platform, from argc and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: avisora-screenshots <output folder>\n");
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);

    // Deletes the folder and what is in it when main returns. It is declared before the window, so
    // it is destroyed after it.
    QTemporaryDir work;
    const QString scripts = work.filePath(u"scripts"_s);
    const QString statistics = work.filePath(u"statistics"_s);
    QDir().mkpath(scripts);
    QDir().mkpath(statistics);
    // Empty files are enough to give the two file lists their entries.
    for (const char *name : {"BkpEmail_20161003_01.txt", "BkpEmail_20161003_02.txt", "BkpEmail_20161010_01.txt",
                             "bkpemail_20161017_01.txt"})
        touch(scripts + u'/' + QString::fromLatin1(name));
    for (const char *name : {"Estatistica_Loja01.db", "Estatistica_Loja02.db", "estatistica_matriz.db"})
        touch(statistics + u'/' + QString::fromLatin1(name));

    Settings settings;
    settings.DatabaseName = work.filePath(u"contacts.fdb"_s);
    settings.DatabaseUserName = u"SYSDBA"_s;
    settings.DatabaseCodePage = u"windows-1252"_s;
    try {
        QString demo;
        for (const QString &statement :
             store::Database::splitScript(readAll(QStringLiteral(AVISORA_SOURCE_DIR "/db/demo.sql")))) {
            // Drops the demo script's own COMMIT statements, whatever their case or surrounding
            // blanks, and puts a semicolon after each statement kept, so the rest can be joined to
            // the schema as one script.
            if (statement.trimmed().compare(u"COMMIT"_s, Qt::CaseInsensitive) != 0)
                demo += statement + u";\n"_s;
        }
        // The schema goes first because the demo rows need its tables. An unreadable script or a
        // failed creation throws and ends in exit code 1 below.
        store::Database::create(settings.databaseParams(),
                                readAll(QStringLiteral(AVISORA_SOURCE_DIR "/db/schema.sql")) + u'\n' + demo);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "avisora-screenshots: %s\n", e.what());
        return 1;
    }

    // Translations and style are set while no widget exists yet, so the window is built with both.
    installTranslations();
    applyVisualStyle();
    QDir::setCurrent(scripts);
    int failures = 0;
    // Start-up errors go to stderr and are counted here. The count is tested before form is first
    // used.
    auto form = createMainWindow(settings, nullptr, [&](const QString &text) {
        std::fprintf(stderr, "avisora-screenshots: %s\n", qPrintable(text));
        ++failures;
    });
    if (failures)
        return 1;
    form->jvFliesEstatistica->setDirectory(statistics);
    form->JvArqScript->setDirectory(scripts);
    form->show();

    // Puts the window in the state of a finished listing with no message sent yet: bar at 0,
    // maximum at the number of contacts.
    form->runOperation([&] {
        const int count = form->IBDatabase1
                              .queryValue(u"select count(*) from CMP_EMAILS where EMAIL is not null "
                                          u"and BLOQUEIAENVIO is null"_s)
                              .toInt();
        form->io().PB_EnvioEmails.setMaximum(count);
        form->io().PB_EnvioEmails.setPosition(0);
        // Has the same condition as the count above, so the number in the status text matches the
        // rows shown. Change both together.
        form->iConsulta.open(u"select * from CMP_EMAILS where EMAIL is not null and BLOQUEIAENVIO is null"_s);
        form->store().openLinkedViews();
        form->io().lStatusEnvEmail.setText(u"...Listando "_s + QString::number(count) + u" email(s)"_s);
    });
    // Relies on setDirectory having listed at least two of the files created above.
    form->JvArqScript->item(0)->setSelected(true);
    form->JvArqScript->item(1)->setSelected(true);

    // The smallest screen the window is made for, and a wide one.
    const struct {
        QSize size;
        // Goes into the file name: the first size gives tab1.png, the second tab1-1920x1080.png.
        QString suffix;
    } screens[] = {{QSize(1280, 800), QString()}, {QSize(1920, 1080), u"-1920x1080"_s}};
    for (const auto &screen : screens) {
        form->resize(screen.size);
        for (int i = 0; i < 4; ++i) {
            form->PageControl1->setCurrentIndex(i);
            // Handling one event can post others, such as a layout followed by a repaint, so
            // several rounds run before the grab.
            for (int k = 0; k < 5; ++k)
                QApplication::processEvents();
            const QImage shot = paletted(form->grab().toImage());
            const QString file = u"tab%1%2.png"_s.arg(i + 1).arg(screen.suffix);
            // For PNG, quality 0 asks Qt for the strongest compression; it loses no picture
            // quality.
            if (!shot.save(QDir(outDir).filePath(file), "PNG", 0)) {
                std::fprintf(stderr, "avisora-screenshots: cannot write %s\n", qPrintable(file));
                return 1;
            }
            // The first tab at the smaller size is also saved as the picture of the whole window.
            if (i == 0 && screen.suffix.isEmpty())
                shot.save(QDir(outDir).filePath(u"window.png"_s), "PNG", 0);
        }
    }
    // The menu picture below shows the window behind the menu, so the first tab is brought back.
    form->PageControl1->setCurrentIndex(0);

    // The menu, the manual and the settings dialog over the window at the smallest screen.
    const auto settle = [] {
        for (int k = 0; k < 10; ++k)
            QApplication::processEvents();
    };
    // Unlike the tab loop, a failed write here is only counted. The remaining pictures are still
    // made and the exit code becomes 1.
    const auto save = [&](const QImage &image, const QString &file) {
        if (!paletted(image).save(QDir(outDir).filePath(file), "PNG", 0)) {
            std::fprintf(stderr, "avisora-screenshots: cannot write %s\n", qPrintable(file));
            ++failures;
        }
    };
    // Places the window at the screen's origin, so the 1280x800 rectangle grabbed from the screen
    // below covers it.
    form->setGeometry(0, 0, 1280, 800);
    settle();
    QMenuBar *bar = form->menuBar();
    // Opens the second menu of the bar; value returns a null action, not an out-of-range access,
    // if there is none.
    bar->setActiveAction(bar->actions().value(1));
    settle();
    // An open menu is a window of its own and would be missing from form->grab(), so this picture
    // is taken from the screen.
    save(QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 1280, 800).toImage(), u"menu.png"_s);
    bar->setActiveAction(nullptr);
    form->showManual();
    settle();
    // The manual is found by its object name. If no dialog has that name, manual.png is skipped
    // without counting a failure.
    if (auto *manual = form->findChild<QDialog *>(u"DlgManual"_s)) {
        save(manual->grab().toImage(), u"manual.png"_s);
        manual->close();
    }
    {
        // The ini path lies in the temporary folder, away from any real settings. Like the other
        // dialogs it is opened with show, which returns at once, and it closes at the end of its
        // block.
        SettingsDialog dialog(settings, work.filePath(u"Avisora.ini"_s), form.get());
        dialog.show();
        settle();
        save(dialog.grab().toImage(), u"settings.png"_s);
    }
    {
        // An operator's campaign made from campaign 1, in the list and in the editor.
        struct Quiet : common::Dialogs {
            // Messages are dropped, questions are answered yes, and the input and file prompts
            // come back empty, so no dialog can stop the run.
            void error(const QString &) override {}
            void information(const QString &) override {}
            std::optional<QString> input(const QString &, const QString &, const QString &) override { return {}; }
            bool confirm(const QString &) override { return true; }
            QString openFile() override { return {}; }
        } quiet;
        campaign::Campaign c = campaign::builtInCampaignCopy(QCoreApplication::applicationDirPath());
        // The number 2 is repeated below for the run, the ledger, the report, the daily chart and
        // the checks; they must stay the same.
        c.number = 2;
        c.name = u"Oferta de Natal"_s;
        c.subject = u"{{NOME}}, condições de fim de ano"_s;
        // Both replacements match exact text, including case, and put the tags back around what
        // they insert. HTML without these tags would stay unchanged.
        c.html.replace(u"<HTML><BODY>"_s, u"<HTML><BODY>\n<p>Olá, <b>{{NOME}}</b> ({{CIDADE}}/{{ESTADO}})!</p>"_s);
        c.html.replace(u"</BODY>"_s, u"<p><a href=\"{{DESCADASTRO}}\">Não quero mais receber</a></p>\n</BODY>"_s);
        // Saved before the list opens, so that the list can read it from the database.
        campaign::saveCampaign(form->IBDatabase1, c);
        const campaign::ContactFields sample{u"Padaria Pão Quente Ltda"_s, u"Pão Quente"_s, u"12345678000199"_s,
                                             u"Campinas"_s, u"SP"_s, u"contato@paoquente.example"_s};
        CampaignsDialog list(form->IBDatabase1, quiet, sample, QCoreApplication::applicationDirPath(), form.get());
        list.show();
        // Rows count from 0, so this selects the second one.
        list.GridCampanhas->selectRow(1);
        settle();
        save(list.grab().toImage(), u"campaigns.png"_s);
        CampaignEditor editor(form->IBDatabase1, quiet, c, sample, form.get());
        editor.show();
        settle();
        save(editor.grab().toImage(), u"campaign-editor.png"_s);

        // A run of that campaign as the report shows it: some refused, one deferred.
        const qint64 run = campaign::startRun(form->IBDatabase1, {2, 'N', u"smtp.provedor.example:587"_s,
                                                                  u"vendas@empresa.example"_s});
        campaign::MessageLedger ledger(form->IBDatabase1, run, 2);
        campaign::RunCounts counts;
        // The fixed order gives the same contacts the same outcomes on each run over the same
        // data.
        const auto rows = form->IBDatabase1.queryAll(
            u"select first 40 CNPJ, NOME, EMAIL from CMP_EMAILS where EMAIL is not null order by CNPJ"_s);
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const QString email = rows[i].at(2).toString().trimmed();
            // The position picks the outcome. Of 40 rows, 4, 13, 22 and 31 are refused, 6, 19 and
            // 32 are deferred, and the other 33 are accepted.
            const campaign::MessageOutcome outcome =
                i % 9 == 4   ? campaign::MessageOutcome{'R', u"RCPT"_s, 550, u"5.1.1 <%1>: Recipient address rejected: User unknown"_s.arg(email)}
                : i % 13 == 6 ? campaign::MessageOutcome{'D', u"RCPT"_s, 451, u"4.7.1 Greylisted, try again later"_s}
                              : campaign::MessageOutcome{'A', u"."_s, 250, u"2.0.0 Ok: queued as 4F%1A"_s.arg(i)};
            (outcome.result == 'A' ? counts.accepted : outcome.result == 'R' ? counts.refused : counts.deferred) += 1;
            // A row is first entered as in flight, and what that returns is then settled with its
            // outcome. The index in the Message-ID keeps the ids distinct.
            ledger.settle(ledger.inFlight({rows[i].at(0).toString().trimmed(), rows[i].at(1).toString().trimmed(), email,
                                           email, "20261218090000." + QByteArray::number(i) + "@empresa.example"}),
                          outcome);
        }
        // Each row read was counted under exactly one outcome, so listed equals accepted, refused
        // and deferred added together.
        counts.listed = int(rows.size());
        campaign::finishRun(form->IBDatabase1, run, u"CONCLUIDO"_s, counts);
        // Commits the run while keeping the transaction context, so statements already open on the
        // connection can go on.
        form->IBDatabase1.commitRetaining();
        SendReportDialog report(form->IBDatabase1, quiet, 2, form.get());
        report.show();
        settle();
        save(report.grab().toImage(), u"send-report.png"_s);
        // The chart is drawn straight into an image, so no window has to be shown or settled
        // first.
        save(drawCampaignDays(campaign::campaignDays(form->IBDatabase1, 2), u"Campanha 2 por dia"_s),
             u"send-report-days.png"_s);

        // "Verificar antes de enviar" for that campaign, with a pace set and the DNS answered.
        campaign::SendSettings sending;
        sending.smtp.userName = u"vendas@empresa.example"_s;
        sending.senderName = u"Empresa Exemplo"_s;
        sending.unsubscribeUrl = u"https://empresa.example/descadastro?t={token}"_s;
        const std::unique_ptr<campaign::CampaignMessage> message =
            campaign::composeMessage(sending, c, QCoreApplication::applicationDirPath());
        // The message is addressed to the sender itself; the same address is passed to the DNS
        // checks below.
        message->setRecipients(mailer::parseAddressList(sending.smtp.userName));
        campaign::PaceProfile pace;
        pace.perMinute = 60;
        pace.perDay = 2000;
        pace.domains = campaign::parseDomainLimits(u"gmail.com=500/h"_s);
        campaign::OfflineCheckInput in;
        in.campaign = 2;
        in.toSend = 28;
        // The pace reaches the checks only as this text.
        in.pacingText = campaign::paceProfileText(pace);
        // The offline checks run first, as an argument, and their result goes in together with the
        // DNS resolver, which checks then owns.
        campaign::PreSendChecks checks(campaign::offlineChecks(form->IBDatabase1, *message, in),
                                       std::make_unique<ExampleDns>(), sending.smtp.userName, u"s2026"_s);
        CheckListDialog verify(checks, form.get());
        verify.show();
        settle();
        save(verify.grab().toImage(), u"checks.png"_s);
    }
    // The window holds the connection to the database, and Firebird refuses to drop a database
    // that others are attached to, so the window goes first.
    form.reset();
    store::Database::drop(settings.databaseParams());
    return failures ? 1 : 0;
}
