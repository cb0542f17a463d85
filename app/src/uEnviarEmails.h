#pragma once

#include "errorbox.h"
#include "qtoperator.h"
#include "settings.h"

#include <addresscheck/check.h>
#include <sending/checklist.h>
#include <sending/sendrun.h>
#include <common/job.h>
#include <statistics/paradoxtable.h>
#include <store/contactstore.h>
#include <store/filter.h>
#include <store/pickerlists.h>
#include <store/statementblock.h>
#include <update/ftp.h>

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <exception>
#include <functional>
#include <type_traits>
#include <memory>
#include <stop_token>

class QAction;
class QCloseEvent;
class QHBoxLayout;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;

class ContactGridModel;
class DateEdit;
class FileListBox;
class LookupCombo;

// The main window: every control, the contact store, the run state and the handlers of the program.
// A window's frame moved, and shrunk where it must, to lie inside the available area.
QRect keptInside(const QRect &frame, const QRect &available);

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Builds every control and makes the first attempt at the database connection and its
    // transaction; a failure of that attempt is not reported. Without dialogs the window shows Qt's
    // own; without an error box, the application error box.
    explicit TForm1(const Settings &settings, common::Dialogs *dialogs = nullptr, ErrorBox errorBox = {},
                    QWidget *parent = nullptr);
    // Closes the store: pending work is committed (rolled back if that fails), the connection closed.
    ~TForm1() override;

    // Runs one operation with every other command held off, and shows a job's ending once (its
    // progress line, status and box). An error that escapes it is shown in the application error box.
    // Does nothing while another operation runs.
    template <typename Work>
    void runOperation(Work &&work)
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Work &>>)
            runJob([&work] {
                work();
                return common::JobResult{};
            });
        else
            runJob(work);
    }
    bool isRunning() const { return m_running; }
    // A termination signal: stops the running operation without asking, then closes the window.
    void terminate();

    const Settings &settings() const { return m_settings; }
    // Where the checks before sending look up the sender domain; tests answer from a table.
    using DnsResolverFactory = std::function<std::unique_ptr<campaign::DnsResolver>()>;
    void setDnsResolverFactory(DnsResolverFactory factory) { m_makeResolver = std::move(factory); }
    // No database named yet: the first start, which opens the settings dialog instead of failing.
    bool needsSetup() const;
    // Shows the window as the operator left it, kept inside the screen's available area, or maximized
    // the first time (taking the screen's free area where no window manager maximizes it).
    void showRemembered();
    // Brings the window to the front, for a second start of the program.
    void bringForward();
    // The file the window's size and place are kept in, in the work folder.
    QString windowStateFile() const;
    // The file "Configurações" saves to.
    QString settingsFile() const { return m_settingsFile; }
    void setSettingsFile(const QString &path) { m_settingsFile = path; }
    // Where the campaign picture is taken from: the work folder, beside the program, or the installed
    // data folder, the first that holds it (the work folder when none does).
    QString pictureFolder() const;
    store::ContactStore &store() { return *m_store; }
    // Waits for the city and state pickers' lists, which are read while the window already works.
    void finishPickerLists() { m_pickerLists.finish(); }

    // The operator interfaces on this window's status labels, progress bars and memos.
    struct OperatorIo {
        explicit OperatorIo(TForm1 &form);
        LabelStatus lStatusEnvEmail;
        LabelStatus lStatus;
        LabelStatus lContadorRegistrosEstatistica;
        BarProgress PB_EnvioEmails;
        BarProgress PB_Download1;
        BarProgress PB_Download2;
        BarProgress PbEstat1;
        BarProgress PbEstat2;
        BarProgress ProgressBar1;
        MemoLog mLog;
        MemoLog mLogErrosScript;
        MemoLog mScripts;
        MemoLog Memo1;
    };
    OperatorIo &io() { return *m_io; }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    void FormCreate();
    void Button3Click();
    void Button6Click();
    void Button7Click();
    common::JobResult Button2Click();
    void Button5Click();
    void Button9Click();
    common::JobResult Button11Click();
    void BtnDescadastrosPendentesClick();
    void BtnRelatorioClick();
    void BtnVerificarClick();
    common::JobResult BtnReenviarClick();
    common::JobResult BtnVerificarEnderecosClick();
    void BloquearSelecionado1Click();
    common::JobResult BloquearTodososSelecionados1Click();
    void BtnDesbloquearClick();
    common::JobResult Button1Click();
    common::JobResult Button4Click();
    common::JobResult Button10Click();
    void jvFliesEstatisticaClick();
    common::JobResult Button8Click();
    void BtnConfiguracoesClick();
    void BtnVisualizarClick();
    common::JobResult BtnEnviarTesteClick();
    void BtnCampanhasClick();
    void BtnSalvarSegmentoClick();
    void CbxSegmentoChange();
    void openWorkFolder();
    void showManual();

