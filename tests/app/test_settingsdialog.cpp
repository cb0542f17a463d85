/*
 * Exercises the settings dialog on its own and from the main window: what it writes to the ini
 * file, which values it refuses, its connection tests, the key export, and how saved values and
 * test messages act on a running window. Tests of the dialog alone find each input by its key
 * through field, click a button and read the label beside it. Tests from the window queue a timer
 * before the click, because the click does not return until the modal dialog closes. Servers are
 * loopback peers, and databases and folders are temporary.
 */
#include "app_fixture.h"
#include "ftp_peer.h"
#include "smtp_peer.h"

#include "connectiontests.h"
#include "filelist.h"
#include "lookupcombo.h"
#include "settingsdialog.h"

#include <campaign/campaigns.h>
#include <delivery/returnkey.h>
#include <sending/testsend.h>
#include <common/webtoken.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Gives 0 when the file cannot be read by stat, so a missing file fails a comparison with 0600.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as empty, the same as an empty file, so callers also compare
// the content with something they expect.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A loopback port that nobody listens on.
quint16 closedPort()
{
    // The system picks a free port, and the listener closes when this object is destroyed on
    // return. The number is then one that refuses connections.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// Looks the widget up by object name and by class, and gives null when either does not match. Most
// callers use the result unchecked, so changing the widget class of a key means changing its calls
// here. The dialog keeps ownership.
template <typename W>
W *field(SettingsDialog &d, const QString &key)
{
    return d.findChild<W *>(key);
}

// The POP3 peer with a password it insists on.
struct Pop3Peer {
    QProcess process;
    // Stays empty when the peer did not start in time; Pop3Test asserts on that before it uses the
    // port.
    QString port;
    explicit Pop3Peer(const QString &password, bool stls = false)
    {
        (void)stls;
        process.start(u"/usr/bin/python3"_s,
                      {QStringLiteral(AVISORA_PEERS_DIR "/pop3_server.py"), u"2"_s, u"--password="_s + password});
        // The peer announces its port on its first line of output; the first five characters are
        // skipped and the rest is the number. Waiting for that line also ensures that the peer is
        // up before a test connects.
        if (process.waitForReadyRead(20000))
            port = QString::fromLatin1(process.readLine()).trimmed().mid(5);
    }
    ~Pop3Peer()
    {
        process.kill();
        // Waits for the killed child to end, so that the QProcess is not destroyed while it still
        // runs.
        process.waitForFinished();
    }
};

// The campaign picture in a work folder, where the message looks for it first.
bool writeCampaignPicture(const QTemporaryDir &work)
{
    // The bytes are not a real picture; the name and the size are enough here. True is returned
    // only when all 2000 were written.
    QFile picture(QDir(work.path()).filePath(u"MarketingOutubro2016.jpg"_s));
    return picture.open(QIODevice::WriteOnly) && picture.write(QByteArray(2000, 'j')) == 2000;
}

} // namespace

// What the dialog writes: every key, quoting that reads back, owner-only, and the lines it does not
// own (comments, keys of others, other sections) where they were.
TEST(SettingsDialog, SavingKeepsCommentsAndUnknownKeysOwnerOnly)
{
    // Widgets need an application object, so this comes before the first dialog is built.
    ensureApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Avisora.ini"_s);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Covers a comment before the section, one inside it, an unknown key whose value holds a
        // semicolon, a known key in lower case, and a second section after a blank line.
        f.write("; escrito a mao\n"
                "[General]\n"
                "# a senha do servidor novo\n"
                "SmtpHost=antigo.example\n"
                "ChaveDeOutro=valor, com ; tudo\n"
                "smtpport=2525\n"
                "\n"
                "[Outra]\n"
                "x=1\n");
    }
    ::chmod(QFile::encodeName(path).constData(), 0644);
    // The file was made readable by others just before, so the owner-only mode checked below can
    // come only from the save.
    Settings settings = Settings::load(path);

    SettingsDialog d(settings, path);
    field<QLineEdit>(d, u"SmtpHost"_s)->setText(u"novo.example"_s);
    // Holds leading and trailing spaces, quotes and the ini separators, which would be trimmed or
    // cut if the value were written without quoting.
    field<QLineEdit>(d, u"SmtpPassword"_s)->setText(u" \"entre aspas\" ; , = "_s);
    field<QLineEdit>(d, u"SenderName"_s)->setText(u"Empresa (Filial) ç"_s);
    field<QSpinBox>(d, u"SmtpPort"_s)->setValue(465);
    // click() does nothing on a disabled button, so this stops the test here instead of letting it
    // fail later on an unchanged file.
    ASSERT_TRUE(d.BtnSalvar->isEnabled());
    d.BtnSalvar->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);

    EXPECT_EQ(modeOf(path), 0600u);
    const QString text = QString::fromUtf8(readAll(path));
    const QStringList lines = text.split(u'\n');
    // The indexes are those of the lines written above, counted from 0. They hold only if the save
    // inserts nothing ahead of the existing keys.
    EXPECT_EQ(lines.value(0), u"; escrito a mao"_s);
    EXPECT_EQ(lines.value(2), u"# a senha do servidor novo"_s);
    EXPECT_EQ(lines.value(3), u"SmtpHost=novo.example"_s);
    EXPECT_EQ(lines.value(4), u"ChaveDeOutro=valor, com ; tudo"_s);
    EXPECT_EQ(lines.value(5), u"SmtpPort=465"_s) << "the key keeps its line, in its own spelling";
    EXPECT_TRUE(text.contains(u"\n[Outra]\nx=1\n"_s));
    EXPECT_LT(text.indexOf(u"WorkFolder="_s), text.indexOf(u"[Outra]"_s)) << "new keys go with the others";
    // Counted without regard to case, because a second line beside the old "smtpport" would give
    // one key two values.
    EXPECT_EQ(text.count(u"SmtpPort="_s, Qt::CaseInsensitive), 1);

    const Settings back = Settings::load(path);
    // Goes through the whole table of keys, so a key added later is covered by the round trip
    // without a change here.
    for (const SettingKey &k : settingKeys())
        EXPECT_EQ(back.value(k.name), d.values().value(k.name)) << k.name.toStdString();
    EXPECT_EQ(back.SmtpPassword, u" \"entre aspas\" ; , = "_s);
    EXPECT_EQ(back.SenderName, u"Empresa (Filial) ç"_s);
    EXPECT_EQ(back.smtpPort(), 465);
}

