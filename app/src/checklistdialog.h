#pragma once

#include <common/checklist.h>

#include <QDialog>
#include <QListWidget>

class QPushButton;

// The lines of a check list, shown again each time one of them changes.
class CheckListView : public QListWidget {
    Q_OBJECT
public:
    CheckListView(common::CheckFeed &feed, QWidget *parent = nullptr);
    ~CheckListView() override;
    void refresh();

private:
    common::CheckFeed &m_feed;
};

// DlgVerificar: what "Verificar antes de enviar" found, the DNS lines filled as they come.
class CheckListDialog : public QDialog {
    Q_OBJECT
public:
    CheckListDialog(common::CheckFeed &feed, QWidget *parent = nullptr);

    CheckListView *ListaVerificacao = nullptr;
    QPushButton *BtnFecharVerificacao = nullptr;
};
