/*
 * Gives dialogs two shared services: widget descriptions taken from object names, and a catch-all
 * that turns exceptions into error boxes.
 */
#include "dialogkit.h"

#include <common/error.h>

#include "errorbox.h"

#include <common/operator.h>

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