// One table of checks serves the file's readers and the dialog.
TEST(SettingsDialog, FieldChecks)
{
    ensureApp();
    QTemporaryDir dir;
    const QString existing = dir.filePath(u"ca.pem"_s);
    // Creates an empty file and closes it at the end of the statement. The check on MailCaFile
    // accepts it although it holds no certificate.
    QFile(existing).open(QIODevice::WriteOnly);
    struct Case {
        QString key;
        QString value;
        bool good;
    };
    // Limits are tried on both sides: BlockPauseMs takes 60000 and refuses 60001. Port 0 is
    // refused for SMTP and accepted for POP3. An empty value is good for MailCaFile and
    // DkimSeletor but not for DatabaseCodePage.
    const Case cases[] = {
        {u"SmtpPort"_s, u"587"_s, true},        {u"SmtpPort"_s, u"0"_s, false},
        {u"SmtpPort"_s, u"65536"_s, false},     {u"SmtpPort"_s, u"abc"_s, false},
        {u"Pop3Port"_s, u"0"_s, true},          {u"Pop3Port"_s, u"65535"_s, true},
        {u"Pop3Port"_s, u"-1"_s, false},        {u"BlockPauseMs"_s, u"60000"_s, true},
        {u"BlockPauseMs"_s, u"60001"_s, false}, {u"MailRequireTls"_s, u"sim"_s, true},
        {u"MailRequireTls"_s, u"talvez"_s, false}, {u"DatabaseCodePage"_s, u"ISO-8859-15"_s, true},
        {u"DatabaseCodePage"_s, u"nada-1252"_s, false}, {u"DatabaseCodePage"_s, u""_s, false},
        {u"MailCaFile"_s, u""_s, true},         {u"MailCaFile"_s, existing, true},
        {u"MailCaFile"_s, dir.filePath(u"falta.pem"_s), false},
        {u"WorkFolder"_s, u"/var/tmp/avisora"_s, true}, {u"WorkFolder"_s, u"relativa/pasta"_s, false},
        {u"UnsubscribeAddress"_s, u"sair@empresa.test"_s, true}, {u"UnsubscribeAddress"_s, u"sair empresa"_s, false},
        {u"UnsubscribeUrl"_s, u"https://empresa.test/sair?e={email}"_s, true},
        {u"UnsubscribeUrl"_s, u"http://empresa.test/sair"_s, false},
        {u"SmtpPassword"_s, u" ; , = \""_s, true},
        {u"DkimSeletor"_s, u""_s, true},           {u"DkimSeletor"_s, u"s1.mail-2024"_s, true},
        {u"DkimSeletor"_s, u"s1._domainkey"_s, false}, {u"DkimSeletor"_s, u"s1..a"_s, false},
        {u"DkimSeletor"_s, u"-s1"_s, false},       {u"DkimSeletor"_s, u"seletor com espaço"_s, false},
    };
    for (const Case &c : cases) {
        const QString problem = Settings::problem(c.key, c.value);
        // An empty text from Settings::problem means the value is accepted.
        EXPECT_EQ(problem.isEmpty(), c.good) << c.key.toStdString() << "=" << c.value.toStdString();
        if (!c.good) {
            // The message must name the key, so that a reader of the file can find the line it
            // speaks of.
            EXPECT_TRUE(problem.contains(c.key)) << problem.toStdString();
        }
    }

    // The dialog shows the same error beside its field and keeps "Salvar" off until it is mended;
    // a port the file holds out of range is shown as it is, not silently clamped.
    Settings s;
    // Above 65535, the highest value of a port field. A plain spin box would turn it into 65535,
    // and the bad value would vanish before anyone saw it.
    s.Pop3Port = u"70000"_s;
    SettingsDialog d(s, dir.filePath(u"a.ini"_s));
    EXPECT_FALSE(d.BtnSalvar->isEnabled());
    EXPECT_TRUE(d.problemOf(u"Pop3Port"_s).contains(u"Pop3Port"_s));
    field<QSpinBox>(d, u"Pop3Port"_s)->setValue(995);
    EXPECT_TRUE(d.BtnSalvar->isEnabled());
    field<QLineEdit>(d, u"UnsubscribeAddress"_s)->setText(u"sem arroba"_s);
    EXPECT_FALSE(d.BtnSalvar->isEnabled());
    // The dialog's text is compared with that of the static check, which keeps both on the same
    // rules.
    EXPECT_EQ(d.problemOf(u"UnsubscribeAddress"_s), Settings::problem(u"UnsubscribeAddress"_s, u"sem arroba"_s));
    // An empty unsubscribe address is accepted, so clearing the field is enough to enable the
    // button again.
    field<QLineEdit>(d, u"UnsubscribeAddress"_s)->clear();
    EXPECT_TRUE(d.BtnSalvar->isEnabled());
}

