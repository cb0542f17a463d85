#include "app_fixture.h"
#include "mail_dns_peer.h"

#include "checklistdialog.h"
#include "contactgrid.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableView>
#include <QTimer>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the window shows while a job runs, looked at on each pass of its events.
struct JobWatch {
    bool pararEnabled = false;
    bool sendEnabled = false;
    QString progress;
    QTimer poll;

    JobWatch(TForm1 &f, const QString &job, std::function<void()> onPass = {})
    {
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [this, &f, job, onPass] {
            if (!f.lProgresso->text().startsWith(job))
                return;
            pararEnabled = f.BtnParar->isEnabled();
            sendEnabled = f.Button2->isEnabled();
            progress = f.lProgresso->text();
            if (onPass)
                onPass();
        });
        poll.start();
    }
};

QStringList column(TForm1 &f, const QString &field)
{
    const int c = static_cast<int>(ContactGridModel::columnFields().indexOf(field));
    QStringList out;
    for (int row = 0; row < f.JvDBUltimGrid1->model()->rowCount(); ++row)
        out << f.JvDBUltimGrid1->model()->index(row, c).data().toString();
    return out;
}

} // namespace

// "Verificar endereços" over the listed contacts, as a job the window watches: Parar on, the other
// commands off, its progress on the line. The grid then says what it found, "Endereços com problema"
// lists those contacts, and "Editar email" offers the suggested address.
TEST(AddressCheckWindow, ChecksTheListedContactsAndShowsWhatItFound)
{
    REQUIRE_DNS_ADDRESS(address);
    // One answer takes a moment, so the job is seen while it runs.
    fixtures::MailDnsPeer dns(*address, R"({"names": {"empresa.test": {"MX": [[10, "mx.empresa.test"]]},
                                                      "devagar.test": {"MX": [[10, "mx.devagar.test"]]},
                                                      "nullmx.test": {"MX": [[0, "."]]}},
                                            "slow": {"devagar.test": 0.3}})");
    TempDatabase temp;
    QStringList rows;
    for (const char *contact : {"Porto|ana@empresa.test", "Porto|bia@devagar.test", "Porto|b@nullmx.test",
                                "Porto|e@gmial.com", "Porto|postmaster@empresa.test", "Outra|zeca@hotmial.com"}) {
        const QStringList parts = QString::fromLatin1(contact).split(u'|');
        rows << u"insert into CMP_EMAILS (CNPJ, CIDADE, EMAIL) values ('%1', '%2', '%3')"_s.arg(rows.size() + 1).arg(
                    parts[0], parts[1]);
    }
    temp.exec(rows);
    Settings settings = settingsFor(temp.params());
    settings.DnsServidor = *address;
    settings.SmtpHost = u"127.0.0.1"_s;
    settings.SmtpUserName = u"vendas@torvel-exemplo.com.br"_s;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    f.show();
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    f.FT_CidadeContendo->setText(u"Porto"_s);
    filtrar(f);

    JobWatch watch(f, u"Verificação de endereços: "_s);
    mouseClick(f.BtnVerificarEnderecos);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_TRUE(watch.pararEnabled);
    EXPECT_FALSE(watch.sendEnabled) << "other commands stay off during the check";
    EXPECT_TRUE(watch.progress.contains(u" de 4"_s)) << watch.progress.toStdString();
    EXPECT_FALSE(f.BtnParar->isEnabled());
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Verificação concluída: 5 endereços verificados; 4 domínios (4 consultados)"_s))
        << f.lProgresso->text().toStdString();
    EXPECT_EQ(column(f, u"BLOQUEIO"_s), (QStringList{QString(), QString(), u"domínio sem servidor de e-mail"_s,
                                                     u"possível erro: gmail.com?"_s, u"endereço de função"_s}));

    // The checklist before sending counts them among the listed.
    QStringList checks;
    // The dialog opens once the count of those not sent yet is in.
    QTimer dialogWatch;
    dialogWatch.setInterval(10);
    QObject::connect(&dialogWatch, &QTimer::timeout, [&] {
        auto *d = qobject_cast<CheckListDialog *>(QApplication::activeModalWidget());
        if (!d)
            return;
        dialogWatch.stop();
        for (int i = 0; i < d->ListaVerificacao->count(); ++i)
            checks << d->ListaVerificacao->item(i)->text().section(u" — "_s, 0, 0);
        d->BtnFecharVerificacao->click();
    });
    dialogWatch.start();
    mouseClick(f.BtnVerificar);
    const qsizetype contactsLine = checks.indexOf(u"Contatos a enviar: OK"_s);
    ASSERT_GE(contactsLine, 0) << w.errorBoxes.join(u"\n"_s).toStdString();
    EXPECT_EQ(checks.mid(contactsLine + 1, 3),
              (QStringList{u"Domínio sem servidor de e-mail: Atenção"_s, u"Possível erro de digitação: Atenção"_s,
                           u"Endereços de função: Atenção"_s}));

    // Only the listed were checked: the slip in the other city is not among those with a problem.
    f.FT_CbxBlock->setCurrentText(u"Endereços com problema"_s);
    f.FT_CidadeContendo->clear();
    filtrar(f);
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), 3);
    EXPECT_EQ(column(f, u"EMAIL"_s),
              (QStringList{u"b@nullmx.test"_s, u"e@gmial.com"_s, u"postmaster@empresa.test"_s}));

    f.FT_EmailContendo->setText(u"gmial"_s);
    filtrar(f);
    ASSERT_EQ(f.io().PB_EnvioEmails.maximum(), 1);
    w.dialogs.answers = {std::nullopt};
    mouseClick(f.Button9);
    EXPECT_EQ(w.dialogs.inputs.value(0), u"Informe email:|Email:|e@gmail.com"_s);
}

// Parar while the lookups are out ends the check at once (each answer would take a minute), and the
// ending says it was stopped.
TEST(AddressCheckWindow, PararStopsTheCheckWhileTheLookupsAreOut)
{
    REQUIRE_DNS_ADDRESS(address);
    fixtures::MailDnsPeer dns(*address, R"({"slow": {"*.lento.test": 60}})");
    TempDatabase temp;
    QStringList rows;
    for (int i = 0; i < 200; ++i)
        rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@d%1.lento.test')"_s.arg(i);
    temp.exec(rows);
    Settings settings = settingsFor(temp.params());
    settings.DnsServidor = *address;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    f.show();
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);

    bool clicked = false;
    JobWatch watch(f, u"Verificação de endereços: "_s, [&] {
        if (!clicked && f.io().lStatusEnvEmail.text() == u"...Consultando 200 domínios"_s) {
            clicked = true;
            mouseClick(f.BtnParar);
        }
    });
    mouseClick(f.BtnVerificarEnderecos);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_TRUE(f.lProgresso->text().startsWith(u"Verificação interrompida: 200 domínios (200 consultados)"_s))
        << f.lProgresso->text().toStdString();
    EXPECT_FALSE(f.BtnParar->isEnabled());
    EXPECT_TRUE(f.BtnVerificarEnderecos->isEnabled());
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select count(*) from CMP_DOMINIOS"_s).toInt(), 0);
}
