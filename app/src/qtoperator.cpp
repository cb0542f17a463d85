#include "qtoperator.h"

#include "checklistdialog.h"
#include "dialogkit.h"

#include "errorbox.h"
#include "termination.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QCheckBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QDialogButtonBox>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Keeps the held label as large as itself, at a fixed size, which asks no new layout of anyone.
class LabelHolder : public QWidget {
public:
    LabelHolder(QLabel *label, QWidget *parent)
        : QWidget(parent), m_label(label),
          m_hint(0, std::max(label->sizeHint().height(), label->minimumHeight()))
    {
        QSizePolicy policy = label->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        setSizePolicy(policy);
        setMinimumHeight(label->minimumHeight() > 0 ? label->minimumHeight() : label->minimumSizeHint().height());
        setMaximumHeight(label->maximumHeight());
    }
    QSize sizeHint() const override { return m_hint; }

protected:
    void resizeEvent(QResizeEvent *) override { m_label->setFixedSize(size()); }

private:
    QLabel *m_label;
    QSize m_hint;
};

} // namespace

LabelStatus::LabelStatus(QLabel *label) : m_label(label)
{
    QWidget *parent = label->parentWidget();
    if (!parent || !parent->layout())
        return;
    auto *holder = new LabelHolder(label, parent);
    // Taken out of the layout before it leaves its parent, which would drop its place.
    delete parent->layout()->replaceWidget(label, holder);
    label->setParent(holder);
    label->move(0, 0);
    label->show();
}

void LabelStatus::setText(const QString &text)
{
    m_label->setText(text);
    m_label->setToolTip(text); // the line may be cut where the window is narrower
    m_label->repaint();
}

QString LabelStatus::text() const
{
    return m_label->text();
}

BarProgress::BarProgress(QProgressBar *bar) : m_bar(bar)
{
    m_bar->setTextVisible(false);
    show();
}

void BarProgress::setMaximum(int maximum)
{
    m_max = maximum;
    show();
}

void BarProgress::setPosition(int position)
{
    m_pos = position;
    // QProgressBar repaints at once when the value moves what it draws, and only schedules a paint
    // otherwise: on a bar of millions, a repaint a step would cost far more than the steps.
    show();
}

void BarProgress::show()
{
    const int range = m_max > 0 ? m_max : 1;
    const int value = m_pos <= 0 ? 0 : (m_max > 0 ? std::min(m_pos, m_max) : 1);
    // Each value handed to QProgressBar costs it a style query: on a bar of millions stepped once a
    // contact, a value goes over only when it moves the bar by a pixel, empties it or fills it.
    const int shown = m_bar->value();
    if (m_bar->maximum() == range && shown >= 0 && value != 0 && value != range) {
        const qint64 width = std::max(1, m_bar->width());
        if (qint64(value) * width / range == qint64(shown) * width / range)
            return;
    }
    m_bar->setRange(0, range);
    m_bar->setValue(value);
}

void MemoLog::clear()
{
    m_memo->clear();
}

void MemoLog::append(const QString &line)
{
    m_memo->appendPlainText(line);
}

void MemoLog::setLines(const QStringList &lines)
{
    // One document for a whole file: appending a hundred thousand lines one by one takes seconds. A
    // large one goes in parts, with the window's events taken between them.
    constexpr qsizetype kPart = 2000;
    if (lines.size() <= kPart) {
        m_memo->setPlainText(lines.join(u'\n'));
        return;
    }
    m_memo->clear();
    for (qsizetype from = 0; from < lines.size(); from += kPart) {
        m_memo->appendPlainText(lines.mid(from, kPart).join(u'\n'));
        QCoreApplication::processEvents();
    }
}

QStringList MemoLog::lines() const
{
    if (m_memo->document()->isEmpty())
        return {};
    return m_memo->toPlainText().split(u'\n');
}

void QtDialogs::error(const QString &text)
{
    if (closing())
        return;
    QMessageBox box(QMessageBox::Critical, u"Erro"_s, text, QMessageBox::Ok, m_window);
    box.exec();
    abandonIfTerminating();
}

void QtDialogs::information(const QString &text)
{
    if (closing())
        return;
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, m_window);
    box.exec();
    abandonIfTerminating();
}

std::optional<QString> QtDialogs::input(const QString &caption, const QString &prompt, const QString &defaultText)
{
    if (closing())
        return std::nullopt;
    bool ok = false;
    const QString answer = QInputDialog::getText(m_window, caption, prompt, QLineEdit::Normal, defaultText, &ok);
    abandonIfTerminating();
    if (!ok)
        return std::nullopt;
    return answer;
}

