#pragma once

// Gives the calling thread an alternate signal stack of its own, so that a handler installed with
// SA_ONSTACK runs even after the thread overflowed its stack. The stack is released, and the one the
// thread had before restored, when the thread ends. Answers false when no stack could be set up.
bool installAlternateSignalStack();
