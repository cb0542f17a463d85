#pragma once

#include <QDate>
#include <QWidget>

class QCalendarWidget;
class QLineEdit;
class QToolButton;

// A day typed as dd/mm/yyyy or picked from a calendar, or no day at all. Without a day the text
// is "  /  /    ".
class DateEdit : public QWidget {
    Q_OBJECT
public:
    explicit DateEdit(QWidget *parent = nullptr);

    // The day shown, or a null date when the text is not a complete day.
    QDate date() const;
    // A null date empties the edit.
    void setDate(const QDate &date);
    // The text as shown, blanks of the empty positions included.
    QString text() const;
    // No digit typed at all: the edit holds no day (a partly typed day is not blank, and not a day).
    bool isBlank() const;

    QLineEdit *lineEdit() const { return m_edit; }

private:
    void showCalendar();

    QLineEdit *m_edit;
    QToolButton *m_button;
    QCalendarWidget *m_calendar = nullptr;
};