private:
    void keepInsideScreen();
    Settings m_settings;
    QString m_settingsFile = Settings::defaultFilePath();
    std::unique_ptr<store::ContactStore> m_store;
    store::PickerLists m_pickerLists;

public:
    // Run state.
    bool BaixandoPacotes = false;
    QString H_Host;
    QString H_UserName;
    QString H_Password;
    int iEnviados = 0;
    // The FTP client; its connection stays open from one package run to the next.
    std::unique_ptr<update::Ftp> IdFTP1 = update::makeCurlFtp();

    // The connection and the views of the store.
    store::Database &IBDatabase1;
    store::Listing &iConsulta;
    store::LinkedView &icmpEmails;
    store::LinkedView &iCmp_BlockList;
    store::LinkedView &ibCampanha;

    // The statistics table the import and the list's click read.
    statistics::ParadoxTable Table1{QStringLiteral("Table1"), statistics::statisticsFields()};

    QTabWidget *PageControl1 = nullptr;
    // The bar below the tabs, seen from every tab.
    QWidget *m_commandBar = nullptr;
    QHBoxLayout *m_commandBarLayout = nullptr;
    QLabel *lProgresso = nullptr;
    QPushButton *BtnParar = nullptr;
    QPushButton *BtnConfiguracoes = nullptr;

    // "Envio de Emails"
    QWidget *TabSheet1 = nullptr;
    QFrame *Panel1 = nullptr;
    QComboBox *FT_CbxEnvio = nullptr;
    LookupCombo *FT_DblCidades = nullptr;
    QPushButton *Button6 = nullptr;
    LookupCombo *FT_DblEstado = nullptr;
    QPushButton *Button7 = nullptr;
    DateEdit *FT_EdataUltEnvAte = nullptr;
    QLineEdit *FT_CidadeContendo = nullptr;
    QLineEdit *FT_CidadeComecando = nullptr;
    QLineEdit *eNumEnvios = nullptr;
    QComboBox *cbxCamapnha = nullptr;
    QPushButton *Button3 = nullptr;
    QPushButton *Button5 = nullptr;
    QPushButton *Button9 = nullptr;
    QPushButton *BtnDesbloquear = nullptr;
    QPushButton *Button2 = nullptr;
    QPushButton *Button11 = nullptr;
    QPushButton *BtnDescadastrosPendentes = nullptr;
    QPushButton *BtnRelatorio = nullptr;
    QPushButton *BtnVerificar = nullptr;
    QPushButton *BtnVerificarEnderecos = nullptr;
    QPushButton *BtnReenviar = nullptr;
    QPushButton *BtnVisualizar = nullptr;
    QPushButton *BtnEnviarTeste = nullptr;
    QPushButton *BtnCampanhas = nullptr;
    QPushButton *BtnSalvarSegmento = nullptr;
    QComboBox *CbxSegmento = nullptr;
    QComboBox *FT_CbxBlock = nullptr;
    QLineEdit *FT_EmailContendo = nullptr;
    QLabel *lStatusEnvEmail = nullptr;
    QProgressBar *PB_EnvioEmails = nullptr;
    QTableView *JvDBUltimGrid1 = nullptr;
    // "contando…" over the grid while the listing's count runs.
    QLabel *lContando = nullptr;
    QPlainTextEdit *mLog = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *BloquearSelecionado1 = nullptr;
    QAction *BloquearTodososSelecionados1 = nullptr;
    QAction *Desbloquear1 = nullptr;

    // "Atualizar Emails"
    QWidget *TabSheet2 = nullptr;
    QFrame *Panel2 = nullptr;
    QFrame *Panel3 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button4 = nullptr;
    QLabel *lStatus = nullptr;
    QProgressBar *PB_Download1 = nullptr;
    QProgressBar *PB_Download2 = nullptr;
    FileListBox *JvArqScript = nullptr;
    QLabel *lPastaTrabalho2 = nullptr;
    QPushButton *BtnAbrirPasta2 = nullptr;
    QPlainTextEdit *mLogErrosScript = nullptr;

    // "Importar Estatísticas"
    QWidget *TabSheet3 = nullptr;
    QPushButton *Button10 = nullptr;
    QLabel *lContadorRegistrosEstatistica = nullptr;
    QProgressBar *PbEstat1 = nullptr;
    QProgressBar *PbEstat2 = nullptr;
    FileListBox *jvFliesEstatistica = nullptr;
    QLabel *lPastaTrabalho3 = nullptr;
    QPushButton *BtnAbrirPasta3 = nullptr;
    QPlainTextEdit *mScripts = nullptr;

    // "Importar Block List CSV"
    QWidget *TabSheet4 = nullptr;
    QPushButton *Button8 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;

