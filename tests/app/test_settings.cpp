/*
 * Checks how the settings file is made, read, written back and protected, and how bad values are
 * reported. Loading only takes in text; a port, a pause or a limit is parsed when its accessor is
 * called, and that is where an error naming the key is thrown. The static problem() gives the same
 * message beforehand, so the dialog and the later use agree. The last tests deal with access
 * rights on the settings file and on the work folder, and use POSIX calls to set and read the
 * modes. Each test works in a temporary folder of its own, apart from the default work folder at
 * the end.
 */
#include "app_fixture.h"

#include <campaign/company.h>
#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Keeps the set-id and sticky bits along with the nine permission bits. A path that cannot be read
// gives 0, which no test expects, so a missing file fails the comparison.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Replaces the whole content of an existing file. The file is closed on return, so the text is on
// disk before the next load. A failed ASSERT leaves only this helper, not the test that called it.
void writeIni(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

TEST(Settings, MissingFileIsCreatedOwnerOnlyWithEveryKeyAndNoCredentials)
{
    ensureApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Torvel/Avisora.ini"_s);
    // The folder "Torvel" does not exist yet, so load() has to make it as well as the file.
    const Settings s = Settings::load(path);

    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(modeOf(path), 0600u);

    // Read back through QSettings rather than Settings, so that the file is checked on its own and
    // not through the defaults load() would fill in.
    const QSettings file(path, QSettings::IniFormat);
    const QStringList keys = {u"DatabaseName"_s, u"DatabaseUserName"_s, u"DatabasePassword"_s, u"DatabaseCodePage"_s,
                              u"H_Host"_s,       u"H_UserName"_s,       u"H_Password"_s,       u"SmtpHost"_s,
                              u"SmtpPort"_s,     u"SmtpUserName"_s,     u"SmtpPassword"_s,     u"Pop3Host"_s,
                              u"Pop3Port"_s,     u"Pop3UserName"_s,     u"Pop3Password"_s,     u"SenderName"_s,
                              u"UnsubscribeAddress"_s, u"UnsubscribeUrl"_s, u"BlockPauseMs"_s, u"FtpRequireTls"_s, u"FtpCaFile"_s,
                              u"DkimSeletor"_s, u"ConexoesSmtp"_s};
    for (const QString &k : keys)
        EXPECT_TRUE(file.contains(k)) << k.toStdString();
    // These keys are present but empty: the operator finds each one to fill in, and no address,
    // account or password is supplied by default.
    for (const QString &k : {u"DatabaseName"_s, u"DatabaseUserName"_s, u"DatabasePassword"_s, u"H_Host"_s,
                             u"H_UserName"_s, u"H_Password"_s, u"SmtpHost"_s, u"SmtpUserName"_s,
                             u"SmtpPassword"_s, u"Pop3Host"_s, u"Pop3UserName"_s, u"Pop3Password"_s})
        EXPECT_EQ(file.value(k).toString(), QString()) << k.toStdString();

    EXPECT_TRUE(s.DatabaseName.isEmpty());
    EXPECT_TRUE(s.DatabasePassword.isEmpty());
    EXPECT_TRUE(s.H_Host.isEmpty());
    EXPECT_TRUE(s.SmtpHost.isEmpty());
    // The accessors turn the stored text into numbers: without any input the SMTP port is 587 and
    // the POP3 port is 0, which stands for no POP3 log-in.
    EXPECT_EQ(s.smtpPort(), 587);
    EXPECT_EQ(s.pop3Port(), 0);
    EXPECT_EQ(s.smtpConnections(), 1);
    EXPECT_EQ(s.blockPause(), std::chrono::milliseconds(500));
    EXPECT_EQ(s.DatabaseCodePage, u"windows-1252"_s);
    EXPECT_EQ(s.SenderName, campaign::company::defaultSenderName());
    EXPECT_TRUE(s.SenderName.startsWith(u"Torvel Informática Ltda - "_s));
    EXPECT_EQ(file.value(u"SenderName"_s).toString(), s.SenderName);

    // A second start reads the file it made and leaves it as it is.
    const Settings again = Settings::load(path);
    EXPECT_EQ(again.SenderName, s.SenderName);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Settings, ValuesOfAnExistingFileAndTheirFallbacks)
{
    ensureApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"a.ini"_s);
    // Pop3UserName, Pop3Password and DatabaseCodePage are left out on purpose, to show what takes
    // their place.
    writeIni(path, "[General]\n"
                   "DatabaseName=\"db.example:/data/contacts.fdb\"\n"
                   "DatabaseUserName=campanha\n"
                   "DatabasePassword=s3gr3d0\n"
                   "H_Host=ftp.example\nH_UserName=pacotes\nH_Password=ftp-senha\n"
                   "SmtpHost=smtp.example\nSmtpPort=2525\nSmtpUserName=envio@example.com\nSmtpPassword=smtp-senha\n"
                   "Pop3Host=pop.example\nPop3Port=110\n"
                   "SenderName=Outra Empresa\n");
    Settings s = Settings::load(path);
    EXPECT_EQ(s.DatabaseName, u"db.example:/data/contacts.fdb"_s);
    EXPECT_EQ(s.DatabaseUserName, u"campanha"_s);
    EXPECT_EQ(s.DatabasePassword, u"s3gr3d0"_s);
    EXPECT_EQ(s.H_Host, u"ftp.example"_s);
    EXPECT_EQ(s.H_UserName, u"pacotes"_s);
    EXPECT_EQ(s.H_Password, u"ftp-senha"_s);
    EXPECT_EQ(s.SmtpHost, u"smtp.example"_s);
    EXPECT_EQ(s.smtpPort(), 2525);
    EXPECT_EQ(s.Pop3Host, u"pop.example"_s);
    EXPECT_EQ(s.pop3Port(), 110);
    // The POP3 account is the SMTP account unless it is given.
    EXPECT_EQ(s.pop3UserName(), u"envio@example.com"_s);
    EXPECT_EQ(s.pop3Password(), u"smtp-senha"_s);
    EXPECT_EQ(s.SenderName, u"Outra Empresa"_s);
    EXPECT_EQ(s.DatabaseCodePage, u"windows-1252"_s);

    const store::ConnectionParams p = s.databaseParams();
    EXPECT_EQ(p.databaseName, s.DatabaseName);
    EXPECT_EQ(p.userName, u"campanha"_s);
    EXPECT_EQ(p.password, u"s3gr3d0"_s);
    EXPECT_EQ(p.codePage, u"windows-1252"_s);

    // This replaces the first file entirely, so both ports are missing now and go back to 587 and
    // 0 instead of keeping 2525 and 110. The POP3 account is given this time and wins over the
    // SMTP one.
    writeIni(path, "[General]\nSmtpUserName=a@example.com\nSmtpPassword=x\nPop3UserName=pop@example.com\n"
                   "Pop3Password=y\nDatabaseCodePage=iso-8859-1\n");
    s = Settings::load(path);
    EXPECT_EQ(s.pop3UserName(), u"pop@example.com"_s);
    EXPECT_EQ(s.pop3Password(), u"y"_s);
    EXPECT_EQ(s.smtpPort(), 587) << "a missing key takes its default";
    EXPECT_EQ(s.pop3Port(), 0);
    EXPECT_EQ(s.databaseParams().codePage, u"iso-8859-1"_s);
}

