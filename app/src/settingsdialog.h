#pragma once

#include "connectiontests.h"
#include "qtoperator.h"
#include "settings.h"

#include <QDialog>
#include <QMap>

#include <functional>
#include <stop_token>

class QLabel;
class QFormLayout;
class QHBoxLayout;
class QPushButton;
class QScrollArea;

// "Configurações" (DlgConfiguracoes): every key of the settings table, in its groups, each field
// named by its key. A bad value shows its error beside the field and keeps "Salvar" off; "Salvar"
// writes the file and accepts. The "Testar" buttons try the values as typed.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(const Settings &settings, QString filePath, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    // The settings as the fields hold them now.
    Settings values() const;
    // The error beside a key's field; empty when its value is good.
    QString problemOf(const QString &key) const;
    // Marks the fields of these keys that are still empty, the ones a first start must fill, and puts
    // the cursor in the first of them.
    void highlightEmpty(const QStringList &keys);
    // The marked fields that are still empty.
    QStringList highlightedKeys() const;

    QPushButton *BtnSalvar = nullptr;
    QPushButton *BtnTestarBase = nullptr;
    QPushButton *BtnTestarSmtp = nullptr;
    QPushButton *BtnTestarPop3 = nullptr;
    QPushButton *BtnTestarFtp = nullptr;
    QLabel *lTesteBase = nullptr;
    QLabel *lTesteSmtp = nullptr;
    QLabel *lTestePop3 = nullptr;
    QLabel *lTesteFtp = nullptr;
    // "Exportar chave do descadastro…": the unsubscribe service's key file, the derived keys only.
    QPushButton *BtnExportarChaveDescadastro = nullptr;
    QLabel *lExportarChaveDescadastro = nullptr;
    // Where the key file goes; empty: cancelled. By default the file-save dialog.
    std::function<QString()> chooseUnsubscribeKeyFile;

    // How long each test may take.
    std::chrono::milliseconds testTimeLimit{20000};

protected:
    void reject() override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Field;
    QWidget *makeEditor(Field &field);
    QString fieldValue(const Field &field) const;
    void recheck();
    void save();
    void runTest(QPushButton *button, QLabel *result, const std::function<common::JobResult()> &test);
    void clearTestResults(const QString &group);
    void exportUnsubscribeKey();
    void sizeToContents(QWidget *fields, QScrollArea *scroll);
    // The building of the dialog, in the order it is laid out.
    QHBoxLayout *groupColumns(QMap<QString, QFormLayout *> &groups);
    void addFieldRows(const QMap<QString, QFormLayout *> &groups);
    void addTestRow(QFormLayout *form, const QString &group, const char *buttonName, const char *labelName,
                    QPushButton *&button, QLabel *&label);
    void addUnsubscribeKeyRow(QFormLayout *form);
    void connectTests();

    Settings m_base;
    QString m_filePath;
    QList<Field *> m_fields;
    QList<QPushButton *> m_testButtons;
    QScrollArea *m_scroll = nullptr;
    QMap<QString, QLabel *> m_testResultOf; // by group
    QStringList m_highlighted;
    QPushButton *m_running = nullptr;
    std::stop_source m_stop;
    QtEventPump m_events{this};
    bool m_closeAfterTest = false;
};
