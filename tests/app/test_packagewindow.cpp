/*
 * Clicks Button1 to run the package download against a local FTP peer, then checks the boxes, the
 * status label, the file list and what is on disk. Settings are filled in before each
 * StartedWindow is built, so a changed setting needs a new window. The cases cover a refused login
 * followed by a good one, a package unpacked into a configured work folder, and work folders that
 * cannot be used, where the run must end before any login.
 */
#include "app_fixture.h"
#include "ftp_peer.h"
#include "zip_maker.h"

#include "filelist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

// The package run through the window: the FTP settings, the error box, the closing box and the list.
// The folder stays empty here: the program's folder of a test is the build's own.
TEST(PackageWindow, Button1RunsThePackageRunWithTheFtpSettings)
{
    TempDatabase temp;
    fixtures::FtpPeer peer;
    Settings settings = settingsFor(temp.params());
    settings.H_Host = peer.host();
    settings.H_UserName = peer.options().user;
    settings.H_Password = u"wrong"_s;
    {
        // The inner block destroys this window before a second one starts on the same database and
        // server with the right password.
        StartedWindow w(settings);
        mouseClick(w.form->Button1);
        ASSERT_EQ(w.errorBoxes.size(), 1);
        EXPECT_TRUE(w.errorBoxes.first().startsWith(u"Servidor FTP %1: usuário ou senha recusados"_s.arg(peer.host())))
            << w.errorBoxes.first().toStdString();
        // The server's own reply must close the message, on a line of its own.
        EXPECT_TRUE(w.errorBoxes.first().endsWith(u"\n530 Authentication failed."_s));
        // The label keeps the step at which the run failed; after a good run it goes back to the
        // waiting text, as checked further down.
        EXPECT_EQ(w.form->lStatus->text(), u"Conectando no FTP..."_s);
        EXPECT_TRUE(w.form->Button1->isEnabled());
    }

    settings.H_Password = peer.options().password;
    StartedWindow w(settings);
    // Planted so that its absence later shows the list was rebuilt and not just added to.
    w.form->JvArqScript->addItem(u"stale entry"_s);
    mouseClick(w.form->Button1);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Ok, procedimento concluído!"_s});
    EXPECT_EQ(w.form->lStatus->text(), u"Aguardando comando do usuário..."_s);
    EXPECT_FALSE(w.form->JvArqScript->items().contains(u"stale entry"_s));
    EXPECT_TRUE(peer.commands().contains(u"CWD BkpEmail"_s));
    EXPECT_TRUE(w.form->IdFTP1->connected());
}

// Packages land in the work folder: a member named like the executable never replaces it.
TEST(PackageWindow, AMemberNamedLikeTheProgramLandsInTheWorkFolder)
{
    // Must come first: applicationFilePath needs an existing application object.
    ensureApp();
    TempDatabase temp;
    fixtures::FtpPeer peer;
    const QString program = QCoreApplication::applicationFilePath();
    const QString programName = QFileInfo(program).fileName();
    // Holds the executable's content from before the run. A failed open gives an empty array,
    // which the next check rejects, so the final comparison cannot pass on two empty reads.
    const QByteArray programBytes = [&] {
        QFile f(program);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(programBytes.isEmpty());
    // Both members sit under scripts/ in the archive but are expected directly in the work folder:
    // scripts/contatos.txt becomes contatos.txt.
    fixtures::writeZip(QDir(peer.packageDir()).filePath(u"pacote.zip"_s),
                       {{u"scripts/"_s + programName, "#!/bin/sh\necho replaced\n"},
                        {u"scripts/contatos.txt"_s, "insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@b.test');\n"}});
    QTemporaryDir work;
    Settings settings = settingsFor(temp.params());
    settings.H_Host = peer.host();
    settings.H_UserName = peer.options().user;
    settings.H_Password = peer.options().password;
    // This subfolder does not exist yet, so the run has to create it, and the permission check
    // below sees the mode it was given.
    settings.WorkFolder = work.filePath(u"trabalho"_s);

    StartedWindow w(settings);
    mouseClick(w.form->Button1);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    const QDir folder(settings.WorkFolder);
    EXPECT_TRUE(folder.exists(programName));
    EXPECT_TRUE(folder.exists(u"contatos.txt"_s));
    // The archive itself must not remain beside the unpacked members.
    EXPECT_FALSE(folder.exists(u"pacote.zip"_s));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(settings.WorkFolder).constData(), &st), 0);
    // The mask keeps the special bits as well as the nine permission bits, so 0700 also rules out
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "made owner-only";
    QFile after(program);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), programBytes) << "the program's own file is never written";
    EXPECT_EQ(w.form->JvArqScript->directory(), settings.WorkFolder);
    EXPECT_TRUE(w.form->JvArqScript->items().contains(u"contatos.txt"_s));
    EXPECT_TRUE(w.form->lPastaTrabalho2->text().contains(settings.WorkFolder));
}

// A work folder that cannot be made, is no folder, or cannot be written stops the run before it
// logs in, with an error naming the setting.
TEST(PackageWindow, AnUnusableWorkFolderIsAnErrorNamingTheSetting)
{
    TempDatabase temp;
    fixtures::FtpPeer peer;
    QTemporaryDir base;
    // One plain file serves two cases: used as a parent, arquivo/dentro cannot be made, and used
    // directly, it is not a folder.
    const QString file = base.filePath(u"arquivo"_s);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString locked = base.filePath(u"trancada"_s);
    ASSERT_TRUE(QDir().mkdir(locked));
    // The owner may list and enter but not write, so the folder exists yet neither takes files nor
    // lets a subfolder be made.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QStringList folders{file + u"/dentro"_s, file};
    if (::geteuid() != 0) // root writes into any folder
        folders << locked << locked + u"/dentro"_s;
    for (const QString &workFolder : std::as_const(folders)) {
        Settings settings = settingsFor(temp.params());
        settings.H_Host = peer.host();
        settings.H_UserName = peer.options().user;
        settings.H_Password = peer.options().password;
        settings.WorkFolder = workFolder;
        // A new window for each folder starts with no recorded boxes, so exactly one is expected
        // every time.
        StartedWindow w(settings);
        mouseClick(w.form->Button1);
        ASSERT_EQ(w.errorBoxes.size(), 1) << workFolder.toStdString();
        EXPECT_TRUE(w.errorBoxes.first().contains(u"WorkFolder"_s)) << w.errorBoxes.first().toStdString();
        // The peer is shared by all rounds and its commands add up, so this also covers the
        // folders tried before.
        EXPECT_FALSE(peer.commands().join(u' ').contains(u"USER"_s)) << "nothing is fetched";
    }
    // Write permission is given back before base goes out of scope and removes its tree.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