TEST(Settings, DefaultFileFollowsTheUserConfigurationFolder)
{
    ensureApp();
    // Kept so that it can be put back at the end: the environment belongs to the whole process,
    // and later tests read it too.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    QTemporaryDir config;
    // Qt takes the user's configuration folder from this variable on Linux, so the default path
    // moves into the temporary folder and the real settings are left alone.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    const QString path = Settings::defaultFilePath();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(config.path()).filePath(u"Torvel"_s));
    Settings::load();
    EXPECT_TRUE(QFileInfo::exists(path));
    qputenv("XDG_CONFIG_HOME", saved);
}

// Values are read as typed by hand: the whole text after "=", one pair of quotes removed; an empty
// value is empty; what the program writes reads back unchanged.
TEST(Settings, ValuesAreReadWholeAsTyped)
{
    ensureApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"a.ini"_s);
    // Each line tries one habit of typing by hand: a comma, which QSettings would take as a list
    // separator, a semicolon inside a value, spaces around "=", quotes that protect leading and
    // trailing spaces, an empty value, and a key in lower case.
    writeIni(path, "[General]\n"
                   "SmtpPassword=abc,def\n"
                   "DatabasePassword=p;w\n"
                   "H_Password = \"  spaced # not a comment \"\n"
                   "SenderName=\n"
                   "; a comment line\n"
                   "smtphost=Mail.Example\n");
    const Settings s = Settings::load(path);
    EXPECT_EQ(s.SmtpPassword, u"abc,def"_s);
    EXPECT_EQ(s.DatabasePassword, u"p;w"_s);
    EXPECT_EQ(s.H_Password, u"  spaced # not a comment "_s);
    EXPECT_EQ(s.SenderName, QString()) << "present and empty is empty, not the default";
    EXPECT_EQ(s.SmtpHost, u"Mail.Example"_s);
    EXPECT_EQ(s.DatabaseCodePage, u"windows-1252"_s) << "missing takes the default";

    Settings odd = s;
    // This value has quotes of its own. Since reading removes one pair, saving has to write it so
    // that these two survive.
    odd.SmtpPassword = u"\"quoted\""_s;
    // Spaces at both ends would be lost without quoting, and the other characters are the ones an
    // ini file gives a meaning to.
    odd.Pop3Password = u" ,;=[x] "_s;
    odd.save(path);
    const Settings back = Settings::load(path);
    EXPECT_EQ(back.SmtpPassword, odd.SmtpPassword);
    EXPECT_EQ(back.Pop3Password, odd.Pop3Password);
    EXPECT_EQ(back.H_Password, odd.H_Password);
    EXPECT_EQ(modeOf(path), 0600u);
}

