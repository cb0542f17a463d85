#include "qtoperator.h"

#include "errorbox.h"
#include "termination.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>

using namespace Qt::StringLiterals;

void LabelStatus::setText(const QString &text)
{
    m_label->setText(text);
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
    show();
    m_bar->repaint();
}

void BarProgress::show()
{
    const int range = m_max > 0 ? m_max : 1;
    const int value = m_pos <= 0 ? 0 : (m_max > 0 ? std::min(m_pos, m_max) : 1);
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
    // One document for a whole file: appending a hundred thousand lines one by one takes seconds.
    m_memo->setPlainText(lines.join(u'\n'));
}

QStringList MemoLog::lines() const
{
    if (m_memo->document()->isEmpty())
        return {};
    return m_memo->toPlainText().split(u'\n');
}

void QtDialogs::error(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, u"Erro"_s, text, QMessageBox::Ok, m_window);
    box.exec();
    abandonIfTerminating();
}

void QtDialogs::information(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, m_window);
    box.exec();
    abandonIfTerminating();
}

QString QtDialogs::input(const QString &caption, const QString &prompt, const QString &defaultText)
{
    bool ok = false;
    const QString answer = QInputDialog::getText(m_window, caption, prompt, QLineEdit::Normal, defaultText, &ok);
    abandonIfTerminating();
    return ok ? answer : defaultText;
}

QString QtDialogs::openFile()
{
    const QString path = QFileDialog::getOpenFileName(m_window);
    abandonIfTerminating();
    return path;
}

void QtEventPump::processEvents()
{
    QCoreApplication::processEvents();
}

void QtEventPump::repaint()
{
    m_window->repaint();
}