std::optional<QString> QtDialogs::choose(const QString &caption, const QString &prompt, const QStringList &choices,
                                         const QString &defaultText)
{
    if (closing())
        return std::nullopt;
    qsizetype current = choices.indexOf(defaultText);
    for (qsizetype i = 0; current < 0 && i < choices.size(); ++i) {
        if (choices.at(i).startsWith(defaultText + u" "_s))
            current = i;
    }
    bool ok = false;
    const QString answer = QInputDialog::getItem(m_window, caption, prompt, choices, static_cast<int>(std::max<qsizetype>(current, 0)),
                                                 true, &ok);
    abandonIfTerminating();
    if (!ok)
        return std::nullopt;
    return answer;
}

bool QtDialogs::confirm(const QString &text)
{
    bool ticked = false;
    return confirmWithOption(text, QString(), ticked);
}

bool QtDialogs::confirmWithOption(const QString &text, const QString &option, bool &ticked)
{
    if (closing())
        return false;
    QMessageBox box(QMessageBox::Question, applicationTitle(), text, QMessageBox::Yes | QMessageBox::No, m_window);
    QCheckBox *tick = nullptr;
    if (!option.isEmpty()) {
        tick = new QCheckBox(option, &box);
        tick->setObjectName(u"ChkOpcao"_s);
        tick->setAccessibleDescription(tick->objectName());
        tick->setChecked(ticked);
        box.setCheckBox(tick);
    }
    box.setObjectName(u"DlgConfirmar"_s);
    box.setAccessibleDescription(box.objectName());
    box.button(QMessageBox::Yes)->setText(u"Sim"_s);
    box.button(QMessageBox::No)->setText(u"Não"_s);
    // Enter alone must not send a campaign or block a whole listing.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    const bool yes = box.exec() == QMessageBox::Yes;
    if (tick)
        ticked = tick->isChecked();
    abandonIfTerminating();
    return yes;
}

bool QtDialogs::confirmWithChecks(const QString &text, common::CheckFeed &checks)
{
    if (closing())
        return false;
    QDialog box(m_window);
    box.setObjectName(u"DlgConfirmar"_s);
    box.setWindowTitle(applicationTitle());
    auto *layout = new QVBoxLayout(&box);
    auto *question = new QLabel(text, &box);
    question->setObjectName(u"lPergunta"_s);
    question->setWordWrap(true);
    question->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(question);
    layout->addWidget(new CheckListView(checks, &box), 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, &box);
    QPushButton *yes = buttons->button(QDialogButtonBox::Yes);
    QPushButton *no = buttons->button(QDialogButtonBox::No);
    yes->setText(u"Sim"_s);
    yes->setObjectName(u"BtnSim"_s);
    no->setText(u"Não"_s);
    no->setObjectName(u"BtnNao"_s);
    // Enter alone must not send a campaign; Esc is Não.
    yes->setAutoDefault(false);
    no->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    layout->addWidget(buttons);
    describeByName(&box);
    const bool answer = box.exec() == QDialog::Accepted;
    abandonIfTerminating();
    return answer;
}

QString QtDialogs::openFile()
{
    if (closing())
        return {};
    const QString path = QFileDialog::getOpenFileName(m_window);
    abandonIfTerminating();
    return path;
}

QString QtDialogs::chooseFolder()
{
    if (closing())
        return {};
    const QString path = QFileDialog::getExistingDirectory(m_window);
    abandonIfTerminating();
    return path;
}

QString QtDialogs::saveFile(const QString &suggestedName, const QString &filter)
{
    if (closing())
        return {};
    const QString path = QFileDialog::getSaveFileName(m_window, QString(), suggestedName, filter);
    abandonIfTerminating();
    return path;
}

void QtEventPump::processEvents()
{
    QCoreApplication::processEvents();
}

bool QtEventPump::pause(std::chrono::milliseconds duration)
{
    return common::waitThroughEvents(duration, stopToken());
}

void QtEventPump::showProgress(const QString &text)
{
    common::EventPump::showProgress(text);
    if (m_progressLabel) {
        m_progressLabel->setText(text);
        m_progressLabel->setToolTip(text); // the line may be cut where the window is narrower
    }
}

void QtEventPump::repaint()
{
    // What changed is painted now, and only that: the rest of the window (a grid of a screenful of
    // contacts) is on screen already. The screen shows a frame every 16 ms or so: a run that sends
    // hundreds of messages a second paints at that pace, and leaves what changes in between to the
    // next pass of events.
    if (m_lastRepaint.isValid() && m_lastRepaint.elapsed() < 16)
        return;
    QCoreApplication::sendPostedEvents(m_window, QEvent::UpdateRequest);
    m_lastRepaint.start();
}
