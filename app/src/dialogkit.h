#pragma once

#include <functional>

class QWidget;
namespace common {
class Dialogs;
}

// What the program's own dialogs share.

// Every named widget of the window, and the window, get their name as accessible description, so
// outside drivers and assistive tools find them by id.
void describeByName(QWidget *window);
// From now on, every window with a name (the program's dialogs, its message boxes) is described that
// way each time it is shown, whoever built it.
void describeNamedWindowsWhenShown();

// Runs a command of a dialog; an error it throws goes to the error box instead of ending the dialog.
// False when there was one.
bool reportingErrors(common::Dialogs &dialogs, const std::function<void()> &work);
