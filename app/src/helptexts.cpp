// The window's menu bar, the manual, the "Sobre" box, and what each control says of itself (tooltip
// and accessible name).
#include "formlayout.h"

#include "errorbox.h"
#include "filelist.h"
#include "lookupcombo.h"
#include "dateedit.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QTableView>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// Tooltips of the controls, by objectName. A control without a caption of its own also takes its
// tooltip as accessible name.
const std::pair<const char *, const char *> kHelp[] = {
    {"FT_CbxEnvio", "Contatos que já receberam a campanha escolhida, os que não receberam, ou todos"},
    {"FT_DblCidades", "Somente os contatos desta cidade"},
    {"Button6", "Limpa a cidade escolhida (todas as cidades)"},
    {"FT_DblEstado", "Somente os contatos deste estado"},
    {"Button7", "Limpa o estado escolhido (todos os estados)"},
    {"FT_EdataUltEnvAte", "Somente contatos sem envio depois desta data"},
    {"FT_CidadeContendo", "Somente cidades que contêm este texto"},
    {"FT_CidadeComecando", "Somente cidades que começam com este texto"},
    {"eNumEnvios", "Quantas mensagens enviar no máximo, contadas desde a abertura do programa ou o último "
                   "\"Zerar Contador\"; contatos que já receberam a campanha não contam"},
    {"BtnVisualizar", "Mostra a mensagem da campanha como ela sai, com um contato de exemplo"},
    {"BtnEnviarTeste", "Envia a mensagem a um ou mais endereços seus, separados por \";\", para conferir antes da campanha"},
    {"CbxSegmento", "Um filtro salvo: põe seus valores nos campos e filtra; no fim da lista, renomear ou excluir o escolhido"},
    {"BtnSalvarSegmento", "Salva o filtro como está, com um nome, para todas as estações da base"},
    {"BtnCampanhas", "Cria, edita, importa e exporta as campanhas: assunto, HTML com imagens e campos pessoais"},
    {"cbxCamapnha", "A campanha a enviar; o número antes do traço identifica a campanha"},
    {"Button3", "Lista os contatos que atendem ao filtro (Enter em qualquer campo do filtro)"},
    {"Button5", "Recomeça do zero a contagem de mensagens enviadas que \"Enviar até...\" limita"},
    {"Button9", "Corrige o endereço de e-mail do contato atual"},
    {"BtnDesbloquear", "Tira o contato atual da lista de bloqueio"},
    {"Button2", "Envia a campanha aos contatos listados que ainda não a receberam, até o limite"},
    {"Button11", "Lê a caixa POP3: bloqueia os endereços que não existem e os que pediram descadastro"},
    {"FT_CbxBlock", "Contatos bloqueados, não bloqueados, ou todos"},
    {"FT_EmailContendo", "Somente endereços que contêm este texto"},
    {"JvDBUltimGrid1", "Os contatos listados; o botão direito bloqueia ou desbloqueia"},
    {"mLog", "O que cada envio fez"},
    {"Button1", "Baixa os pacotes do servidor FTP e os descompacta na pasta de trabalho"},
    {"Button4", "Aplica à base os arquivos de comandos selecionados"},
    {"JvArqScript", "Os arquivos de comandos da pasta de trabalho; selecione os que deseja aplicar"},
    {"BtnAbrirPasta2", "Abre a pasta de trabalho no gerenciador de arquivos"},
    {"mLogErrosScript", "Os erros dos pacotes e dos arquivos de comandos"},
    {"Button10", "Importa para a base as tabelas de estatística selecionadas"},
    {"jvFliesEstatistica", "As tabelas de estatística (*.db) da pasta de trabalho"},
    {"BtnAbrirPasta3", "Abre a pasta de trabalho no gerenciador de arquivos"},
    {"mScripts", "Os comandos gerados das tabelas"},
    {"Button8", "Acrescenta à lista de bloqueio os endereços de um arquivo de texto, um por linha"},
    {"Memo1", "As linhas do arquivo importado"},
    {"BtnRelatorio", "O que cada envio da campanha fez, mensagem por mensagem: aceitas, adiadas, recusadas; exporta CSV"},
    {"BtnVerificarEnderecos", "Confere os endereços listados: a forma, o servidor de e-mail do domínio, erros de digitação, endereços de função e repetidos"},
    {"BtnVerificar", "Confere a mensagem, a base e o DNS do domínio do remetente (SPF, DMARC, DKIM, MX) antes de enviar"},
    {"BtnReenviar", "Envia de novo a campanha aos contatos cujo último envio foi adiado, cancelado ou recusado"},
    {"BtnDescadastrosPendentes", "Pedidos de descadastro sem prova de origem: confirme ou descarte cada um"},
    {"BtnParar", "Para a operação em andamento sem perder nada (Esc)"},
    {"BtnConfiguracoes", "Base de dados, contas de e-mail, FTP e pasta de trabalho (Ctrl+,)"},
};

