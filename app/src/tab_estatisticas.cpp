// The tab "Importar Estatísticas": statistics list, counters, statement memo, and their handlers.
#include "formlayout.h"

#include <statistics/import.h>

#include <QDate>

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

// Creates the widgets of the tab and keeps them in members, which bindHandlers, showWorkFolder and
// OperatorIo read later, so the constructor runs this before any of them. The page is made without
// a parent; addTab gives it one.
QWidget *TForm1::buildTab3()
{
    TabSheet3 = named(new QWidget, "TabSheet3");
    auto *tab = new QHBoxLayout(TabSheet3);
    tab->setContentsMargins(8, 8, 8, 8);
    tab->setSpacing(8);

    // Left: the command, the bars and the tables to import; right: the statements they give.
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    auto *command = new QHBoxLayout;
    Button10 = named(new QPushButton(u"Importar Estatísticas"_s, TabSheet3), "Button10");
    Button10->setMinimumSize(160, 27);
    Button10->setCursor(Qt::PointingHandCursor);
    lContadorRegistrosEstatistica = named(new QLabel(u"Registros:"_s, TabSheet3), "lContadorRegistrosEstatistica");
    command->addWidget(Button10);
    command->addSpacing(4);
    command->addWidget(lContadorRegistrosEstatistica, 1);
    left->addLayout(command);
    left->addSpacing(5);
    PbEstat1 = named(new QProgressBar(TabSheet3), "PbEstat1");
    // The bar exists before its caption because caption() takes it as an argument. What shows on
    // top follows the order of the addWidget calls, not the order of creation.
    left->addWidget(caption(u"Progresso Geral"_s, TabSheet3, PbEstat1));
    PbEstat1->setFixedHeight(17);
    left->addWidget(PbEstat1);
    left->addSpacing(3);
    PbEstat2 = named(new QProgressBar(TabSheet3), "PbEstat2");
    left->addWidget(caption(u"Progresso Individual"_s, TabSheet3, PbEstat2));
    PbEstat2->setFixedHeight(17);
    left->addWidget(PbEstat2);
    left->addSpacing(5);
    jvFliesEstatistica = named(new FileListBox(u"*.db"_s, TabSheet3), "jvFliesEstatistica");
    left->addWidget(caption(u"Tabelas de estatística (*.db)"_s, TabSheet3, jvFliesEstatistica));
    jvFliesEstatistica->setMinimumSize(300, 160);
    // The list has the only stretch factor in this column, so extra height goes to it while the
    // bars keep their 17 pixels.
    left->addWidget(jvFliesEstatistica, 1);
    lPastaTrabalho3 = named(new QLabel(TabSheet3), "lPastaTrabalho3");
    lPastaTrabalho3->setTextInteractionFlags(Qt::TextSelectableByMouse);
    left->addWidget(lPastaTrabalho3);
    BtnAbrirPasta3 = named(new QPushButton(u"Abrir pasta"_s, TabSheet3), "BtnAbrirPasta3");
    left->addWidget(BtnAbrirPasta3, 0, Qt::AlignLeft);

    auto *right = new QVBoxLayout;
    right->setSpacing(2);
    mScripts = named(memo(TabSheet3, false, Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded), "mScripts");
    right->addWidget(caption(u"Comandos gerados"_s, TabSheet3, mScripts));
    mScripts->setMinimumSize(300, 160);
    right->addWidget(mScripts, 1);

    // Stretch factors, not pixels: the columns share the width 414 to 697, about 37% and 63%, as
    // long as the 300 pixel minimum widths leave room for that.
    tab->addLayout(left, 414);
    tab->addLayout(right, 697);
    return TabSheet3;
}

// The tab's handlers.

common::JobResult TForm1::Button10Click()
{
    // Comes first so that an unusable work folder raises its error before any table is read or
    // statement is run.
    const statistics::StatementKeeping keeping{m_settings.ensureWorkFolder()};
    m_pendingBlock.setPause(m_settings.blockPause());
    // The list box is copied into plain data, with the selection still empty. The loop adds one
    // flag per item in item order, so selected[i] belongs to items[i]: three files with the second
    // one marked give false, true, false.
    statistics::TableList list{jvFliesEstatistica->directory(), jvFliesEstatistica->items(), {}};
    for (qsizetype i = 0; i < list.items.size(); ++i)
        list.selected << jvFliesEstatistica->isSelected(static_cast<int>(i));
    // Filled by position: the status, counter, two bars, statement memo, error log and dialogs
    // must stay in the order of the struct's fields.
    const statistics::ImportIo io{m_io->lStatus,  m_io->lContadorRegistrosEstatistica, m_io->PbEstat1, m_io->PbEstat2,
                                  m_io->mScripts, m_io->mLogErrosScript,               dialogs()};
    const common::JobResult result =
        statistics::importTables(IBDatabase1, pendingBlock(), Table1, io, list, QDate::currentDate(), keeping);
    // The result is held back so that the list can be read again from the folder before returning.
    // An exception from the import skips this step.
    jvFliesEstatistica->reread();
    return result;
}

// Shows the record count of the clicked file through Table1, the same table object the import
// uses. The list is therefore among the controls that are disabled during a run.
void TForm1::jvFliesEstatisticaClick()
{
    statistics::showRecordCount(Table1, jvFliesEstatistica->fileName(), m_io->lContadorRegistrosEstatistica);
}
