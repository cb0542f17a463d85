#pragma once

#include <delivery/report.h>
#include <common/operator.h>
#include <store/database.h>

#include <QAbstractTableModel>
#include <QDialog>
#include <QImage>
#include <QSet>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class DialogJob;

// The messages of a view of the ledger, read a page at a time as the grid scrolls.
class LedgerModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit LedgerModel(store::Database &db, QObject *parent = nullptr) : QAbstractTableModel(parent), m_db(db) {}

    // Runs a long call (the view's query and first page) beside the window; false when stopped.
    using Reader = std::function<bool(const std::function<void()> &call)>;
    void setReader(Reader reader) { m_reader = std::move(reader); }
    // Reads the view's first page, beside the window through the reader; a failure leaves the model
    // empty and is thrown.
    void show(const campaign::LedgerView &view);
    // Reads the page the grid asked for while the connection was lent.
    void fetchWanted();
    // Lets go of the query (before the database commits or closes).
    void release();
    const campaign::LedgerView &view() const { return m_view; }

    static constexpr int kPage = 200;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    void sort(int column, Qt::SortOrder order) override;
    // The contacts (CNPJ and listed field, joined by a NUL) whose deferred rows show as "adiado
    // repetidamente".
    void setRepeatedlyDeferred(QSet<QString> contacts);

private:
    // Reads a page into `texts`; on the call's thread while the connection is lent.
    void readPage(QList<QStringList> &texts);
    void append(QList<QStringList> page);
    QSet<QString> m_repeatedlyDeferred;
    Reader m_reader;
    bool m_fetchWanted = false;

    store::Database &m_db;
    campaign::LedgerView m_view;
    bool m_shown = false;
    campaign::LedgerRows m_rows;
    QList<QStringList> m_texts;
};

// A chart of a campaign's days: accepted, refused, deferred, bounced, unsubscribed and complaints.
QImage drawCampaignDays(const QList<campaign::DayCounts> &days, const QString &title);

// DlgRelatorioEnvio: what each run of a campaign did, message by message.
class SendReportDialog : public QDialog {
    Q_OBJECT
public:
    SendReportDialog(store::Database &db, common::Dialogs &dialogs, int campaign, QWidget *parent = nullptr);
    ~SendReportDialog() override;

    // The run shown (0: every run but test sends), and its summary line.
    void chooseRun(qint64 run);
    QString summary() const;
    // "Exportar CSV": asks for a file and writes the view's run.
    void exportCsv();
    // "Por dia": the chart of the campaign's days, saved as PNG where the operator says.
    void showDays();
    // "Bloquear recusados": after a question, blocks the addresses refused as nonexistent.
    void blockRefused();
    // How many addresses "Bloquear recusados" blocked.
    int blocked() const { return m_blocked; }
    // The line of the dialog's jobs: status, bar and Parar (BtnPararRelatorio).
    DialogJob *job() const { return m_job; }
    // Closing while a job runs stops it first.
    void done(int result) override;

    QComboBox *CbxExecucao = nullptr;
    QComboBox *CbxResultado = nullptr;
    QLineEdit *EdtBuscaRelatorio = nullptr;
    QLabel *lResumoRelatorio = nullptr;
    QTableView *GridRelatorio = nullptr;
    QPushButton *BtnExportarCsv = nullptr;
    QPushButton *BtnPorDia = nullptr;
    QPushButton *BtnBloquearRecusados = nullptr;
    QPushButton *BtnFecharRelatorio = nullptr;
    LedgerModel *model = nullptr;

private:
    void refresh();
    void showSummary(qint64 run);
    // The campaign's deferred contacts, read once the dialog is on screen: every message is read.
    bool readDeferred();
    QString m_deferred;
    // The messages not sent for their address, by run, read after the deferred contacts.
    void readNotSent();
    QString notSentLine(qint64 run) const;
    QHash<qint64, campaign::NotSentCounts> m_notSent;
    DialogJob *m_job = nullptr;

    store::Database &m_db;
    common::Dialogs &m_dialogs;
    int m_campaign;
    QList<campaign::RunSummary> m_runs;
    int m_blocked = 0;
};
