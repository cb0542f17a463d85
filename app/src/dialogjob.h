#pragma once

#include "qtoperator.h"

#include <common/job.h>
#include <store/database.h>

#include <QWidget>

#include <functional>
#include <stop_token>

class QLabel;
class QProgressBar;
class QPushButton;

// A job run from a modal dialog, where the window's Parar cannot be reached: a line of its own in the
// dialog (status, bar, Parar), a pacer on the dialog and one stop token per run. While it runs the
// dialog's other controls are held off. Hidden between runs.
class DialogJob : public QWidget {
    Q_OBJECT
public:
    // `stopName` is the objectName of its Parar button.
    DialogJob(common::Dialogs &dialogs, const QString &stopName, QWidget *dialog);

    struct Io {
        common::StatusText &status;
        common::ProgressBar &bar;
        common::EventPump &events;
    };
    // Runs the job and shows its ending once (common::runJob); an error goes to the error box. Does
    // nothing while a run is on. False when it failed.
    bool run(const std::function<common::JobResult(Io &)> &job);
    // Runs one long call beside the dialog over the program's connection (store::runBeside), with
    // `what` on the status line and Parar to end it: false when stopped.
    bool runBeside(store::Database &db, const QString &what, const std::function<void()> &call);
    bool isRunning() const { return m_running; }
    // Parar, or the dialog closing.
    void stop() { m_stop.request_stop(); }
    common::EventPump &events() { return m_events; }

    QPushButton *stopButton = nullptr;

signals:
    void ended();

private:
    common::Dialogs &m_dialogs;
    QWidget *m_dialog;
    QLabel *m_label;
    QProgressBar *m_progress;
    LabelStatus m_status;
    BarProgress m_bar;
    QtEventPump m_events;
    std::stop_source m_stop;
    bool m_running = false;
};