private:
    // "Parar": asks the running operation to stop at its next stop point.
    void requestStop();
    // True once the window is on its way to closing; no dialog is shown then.
    bool isClosing() const { return m_closeAfterRun; }
    // The one place where an escaped error becomes the application error box.
    void showError(std::exception_ptr error);
    // Takes new settings at once: the FTP and mail values for the next run, the work folder for the
    // file lists; the database reconnects only when one of its keys changed.
    void applySettings(const Settings &settings);
    // The picker's items: every campaign not archived, campaign 1 first; the current text stays. On a
    // new base the picker shows the base's campaign of the same number, or campaign 1 without one.
    void refreshCampaignPicker(bool newBase = false);
    // Starts reading the city and state pickers' lists over the database now set.
    void loadPickerLists();
    void logSchemaProblems();
    // The campaign the picker names; none for campaign 1 or a number without a campaign.
    std::optional<campaign::Campaign> pickedCampaign();
    // The listing's current contact as personal-field values, or a sample without one.
    campaign::ContactFields sampleContact() const;
    common::Dialogs &dialogs() { return *m_dialogs; }
    common::EventPump &events() { return m_events; }
    // The pending block (WsqlBlock, iCommit) that the script run and the statistics import feed.
    store::StatementBlock &pendingBlock() { return m_pendingBlock; }
    template <typename W>
    W *named(W *widget, const char *name);
    QWidget *buildTab1();
    QWidget *buildTab2();
    QWidget *buildTab3();
    QWidget *buildTab4();
    QWidget *buildCommandBar();
    void runJob(const std::function<common::JobResult()> &job);
    void buildMenuBar();
    void applyHelpTexts();
    void saveWindowState();
    void bindHandlers();
    void setCommandsEnabled(bool enabled);
    void showWorkFolder();
    campaign::SendSettings sendSettings() const;
    // The pace of the settings and the account's pause in force, read once for each command.
    struct PaceNow {
        campaign::PaceProfile profile;
        std::optional<campaign::PauseInForce> paused;
    };
    PaceNow paceNow();
    // False when a burst of deferrals paused the account and the operator chose to wait.
    bool goAheadDespitePause(const PaceNow &pace);
    // The run's progress line, with the campaign's contacts now deferred and since when.
    common::JobResult withDeferredContacts(common::JobResult ending, int campaign);
    // The listed contacts the campaign has not reached; nothing when Parar ended the count.
    std::optional<int> notYetSentCount(int campaign);
    // The checks before sending the picked campaign to toSend contacts (below 0: nothing listed);
    // their DNS lookups start at once.
    std::unique_ptr<campaign::PreSendChecks> preSendChecks(int toSend, const std::optional<campaign::Campaign> &picked,
                                                           const PaceNow &pace);
    // The one-click unsubscribe line: the service asked through the event loop, its journal's last reading.
    void addOneClickCheck(campaign::PreSendChecks &checks);
    void followListing();
    // Saved segments: the filter controls as the store's values (a date typed in part is an error) and
    // back; the segment list as the base holds it now, the chosen one kept; rename and delete of the
    // chosen one, which the list offers below the segments.
    store::FilterValues filterValues() const;
    void setFilterControls(const store::FilterValues &values);
    void refreshSegments();
    void bindSegmentHandlers();
    void segmentPicked(int index);
    void RenomearSegmento();
    void ExcluirSegmento();
    int m_chosenSegment = 0;
    // The listing's count has started or ended: the grid, its badge and Parar show it.
    void countingChanged(bool counting);
    void gridRowChosen(int row);

    std::unique_ptr<common::Dialogs> m_ownDialogs;
    common::Dialogs *m_dialogs = nullptr;
    QtEventPump m_events{this};
    store::StatementBlock m_pendingBlock{m_store->db, m_events};
    ErrorBox m_errorBox;
    std::unique_ptr<OperatorIo> m_io;
    ContactGridModel *m_gridModel = nullptr;
    // What the last address check found, by the EMAIL field; the grid shows it.
    QHash<QString, addresscheck::FieldVerdict> m_addressVerdicts;
    void loadAddressVerdicts();
    QList<QWidget *> m_named;
    QList<QWidget *> m_commands;
    QList<QAction *> m_commandActions;
    QPointer<QDialog> m_manual;
    bool m_running = false;
    std::stop_source m_stop;
    bool m_closeAfterRun = false;
    bool m_terminating = false;
    bool m_following = false;
    DnsResolverFactory m_makeResolver = [] { return std::make_unique<campaign::QtDnsResolver>(); };
};
