/*
 * A list view that mirrors a common::CheckFeed, and the dialog that shows it with a close button.
 * The view hooks itself into the feed's changed callback and redraws from the feed's lines
 * whenever that is called. The feed is held by reference and must outlive the view.
 */
#include "checklistdialog.h"

#include "dialogkit.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

CheckListView::CheckListView(common::CheckFeed &feed, QWidget *parent) : QListWidget(parent), m_feed(feed)
{
    setObjectName(u"ListaVerificacao"_s);
    setWordWrap(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setMinimumSize(640, 320);
    // The feed has a single callback, so a second view on the same feed would take the updates
    // away from the first.
    m_feed.changed = [this] { refresh(); };
    refresh();
}

CheckListView::~CheckListView()
{
    // Without this the feed would call into a destroyed view at its next change.
    m_feed.changed = {};
}

void CheckListView::refresh()
{
    const QList<common::CheckLine> lines = m_feed.lines();
    // Surplus rows go from the end and the rest are reused: five rows for three lines lose rows 4
    // and 3. takeItem gives up ownership, hence the delete.
    while (count() > lines.size())
        delete takeItem(count() - 1);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i >= count())
            addItem(new QListWidgetItem(this));
        QListWidgetItem *item = this->item(int(i));
        item->setText(common::checkLineText(lines[i]));
        // Starts from the normal text colour, which stays for a verdict that the switch does not
        // name.
        QColor colour = palette().color(QPalette::Text);
        switch (lines[i].verdict) {
        case common::CheckLine::Ok:
            colour = QColor(0x1b, 0x7a, 0x2e);
            break;
        case common::CheckLine::Atencao:
            colour = QColor(0x9a, 0x60, 0x00);
            break;
        case common::CheckLine::Falha:
            colour = QColor(0xb0, 0x1c, 0x1c);
            break;
        case common::CheckLine::NaoVerificado:
        case common::CheckLine::Pendente:
            colour = palette().color(QPalette::PlaceholderText);
            break;
        }
        item->setForeground(colour);
    }
}

CheckListDialog::CheckListDialog(common::CheckFeed &feed, QWidget *parent) : QDialog(parent)
{
    setObjectName(u"DlgVerificar"_s);
    setWindowTitle(u"Verificar antes de enviar"_s);
    auto *layout = new QVBoxLayout(this);
    ListaVerificacao = new CheckListView(feed, this);
    BtnFecharVerificacao = new QPushButton(u"Fechar"_s, this);
    BtnFecharVerificacao->setObjectName(u"BtnFecharVerificacao"_s);
    // Lets Enter close the dialog.
    BtnFecharVerificacao->setDefault(true);
    connect(BtnFecharVerificacao, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ListaVerificacao, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtnFecharVerificacao);
    layout->addLayout(buttons);
    describeByName(this);
}