// A bad value is an error naming its key when it is used; nothing wraps or aborts.
TEST(Settings, BadValuesAreErrorsNamingTheirKey)
{
    // Pairs a bad text with the accessor that must refuse it, because setValue() itself takes any
    // text.
    struct Case {
        const char *key;
        const char *value;
        std::function<void(const Settings &)> use;
    };
    // A port of 104399 kept in 16 bits would become 104399 - 65536 = 38863 and look valid, so it
    // has to be refused and not cut down. Zero is refused for the SMTP port but not for the POP3
    // port, where it has a meaning. An empty text is an error here as well: the default applies to
    // a missing key only.
    const Case cases[] = {
        {"SmtpPort", "104399", [](const Settings &s) { s.smtpPort(); }},
        {"SmtpPort", "0", [](const Settings &s) { s.smtpPort(); }},
        {"SmtpPort", "", [](const Settings &s) { s.smtpPort(); }},
        {"Pop3Port", "65536", [](const Settings &s) { s.pop3Port(); }},
        {"Pop3Port", "-1", [](const Settings &s) { s.pop3Port(); }},
        {"Pop3Port", "abc", [](const Settings &s) { s.pop3Port(); }},
        {"MailRequireTls", "talvez", [](const Settings &s) { s.mailRequireTls(); }},
        {"FtpRequireTls", "talvez", [](const Settings &s) { s.ftpRequireTls(); }},
        {"BlockPauseMs", "60001", [](const Settings &s) { s.blockPause(); }},
        {"BlockPauseMs", "-1", [](const Settings &s) { s.blockPause(); }},
        {"BlockPauseMs", "meio segundo", [](const Settings &s) { s.blockPause(); }},
        {"EnviosPorMinuto", "-1", [](const Settings &s) { s.paceProfile(); }},
        {"EnviosPorHora", "mil", [](const Settings &s) { s.paceProfile(); }},
        {"EnviosPorDia", "1000001", [](const Settings &s) { s.paceProfile(); }},
        {"PausaEmAdiamentos", "meia hora", [](const Settings &s) { s.paceProfile(); }},
        {"LimitesPorDominio", "gmail.com=500/h; hotmail.com=300", [](const Settings &s) { s.paceProfile(); }},
        {"ConexoesSmtp", "0", [](const Settings &s) { s.smtpConnections(); }},
        {"ConexoesSmtp", "17", [](const Settings &s) { s.smtpConnections(); }},
        {"ConexoesSmtp", "", [](const Settings &s) { s.smtpConnections(); }},
    };
    for (const Case &c : cases) {
        // A fresh object for each case, so that the key under test is the only one that differs
        // from the defaults.
        Settings s;
        const QString value = QString::fromLatin1(c.value);
        s.setValue(QString::fromLatin1(c.key), value);
        try {
            c.use(s);
            // Reached only if the accessor returned, which means the bad value was accepted.
            ADD_FAILURE() << c.key << "=" << c.value << " was taken";
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(QString::fromLatin1(c.key))) << e.message().toStdString();
            // The dialog says the same before the file is written.
            EXPECT_EQ(Settings::problem(QString::fromLatin1(c.key), value), e.message());
        }
    }
    Settings pace;
    EXPECT_FALSE(pace.paceProfile().limitsSends()) << "no limit unless the operator sets one";
    pace.setValue(u"LimitesPorDominio"_s, u"gmail.com=500/h; hotmail.com=300"_s);
    // One good entry does not hide a bad one: the message quotes "hotmail.com=300", the entry that
    // lacks its period.
    EXPECT_TRUE(Settings::problem(u"LimitesPorDominio"_s, pace.LimitesPorDominio).contains(u"\"hotmail.com=300\""_s));
    Settings s;
    s.Pop3Port = u"0"_s;
    EXPECT_EQ(s.pop3Port(), 0) << "0 keeps its meaning: no POP3 log-in";
    s.Pop3Port = u"65535"_s;
    EXPECT_EQ(s.pop3Port(), 65535);
}