// F1 from any window of the program, a modal dialog included, which an action's shortcut does not reach.
class HelpKey : public QObject {
public:
    // As a child of the form, the filter is destroyed with it, and Qt then stops calling it.
    explicit HelpKey(TForm1 *form) : QObject(form), m_form(form) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt hands a key press to the window object first and then to the widget with the focus;
        // the widget test lets only the second delivery open the manual.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_F1 &&
            watched->isWidgetType()) {
            m_form->showManual();
            // Ends the delivery, so neither the focused widget nor its parents handle the key as
            // well.
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    TForm1 *m_form;
};

// Looks beside the program first and then in the share folder of an installation: a program in
// /usr/bin finds /usr/share/avisora/manual/index.html. An empty result means neither place has the
// file, and showManual() then displays a notice.
QString manualPath()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    for (const QString &dir : {programDir + u"/manual"_s, programDir + u"/../share/avisora/manual"_s}) {
        const QString path = QDir::cleanPath(dir + u"/index.html"_s);
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

} // namespace

// Needs the controls built, named and captioned beforehand: they are found by object name, and an
// accessible name already given by a caption is kept.
void TForm1::applyHelpTexts()
{
    for (const auto &[name, text] : kHelp) {
        auto *w = findChild<QWidget *>(QString::fromLatin1(name));
        // An entry whose control does not exist in the window is passed over, so a misspelt name
        // in the table goes unnoticed.
        if (!w)
            continue;
        w->setToolTip(QString::fromUtf8(text));
        // Only the part before the first semicolon becomes the name: "Os contatos listados; o
        // botão direito bloqueia ou desbloqueia" gives "Os contatos listados". Push buttons are
        // left out because assistive tools read their own text.
        if (w->accessibleName().isEmpty() && !qobject_cast<QPushButton *>(w))
            w->setAccessibleName(QString::fromUtf8(text).section(u';', 0, 0));
    }
}

