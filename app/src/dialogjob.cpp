#include "dialogjob.h"

#include "dialogkit.h"

#include <store/lentcall.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

DialogJob::DialogJob(common::Dialogs &dialogs, const QString &stopName, QWidget *dialog)
    : QWidget(dialog), m_dialogs(dialogs), m_dialog(dialog), m_label(new QLabel(this)),
      m_progress(new QProgressBar(this)), m_status(m_label), m_bar(m_progress), m_events(dialog)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_label->setMinimumWidth(200);
    layout->addWidget(m_label, 2);
    layout->addWidget(m_progress, 1);
    stopButton = new QPushButton(u"Parar"_s, this);
    stopButton->setObjectName(stopName);
    stopButton->setAutoDefault(false);
    layout->addWidget(stopButton);
    connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
    m_events.setProgressLabel(m_label);
    hide();
}

bool DialogJob::run(const std::function<common::JobResult(Io &)> &job)
{
    if (m_running)
        return false;
    m_running = true;
    m_stop = std::stop_source();
    m_events.setStopToken(m_stop.get_token());
    // Everything else of the dialog waits for the run; what was off stays off.
    QList<QWidget *> heldOff;
    const auto controls = m_dialog->findChildren<QWidget *>();
    for (QWidget *w : controls) {
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QComboBox *>(w) ||
                             qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractItemView *>(w);
        if (control && w != stopButton && w->isEnabled()) {
            w->setEnabled(false);
            heldOff << w;
        }
    }
    m_label->clear();
    m_progress->setRange(0, 0);
    show();
    const auto done = qScopeGuard([&] {
        for (QWidget *w : std::as_const(heldOff))
            w->setEnabled(true);
        hide();
        m_events.setStopToken({});
        m_running = false;
        emit ended();
    });
    return reportingErrors(m_dialogs, [&] {
        Io io{m_status, m_bar, m_events};
        common::JobContext context{m_dialogs, m_events};
        common::runJob(context, [&] { return job(io); });
    });
}

bool DialogJob::runBeside(store::Database &db, const QString &what, const std::function<void()> &call)
{
    bool ran = false;
    const bool fine = run([&](Io &io) {
        io.status.setText(what);
        ran = store::runBeside(db, io.events, call);
        return common::JobResult{ran ? common::JobEnd::Completed : common::JobEnd::Stopped};
    });
    return fine && ran;
}