// Every key of the table has its field, named by the key, in its group; passwords are masked,
// ports are spin boxes, the code page is a choice.
TEST(SettingsDialog, EveryKeyHasItsField)
{
    ensureApp();
    Settings s;
    s.DatabasePassword = u"segredo"_s;
    SettingsDialog d(s, QString());
    EXPECT_EQ(d.objectName(), u"DlgConfiguracoes"_s);
    for (const SettingKey &k : settingKeys()) {
        // Searched as a plain QWidget, because the class differs from key to key; only the name
        // has to match.
        QWidget *w = d.findChild<QWidget *>(k.name);
        ASSERT_NE(w, nullptr) << k.name.toStdString();
        EXPECT_EQ(w->accessibleDescription(), k.name);
    }
    for (const char *key : {"DatabasePassword", "SmtpPassword", "Pop3Password", "H_Password"})
        EXPECT_EQ(field<QLineEdit>(d, QString::fromLatin1(key))->echoMode(), QLineEdit::Password) << key;
    EXPECT_EQ(field<QSpinBox>(d, u"SmtpPort"_s)->minimum(), 1);
    EXPECT_EQ(field<QSpinBox>(d, u"SmtpPort"_s)->maximum(), 65535);
    // The POP3 port starts at 0 while the SMTP port starts at 1, in line with the values
    // FieldChecks accepts.
    EXPECT_EQ(field<QSpinBox>(d, u"Pop3Port"_s)->minimum(), 0);
    QComboBox *codePage = field<QComboBox>(d, u"DatabaseCodePage"_s);
    ASSERT_NE(codePage, nullptr);
    EXPECT_EQ(codePage->currentText(), u"windows-1252"_s);
    EXPECT_GE(codePage->findText(u"ISO-8859-1"_s), 0);
    // findText gives -1 for an entry that is not in the list.
    EXPECT_LT(codePage->findText(u"UTF-8"_s), 0) << "single-byte code pages only";
    EXPECT_NE(field<QCheckBox>(d, u"MailRequireTls"_s), nullptr);
    EXPECT_NE(d.findChild<QPushButton *>(u"EscolherWorkFolder"_s), nullptr);
    EXPECT_NE(d.findChild<QPushButton *>(u"EscolherDatabaseName"_s), nullptr);
}

// The Testar buttons try the values as typed against loopback peers; no password in any result.
TEST(SettingsDialog, SmtpTest)
{
    ensureApp();
    fixtures::SmtpPeer peer;
    const QString password = peer.options().password;
    struct Case {
        const char *what;
        quint16 port;
        QString password;
        bool requireTls;
        bool ok;
    };
    // Each failing row differs from the good one in a single value, so its error has one possible
    // cause.
    const Case cases[] = {
        {"good", peer.port(), password, false, true},
        {"bad password", peer.port(), u"senha-errada"_s, false, false},
        {"nothing listening", closedPort(), password, false, false},
        {"TLS required but absent", peer.port(), password, true, false},
    };
    for (const Case &c : cases) {
        Settings s;
        SettingsDialog d(s, QString());
        // Bounds each row, so that a peer that stops answering fails the test instead of holding
        // it up.
        d.testTimeLimit = std::chrono::seconds(10);
        field<QLineEdit>(d, u"SmtpHost"_s)->setText(u"127.0.0.1"_s);
        field<QSpinBox>(d, u"SmtpPort"_s)->setValue(c.port);
        field<QLineEdit>(d, u"SmtpUserName"_s)->setText(peer.options().user);
        field<QLineEdit>(d, u"SmtpPassword"_s)->setText(c.password);
        field<QCheckBox>(d, u"MailRequireTls"_s)->setChecked(c.requireTls);
        // The click returns only when the connection test has ended, since events are handled
        // inside it. The label can be read at once.
        d.BtnTestarSmtp->click();
        const QString result = d.lTesteSmtp->text();
        EXPECT_EQ(result.startsWith(u"OK"_s), c.ok) << c.what << ": " << result.toStdString();
        // Looks for the password typed in this row, so a wrong one must not be echoed in the error
        // either.
        EXPECT_FALSE(result.contains(c.password)) << c.what;
        // The button reads "Cancelar" during a test, so this checks that its caption was put back
        // after success and after failure.
        EXPECT_EQ(d.BtnTestarSmtp->text(), u"Testar"_s);
        if (c.ok) {
            // The peer offers no TLS, and success without it has to be told to the operator.
            EXPECT_TRUE(result.contains(u"sem TLS"_s)) << result.toStdString();
        }
    }
    EXPECT_TRUE(peer.messages().isEmpty()) << "the test sends no message";
}

