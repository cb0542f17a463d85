#include "settingsdialog.h"

#include "dialogkit.h"

#include <delivery/webkeys.h>
#include <common/error.h>
#include <common/operator.h>
#include <store/codepage.h>
#include <store/database.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

// One row of the form. The records live on the heap and are held by pointer in m_fields, because
// the change handlers made in makeEditor keep a reference to their record for as long as the
// dialog lives.
struct SettingsDialog::Field {
    SettingKey key;
    QWidget *editor = nullptr; // named by the key
    QLabel *error = nullptr;
    // A value from the file that the editor cannot hold (a port out of range): it stays the field's
    // value, with its error shown, until the operator changes the field.
    std::optional<QString> untouched;
};

namespace {

const QString kTestar = u"Testar"_s;

// A label whose wrapped text always has the height it needs at the width it gets: the dialog's
// nested form layouts do not ask for it by themselves, and the last lines were cut off.
class WrappingLabel : public QLabel {
public:
    explicit WrappingLabel(QWidget *parent) : QLabel(parent)
    {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
    }
    void setWrappedText(const QString &text)
    {
        setText(text);
        fit();
    }
    // The height kept even while the text is shorter.
    void reserveLines(int lines)
    {
        m_reserved = lines * fontMetrics().lineSpacing();
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // Measured here: QLabel's own height for a width never falls below the minimum height set last.
    void fit()
    {
        const QMargins m = contentsMargins();
        const int inner = std::max(1, width() - m.left() - m.right() - 2 * margin());
        const int lines = text().isEmpty()
                              ? 0
                              : fontMetrics().boundingRect(QRect(0, 0, inner, 1 << 20), Qt::TextWordWrap, text()).height();
        const int needed = std::max(lines + m.top() + m.bottom() + 2 * margin(), m_reserved);
        if (needed != minimumHeight())
            setMinimumHeight(needed);
    }
    int m_reserved = 0;
};

void setWrapped(QLabel *label, const QString &text)
{
    if (auto *wrapping = dynamic_cast<WrappingLabel *>(label))
        wrapping->setWrappedText(text);
    else
        label->setText(text);
}

QString databaseFileFilter()
{
    return u"Bases Firebird (*.fdb *.FDB);;Todos os arquivos (*)"_s;
}

} // namespace

SettingsDialog::SettingsDialog(const Settings &settings, QString filePath, QWidget *parent)
    : QDialog(parent), m_base(settings), m_filePath(std::move(filePath))
{
    setObjectName(u"DlgConfiguracoes"_s);
    setWindowTitle(u"Configurações"_s);
    setModal(true);

    QMap<QString, QFormLayout *> groups;
    QHBoxLayout *columns = groupColumns(groups);
    addFieldRows(groups);
    addTestRow(groups.value(u"Base de dados"_s), u"Base de dados"_s, "BtnTestarBase", "lTesteBase", BtnTestarBase,
               lTesteBase);
    addTestRow(groups.value(u"Envio (SMTP)"_s), u"Envio (SMTP)"_s, "BtnTestarSmtp", "lTesteSmtp", BtnTestarSmtp,
               lTesteSmtp);
    addTestRow(groups.value(u"POP3"_s), u"POP3"_s, "BtnTestarPop3", "lTestePop3", BtnTestarPop3, lTestePop3);
    addTestRow(groups.value(u"FTP"_s), u"FTP"_s, "BtnTestarFtp", "lTesteFtp", BtnTestarFtp, lTesteFtp);
    addUnsubscribeKeyRow(groups.value(u"Descadastro"_s));

    BtnSalvar = new QPushButton(u"Salvar"_s, this);
    BtnSalvar->setObjectName(u"BtnSalvar"_s);
    BtnSalvar->setDefault(true);
    auto *cancel = new QPushButton(u"Cancelar"_s, this);
    cancel->setObjectName(u"BtnCancelar"_s);
    auto *saveError = new QLabel(this);
    saveError->setObjectName(u"lErroSalvar"_s);
    saveError->setStyleSheet(u"color: #b00020;"_s);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(saveError, 1);
    buttons->addWidget(BtnSalvar);
    buttons->addWidget(cancel);

    // What grows (an error, a long result) scrolls inside: the dialog keeps its size, and Salvar its place.
    auto *fields = new QWidget;
    fields->setObjectName(u"CamposConfiguracoes"_s);
    fields->setLayout(columns);
    auto *scroll = m_scroll = new QScrollArea(this);
    scroll->setObjectName(u"RolagemConfiguracoes"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(fields);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);

    describeByName(this);
    sizeToContents(fields, scroll);

    connect(BtnSalvar, &QPushButton::clicked, this, [this, saveError] {
        try {
            save();
        } catch (const common::Error &e) {
            saveError->setText(e.message());
        }
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(BtnExportarChaveDescadastro, &QPushButton::clicked, this, &SettingsDialog::exportUnsubscribeKey);
    connectTests();
    recheck();
}

// One box per group of the settings table, in two columns of about the same height.
QHBoxLayout *SettingsDialog::groupColumns(QMap<QString, QFormLayout *> &groups)
{
    // The groups in the order the operator sets a copy up; a group the table gains goes last.
    const QStringList order{u"Base de dados"_s, u"Envio (SMTP)"_s, u"POP3"_s, u"FTP"_s,
                            u"Descadastro"_s, u"Pasta de trabalho"_s, u"Pausa entre blocos"_s};
    QStringList groupNames;
    for (const SettingKey &key : settingKeys()) {
        if (!groupNames.contains(key.group))
            groupNames << key.group;
    }
    std::stable_sort(groupNames.begin(), groupNames.end(), [&order](const QString &a, const QString &b) {
        const auto rank = [&order](const QString &g) { return order.contains(g) ? order.indexOf(g) : order.size(); };
        return rank(a) < rank(b);
    });
    QMap<QString, int> fieldsOf;
    for (const SettingKey &key : settingKeys())
        ++fieldsOf[key.group];
    QVBoxLayout *column[2] = {new QVBoxLayout, new QVBoxLayout};
    int rows[2] = {0, 0};
    for (const QString &group : std::as_const(groupNames)) {
        auto *box = new QGroupBox(group, this);
        auto *form = new QFormLayout(box);
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        groups.insert(group, form);
        const int c = rows[0] <= rows[1] ? 0 : 1;
        column[c]->addWidget(box);
        rows[c] += 2 + fieldsOf.value(group);
    }
    auto *columns = new QHBoxLayout;
    for (QVBoxLayout *c : column) {
        c->addStretch(1);
        columns->addLayout(c, 1);
    }
    return columns;
}

// Each setting's editor in its group, with the line of its error below it.
void SettingsDialog::addFieldRows(const QMap<QString, QFormLayout *> &groups)
{
    for (const SettingKey &key : settingKeys()) {
        QFormLayout *form = groups.value(key.group);
        auto *field = new Field{key};
        m_fields << field;
        QWidget *editor = makeEditor(*field);
        field->error = new WrappingLabel(this);
        field->error->setObjectName(u"erro"_s + key.name);
        field->error->setStyleSheet(u"color: #b00020;"_s);
        field->error->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        field->error->hide();
        auto *cell = new QWidget(this);
        auto *cellLayout = new QVBoxLayout(cell);
        cellLayout->setContentsMargins(0, 0, 0, 0);
        cellLayout->setSpacing(1);
        cellLayout->addWidget(editor);
        cellLayout->addWidget(field->error);
        form->addRow(key.label, cell);
    }
}

void SettingsDialog::addTestRow(QFormLayout *form, const QString &group, const char *buttonName, const char *labelName,
                                QPushButton *&button, QLabel *&label)
{
    button = new QPushButton(kTestar, this);
    button->setObjectName(QString::fromLatin1(buttonName));
    // The result has the group's whole width beside its button, and room for two lines before
    // any comes, so a result does not move the fields; a long reply (a certificate problem, a
    // server's text) wraps on instead of being cut off.
    auto *result = new WrappingLabel(this);
    result->setObjectName(QString::fromLatin1(labelName));
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    result->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    result->reserveLines(2);
    label = result;
    auto *row = new QHBoxLayout;
    row->addWidget(button, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    form->addRow(row);
    m_testResultOf.insert(group, label);
    m_testButtons << button;
}

void SettingsDialog::addUnsubscribeKeyRow(QFormLayout *form)
{
    BtnExportarChaveDescadastro = new QPushButton(u"Exportar chave do descadastro…"_s, this);
    BtnExportarChaveDescadastro->setObjectName(u"BtnExportarChaveDescadastro"_s);
    lExportarChaveDescadastro = new QLabel(this);
    lExportarChaveDescadastro->setObjectName(u"lExportarChaveDescadastro"_s);
    lExportarChaveDescadastro->setWordWrap(true);
    lExportarChaveDescadastro->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(BtnExportarChaveDescadastro, lExportarChaveDescadastro);
}

void SettingsDialog::connectTests()
{
    connect(BtnTestarBase, &QPushButton::clicked, this, [this] {
        runTest(BtnTestarBase, lTesteBase, [this] { return connectiontests::database(values()); });
    });
    connect(BtnTestarSmtp, &QPushButton::clicked, this, [this] {
        runTest(BtnTestarSmtp, lTesteSmtp, [this] { return connectiontests::smtp(values(), m_events, testTimeLimit); });
    });
    connect(BtnTestarPop3, &QPushButton::clicked, this, [this] {
        runTest(BtnTestarPop3, lTestePop3, [this] { return connectiontests::pop3(values(), m_events, testTimeLimit); });
    });
    connect(BtnTestarFtp, &QPushButton::clicked, this, [this] {
        runTest(BtnTestarFtp, lTesteFtp, [this] { return connectiontests::ftp(values(), m_events, testTimeLimit); });
    });
}

void SettingsDialog::exportUnsubscribeKey()
{
    const QString path = chooseUnsubscribeKeyFile
                             ? chooseUnsubscribeKeyFile()
                             : QFileDialog::getSaveFileName(this, u"Exportar chave do descadastro"_s, u"descadastro.chave"_s);
    if (path.isEmpty())
        return;
    const Settings s = values();
    try {
        // The keys are the database's: the base as typed gives them.
        store::Database db;
        db.setParams(s.databaseParams());
        db.ensureConnection();
        const int keys = campaign::exportWebKeys(db, s.returnKeyPath(), path);
        db.close();
        lExportarChaveDescadastro->setText(
            u"OK - %1 em %2"_s.arg(common::plural(keys, u"chave gravada"_s, u"chaves gravadas"_s), path));
    } catch (const common::Error &e) {
        lExportarChaveDescadastro->setText(u"Erro: "_s + e.message());
    }
}

void SettingsDialog::sizeToContents(QWidget *fields, QScrollArea *scroll)
{
    // The fields' own size, with room for a scroll bar, as far as the screen allows; a scroll area
    // alone would ask for a fraction of it.
    QSize wanted = fields->sizeHint() + QSize(scroll->verticalScrollBar()->sizeHint().width(), 0);
    const QMargins margins = layout()->contentsMargins();
    wanted += QSize(margins.left() + margins.right(),
                    margins.top() + margins.bottom() + layout()->spacing() + BtnSalvar->sizeHint().height());
    if (const QScreen *screen = this->screen())
        wanted = wanted.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
    resize(wanted);
}

// Frees just the records. The editors and labels belong to the dialog through Qt's parent
// ownership and are deleted with it.
SettingsDialog::~SettingsDialog()
{
    qDeleteAll(m_fields);
}

QWidget *SettingsDialog::makeEditor(Field &field)
{
    const QString value = m_base.value(field.key.name);
    const auto changed = [this, &field] {
        field.untouched.reset();
        clearTestResults(field.key.group);
        recheck();
    };
    auto withPicker = [&](QLineEdit *edit, std::function<QString(const QString &)> pick) {
        auto *row = new QWidget(this);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(edit, 1);
        auto *button = new QPushButton(u"..."_s, row);
        button->setObjectName(u"Escolher"_s + field.key.name);
        button->setAccessibleName(u"Escolher "_s + field.key.label);
        button->setFixedWidth(28);
        h->addWidget(button);
        connect(button, &QPushButton::clicked, this, [edit, pick] {
            const QString chosen = pick(edit->text());
            if (!chosen.isEmpty())
                edit->setText(chosen);
        });
        return row;
    };

    switch (field.key.kind) {
    case SettingKind::Port:
    case SettingKind::PortOrNone:
    case SettingKind::Milliseconds:
    case SettingKind::Count:
    case SettingKind::Minutes:
    case SettingKind::Connections: {
        auto *spin = new QSpinBox(this);
        const SettingKind kind = field.key.kind;
        const bool ms = kind == SettingKind::Milliseconds;
        spin->setRange(kind == SettingKind::Port || kind == SettingKind::Connections ? 1 : 0,
                       ms                                  ? 60000
                       : kind == SettingKind::Count        ? 1000000
                       : kind == SettingKind::Minutes      ? 10080
                       : kind == SettingKind::Connections ? 16
                                                           : 65535);
        if (kind == SettingKind::PortOrNone)
            spin->setSpecialValueText(u"0 (nenhuma)"_s);
        if (kind == SettingKind::Count)
            spin->setSpecialValueText(u"0 (sem limite)"_s);
        if (kind == SettingKind::Minutes) {
            spin->setSpecialValueText(u"0 (desligada)"_s);
            spin->setSuffix(u" min"_s);
        }
        if (ms) {
            spin->setSuffix(u" ms"_s);
            spin->setSingleStep(100);
        }
        bool ok = false;
        const int v = value.trimmed().toInt(&ok);
        if (ok && v >= spin->minimum() && v <= spin->maximum())
            spin->setValue(v);
        else
            field.untouched = value;
        connect(spin, &QSpinBox::valueChanged, this, changed);
        field.editor = spin;
        break;
    }
    case SettingKind::CodePage: {
        auto *combo = new QComboBox(this);
        combo->addItems(store::singleByteCodePages());
        int at = combo->findText(value.trimmed(), Qt::MatchFixedString);
        if (at < 0) {
            combo->addItem(value);
            at = combo->count() - 1;
        }
        combo->setCurrentIndex(at);
        connect(combo, &QComboBox::currentIndexChanged, this, changed);
        field.editor = combo;
        break;
    }
    case SettingKind::Flag: {
        auto *check = new QCheckBox(this);
        const QString problem = Settings::problem(field.key.name, value);
        check->setChecked(problem.isEmpty() && value.trimmed() != u"0" && !value.trimmed().isEmpty() &&
                          Settings::problem(field.key.name, u"1"_s).isEmpty() &&
                          QStringList{u"1"_s, u"true"_s, u"yes"_s, u"sim"_s}.contains(value.trimmed().toLower()));
        if (!problem.isEmpty())
            field.untouched = value;
        connect(check, &QCheckBox::toggled, this, changed);
        field.editor = check;
        break;
    }
    case SettingKind::Text:
    case SettingKind::Password:
    case SettingKind::Database:
    case SettingKind::File:
    case SettingKind::Folder: {
        auto *edit = new QLineEdit(value, this);
        // Room for a path or a host as typed; the group's width follows.
        edit->setMinimumWidth(260);
        if (field.key.kind == SettingKind::Password)
            edit->setEchoMode(QLineEdit::Password);
        connect(edit, &QLineEdit::textChanged, this, changed);
        field.editor = edit;
        field.editor->setObjectName(field.key.name);
        if (field.key.kind == SettingKind::Database)
            return withPicker(edit, [this](const QString &current) {
                return QFileDialog::getOpenFileName(this, u"Base de dados"_s, current, databaseFileFilter());
            });
        if (field.key.kind == SettingKind::File)
            return withPicker(edit, [this, label = field.key.label](const QString &current) {
                return QFileDialog::getOpenFileName(this, label, current);
            });
        if (field.key.kind == SettingKind::Folder)
            return withPicker(edit, [this, label = field.key.label](const QString &current) {
                return QFileDialog::getExistingDirectory(this, label, current);
            });
        break;
    }
    }
    field.editor->setObjectName(field.key.name);
    return field.editor;
}

// The kept file value comes before the editor's; after that the type of the editor decides how its
// value becomes text.
QString SettingsDialog::fieldValue(const Field &field) const
{
    if (field.untouched)
        return *field.untouched;
    if (auto *edit = qobject_cast<QLineEdit *>(field.editor))
        return edit->text();
    if (auto *spin = qobject_cast<QSpinBox *>(field.editor))
        return QString::number(spin->value());
    if (auto *combo = qobject_cast<QComboBox *>(field.editor))
        return combo->currentText();
    if (auto *check = qobject_cast<QCheckBox *>(field.editor))
        return check->isChecked() ? u"1"_s : u"0"_s;
    return {};
}

// Starts from a copy of m_base, so members that have no field in the form, such as filePath, keep
// their values.
Settings SettingsDialog::values() const
{
    Settings s = m_base;
    for (const Field *f : m_fields)
        s.setValue(f->key.name, fieldValue(*f));
    return s;
}

// Reads the error label, so the answer is as of the last recheck(). An unknown key gives the same
// empty text as a good value.
QString SettingsDialog::problemOf(const QString &key) const
{
    for (const Field *f : m_fields) {
        if (f->key.name == key)
            return f->error->text();
    }
    return {};
}

// Marks those of the given keys whose value is empty or just blanks, and puts the focus on the
// first of them in form order, not in the order of keys.
void SettingsDialog::highlightEmpty(const QStringList &keys)
{
    QWidget *first = nullptr;
    for (Field *f : std::as_const(m_fields)) {
        if (!keys.contains(f->key.name) || !fieldValue(*f).trimmed().isEmpty())
            continue;
        m_highlighted << f->key.name;
        f->editor->setStyleSheet(u"background: #fff3c4; border: 1px solid #c77700;"_s);
        f->editor->setToolTip(u"Preencha este campo para começar"_s);
        if (!first)
            first = f->editor;
    }
    if (first)
        first->setFocus();
}

// A marked key drops out of the answer as soon as its field has text, though it stays in
// m_highlighted.
QStringList SettingsDialog::highlightedKeys() const
{
    QStringList out;
    for (const Field *f : m_fields) {
        if (m_highlighted.contains(f->key.name) && fieldValue(*f).trimmed().isEmpty())
            out << f->key.name;
    }
    return out;
}

void SettingsDialog::clearTestResults(const QString &group)
{
    // A result is about the values it tried; once they change it says nothing any more. The POP3 test
    // also reads the SMTP account and the mail TLS settings, which stand in the SMTP group.
    QStringList stale{group};
    if (group == u"Envio (SMTP)")
        stale << u"POP3"_s;
    for (const QString &g : std::as_const(stale)) {
        if (QLabel *result = m_testResultOf.value(g)) {
            setWrapped(result, QString());
            result->setStyleSheet(QString());
        }
    }
}

void SettingsDialog::recheck()
{
    bool allGood = true;
    for (Field *f : std::as_const(m_fields)) {
        const QString problem = Settings::problem(f->key.name, fieldValue(*f));
        const bool changes = !problem.isEmpty() && problem != f->error->text();
        setWrapped(f->error, problem);
        f->error->setVisible(!problem.isEmpty());
        // The field being typed in keeps its error in sight, once the layout has made room for it.
        if (changes && m_scroll && f->editor->hasFocus())
            QTimer::singleShot(0, f->error, [scroll = m_scroll, error = f->error] { scroll->ensureWidgetVisible(error, 0, 8); });
        allGood = allGood && problem.isEmpty();
    }
    BtnSalvar->setEnabled(allGood);
}

// Settings::save() reports failure by throwing, so m_base changes and the dialog is accepted only
// after the file has been written.
void SettingsDialog::save()
{
    recheck();
    if (!BtnSalvar->isEnabled())
        return;
    const Settings s = values();
    s.save(m_filePath);
    m_base = s;
    accept();
}

void SettingsDialog::runTest(QPushButton *button, QLabel *result, const std::function<common::JobResult()> &test)
{
    if (m_running == button) {
        m_stop.request_stop();
        setWrapped(result, u"Cancelando..."_s);
        return;
    }
    if (m_running)
        return;
    m_running = button;
    m_stop = std::stop_source();
    m_events.setStopToken(m_stop.get_token());
    for (QPushButton *b : std::as_const(m_testButtons))
        b->setEnabled(b == button);
    button->setText(u"Cancelar"_s);
    result->setStyleSheet(QString());
    setWrapped(result, u"Testando..."_s);
    const common::JobResult outcome = test();
    setWrapped(result, outcome.summary);
    const bool passed = outcome.end == common::JobEnd::Completed;
    result->setStyleSheet(passed ? u"color: #1b5e20;"_s : u"color: #b00020;"_s);
    button->setText(kTestar);
    for (QPushButton *b : std::as_const(m_testButtons))
        b->setEnabled(true);
    m_running = nullptr;
    if (m_closeAfterTest)
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void SettingsDialog::reject()
{
    if (m_running) {
        // The dialog goes once the running test has reached its end.
        m_closeAfterTest = true;
        m_stop.request_stop();
        return;
    }
    QDialog::reject();
}

// Refusing the event keeps the window open during a test; reject() then requests the stop and
// notes that the dialog is to close afterwards.
void SettingsDialog::closeEvent(QCloseEvent *event)
{
    if (m_running) {
        event->ignore();
        reject();
        return;
    }
    QDialog::closeEvent(event);
}
