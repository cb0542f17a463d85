// The tab "Atualizar Emails": package and script commands, script list, error log, and their handlers.
#include "formlayout.h"

#include <update/packagerun.h>
#include <update/scriptrun.h>

#include "contactgrid.h"
#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
using namespace formlayout;

// Two columns side by side: Panel2, 777 pixels wide, with the commands above the script list, and
// the error log, which takes the width that is left. The buttons are not connected to their
// handlers here.
QWidget *TForm1::buildTab2()
{
    TabSheet2 = named(new QWidget, "TabSheet2");
    auto *tab = new QHBoxLayout(TabSheet2);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    Panel2 = named(panel(TabSheet2), "Panel2");
    Panel2->setFixedWidth(777);
    auto *left = new QVBoxLayout(Panel2);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);

    Panel3 = named(panel(Panel2), "Panel3");
    Panel3->setFixedHeight(178);
    auto *commands = new QVBoxLayout(Panel3);
    commands->setContentsMargins(8, 8, 8, 8);
    commands->setSpacing(3);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    Button1 = named(new QPushButton(u"Baixar Tabelas do FTP e Atualizar na Web"_s, Panel3), "Button1");
    Button4 = named(new QPushButton(u"Processar Arquivos Selecionados"_s, Panel3), "Button4");
    for (QPushButton *b : {Button1, Button4}) {
        b->setFixedHeight(27);
        // The hint depends on the font, so the minimum follows the text: a hint of 250 pixels
        // gives 266.
        b->setMinimumWidth(b->sizeHint().width() + 16);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    commands->addLayout(buttons);
    commands->addSpacing(6);
    lStatus = named(new QLabel(u"Aguardando comando de usuário..."_s, Panel3), "lStatus");
    commands->addWidget(lStatus);
    commands->addSpacing(6);
    // The bar has to exist before its caption, since caption() is given the control it belongs to.
    PB_Download1 = named(new QProgressBar(Panel3), "PB_Download1");
    commands->addWidget(caption(u"Progresso Geral"_s, Panel3, PB_Download1));
    commands->addWidget(PB_Download1);
    commands->addSpacing(4);
    PB_Download2 = named(new QProgressBar(Panel3), "PB_Download2");
    commands->addWidget(caption(u"Progresso Individual"_s, Panel3, PB_Download2));
    commands->addWidget(PB_Download2);
    // This stretch must stay the last item of the column, because the folder row further down is
    // placed relative to it.
    commands->addStretch(1);
    for (QProgressBar *b : {PB_Download1, PB_Download2})
        b->setFixedHeight(17);

    JvArqScript = named(new FileListBox(u"*.txt"_s, Panel2), "JvArqScript");
    auto *folderRow = new QHBoxLayout;
    folderRow->setContentsMargins(0, 4, 0, 0);
    lPastaTrabalho2 = named(new QLabel(Panel3), "lPastaTrabalho2");
    lPastaTrabalho2->setTextInteractionFlags(Qt::TextSelectableByMouse);
    BtnAbrirPasta2 = named(new QPushButton(u"Abrir pasta"_s, Panel3), "BtnAbrirPasta2");
    folderRow->addWidget(lPastaTrabalho2, 1);
    folderRow->addWidget(BtnAbrirPasta2);
    // count() - 1 is the index of the stretch. The column holds 10 items at this point, so the row
    // goes in at 9, right under the second bar, and the stretch moves to 10 and keeps the free
    // height below.
    commands->insertLayout(commands->count() - 1, folderRow);
    left->addWidget(Panel3);
    left->addWidget(JvArqScript, 1);

    mLogErrosScript = named(memo(TabSheet2, true, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOn), "mLogErrosScript");

    tab->addWidget(Panel2);
    tab->addWidget(mLogErrosScript, 1);
    return TabSheet2;
}

// The tab's handlers.

common::JobResult TForm1::Button1Click()
{
    const QString workFolder = m_settings.ensureWorkFolder();
    // Host, user and password come from the form's own members, the certificate file and the TLS
    // rule from the settings.
    update::FtpSettings ftp{H_Host, H_UserName, H_Password};
    ftp.caFile = m_settings.FtpCaFile;
    ftp.requireTls = m_settings.ftpRequireTls();
    // Filled by position, so these values must keep the order of the struct's fields. The last one
    // lets the run have the script list read again, so that fetched files show up in the list
    // Button4Click works from.
    update::PackageRunContext c{*IdFTP1,
                                ftp,
                                m_io->lStatus,
                                m_io->PB_Download1,
                                m_io->PB_Download2,
                                m_io->mLogErrosScript,
                                dialogs(),
                                events(),
                                BaixandoPacotes,
                                workFolder,
                                [this] { JvArqScript->reread(); }};
    return update::runPackages(c).ending;
}

common::JobResult TForm1::Button4Click()
{
    // The files are applied from the work folder only while nobody else may place files there.
    m_settings.ensureWorkFolder();
    // The whole list goes along in the order shown, with the selected mark beside each name;
    // unselected files are passed too, not filtered out here.
    QList<update::ScriptListItem> items;
    const QStringList names = JvArqScript->items();
    for (int i = 0; i < names.size(); ++i)
        items.append({names.at(i), JvArqScript->isSelected(i)});
    // m_pendingBlock is a member and outlives this call, so the pause is set again on each run and
    // follows the current settings.
    m_pendingBlock.setPause(m_settings.blockPause());
    const update::ScriptRunIo io{m_io->lStatus, m_io->PB_Download1, m_io->PB_Download2, m_io->mLogErrosScript,
                                 dialogs()};
    return update::processScriptFiles(IBDatabase1, m_pendingBlock, io, JvArqScript->directory(), items);
}