// A test's result and a field's error are read whole, however many lines they take, and neither
// makes the dialog grow: Salvar stays where the operator saw it. An empty server is named as the
// dialog shows its field.
TEST(SettingsDialog, ResultsAndErrorsAreReadWholeAndSalvarStaysPut)
{
    ensureApp();
    SettingsDialog d(Settings{}, QString());
    d.testTimeLimit = std::chrono::seconds(10);
    d.show();
    // Lets the layout settle, so that the size and position taken next are the ones on screen.
    QCoreApplication::processEvents();
    const QSize size = d.size();
    const QPoint salvar = d.BtnSalvar->mapTo(&d, QPoint(0, 0));

    // Neither limit is valid, which fills the error label of this field as soon as the text is
    // set.
    field<QLineEdit>(d, u"LimitesPorDominio"_s)->setText(u"gmail.com=quinhentos por hora; hotmail.com=50/semana"_s);
    field<QLineEdit>(d, u"Pop3Host"_s)->setText(u"127.0.0.1"_s);
    // Ports without a listener give both tests an error text to lay out. The FTP server stays
    // empty, so that test stops at the missing field.
    field<QSpinBox>(d, u"Pop3Port"_s)->setValue(closedPort());
    field<QLineEdit>(d, u"SmtpHost"_s)->setText(u"127.0.0.1"_s);
    field<QSpinBox>(d, u"SmtpPort"_s)->setValue(closedPort());
    d.BtnTestarPop3->click();
    d.BtnTestarSmtp->click();
    d.BtnTestarFtp->click();
    QCoreApplication::processEvents();

    EXPECT_EQ(d.lTesteFtp->text(), u"Erro: preencha o campo \"Servidor (host ou host:porta)\" do grupo FTP"_s);
    auto *limits = d.findChild<QLabel *>(u"erroLimitesPorDominio"_s);
    ASSERT_NE(limits, nullptr);
    for (QLabel *label : {d.lTesteSmtp, d.lTestePop3, d.lTesteFtp, limits}) {
        SCOPED_TRACE(label->objectName().toStdString());
        ASSERT_FALSE(label->text().isEmpty());
        EXPECT_TRUE(label->isVisible());
        // Measures the height the wrapped text takes at the label's present width. The rectangle
        // is made so tall that it never limits the result.
        const int needed = label->fontMetrics()
                               .boundingRect(QRect(0, 0, label->width(), 1 << 20), Qt::TextWordWrap, label->text())
                               .height();
        EXPECT_GE(label->height(), needed) << "its last lines are cut: " << label->text().toStdString();
        // A label may keep room for two lines even when its text needs one. With a line spacing of
        // 15, a one-line text allows up to 32 pixels and a three-line text of 45 allows 47.
        EXPECT_LE(label->height(), std::max(needed, 2 * label->fontMetrics().lineSpacing()) + 2) << "a gap around it";
        EXPECT_GE(label->width(), 200);
    }
    EXPECT_EQ(d.size(), size);
    EXPECT_EQ(d.BtnSalvar->mapTo(&d, QPoint(0, 0)), salvar);
}

// The rows follow those of SmtpTest, with one peer process serving them all. The success text must
// also give the number of messages in the mailbox.
TEST(SettingsDialog, Pop3Test)
{
    ensureApp();
    Pop3Peer peer(u"pop-segredo"_s);
    ASSERT_FALSE(peer.port.isEmpty());
    struct Case {
        const char *what;
        quint16 port;
        QString password;
        bool requireTls;
        bool ok;
    };
    const Case cases[] = {
        {"good", quint16(peer.port.toUInt()), u"pop-segredo"_s, false, true},
        {"bad password", quint16(peer.port.toUInt()), u"senha-errada"_s, false, false},
        {"nothing listening", closedPort(), u"pop-segredo"_s, false, false},
        {"TLS required but absent", quint16(peer.port.toUInt()), u"pop-segredo"_s, true, false},
    };
    for (const Case &c : cases) {
        // The braces matter: with parentheses, C++ would read this line as the declaration of a
        // function named d.
        SettingsDialog d{Settings(), QString()};
        field<QLineEdit>(d, u"Pop3Host"_s)->setText(u"127.0.0.1"_s);
        field<QSpinBox>(d, u"Pop3Port"_s)->setValue(c.port);
        field<QLineEdit>(d, u"Pop3UserName"_s)->setText(u"caixa@avisora.test"_s);
        field<QLineEdit>(d, u"Pop3Password"_s)->setText(c.password);
        field<QCheckBox>(d, u"MailRequireTls"_s)->setChecked(c.requireTls);
        d.BtnTestarPop3->click();
        const QString result = d.lTestePop3->text();
        EXPECT_EQ(result.startsWith(u"OK"_s), c.ok) << c.what << ": " << result.toStdString();
        EXPECT_FALSE(result.contains(c.password)) << c.what;
        if (c.ok) {
            EXPECT_TRUE(result.contains(u"2 mensagem(ns)"_s)) << result.toStdString();
        }
    }
}

