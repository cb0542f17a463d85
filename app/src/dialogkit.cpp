#include "dialogkit.h"

#include <common/error.h>

#include "errorbox.h"

#include <common/operator.h>

#include <QApplication>
#include <QEvent>
#include <QWidget>

void describeByName(QWidget *window)
{
    // The search is recursive, so widgets added later need another call.
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->objectName().isEmpty())
            w->setAccessibleDescription(w->objectName());
    }
    window->setAccessibleDescription(window->objectName());
}

namespace {

class DescribeOnShow : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            if (w->isWindow() && !w->objectName().isEmpty())
                describeByName(w);
        }
        return false;
    }
};

} // namespace

void describeNamedWindowsWhenShown()
{
    static DescribeOnShow *filter = nullptr;
    if (filter || !qApp)
        return;
    filter = new DescribeOnShow(qApp);
    qApp->installEventFilter(filter);
}

bool reportingErrors(common::Dialogs &dialogs, const std::function<void()> &work)
{
    try {
        work();
        return true;
    } catch (...) {
        dialogs.error(errorBoxText(common::errorMessage(std::current_exception())));
        return false;
    }
}
