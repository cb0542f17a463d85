// Layout of the tab "Importar Estatísticas": statistics list, counters, statement memo.
#include "formlayout.h"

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

QWidget *TForm1::buildTab3()
{
    TabSheet3 = named(new QWidget, "TabSheet3");
    Button10 = named(new QPushButton(u"Importar Estatísticas"_s, TabSheet3), "Button10");
    Button10->setGeometry(8, 8, 160, 27);
    lContadorRegistrosEstatistica = named(new QLabel(u"Registros:"_s, TabSheet3), "lContadorRegistrosEstatistica");
    lContadorRegistrosEstatistica->setGeometry(178, 13, 244, 16);
    caption(u"Progresso Geral"_s, TabSheet3)->setGeometry(8, 42, 414, 14);
    PbEstat1 = named(new QProgressBar(TabSheet3), "PbEstat1");
    PbEstat1->setGeometry(8, 58, 414, 17);
    caption(u"Progresso Individual"_s, TabSheet3)->setGeometry(8, 80, 414, 14);
    PbEstat2 = named(new QProgressBar(TabSheet3), "PbEstat2");
    PbEstat2->setGeometry(8, 96, 414, 17);
    jvFliesEstatistica = named(new FileListBox(u"*.db"_s, TabSheet3), "jvFliesEstatistica");
    jvFliesEstatistica->setGeometry(8, 120, 414, 232);
    lPastaTrabalho3 = named(new QLabel(TabSheet3), "lPastaTrabalho3");
    lPastaTrabalho3->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lPastaTrabalho3->setGeometry(8, 360, 700, 18);
    BtnAbrirPasta3 = named(new QPushButton(u"Abrir pasta"_s, TabSheet3), "BtnAbrirPasta3");
    BtnAbrirPasta3->setGeometry(8, 382, 110, 25);
    mScripts = named(memo(TabSheet3, false, Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded), "mScripts");
    mScripts->setGeometry(430, 58, 697, 294);
    return TabSheet3;
}
