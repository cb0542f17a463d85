#pragma once

#include "errorbox.h"
#include "settings.h"

#include <memory>

namespace common {
class Dialogs;
}
class TForm1;

// The folder of campaign 1's picture: the work folder, the program's folder or the installed data
// folder, the first that has it (the work folder when none has). A work folder others may write into
// is common::Error naming WorkFolder.
QString campaignPictureFolder(const Settings &settings);

// The program's look: a flat blue theme that the program carries as a resource.
void applyVisualStyle();

// Builds the main window (with its first, silent connection attempt) and runs its start-up handler;
// a failure there ends the handler and shows in the application error box, and the window still opens.
// Qt's own texts (file dialog, standard buttons, context menus) in Brazilian Portuguese, which is
// what the operator reads; false when the translation files are not installed.
bool installTranslations();

std::unique_ptr<TForm1> createMainWindow(const Settings &settings, common::Dialogs *dialogs = nullptr,
                                         ErrorBox errorBox = {});

// A termination signal once the window is up: like closing the window and answering yes. The running
// operation stops at its next stop point (a dialog that is open returns first), then the window closes
// with the closing commit.
void terminateWindow(TForm1 &form);