// The FTP group has no port field, so host and port travel together in one text, as the row with
// the closed port shows.
TEST(SettingsDialog, FtpTest)
{
    ensureApp();
    fixtures::FtpPeer peer;
    struct Case {
        const char *what;
        QString host;
        QString password;
        bool ok;
    };
    const Case cases[] = {
        {"good", peer.host(), peer.options().password, true},
        {"bad password", peer.host(), u"senha-errada"_s, false},
        {"nothing listening", u"127.0.0.1:%1"_s.arg(closedPort()), peer.options().password, false},
    };
    for (const Case &c : cases) {
        SettingsDialog d{Settings(), QString()};
        field<QLineEdit>(d, u"H_Host"_s)->setText(c.host);
        field<QLineEdit>(d, u"H_UserName"_s)->setText(peer.options().user);
        field<QLineEdit>(d, u"H_Password"_s)->setText(c.password);
        d.BtnTestarFtp->click();
        const QString result = d.lTesteFtp->text();
        EXPECT_EQ(result.startsWith(u"OK"_s), c.ok) << c.what << ": " << result.toStdString();
        EXPECT_FALSE(result.contains(c.password)) << c.what;
    }
    // The peer's log covers every row. These commands show that a test enters the backup folder
    // and ends the session properly, beyond just logging in.
    EXPECT_TRUE(peer.commands().contains(u"CWD BkpEmail"_s));
    EXPECT_TRUE(peer.commands().contains(u"QUIT"_s));
}

TEST(SettingsDialog, DatabaseTest)
{
    ensureApp();
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'b@cliente.test')"_s});
    // Only the database name and the user are copied into the dialog; the other database fields
    // keep their defaults.
    const store::ConnectionParams p = temp.params();
    SettingsDialog d{Settings(), QString()};
    field<QLineEdit>(d, u"DatabaseName"_s)->setText(p.databaseName);
    field<QLineEdit>(d, u"DatabaseUserName"_s)->setText(p.userName);
    d.BtnTestarBase->click();
    EXPECT_EQ(d.lTesteBase->text(), u"OK - 2 contato(s) em CMP_EMAILS"_s);

    // Firebird's host/port:path form, pointed at a port that refuses connections.
    field<QLineEdit>(d, u"DatabaseName"_s)->setText(u"127.0.0.1/%1:/nada/contatos.fdb"_s.arg(closedPort()));
    d.BtnTestarBase->click();
    EXPECT_TRUE(d.lTesteBase->text().startsWith(u"Erro"_s)) << d.lTesteBase->text().toStdString();

    const ServerTarget server = ServerTarget::fromEnvironment();
    // Runs only where the environment names a database server; elsewhere the test ends with the
    // checks above.
    if (server.available()) {
        field<QLineEdit>(d, u"DatabaseName"_s)->setText(server.host + u":"_s + server.databaseDir + u"/nada.fdb"_s);
        field<QLineEdit>(d, u"DatabaseUserName"_s)->setText(u"SYSDBA"_s);
        field<QLineEdit>(d, u"DatabasePassword"_s)->setText(u"senha-errada"_s);
        d.BtnTestarBase->click();
        EXPECT_TRUE(d.lTesteBase->text().startsWith(u"Erro"_s)) << d.lTesteBase->text().toStdString();
        EXPECT_FALSE(d.lTesteBase->text().contains(u"senha-errada"_s));
    }
}

// The key file of the unsubscribe service holds the keys derived from the base's ring, never the ring's
// own secret, and only its owner may read it.
TEST(SettingsDialog, ExportsTheUnsubscribeKeyOwnerOnly)
{
    ensureApp();
    TempDatabase temp;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"descadastro.chave"_s);
    SettingsDialog d{Settings(), QString()};
    EXPECT_EQ(d.BtnExportarChaveDescadastro->text(), u"Exportar chave do descadastro…"_s);
    EXPECT_EQ(d.BtnExportarChaveDescadastro->accessibleDescription(), u"BtnExportarChaveDescadastro"_s);
    // The base is typed in and never saved, so the export has to work from the fields as they
    // stand.
    field<QLineEdit>(d, u"DatabaseName"_s)->setText(temp.params().databaseName);
    field<QLineEdit>(d, u"DatabaseUserName"_s)->setText(temp.params().userName);
    // Takes the place of the file chooser, which would wait for an operator. The lambda refers to
    // path, which is declared before the dialog and outlives it.
    d.chooseUnsubscribeKeyFile = [&] { return path; };
    d.BtnExportarChaveDescadastro->click();
    EXPECT_EQ(d.lExportarChaveDescadastro->text(), u"OK - 1 chave gravada em "_s + path);
    EXPECT_EQ(modeOf(path), 0600u);

    // A connection of the test's own reads the ring from the same base, so the expected text does
    // not depend on what the dialog reports.
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    const campaign::ReturnKeyRing ring = campaign::ReturnKeyRing::open(db, QString());
    const QByteArray text = readAll(path);
    // The whole file is compared: one entry, key number 1 with its derived web key, and nothing
    // around it.
    EXPECT_EQ(text, common::webKeyFileText({{1, ring.signingKey().webKey()}}));
    EXPECT_FALSE(text.contains(ring.signingKey().secret().toHex()));

    // The folder "nada" does not exist, so the write fails, and the failure has to show in the
    // label.
    d.chooseUnsubscribeKeyFile = [&] { return dir.filePath(u"nada/descadastro.chave"_s); };
    d.BtnExportarChaveDescadastro->click();
    EXPECT_TRUE(d.lExportarChaveDescadastro->text().startsWith(u"Erro: Não foi possível gravar a chave"_s))
        << d.lExportarChaveDescadastro->text().toStdString();
}

