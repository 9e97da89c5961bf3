// Connects the application's windows to the controller's hooks.
#pragma once

// Makes the document controller, installs the password sheet and fills the hooks of
// CVantrimController::windows(): the document list, settings windows, and the queue window
// that shows itself when a job arrives. Called once, after QApplication is made.
void installApplicationWindows();