TEST(Settings, AFileReadableByOthersIsMadeOwnerOnly)
{
    ensureApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(u"a.ini"_s);
    writeIni(path, "[General]\nSmtpPassword=segredo\n");
    // Set explicitly, because the mode of a new file depends on the umask of whoever runs the
    // tests.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    // The first load changes the mode to 0600 and reports it. The second finds nothing to change,
    // so the operator is told only once.
    EXPECT_TRUE(Settings::load(path).permissionsTightened);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(Settings::load(path).permissionsTightened) << "said once";
}

// Packages are unpacked and scripts read in the work folder: one that another user owns or may write
// into is refused, naming the key, and one that is missing is made for the operator alone.
TEST(Settings, AWorkFolderOthersMayWriteIntoIsRefused)
{
    ensureApp();
    QTemporaryDir base;
    // The mode is set with chmod after the folder is made, since the umask would take bits away
    // from a mode given at creation.
    auto folder = [&](const char *name, unsigned mode) {
        const QString path = base.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkdir(path));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    };
    const QString othersOwn = folder("alheia", 0700);
    // Root owns every folder it makes, so the other owner is set by hand; any other user meets "/".
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(othersOwn).constData(), 65534, 65534), 0);
    }
    struct Case {
        QString folder;
        bool taken;
    };
    // What counts is who can write, not who can read: 0755 is accepted and 0770 is not. The sticky
    // bit does not help, so 01777 and "/tmp" are refused as well. The last path does not exist
    // yet, and neither does its parent.
    const Case cases[] = {
        {u"/tmp"_s, false},
        {folder("todos", 0777), false},
        {folder("grupo", 0770), false},
        {folder("pegajosa", 01777), false},
        {root ? othersOwn : u"/"_s, false},
        {folder("minha", 0700), true},
        {folder("legivel", 0755), true},
        {base.filePath(u"nova/funda"_s), true},
    };
    for (const Case &c : cases) {
        Settings s;
        s.WorkFolder = c.folder;
        // Asked before ensureWorkFolder() runs, so the missing folder must be judged acceptable
        // without having been made.
        EXPECT_EQ(Settings::problem(u"WorkFolder"_s, c.folder).isEmpty(), c.taken) << c.folder.toStdString();
        try {
            EXPECT_EQ(s.ensureWorkFolder(), c.folder);
            EXPECT_TRUE(c.taken) << c.folder.toStdString() << " was taken";
        } catch (const common::Error &e) {
            EXPECT_FALSE(c.taken) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"WorkFolder"_s)) << e.message().toStdString();
        }
    }
    // Both levels were missing, and both must be closed to others: an open parent would let
    // someone else replace the folder inside it.
    EXPECT_EQ(modeOf(base.filePath(u"nova"_s)), 0700u);
    EXPECT_EQ(modeOf(base.filePath(u"nova/funda"_s)), 0700u);

    // The default folder is made owner-only, and meets the same check once someone opens it up.
    Settings s;
    // No WorkFolder is set on this object, so the default one is used.
    const QString made = s.ensureWorkFolder();
    EXPECT_EQ(made, Settings::defaultWorkFolder());
    EXPECT_EQ(modeOf(made), 0700u);
    ASSERT_EQ(::chmod(QFile::encodeName(made).constData(), 0777), 0);
    EXPECT_THROW(s.ensureWorkFolder(), common::Error);
    // This folder is not inside a temporary one and stays after the test. Left at 0777, it would
    // be refused the next time it is used.
    ASSERT_EQ(::chmod(QFile::encodeName(made).constData(), 0700), 0);
}