// A test under way can be cancelled: a peer that never answers does not hold the dialog.
TEST(SettingsDialog, ATestCanBeCancelled)
{
    ensureApp();
    // Accepts connections at the system level but never sends the greeting an SMTP client waits
    // for.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    SettingsDialog d{Settings(), QString()};
    // Far beyond the 30 seconds allowed below, so an early end can come only from the cancel and
    // not from the time limit.
    d.testTimeLimit = std::chrono::minutes(5);
    field<QLineEdit>(d, u"SmtpHost"_s)->setText(u"127.0.0.1"_s);
    field<QSpinBox>(d, u"SmtpPort"_s)->setValue(silent.serverPort());
    // Has to be set before the click, which does not return while the test runs; the timer fires
    // from the event loop inside it.
    QTimer::singleShot(300, &d, [&] {
        EXPECT_EQ(d.BtnTestarSmtp->text(), u"Cancelar"_s);
        EXPECT_FALSE(d.BtnTestarPop3->isEnabled()) << "one test at a time";
        // The same button starts and cancels, so this second click ends the first.
        d.BtnTestarSmtp->click();
    });
    QElapsedTimer clock;
    clock.start();
    d.BtnTestarSmtp->click();
    EXPECT_LT(clock.elapsed(), 30000);
    EXPECT_EQ(d.lTesteSmtp->text(), u"Teste cancelado"_s);
    EXPECT_TRUE(d.BtnTestarPop3->isEnabled());
}

// "Configurações" (Ctrl+,) opens the dialog from the window; saved values take effect at once, and the database
// connection is made again only when one of its keys changed.
TEST(SettingsDialog, SavedValuesTakeEffectAtOnce)
{
    TempDatabase first;
    TempDatabase second;
    // A single contact with a city: the city picker shows one entry once it is filled from this
    // base.
    second.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE) values ('1', 'a@cliente.test', 'OUTRA')"_s});
    QTemporaryDir dir;
    StartedWindow w(settingsFor(first.params()));
    TForm1 &f = *w.form;
    // Points the save at the temporary folder, so that no other settings file is written.
    f.setSettingsFile(dir.filePath(u"Avisora.ini"_s));
    f.show();
    const QString count = u"select count(*) from CMP_EMAILS_BLOCKLIST"_s;
    // Left uncommitted on purpose: it shows later whether the window's transaction is still open.
    f.IBDatabase1.execute(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('x@cliente.test')"_s);
    // Counts over a separate connection, which sees committed rows only: 0 while the window's
    // transaction is open, 1 once it has been committed.
    const auto committed = [&] {
        store::Database other;
        other.setParams(first.params());
        other.ensureConnection();
        const int n = other.queryValue(count).toInt();
        other.close();
        return n;
    };

    EXPECT_EQ(f.BtnConfiguracoes->shortcut(), QKeySequence(u"Ctrl+,"_s));
    EXPECT_EQ(f.BtnConfiguracoes->text(), u"Configurações"_s);
    const QString work = dir.filePath(u"trabalho"_s);
    auto edit = [&](const std::function<void(SettingsDialog &)> &change) {
        bool seen = false;
        // Queued before the click, because the click returns only after the modal dialog closes.
        // It runs inside the dialog's own event loop.
        QTimer::singleShot(0, &f, [&] {
            auto *d = qobject_cast<SettingsDialog *>(QApplication::activeModalWidget());
            // An ASSERT inside the lambda leaves only the lambda, so "seen" tells the outer code
            // whether the dialog was really reached.
            ASSERT_NE(d, nullptr);
            seen = true;
            change(*d);
            d->BtnSalvar->click();
        });
        mouseClick(f.BtnConfiguracoes);
        EXPECT_TRUE(seen);
    };
    edit([&](SettingsDialog &d) {
        field<QLineEdit>(d, u"SmtpHost"_s)->setText(u"smtp.novo.test"_s);
        field<QLineEdit>(d, u"WorkFolder"_s)->setText(work);
    });
    EXPECT_EQ(f.settings().SmtpHost, u"smtp.novo.test"_s);
    EXPECT_EQ(f.JvArqScript->directory(), work);
    EXPECT_EQ(f.jvFliesEstatistica->directory(), work);
    // The folder did not exist before, so the save must have created it.
    EXPECT_TRUE(QFileInfo(work).isDir());
    EXPECT_EQ(committed(), 0) << "no database key changed: the transaction goes on";
    EXPECT_EQ(Settings::load(f.settingsFile()).SmtpHost, u"smtp.novo.test"_s);

    edit([&](SettingsDialog &d) { field<QLineEdit>(d, u"DatabaseName"_s)->setText(second.params().databaseName); });
    EXPECT_EQ(committed(), 1) << "the old connection closed with its commit";
    // The pickers are filled apart from the save, so their loading is completed before the entries
    // are counted.
    f.finishPickerLists();
    EXPECT_EQ(f.FT_DblCidades->count(), 1) << "the pickers come from the new base";
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();

    // Unavailable while an operation runs.
    bool opened = false;
    f.runOperation([&] {
        EXPECT_FALSE(f.BtnConfiguracoes->isEnabled());
        // Calls the handler directly, since a disabled button would ignore a click. The handler
        // itself must decline to open the dialog during an operation.
        f.BtnConfiguracoesClick();
        opened = QApplication::activeModalWidget() != nullptr;
    });
    EXPECT_FALSE(opened);
}

