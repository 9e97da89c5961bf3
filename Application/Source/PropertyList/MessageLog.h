// Where a program's Qt messages go (the application's and the crash reporter's).
#pragma once

// Debug and informational messages (what the program does as it goes) go to the system log only,
// at the levels LOG_DEBUG and LOG_INFO, so that they never clutter a user's terminal; warnings and
// worse go to stderr as Qt writes them, and to the system log as well.
void installMessageLog();
