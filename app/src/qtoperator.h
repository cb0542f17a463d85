#pragma once

#include <common/operator.h>

#include <QElapsedTimer>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QWidget;

// The operator interfaces on the window's own widgets.

// A status changes many times a second during a run. A label laid out with its neighbours would have
// the window laid out again at each new text, and the tab around it repainted whole, grid and all: the
// label is held, at the size its place gives, in a holder that takes that place and never asks for
// another. The text is cut where the place is narrower, and shown whole in its tooltip.
class LabelStatus : public common::StatusText {
public:
    explicit LabelStatus(QLabel *label);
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
    // While `closing` holds, no dialog is shown: the window is on its way out, and a box would hold
    // the exit up. An input box then answers as cancelled, a question as "Não".
    explicit QtDialogs(QWidget *window, std::function<bool()> closing = {})
        : m_window(window), m_closing(std::move(closing)) {}
    void error(const QString &text) override;
    void information(const QString &text) override;
    std::optional<QString> input(const QString &caption, const QString &prompt, const QString &defaultText) override;
    std::optional<QString> choose(const QString &caption, const QString &prompt, const QStringList &choices,
                                  const QString &defaultText) override;
    bool confirm(const QString &text) override;
    bool confirmWithOption(const QString &text, const QString &option, bool &ticked) override;
    bool confirmWithChecks(const QString &text, common::CheckFeed &checks) override;
    QString openFile() override;
    QString chooseFolder() override;
    QString saveFile(const QString &suggestedName, const QString &filter) override;

private:
    bool closing() const { return m_closing && m_closing(); }
    QWidget *m_window;
    std::function<bool()> m_closing;
};

// Runs the window's event loop for a job: pauses and waits take input, and the progress line is the
// label given.
class QtEventPump : public common::EventPump {
public:
    explicit QtEventPump(QWidget *window) : m_window(window) {}
    void repaint() override;
    bool pause(std::chrono::milliseconds duration) override;
    void showProgress(const QString &text) override;
    void setProgressLabel(QLabel *label) { m_progressLabel = label; }

protected:
    void processEvents() override;

private:
    QWidget *m_window;
    QLabel *m_progressLabel = nullptr;
    QElapsedTimer m_lastRepaint;
};
