/*
 * Joins a masked line edit and a popup calendar into one date field. The edit's text is the only
 * state: date() parses it on demand, and a day picked in the calendar is written back through
 * setDate().
 */
#include "dateedit.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace {
const QString kFormat = u"dd/MM/yyyy"_s;
}

DateEdit::DateEdit(QWidget *parent) : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QToolButton(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The character after the semicolon, a space, fills the empty positions.
    m_edit->setInputMask(u"99/99/9999; "_s);
    m_button->setText(u"▾"_s);
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setCursor(Qt::ArrowCursor);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_button);
    setFocusProxy(m_edit);
    connect(m_button, &QToolButton::clicked, this, &DateEdit::showCalendar);
}

QDate DateEdit::date() const
{
    // displayText() keeps those blanks, where QLineEdit::text() would drop them and shift the
    // digits of a partly typed day.
    return QDate::fromString(m_edit->displayText(), kFormat);
}

void DateEdit::setDate(const QDate &date)
{
    if (date.isValid())
        m_edit->setText(date.toString(kFormat));
    else
        m_edit->clear();
}

bool DateEdit::isBlank() const
{
    for (const QChar c : m_edit->displayText()) {
        if (c.isDigit())
            return false;
    }
    return true;
}

QString DateEdit::text() const
{
    return m_edit->displayText();
}

void DateEdit::showCalendar()
{
    // Built at first use and kept for later ones.
    if (!m_calendar) {
        m_calendar = new QCalendarWidget(this);
        m_calendar->setWindowFlags(Qt::Popup);
        m_calendar->setGridVisible(true);
        connect(m_calendar, &QCalendarWidget::clicked, this, [this](QDate d) {
            setDate(d);
            m_calendar->hide();
            m_edit->setFocus();
        });
    }
    const QDate current = date();
    // An incomplete or impossible day opens the calendar on today, without changing the text.
    m_calendar->setSelectedDate(current.isValid() ? current : QDate::currentDate());
    m_calendar->adjustSize();
    m_calendar->move(mapToGlobal(QPoint(0, height())));
    m_calendar->show();
    m_calendar->setFocus();
}