// Configurações pointed at another base: the picker shows that base's campaigns. The old base's
// campaign 3 is not this base's, so the picker goes to campaign 1, and a run sends and logs campaign 1.
TEST(SettingsDialog, ANewBaseRefreshesTheCampaignPicker)
{
    TempDatabase first;
    TempDatabase second;
    second.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@cliente.test')"_s});
    {
        // Campaign 3 is stored in the first base only, over a connection closed before the window
        // starts, so the window finds it in its first listing.
        store::Database db;
        db.setParams(first.params());
        db.ensureConnection();
        campaign::Campaign three;
        three.number = 3;
        three.name = u"Outubro"_s;
        three.subject = u"Oferta de outubro"_s;
        three.html = u"<p>Oferta</p>"_s;
        campaign::saveCampaign(db, three);
        db.close();
    }
    fixtures::SmtpPeer peer;
    QTemporaryDir dir;
    StartedWindow w(settingsFor(first.params(), peer));
    TForm1 &f = *w.form;
    f.setSettingsFile(dir.filePath(u"Avisora.ini"_s));
    auto *picker = f.findChild<QComboBox *>(u"cbxCamapnha"_s);
    picker->setCurrentIndex(picker->findText(u"3 - Outubro"_s));
    // findText gives -1 for a missing entry, which would clear the picker; the test stops here
    // rather than change bases without campaign 3 chosen.
    ASSERT_EQ(picker->currentText(), u"3 - Outubro"_s);

    QTimer::singleShot(0, &f, [&] {
        auto *d = qobject_cast<SettingsDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        field<QLineEdit>(*d, u"DatabaseName"_s)->setText(second.params().databaseName);
        d->BtnSalvar->click();
    });
    mouseClick(f.BtnConfiguracoes);
    // Completes the loading from the new base before the picker is read.
    f.finishPickerLists();
    EXPECT_EQ(picker->currentText(), u"1 - Primeira Campanha (Out-2016)"_s);
    EXPECT_EQ(picker->count(), 1);

    filtrar(f);
    mouseClick(f.Button2);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_TRUE(peer.waitForMessages(1, 10000));
    // The column is spelled CAMAPNHA in this table and CAMPANHA in the table of runs; both must
    // hold the campaign shown after the change, not 3.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select CAMAPNHA from CMP_EMAILS_CAMPANHAS"_s).toInt(), 1);
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select CAMPANHA from CMP_ENVIO_EXECUCOES"_s).toInt(), 1);
}

// "Enviar teste" sends the campaign message, marked as a test, to the address typed, and stores
// nothing; "Visualizar" shows it with its size.
TEST(SettingsDialog, TestMessageReachesTheSinkAndWritesNothing)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@cliente.test')"_s});
    fixtures::SmtpPeer peer;
    QTemporaryDir work;
    // Written before the window starts, because the message takes its picture from this folder.
    ASSERT_TRUE(writeCampaignPicture(work));
    Settings settings = settingsFor(temp.params(), peer);
    settings.WorkFolder = work.path();
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    EXPECT_EQ(f.pictureFolder(), work.path()) << "the work folder comes first";

    // An answer without a value stands for Cancel.
    w.dialogs.answers.push_back(std::nullopt);
    mouseClick(f.BtnEnviarTeste);
    EXPECT_TRUE(peer.messages().isEmpty()) << "Cancel sends nothing";
    // The recorded prompt joins title, label and proposed text with bars; the proposed address is
    // the SMTP user.
    EXPECT_EQ(w.dialogs.inputs.value(0), u"Enviar teste|Enviar a mensagem de teste para:|"_s + peer.options().user);

    w.dialogs.answers.push_back(u"operador@cliente.test"_s);
    mouseClick(f.BtnEnviarTeste);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_TRUE(peer.waitForMessages(1, 10000));
    const fixtures::SmtpPeer::Message m = peer.messages().first();
    EXPECT_EQ(m.recipients, QStringList{u"operador@cliente.test"_s});
    // The leading line break ties the match to the start of a header line, so the same words in
    // the body would not count.
    EXPECT_TRUE(m.content.contains("\r\nSubject: [TESTE] Sistema para ")) << m.content.left(600).toStdString();
    EXPECT_TRUE(m.content.contains("MarketingOutubro2016.jpg"));
    EXPECT_TRUE(f.lStatusEnvEmail->text().startsWith(u"Mensagem de teste enviada para operador@cliente.test"_s));

    // Read over the window's own connection, so uncommitted rows would be counted too. Only the
    // campaign log and the last-send dates must stay untouched: the run itself is recorded, as
    // TestMessageToAListOfAddresses checks.
    for (const QString &sql : {u"select count(*) from CMP_EMAILS_CAMPANHAS"_s,
                               u"select count(*) from CMP_EMAILS where DATA_ULT_ENV is not null"_s})
        EXPECT_EQ(f.IBDatabase1.queryValue(sql).toInt(), 0) << sql.toStdString() << " (pending work included)";

    mouseClick(f.BtnVisualizar);
    // The preview does not block the click, so it is looked up as a child of the window while
    // still open.
    auto *preview = f.findChild<QDialog *>(u"DlgVisualizar"_s);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->findChild<QLabel *>(u"lAssunto"_s)->text().startsWith(u"Sistema para Emissão de NFe"_s));
    EXPECT_TRUE(preview->findChild<QLabel *>(u"lDe"_s)->text().contains(peer.options().user));
    EXPECT_TRUE(preview->findChild<QLabel *>(u"lTamanho"_s)->text().contains(u"bytes"_s));
    preview->close();
}