void TForm1::buildMenuBar()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(u"MenuPrincipal"_s);
    // A menu command is its button's: it shows the button's tab and runs the same handler, and it is
    // held off while an operation runs, as the button is.
    auto command = [this](QMenu *menu, const QString &text, QPushButton *button, const char *name) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, button] {
            for (int i = 0; i < PageControl1->count(); ++i) {
                if (PageControl1->widget(i)->isAncestorOf(button))
                    PageControl1->setCurrentIndex(i);
            }
            if (button->isEnabled())
                button->click();
        });
        m_commandActions << action;
        return action;
    };

    QMenu *arquivo = bar->addMenu(u"&Arquivo"_s);
    command(arquivo, u"&Configurações…"_s, BtnConfiguracoes, "MnuConfiguracoes")
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    arquivo->addSeparator();
    QAction *sair = arquivo->addAction(u"&Sair"_s);
    sair->setObjectName(u"MnuSair"_s);
    sair->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(sair, &QAction::triggered, this, &QWidget::close);

    QMenu *envio = bar->addMenu(u"&Envio"_s);
    command(envio, u"&Enviar"_s, Button2, "MnuEnviar");
    command(envio, u"Enviar &teste"_s, BtnEnviarTeste, "MnuEnviarTeste");
    command(envio, u"&Visualizar"_s, BtnVisualizar, "MnuVisualizar");
    command(envio, u"&Campanhas…"_s, BtnCampanhas, "MnuCampanhas");
    command(envio, u"&Relatório de envios"_s, BtnRelatorio, "MnuRelatorio");
    command(envio, u"Ver&ificar antes de enviar"_s, BtnVerificar, "MnuVerificar");
    command(envio, u"Verificar en&dereços"_s, BtnVerificarEnderecos, "MnuVerificarEnderecos");
    command(envio, u"Reenviar aos que &falharam"_s, BtnReenviar, "MnuReenviar");

    QMenu *atualizacao = bar->addMenu(u"A&tualização"_s);
    command(atualizacao, u"&Baixar pacotes"_s, Button1, "MnuBaixarPacotes");
    command(atualizacao, u"&Processar arquivos"_s, Button4, "MnuProcessarArquivos");
    command(atualizacao, u"&Importar estatísticas"_s, Button10, "MnuImportarEstatisticas");
    command(atualizacao, u"&Ler retornos"_s, Button11, "MnuLerRetornos");

    QMenu *ajuda = bar->addMenu(u"Aj&uda"_s);
    QAction *manual = ajuda->addAction(u"&Manual"_s);
    manual->setObjectName(u"MnuManual"_s);
    // Shown beside the command; the key itself is taken by HelpKey wherever the focus is.
    manual->setShortcut(QKeySequence(Qt::Key_F1));
    manual->setShortcutContext(Qt::WidgetShortcut);
    connect(manual, &QAction::triggered, this, &TForm1::showManual);
    qApp->installEventFilter(new HelpKey(this));
    QAction *sobre = ajuda->addAction(u"&Sobre"_s);
    sobre->setObjectName(u"MnuSobre"_s);
    connect(sobre, &QAction::triggered, this, [this] {
        QMessageBox box(QMessageBox::Information, applicationTitle(),
                        u"<b>Avisora %1</b><br>Campanhas de e-mail para uma base de contatos Firebird.<br><br>"
                        "Configurações: %2<br>Pasta de trabalho: %3"_s
                            .arg(QCoreApplication::applicationVersion(), settingsFile().toHtmlEscaped(),
                                 m_settings.workFolder().toHtmlEscaped()),
                        QMessageBox::Ok, this);
        box.setObjectName(u"DlgSobre"_s);
        box.setAccessibleDescription(box.objectName());
        box.exec();
    });
}

// Keeps one manual window at a time. One that is visible and has the right owner is brought to the
// front with its page unchanged; otherwise the old one is closed and a new one opens at the index
// page.
void TForm1::showManual()
{
    // Over a modal dialog it must belong to that dialog, or the dialog would keep it from the operator.
    QWidget *modal = QApplication::activeModalWidget();
    QWidget *owner = modal ? modal : this;
    // The owner must match too: a manual opened from the main window cannot be used while a modal
    // dialog is up, so it is replaced by one that belongs to the dialog.
    if (m_manual && m_manual->isVisible() && m_manual->parentWidget() == owner) {
        m_manual->raise();
        m_manual->activateWindow();
        return;
    }
    if (m_manual)
        m_manual->close();
    auto *dialog = new QDialog(owner);
    m_manual = dialog;
    dialog->setObjectName(u"DlgManual"_s);
    // Closing destroys the dialog with its browser and buttons, so the page reached is not
    // remembered.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(u"Manual do Avisora"_s);
    dialog->resize(760, 620);
    auto *browser = new QTextBrowser(dialog);
    browser->setObjectName(u"tbManual"_s);
    // Web links open in the desktop's browser, while links between the manual's own pages stay in
    // this window.
    browser->setOpenExternalLinks(true);
    const QString path = manualPath();
    if (path.isEmpty())
        browser->setHtml(u"<p>O manual não foi encontrado junto ao programa (manual/index.html). Reinstale o "
                         "pacote do Avisora.</p>"_s);
    else
        browser->setSource(QUrl::fromLocalFile(path));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    // The Close button has the reject role, so it emits rejected() and not accepted(); reject()
    // also honours the delete-on-close attribute.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(browser, 1);
    layout->addWidget(buttons);
    for (QWidget *w : {static_cast<QWidget *>(dialog), static_cast<QWidget *>(browser)})
        w->setAccessibleDescription(w->objectName());
    // show() returns at once, so the manual stays open beside the window or dialog while work goes
    // on there.
    dialog->show();
}
