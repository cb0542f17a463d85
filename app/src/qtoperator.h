#pragma once

#include <common/operator.h>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QWidget;

// The operator interfaces on the window's own widgets.

class LabelStatus : public common::StatusText {
public:
    explicit LabelStatus(QLabel *label) : m_label(label) {}
    void setText(const QString &text) override;
    QString text() const override;

private:
    QLabel *m_label;
};

// Keeps maximum and position itself: the widget cannot hold a position beyond its maximum (which
// shows as a full bar here), and a maximum of 0 would turn it into a busy indicator.
class BarProgress : public common::ProgressBar {
public:
    explicit BarProgress(QProgressBar *bar);
    void setMaximum(int maximum) override;
    int maximum() const override { return m_max; }
    void setPosition(int position) override;
    int position() const override { return m_pos; }

private:
    void show();
    QProgressBar *m_bar;
    int m_max = 100;
    int m_pos = 0;
};

class MemoLog : public common::LogMemo {
public:
    explicit MemoLog(QPlainTextEdit *memo) : m_memo(memo) {}
    void clear() override;
    void append(const QString &line) override;
    QStringList lines() const override;
    void setLines(const QStringList &lines) override;

private:
    QPlainTextEdit *m_memo;
};

class QtDialogs : public common::Dialogs {
public:
    explicit QtDialogs(QWidget *window) : m_window(window) {}
    void error(const QString &text) override;
    void information(const QString &text) override;
    QString input(const QString &caption, const QString &prompt, const QString &defaultText) override;
    QString openFile() override;

private:
    QWidget *m_window;
};

class QtEventPump : public common::EventPump {
public:
    explicit QtEventPump(QWidget *window) : m_window(window) {}
    void processEvents() override;
    void repaint() override;

private:
    QWidget *m_window;
};
