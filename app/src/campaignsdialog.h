#pragma once

#include <campaign/campaigns.h>
#include <common/operator.h>
#include <store/database.h>

#include <QDialog>

#include <functional>

class MessageBrowser;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTimer;

// DlgCampanha: one campaign's name, subject, sender, HTML source with its preview beside it, and its
// plain-text part. Saves in one transaction; asks before unsaved changes are left.
class CampaignEditor : public QDialog {
    Q_OBJECT
public:
    CampaignEditor(store::Database &db, common::Dialogs &dialogs, campaign::Campaign campaign,
                   campaign::ContactFields sample, QWidget *parent = nullptr);

    // Stores the campaign as its next revision; false when it is refused (the error shown) or when
    // the operator, told that the campaign was sent already, says no.
    bool save();
    // What an import cut out of the page, shown in the notes until the editor closes.
    void setImportNotes(const QStringList &removed);
    bool isModified() const { return m_modified; }
    void done(int result) override;

    QLineEdit *eNomeCampanha = nullptr;
    QLineEdit *eAssuntoCampanha = nullptr;
    QLineEdit *eRemetenteCampanha = nullptr;
    QPlainTextEdit *mHtmlCampanha = nullptr;
    MessageBrowser *tbPreviaCampanha = nullptr;
    QPlainTextEdit *mTextoCampanha = nullptr;
    QCheckBox *cbTextoDoHtml = nullptr;
    QLabel *lAvisosCampanha = nullptr;
    QPushButton *BtnSalvarCampanha = nullptr;
    QPushButton *BtnCancelarCampanha = nullptr;

private:
    campaign::Campaign edited() const;
    void refresh();

    store::Database &m_db;
    common::Dialogs &m_dialogs;
    campaign::Campaign m_campaign;
    campaign::ContactFields m_sample;
    QStringList m_importNotes;
    QTimer *m_previewTimer = nullptr;
    bool m_modified = false;
};

// DlgCampanhas: every campaign, archived ones greyed, with the commands that make and keep them.
class CampaignsDialog : public QDialog {
    Q_OBJECT
public:
    // sample fills the personal fields of the previews; pictureDir is where campaign 1's picture lies.
    CampaignsDialog(store::Database &db, common::Dialogs &dialogs, campaign::ContactFields sample, QString pictureDir,
                    QWidget *parent = nullptr);

    void reload();
    void newCampaign();
    void duplicateSelected();
    void editSelected();
    void setSelectedArchived(bool archived);
    void importHtml();
    void exportSelected();
    // Whether a campaign was stored, archived or brought back while the dialog was open.
    bool changed() const { return m_changed; }

    QTableWidget *GridCampanhas = nullptr;
    QPushButton *BtnNovaCampanha = nullptr;
    QPushButton *BtnDuplicarCampanha = nullptr;
    QPushButton *BtnEditarCampanha = nullptr;
    QPushButton *BtnArquivarCampanha = nullptr;
    QPushButton *BtnDesarquivarCampanha = nullptr;
    QPushButton *BtnImportarHtml = nullptr;
    QPushButton *BtnExportarCampanha = nullptr;
    QPushButton *BtnFecharCampanhas = nullptr;

    // Opens the editor, modal; tests replace it to drive the editor themselves.
    std::function<void(CampaignEditor &)> runEditor;

private:
    int selectedNumber() const;
    campaign::Campaign campaignForCopy(int number) const;
    void edit(campaign::Campaign campaign, const QStringList &importNotes = {});

    store::Database &m_db;
    common::Dialogs &m_dialogs;
    campaign::ContactFields m_sample;
    QString m_pictureDir;
    QList<campaign::CampaignSummary> m_campaigns;
    bool m_changed = false;
};
