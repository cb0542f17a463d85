#pragma once

#include <returns/bounces.h>
#include <common/operator.h>
#include <store/database.h>

#include <QDialog>

#include <functional>

class DialogJob;
class QLabel;
class QPushButton;
class QTableWidget;

// DlgDescadastrosPendentes: the unsubscribe requests that prove nothing but their sender, held by
// "Ler Retornos" until the operator applies or dismisses them.
class PendingUnsubscribesDialog : public QDialog {
    Q_OBJECT
public:
    PendingUnsubscribesDialog(store::Database &db, common::Dialogs &dialogs, QWidget *parent = nullptr);

    // Reads the held requests again.
    void reload();
    // Blocks the selected requests' addresses, after a question.
    void applySelected();
    // Lets the selected requests go without blocking, after a question.
    void dismissSelected();
    // How many addresses were blocked while the dialog was open.
    int applied() const { return m_applied; }
    // The line of the dialog's jobs: status, bar and Parar (BtnPararDescadastros).
    DialogJob *job() const { return m_job; }
    // Closing while a job runs stops it first.
    void done(int result) override;

    QTableWidget *GridDescadastros = nullptr;
    QLabel *lTextoDescadastro = nullptr;      // the start of the current request's text
    QLabel *lResultadoDescadastros = nullptr; // what the last apply or dismiss did
    QPushButton *BtnAplicarDescadastros = nullptr;
    QPushButton *BtnDescartarDescadastros = nullptr;
    QPushButton *BtnFecharDescadastros = nullptr;

private:
    QList<campaign::PendingUnsubscribe> selected() const;
    void showCurrentText();

    store::Database &m_db;
    common::Dialogs &m_dialogs;
    QList<campaign::PendingUnsubscribe> m_requests;
    int m_applied = 0;
    DialogJob *m_job = nullptr;
};
