// Layout of the tab "Importar Block List CSV": import command, bar, file memo.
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

QWidget *TForm1::buildTab4()
{
    TabSheet4 = named(new QWidget, "TabSheet4");
    Button8 = named(new QPushButton(u"Importar CSV emails a bloquear"_s, TabSheet4), "Button8");
    Button8->setGeometry(8, 8, 210, 27);
    ProgressBar1 = named(new QProgressBar(TabSheet4), "ProgressBar1");
    ProgressBar1->setGeometry(226, 13, 399, 17);
    Memo1 = named(memo(TabSheet4, true, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff), "Memo1");
    Memo1->setGeometry(8, 43, 617, 234);
    return TabSheet4;
}
