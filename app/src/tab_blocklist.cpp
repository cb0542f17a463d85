// The tab "Importar Block List CSV": import command, bar, file memo, and its handler.
#include "formlayout.h"

#include <blocklist/blocklist.h>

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

// The command row keeps its own height and the memo takes the rest. Within the row the bar has the
// stretch, so it grows with the window while the button keeps to its text, with 210 pixels as its
// least width.
QWidget *TForm1::buildTab4()
{
    TabSheet4 = named(new QWidget, "TabSheet4");
    auto *tab = new QVBoxLayout(TabSheet4);
    tab->setContentsMargins(8, 8, 8, 8);
    tab->setSpacing(2);
    auto *command = new QHBoxLayout;
    command->setSpacing(8);
    Button8 = named(new QPushButton(u"Importar CSV emails a bloquear"_s, TabSheet4), "Button8");
    Button8->setMinimumSize(210, 27);
    Button8->setCursor(Qt::PointingHandCursor);
    ProgressBar1 = named(new QProgressBar(TabSheet4), "ProgressBar1");
    ProgressBar1->setFixedHeight(17);
    command->addWidget(Button8);
    command->addWidget(ProgressBar1, 1);
    tab->addLayout(command);
    tab->addSpacing(6);
    // The memo is made before its caption because caption() needs the control it belongs to; the
    // order on screen comes from the addWidget calls.
    Memo1 = named(memo(TabSheet4, true, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff), "Memo1");
    tab->addWidget(caption(u"Linhas do arquivo"_s, TabSheet4, Memo1));
    Memo1->setMinimumSize(300, 160);
    tab->addWidget(Memo1, 1);
    return TabSheet4;
}

// The tab's handlers.

common::JobResult TForm1::Button8Click()
{
    // Only the ending of the import goes back to the caller; anything else in the result is
    // dropped here.
    return blocklist::importFile(store(), dialogs(), m_io->Memo1, m_io->ProgressBar1, events()).ending;
}