// "Enviar teste" to several addresses: every address is checked before anything goes out, each gets
// a message of its own, one test run keeps them all, and a refused address is an error that says how
// many got it.
TEST(SettingsDialog, TestMessageToAListOfAddresses)
{
    TempDatabase temp;
    fixtures::SmtpPeer::Options o;
    // Makes the peer choose its reply by the recipient's name; the last step relies on this for
    // the refusal of "inexistente".
    o.repliesByName = true;
    fixtures::SmtpPeer peer(o);
    QTemporaryDir work;
    ASSERT_TRUE(writeCampaignPicture(work));
    Settings settings = settingsFor(temp.params(), peer);
    settings.WorkFolder = work.path();
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    const auto runs = [&] { return f.IBDatabase1.queryValue(u"select count(*) from CMP_ENVIO_EXECUCOES"_s).toInt(); };

    // The bad address stands between two good ones, so sending while still checking would already
    // have reached the first.
    w.dialogs.answers.push_back(u"ana@cliente.test; sem arroba ;bia@cliente.test"_s);
    mouseClick(f.BtnEnviarTeste);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes.first().contains(u"\"sem arroba\""_s)) << w.errorBoxes.first().toStdString();
    w.errorBoxes.clear();
    EXPECT_TRUE(peer.messages().isEmpty()) << "a bad address stops the test before anything is sent";

    // Spaces around an address and the empty item after the last semicolon are ignored, which
    // leaves two addresses.
    w.dialogs.answers.push_back(u" ana@cliente.test ;bia@cliente.test; "_s);
    mouseClick(f.BtnEnviarTeste);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_TRUE(peer.waitForMessages(2, 10000));
    EXPECT_EQ(peer.messages().at(0).recipients, QStringList{u"ana@cliente.test"_s});
    EXPECT_EQ(peer.messages().at(1).recipients, QStringList{u"bia@cliente.test"_s});
    EXPECT_TRUE(f.lStatusEnvEmail->text().startsWith(
        u"Mensagem de teste enviada para 2 endereços: ana@cliente.test; bia@cliente.test ("_s))
        << f.lStatusEnvEmail->text().toStdString();
    // Reads as a test run that finished, with 2 listed and 2 accepted. The attempt with the bad
    // address left no run of its own.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select TIPO || ' ' || FIM_MOTIVO || ' ' || LISTADOS || ' ' || ACEITOS from "
                                       "CMP_ENVIO_EXECUCOES"_s)
                  .toString(),
              u"T CONCLUIDO 2 2"_s);
    // Two distinct ids show that each address got its own message, not one message with two
    // recipients.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select count(distinct MESSAGE_ID) from CMP_ENVIOS where RESULTADO = 'A'"_s).toInt(), 2);

    w.dialogs.answers.push_back(u"ana@cliente.test; inexistente@cliente.test"_s);
    mouseClick(f.BtnEnviarTeste);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes.first().contains(
        u"Mensagem de teste aceita para 1 de 2 endereços; recusada para inexistente@cliente.test"_s))
        << w.errorBoxes.first().toStdString();
    // One run for the accepted pair and one for the partly refused pair; the attempt stopped by
    // the bad address adds none.
    EXPECT_EQ(runs(), 2);
    // The highest ID is the latest run: it ended in error with 2 listed, 1 accepted and 1 refused,
    // so the accepted message stays on record although the operator saw an error.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select TIPO || ' ' || FIM_MOTIVO || ' ' || LISTADOS || ' ' || ACEITOS || ' ' || "
                                       "RECUSADOS from CMP_ENVIO_EXECUCOES order by ID desc rows 1"_s)
                  .toString(),
              u"T ERRO 2 1 1"_s);
}
