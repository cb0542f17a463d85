#include "app_fixture.h"
#include "ftp_peer.h"

#include "filelist.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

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
        StartedWindow w(settings);
        mouseClick(w.form->Button1);
        ASSERT_EQ(w.errorBoxes.size(), 1);
        EXPECT_EQ(w.errorBoxes.first(), u"530 Authentication failed."_s);
        EXPECT_EQ(w.form->lStatus->text(), u"Conectando no FTP..."_s);
        EXPECT_TRUE(w.form->Button1->isEnabled());
    }

    settings.H_Password = peer.options().password;
    StartedWindow w(settings);
    w.form->JvArqScript->addItem(u"stale entry"_s);
    mouseClick(w.form->Button1);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Ok, procedimento concluído!"_s});
    EXPECT_EQ(w.form->lStatus->text(), u"Aguardando comando do usuário..."_s);
    EXPECT_FALSE(w.form->JvArqScript->items().contains(u"stale entry"_s));
    EXPECT_TRUE(peer.commands().contains(u"CWD BkpEmail"_s));
    EXPECT_TRUE(w.form->IdFTP1->connected());
}
